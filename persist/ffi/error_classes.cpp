// The class and text of each engine error as Python sees it (declared in error_mapping.hpp);
// kept apart from the converters so that it needs no interpreter.
#include "persist/engine/analytics/read_failure.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/ffi/error_mapping.hpp"
#include "persist/records/analytics/maintenance_error.hpp"
#include "persist/records/blobs/stream_merkle.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/store_error_texts.hpp"
#include "persist/store/directory/local_signer.hpp"
#include "persist/store/store_error.hpp"

#include <algorithm>
#include <array>

namespace morva::persist::ffi {

namespace {

// The exact tokens of the substrate paths that are not Permanent.
struct SubstrateClass {
  // A leading part of the token, and several families can match one token:
  // "maintenance_locks_conflict" starts with both "maintenance" and "maintenance_locks".
  std::string_view family;
  // Whether "<family>_conflict" is classed as Conflict. Where this is false, as for telemetry,
  // that token ends up Permanent.
  bool conflict;
  // The same switch for "<family>_not_found". The maintenance row has both switches off, which
  // leaves it the "_backend" token alone.
  bool not_found;
};
// The size is written out, so a new row needs the number raised with it: too many rows fail to
// compile, while too few would leave rows with an empty family, which is a prefix of any token.
constexpr std::array<SubstrateClass, 22> SUBSTRATE_FAMILIES = {{
    {"audit", true, true},
    {"tasks", true, true},
    {"secrets", true, true},
    {"tickets", true, true},
    {"wa_cert", true, true},
    {"incident", true, true},
    {"thoughts", true, true},
    {"sequence", true, true},
    {"morvanode", true, true},
    {"telemetry", false, true},
    {"morvagraph", true, true},
    {"occurrence", true, true},
    {"maintenance", false, false},
    {"correlations", true, true},
    {"scheduled_tasks", true, true},
    {"deferral_reports", true, true},
    {"legacy_migration", true, true},
    {"maintenance_locks", true, true},
    {"feedback_mappings", true, true},
    {"creation_ceremonies", true, true},
    {"continuity_awareness", true, true},
    {"service_token_revocation", true, true},
}};

// What the store says of a call that close() cut short: not a damaged store.
constexpr std::string_view CLOSED_MARK = "engine has been closed";

using records::contains_text;

// Classes a token by splitting it into a listed family and an exact suffix. "tasks_conflict" gives
// Conflict, "telemetry_conflict" gives Permanent because that row has the switch off, and a token
// of no listed family gives Permanent as well.
ErrorClass substrate_class(std::string_view token) {
  for (const SubstrateClass& row : SUBSTRATE_FAMILIES) {
    if (!token.starts_with(row.family)) continue;
    // A prefix match alone decides nothing; the whole rest must equal one of the three suffixes.
    // For "maintenance_locks_conflict" the maintenance row leaves "_locks_conflict", which fits
    // none, so the loop goes on to the maintenance_locks row, which leaves "_conflict". Stopping
    // at the first matching prefix would make that token Permanent.
    const std::string_view suffix = token.substr(row.family.size());
    // No switch guards this suffix: a backend token is Transient for every family in the table.
    if (suffix == "_backend") return ErrorClass::Transient;
    if (suffix == "_conflict" && row.conflict) return ErrorClass::Conflict;
    if (suffix == "_not_found" && row.not_found) return ErrorClass::NotFound;
  }
  // Reached by unknown families, by other suffixes such as "_invalid_argument", and by suffixes
  // whose switch is off.
  return ErrorClass::Permanent;
}

// Pairs an exact refusal token with the advice that refusal_note puts after the detail. Both are
// views, so a row must point at text with static lifetime, as the literals and header constants
// here do.
struct TokenFix {
  std::string_view token;
  std::string_view fix;
};
// Tokens are matched whole, and a token without a row simply gets no advice. Keep them unique,
// since refusal_note appends the fix of every matching row. The size must grow with the rows; a
// spare slot would hold an empty token, which mendable_refusal_tokens would hand out.
constexpr std::array<TokenFix, 33> TOKEN_FIXES = {{
    {"federation_signature_invalid",
     "the record's signatures do not verify against the key it names, or its ML-DSA-65 half is missing: "
     "sign its canonical form with that key, both halves (Ed25519, then ML-DSA-65); a node signs both "
     "only when opened with local_pqc_key_id and local_pqc_key_path"},
    {"verify_unknown_key",
     "the signing key is not registered (or not in force) in this engine's federation directory: register "
     "the "
     "signer's signed key record first with Engine.register_federation_key()"},
    {"verify_hybrid_failed",
     "the Ed25519 signature must cover the canonical bytes and the ML-DSA-65 signature the canonical bytes "
     "followed by the Ed25519 signature, both by the key named"},
    {"federation_invalid_argument", "mend the field named and send the record again"},
    {"federation_conflict",
     "a row under this id is stored already with other content: read the stored row back, or write the "
     "change under a new id"},
    {"federation_peer_not_found", "add the peer's record first with Engine.add_peer_record_json()"},
    {"federation_rate_limited", "call again once the time named has passed"},
    {"federation_trust_below_threshold",
     "grant the key trust first (Engine.federation_grant_trust()), or act with a key that is trusted"},
    {"federation_clock_skew_violation", "check the signer's clock: asserted_at may not lie ahead of now"},
    {"federation_revocation_rollback",
     "sign the revocation anew with a signed_timestamp later than the stored one"},
    {"federation_partner_record_rollback", "submit a revision above the stored one"},
    {"federation_region_rejected", "use one of the values listed"},
    {"federation_device_class_rejected", "use one of the values listed"},
    {"federation_cohort_scope_rejected", "use one of the values listed"},
    {"federation_consensus_protocol_malformed", "use one of the shapes listed"},
    {"federation_hard_remove_with_active_attestations", "remove it softly, or revoke the key first"},
    {"blob_hash_mismatch", "pass the SHA-256 of exactly these bytes"},
    {"blob_inline_size_exceeded", "store content this large by chunks (Engine.put_blob_chunks_json())"},
    {"blob_invalid_argument", "mend the argument named"},
    {"blob_not_held", "store the blob here first, or ask a holder (Engine.list_holders_json())"},
    {"blob_not_granted", "the owner must issue the viewer a key grant for this blob first"},
    {"blob_range_not_satisfiable", "ask for a range within the blob's size"},
    {"read_invalid_argument", "mend the argument named"},
    {INVALID_ARGUMENT_TOKEN, INVALID_ARGUMENT_FIX},
    {KEY_STORED_NOT_IN_FORCE_TOKEN,
     "sign a registration_envelope that carries every member of the present form beside the record's own, "
     "and put the record again: it replaces the stored row; a node of an older build, which can sign only "
     "the "
     "older form, is put in force by declaring it a peer (add_peer_record_json)"},
    {DSN_SCHEME_TOKEN,
     "pass a DSN of one of the forms listed: a PostgreSQL URL or libpq's key=value settings, or a SQLite "
     "file path after sqlite:/// (sqlite::memory: for a database in memory)"},
    {"store_invalid_argument", INVALID_ARGUMENT_FIX},
    {"maintenance_invalid_argument",
     "name a retention-managed table and one of its time columns (listed above), with numbers that fit; a "
     "retry alone fails the same way"},
    {"read_invalid_cursor", "pass back the cursor of the page before, unchanged, or none for the first page"},
    {"derived_invalid_argument", "mend the field named and send the record again"},
    {"derived_conflict",
     "a row under this id is stored already with other content: read the stored row back, or store the "
     "change under a new id"},
    {"outbound_not_found", "no queue row has this id: take the ids from Engine.list_outbound()"},
    {"outbound_invalid_transition",
     "the row's status does not allow this step: read it first with Engine.outbound_status()"},
}};

// A row that says other than its signed envelope is refused as not signed as given, and what
// mends it is the row or the envelope, not the node's signing keys.
constexpr std::string_view ENVELOPE_BINDING_FIX =
    "send the row with the values its envelope signs, or have its owner sign an envelope (a JSON object) "
    "that carries the row's values";

// True when one of the marks occurs anywhere in the detail. The choice of advice thus rests on the
// wording of the message, and a rewording that drops the marks would bring back the signing-key
// advice.
bool names_envelope_binding(std::string_view detail) {
  return std::ranges::any_of(federation::ENVELOPE_BINDING_MARKS, [&](std::string_view mark) {
    return detail.find(mark) != std::string_view::npos;
  });
}

}  // namespace

// Joins the detail and the advice with "; ". For the token "blob_hash_mismatch" and a detail
// "sizes differ" the note is "sizes differ; pass the SHA-256 of exactly these bytes". With an
// empty detail, or one equal to the token, the note is the advice alone; with no table row either,
// it is empty.
std::string refusal_note(std::string_view token, std::string_view detail) {
  std::string note;
  if (!detail.empty() && detail != token) note = detail;
  // Must come before the table lookup: the table has a row for this same token, whose advice on
  // signing keys would otherwise be given for a row that merely differs from its envelope.
  if (token == "federation_signature_invalid" && names_envelope_binding(detail))
    return note + "; " + std::string(ENVELOPE_BINDING_FIX);
  for (const TokenFix& row : TOKEN_FIXES) {
    if (row.token != token) continue;
    // The separator goes in only after a detail, so that a note made of advice alone does not
    // start with "; ".
    if (!note.empty()) note += "; ";
    note += row.fix;
  }
  return note;
}

// Lists the tokens in table order. The views point at static text and stay valid after the call.
std::vector<std::string_view> mendable_refusal_tokens() {
  std::vector<std::string_view> tokens;
  for (const TokenFix& row : TOKEN_FIXES) tokens.push_back(row.token);
  return tokens;
}

// The token field of the result stays empty because the text is already the token;
// mapped_error_to_py falls back on the text in that case.
MappedError refusal(ErrorClass cls, std::string_view token, std::string_view detail) {
  return {cls, std::string(token), refusal_note(token, detail),
          detail == token ? std::string() : std::string(detail)};
}

// Tells the two kinds of database apart by SQLite's own wording for a full disk. Other cause texts
// get the general advice, which does not speak of SQLite's temporary directory.
std::string_view disk_full_fix(std::string_view cause) {
  return contains_text(cause, "database or disk is full") ? SQLITE_DISK_FULL_FIX : DISK_FULL_FIX;
}

// Swaps the ending "_backend" for "_invalid_argument": "federation_backend" loses its last 8
// characters and becomes "federation_invalid_argument". A message that is a sentence and not a
// token falls through to the plain constant, which lets backend_failure pass its message here
// unchecked.
std::string invalid_argument_token(std::string_view backend_token) {
  constexpr std::string_view suffix = "_backend";
  if (!backend_token.ends_with(suffix)) return std::string(INVALID_ARGUMENT_TOKEN);
  return std::string(backend_token.substr(0, backend_token.size() - suffix.size())) + "_invalid_argument";
}

// Splits maintenance errors three ways: by cause for the backend, as a refusal for the caller's
// own arguments, and by token for the rest. The flag matters because the same InvalidArgument kind
// can come from a stored policy, which the caller of the pass did not pass in.
MappedError map_maintenance_error(const records::MaintenanceError& error, bool of_the_arguments) {
  using Kind = records::MaintenanceError::Kind;
  // A backend failure is classed by its cause: a damaged row is no passing state.
  if (error.kind == Kind::Backend) return backend_failure(std::string(error.kind_token()), error.message());
  // With the flag off an InvalidArgument falls through to the substrate table, where a token
  // ending in "_invalid_argument" is Permanent and gets no note.
  if (error.kind == Kind::InvalidArgument && of_the_arguments)
    return refusal(ErrorClass::Refused, error.kind_token(), error.text);
  return map_substrate_error(error.kind_token(), error.message());
}

// Works as invalid_argument_token does, with "_unknown_reference" as the new ending.
std::string unknown_reference_token(std::string_view backend_token) {
  constexpr std::string_view suffix = "_backend";
  if (!backend_token.ends_with(suffix)) return "unknown_reference";
  return std::string(backend_token.substr(0, backend_token.size() - suffix.size())) + "_unknown_reference";
}

// Classes a backend failure by its cause text. The order is: closed engine, then the caller's
// mistakes, then unknown references, and last the real backend failures, which alone use
// is_permanent. The cause is copied into the result, so the view need not outlive the call. The
// token field is left empty, so a caller that passes a sentence as the message has to fill it in,
// as map_fountain_error does.
MappedError backend_failure(std::string message, std::string_view cause) {
  // Tested before backend_cause, so that a call cut short by close() is not classed as a fault of
  // the store, whatever else its text contains.
  if (contains_text(cause, CLOSED_MARK))
    return {ErrorClass::EngineClosed, std::move(message),
            std::string(cause) + "; the engine was closed while the call ran: construct a new Engine(...)",
            std::string(cause)};
  const BackendCause kind = backend_cause(cause);
  const bool permanent = is_permanent(kind);
  std::string note;
  // The plain backend cause gets no prefix, and its note is the cause text alone.
  if (kind != BackendCause::backend) {
    note.append(backend_cause_name(kind));
    note.append(": ");
  }
  // The caller's mistakes are refusals, as the argument checks before the store give them: the
  // signer's own text names how the engine is built natively, the host is told what to pass.
  if (kind == BackendCause::signer_missing) {
    // Two tokens for one cause: the first mark picks the missing post-quantum half, any other text
    // the missing signer. The message handed in is dropped here, so the host sees the signer's
    // token in place of the operation's.
    const std::string_view token = contains_text(cause, store::SIGNER_MISSING_MARKS[0])
                                       ? "local_signer_pqc_not_configured"
                                       : "local_signer_none";
    return {ErrorClass::Refused, std::string(token), note.append(SIGNER_MISSING_FIX), std::string(cause)};
  }
  // The message serves as the backend token here: "store_backend" is raised as
  // "store_invalid_argument", with a note of the form "<cause name>: <cause>; <fix>".
  if (kind == BackendCause::bad_argument)
    return {ErrorClass::Refused, invalid_argument_token(message),
            note.append(cause).append("; ").append(INVALID_ARGUMENT_FIX), std::string(cause)};
  // From here on the cause is part of the note. The signer branch above leaves it out of its note
  // and carries it in the detail alone.
  note.append(cause);
  if (kind == BackendCause::unknown_reference) {
    note.append("; ");
    note.append(UNKNOWN_REFERENCE_FIX);
    // A token names the refusal; a Display text kept as the message stays.
    if (message.ends_with("_backend")) message = unknown_reference_token(message);
    return {ErrorClass::Refused, std::move(message), std::move(note), std::string(cause)};
  }
  // A full disk and a refused login add advice without returning: they remain backend failures,
  // and is_permanent still decides their class below.
  if (kind == BackendCause::disk_full) {
    note.append("; ");
    note.append(disk_full_fix(cause));
  }
  if (kind == BackendCause::login_refused) {
    note.append("; ");
    note.append(LOGIN_REFUSED_FIX);
  }
  return {permanent ? ErrorClass::PermanentBackend : ErrorClass::TransientBackend, std::move(message),
          std::move(note), std::string(cause)};
}

// Kinds not picked out below are the caller's to mend and come out as Refused, so a new kind that
// is not needs its own branch here.
MappedError map_federation_error(const records::federation::Error& error) {
  namespace fed = records::federation;
  // Backend must be taken out first, since refusal would class it as the caller's fault without
  // looking at its cause.
  if (error.is<fed::Backend>()) return backend_failure(std::string(error.kind_token()), error.message());
  // A rate limit passes with time; an operation the directory does not offer never will.
  if (error.is<fed::RateLimited>())
    return refusal(ErrorClass::TransientBackend, error.kind_token(), error.message());
  if (error.is<fed::Unsupported>())
    return refusal(ErrorClass::PermanentBackend, error.kind_token(), error.message());
  return refusal(ErrorClass::Refused, error.kind_token(), error.message());
}

MappedError map_blob_error(const records::BlobError& error) {
  using Kind = records::BlobError::Kind;
  std::string token(error.kind_token());
  // The one blob kind whose text is more than its token: "<token>: <text>". The bare token is
  // therefore given in the last field, or mapped_error_to_py would take the whole sentence for it.
  // Since refusal is not used, no advice is looked up.
  if (error.kind() == Kind::AttestationEmissionFailed)
    return {ErrorClass::Refused, token + ": " + error.text(), error.text(), error.text(), token};
  if (error.kind() == Kind::Backend) return backend_failure(std::move(token), error.message());
  return refusal(ErrorClass::Refused, token, error.message());
}

MappedError map_read_error(const store::QueryError& error) {
  // A backend failure is classed by its cause; the remaining kinds, such as a bad cursor, are
  // refusals with advice where the table has a row.
  if (error.is<store::QueryError::Backend>())
    return backend_failure(std::string(error.kind_token()), error.message());
  return refusal(ErrorClass::Refused, error.kind_token(), error.message());
}

MappedError map_derived_error(const store::DerivedError& error) {
  if (error.is<store::DerivedError::Backend>())
    return backend_failure(std::string(error.kind_token()), error.message());
  // NotImplemented shares the refusal form, token as text and message as detail, but is raised as
  // PermanentBackend, because changing the input does not help.
  return refusal(
      error.is<store::DerivedError::NotImplemented>() ? ErrorClass::PermanentBackend : ErrorClass::Refused,
      error.kind_token(), error.message());
}

MappedError map_outbound_error(const records::OutboundQueueError& error) {
  // The queue's own refusals, such as a missing row or a step its status forbids, take the path
  // below and get their advice from the table.
  if (error.kind() == records::OutboundQueueError::Kind::Backend)
    return backend_failure(std::string(error.kind_token()), error.message());
  return refusal(ErrorClass::Refused, error.kind_token(), error.message());
}

MappedError map_local_signer_error(const store::LocalSignerError& error) {
  using Kind = store::LocalSignerError::Kind;
  // The starting value covers the read, load and signing failures. The switch has no default, so a
  // compiler that warns on unhandled enumerators can point out a new kind, which would stay
  // PermanentBackend until it is placed.
  ErrorClass cls = ErrorClass::PermanentBackend;
  switch (error.kind()) {
    // These four concern how the engine was set up or what it was given, so they are refusals. No
    // advice is added to them here; the note stays empty.
    case Kind::SeedWrongLength:
    case Kind::PqcPairing:
    case Kind::PqcNotConfigured:
    case Kind::NoLocalSigner:
      cls = ErrorClass::Refused;
      break;
    case Kind::SeedRead:
    case Kind::PqcSeedLoad:
    case Kind::PqcSign:
    case Kind::ClassicalSign:
      break;
  }
  // The text stays the kind's sentence; the token is what a caller compares.
  return {cls, error.message(), {}, error.message(), std::string(error.kind_token())};
}

MappedError map_fountain_error(const store::StoreError& error) {
  using E = store::StoreError;
  // These keep their Display text as the message; the token is the kind's.
  if (error.is<E::Backend>()) {
    // The display text goes in both as message and as cause. backend_failure then has no token to
    // work from, so the token field has to be set afterwards; left empty, the host would find the
    // whole sentence under `token`.
    MappedError mapped = backend_failure(error.message(), error.message());
    mapped.token = mapped.cls == ErrorClass::Refused ? unknown_reference_token(error.kind_token())
                                                     : std::string(error.kind_token());
    return mapped;
  }
  if (error.is<E::NotImplemented>() || error.is<E::Migration>())
    return {
        // The sentence is both text and detail, with the kind's token beside it. The empty braces
        // are the note: there is no advice for these two kinds.
        ErrorClass::PermanentBackend, error.message(), {}, error.message(), std::string(error.kind_token())};
  return refusal(ErrorClass::Refused, error.kind_token(), error.message());
}

MappedError map_admission_failure(const engine::analytics::AdmissionFailure& failure) {
  // An admission failure carries no token of its own, so its message stands in for both arguments.
  // The flag, not the text, decides whether this is a failure to read or a refusal.
  if (failure.backend) return backend_failure(failure.message, failure.message);
  return {ErrorClass::Refused, failure.message};
}

// The token picks the class and is then dropped: the result carries the message alone, without
// note or detail.
MappedError map_substrate_error(std::string_view token, std::string message) {
  return {substrate_class(token), std::move(message)};
}

MappedError map_ingest_error(const store::IngestError& error) {
  using E = store::IngestError;
  std::string token(error.kind_token());
  // Looks two levels deep: a store payload goes by its cause when the inner error is Backend.
  // Other store errors, such as a failed migration, fall through and are classed by the flag
  // below.
  if (const auto* store = std::get_if<E::Store>(&error.payload());
      store != nullptr && store->error.is<store::StoreError::Backend>())
    return backend_failure(std::move(token), error.message());
  // Store and signer faults are not the input's, so they become PermanentBackend; the remaining
  // kinds are Refused.
  const bool runtime = error.is<E::Store>() || error.is<E::Sign>();
  // Falls back on the full message, so that the note has something to say even for kinds without a
  // detail.
  const std::string detail = error.detail().value_or(error.message());
  return refusal(runtime ? ErrorClass::PermanentBackend : ErrorClass::Refused, token, detail);
}

}  // namespace morva::persist::ffi
