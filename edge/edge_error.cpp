// The errors' constructors and fixed message texts; callers match on these texts.
#include "edge/edge_error.hpp"

#include "base/json/json.hpp"
#include "base/text_forms.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace morva::edge {

// Turns refusals and failures inside the edge into the fixed texts that senders, callers and
// operators read. Refusal wording sits in one constant table, and lookups by token go through one
// search, so a token's sentence, its known-or-unknown status and its retry answer cannot drift
// apart. Error values work in two steps: a factory stores a kind plus a filled payload text, and
// message() adds the kind's wording when asked. EdgeError nests the other two by taking their
// finished message as its own payload. The names in this function are indexed by the enumerator's
// value, so their order must follow DeliveryClass.
std::string_view delivery_class_name(DeliveryClass c) {
  static constexpr std::array<std::string_view, 4> NAMES{"ephemeral", "durable", "mandatory", "federation"};
  return NAMES[static_cast<std::size_t>(c)];
}

// The cohort_scope factories below build their texts through this, so a change of form here
// changes all those messages together.
std::string cohort_scope_text(const wire::CohortScope& scope) { return json::write_compact(scope); }

namespace {

// One refusal as its sender reads it. `key_field` names the key shown; `shows_detail` whether
// the stage's finding is worth the sender's reading (it is about the sender's own bytes);
// `retry` whether the same envelope, or one signed afresh, can pass later unchanged in substance
// (the receiver's state refused it, not the envelope).
struct RefusalSentence {
  // Rows are filled by position, so the field order is part of the table: a row that sets
  // shows_detail or retry has to spell out key_field first, even when it is the default "key_id".
  std::string_view token;
  std::string_view refused;
  std::string_view fix;
  std::string_view key_field = "key_id";
  // Off unless a row opts in, so a finding passed for any other token is dropped from the answer.
  bool shows_detail = false;
  bool retry = false;  // the receiver's state, not the envelope: retried, not refused
};

// The size has to match the number of rows. Too many rows fail to compile; too few leave trailing
// rows with an empty token, which an empty token would then match and refusal_tokens() would list.
constexpr std::array<RefusalSentence, 24> REFUSAL_SENTENCES = {{
    {"body_too_large", "the envelope is larger than the receiver takes",
     "send a smaller body (large content travels as a blob, by chunks)", "key_id", true},
    {"schema_invalid", "the receiver could not read the envelope",
     "send a signed envelope as an edge writes it", "key_id", true},
    {"unsupported_schema_version", "the receiver does not take this envelope schema version",
     "send the envelope in a schema version the receiver supports", "key_id", true},
    {"misrouted", "the envelope is addressed to another edge", "send it to that edge's own address",
     "destination_key_id"},
    {"replay_detected",
     "the receiver has taken these signed bytes already, or their sent_at lies outside its replay window",
     "sign a fresh envelope for each send, and check the sender's clock"},
    {"replay_window_full",
     "the receiver holds as many of this sender's envelopes within its replay window as it keeps for one "
     "sender",
     "send again later, signed afresh (the window frees as its envelopes age)", "key_id", false, true},
    {"unknown_key", "sender key not registered at the receiver",
     "register it there with Engine.register_federation_key() (its signed key record)"},
    {"key_not_in_force", "sender key is outside its validity window or revoked at the receiver",
     "sign with a key in force there, or register a new one there with Engine.register_federation_key()"},
    {"signature_mismatch", "the envelope's signatures do not verify against the key the receiver holds",
     "sign it with the key registered there under that key_id (its Ed25519 and ML-DSA-65 halves)", "key_id",
     true},
    {"pqc_pending_strict_reject",
     "the receiver's policy is strict and the sender key's ML-DSA-65 half is not confirmed there yet",
     "attach the key's post-quantum signature there with Engine.attach_key_pqc_signature()"},
    {"canonicalization_failed", "the receiver could not form the envelope's canonical bytes",
     "send a body that is valid JSON", "key_id", true},
    {"verify_unavailable", "the receiver could not reach its key directory", "retry later", "key_id", false,
     true},
    {"content_integrity", "the content does not match its digest", "send the bytes the digest names",
     "key_id", true},
    {"verify_rejected", "the receiver could not verify the envelope",
     "check the envelope's signatures and the sender key's row at the receiver"},
    {"cohort_scope_refused",
     "the envelope's cohort_scope is not the one the receiver's directory records for the sender key",
     "send with the cohort_scope of the sender's key record there, or without one"},
    {"trust_short_circuited", "the receiver's trust in the sender key is below its threshold",
     "ask the receiver's operator for a trust grant (Engine.federation_grant_trust() there)"},
    {"content_body_rejected",
     "the receiver refused the ContentBody (its bytes do not match their digest, or it is larger than the "
     "receiver takes)",
     "send the bytes the digest names, within the receiver's max_content_body_bytes"},
    {"blob_chunk_body_rejected", "the BlobChunkBody is larger than the receiver takes",
     "send chunks within the receiver's max_content_body_bytes"},
    {"accord_refused",
     "the receiver refused the federation announcement: it lacks the accord-holder signatures the receiver "
     "requires",
     "have the accord holders sign it; the receiver's DeliveryRefusalAttestation names the reason"},
    {"delegation_refused",
     "sender key holds no \"message_io\" delegation rooted at the receiver's bootstrap peers",
     "have a key rooted there grant it with Engine.grant_delegation()"},
    {"durable_intake_unavailable", "the receiver could not record the durable message",
     "send it again later (a repeat is taken once)", "key_id", false, true},
    {"durable_intake_full",
     "the sender's events waiting at the receiver for a subscriber of their kind fill its bound",
     "send it again later (the bound frees as a subscriber takes them, or as they expire)", "key_id", false,
     true},
    {"unauthenticated_sender", "a replication frame needs a sender its transport proved",
     "send it over mutual TLS or with a bearer token"},
    {"sender_not_rooted",
     "the receiver has not rooted the sender's mesh identity yet (it has taken no announce or prime of it)",
     "send it again once the receiver has heard the sender's announce", "key_id", false, true},
}};

// Exact, case-sensitive match by linear scan; the first hit wins, so a token may appear in one row
// only. The pointer leads into the constant table and stays valid for the whole run; null means
// the token has no row.
const RefusalSentence* refusal_sentence(std::string_view token) {
  for (const RefusalSentence& row : REFUSAL_SENTENCES)
    if (row.token == token) return &row;
  return nullptr;
}

}  // namespace

// Builds the answer in a fixed order: token, what was refused, key, finding, fix. For token
// "misrouted" and key id "k1" it gives "misrouted: the envelope is addressed to another edge
// (destination_key_id=k1); send it to that edge's own address".
std::string inbound_refusal_reason(std::string_view token, std::string_view key_id, std::string_view detail) {
  const RefusalSentence* row = refusal_sentence(token);
  // An unlisted token goes back bare; key_id and detail are dropped with it, as no row says how to
  // present them.
  if (row == nullptr) return std::string(token);
  std::string text = fmt::format("{}: {}", token, row->refused);
  // The key id and the finding come from the sender's bytes: neither breaks a line of the answer.
  if (!key_id.empty()) text += fmt::format(" ({}={})", row->key_field, text::one_line(key_id));
  if (row->shows_detail && !detail.empty()) text += fmt::format(": {}", text::one_line(detail));
  text += fmt::format("; {}", row->fix);
  return text;
}

// Returns the table's own view rather than the argument, so the result outlives the peer's text it
// was looked up from.
std::string_view known_refusal_token(std::string_view token) {
  const RefusalSentence* row = refusal_sentence(token);
  return row != nullptr ? row->token : GENERIC_REFUSAL_TOKEN;
}

// An unknown token counts as final: without a row nothing says that a later attempt could pass.
bool refusal_may_pass_later(std::string_view token) {
  const RefusalSentence* row = refusal_sentence(token);
  return row != nullptr && row->retry;
}

// Tokens come in table order, as views into static storage; the caller owns just the vector.
std::vector<std::string_view> refusal_tokens() {
  std::vector<std::string_view> tokens;
  tokens.reserve(REFUSAL_SENTENCES.size());
  for (const RefusalSentence& row : REFUSAL_SENTENCES) tokens.push_back(row.token);
  return tokens;
}

// Each payload is kept as the text its message shows.
#define MORVA_TRANSPORT_ERROR_FIELDS_text std::string text
// The FIELDS macros give a factory's parameter list and the TEXT macros the expression that fills
// its payload. Each pair shares parameter names, so renaming one side means renaming the other;
// the header's FIELDS lists must keep the same types.
#define MORVA_TRANSPORT_ERROR_FIELDS_duration Duration after
#define MORVA_TRANSPORT_ERROR_FIELDS_size_limit std::uint64_t size, std::uint64_t limit
#define MORVA_TRANSPORT_ERROR_FIELDS_blackhole \
  std::string identity_hash, std::string reason, std::string until
#define MORVA_TRANSPORT_ERROR_TEXT_text std::move(text)
#define MORVA_TRANSPORT_ERROR_TEXT_duration text::debug_duration(after)
// A size of 10 against a limit of 8 is kept as "10 bytes > 8"; the numbers themselves are not
// stored.
#define MORVA_TRANSPORT_ERROR_TEXT_size_limit fmt::format("{} bytes > {}", size, limit)
#define MORVA_TRANSPORT_ERROR_TEXT_blackhole \
  fmt::format("identity_hash={} reason={} until={}", identity_hash, reason, until)

// Expands once per row of the .def file into a factory definition. The payload column is pasted
// onto the two macro prefixes, so a new payload shape needs a FIELDS and a TEXT macro here and a
// FIELDS macro in the header.
#define MORVA_TRANSPORT_ERROR(kind, factory, payload, error_class, display)        \
  TransportError TransportError::factory(MORVA_TRANSPORT_ERROR_FIELDS_##payload) { \
    return {Kind::kind, MORVA_TRANSPORT_ERROR_TEXT_##payload};                     \
  }
#include "edge/transport_error_kinds.def"
#undef MORVA_TRANSPORT_ERROR

// Joins the two parts with nothing between them, so `what` has to bring its own separator, as
// BLACKHOLE_CHECK_FAILED does with its closing ": ".
TransportError TransportError::own_store(std::string_view what, std::string_view text) {
  TransportError error = io(std::string(what) + std::string(text));
  // The kind stays that of an io error, so error_class() and message() do not tell the two apart;
  // is_own_store() does. Equality compares the flag too, so this differs from a plain io error
  // with the same text.
  error.own_store_ = true;
  return error;
}

#undef MORVA_TRANSPORT_ERROR_FIELDS_text
#undef MORVA_TRANSPORT_ERROR_FIELDS_duration
#undef MORVA_TRANSPORT_ERROR_FIELDS_size_limit
#undef MORVA_TRANSPORT_ERROR_FIELDS_blackhole
#undef MORVA_TRANSPORT_ERROR_TEXT_text
#undef MORVA_TRANSPORT_ERROR_TEXT_duration
#undef MORVA_TRANSPORT_ERROR_TEXT_size_limit
#undef MORVA_TRANSPORT_ERROR_TEXT_blackhole

// The cases come from the same rows as the enum, so a new row is covered without an edit here.
std::string_view TransportError::error_class() const {
  switch (kind_) {
#define MORVA_TRANSPORT_ERROR(kind, factory, payload, error_class, display) \
  case Kind::kind:                                                          \
    return error_class;
#include "edge/transport_error_kinds.def"
#undef MORVA_TRANSPORT_ERROR
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return {};
}

// The row's display text is the format string and the stored payload its argument, so braces
// inside a payload are printed as they are and not read as placeholders.
std::string TransportError::message() const {
  switch (kind_) {
#define MORVA_TRANSPORT_ERROR(kind, factory, payload, error_class, display) \
  case Kind::kind:                                                          \
    return fmt::format(display, text_);
#include "edge/transport_error_kinds.def"
#undef MORVA_TRANSPORT_ERROR
  }
  return text_;
}

// The prefix is added here and not stored, so text() still gives the handler's bare words.
std::string InboundHandlerError::message() const {
  switch (kind_) {
    case Kind::SchemaInvalid:
      return "schema invalid: " + text_;
    case Kind::ApplicationRejected:
      return "application rejected: " + text_;
    case Kind::Persist:
      return "persist error: " + text_;
    case Kind::HandlerPanicked:
      return "handler panicked: " + text_;
  }
  return text_;
}

// The payload is the transport error's full message, not its text(), so the wording of both layers
// shows in the final message.
EdgeError EdgeError::transport(TransportError error) {
  // The message has to be taken before the next line moves the error away.
  EdgeError e(Kind::Transport, error.message());
  e.inner_ = std::move(error);
  return e;
}

// The token does not show in message(), which reads like any unreachable error; callers get it
// from refusal().
EdgeError EdgeError::refused_by_peer(std::string text, std::string_view refusal) {
  EdgeError e(Kind::Unreachable, std::move(text));
  // An unlisted token such as "foo" is stored as "refused". An empty one leaves refusal_ empty,
  // and the result then equals unreachable() with the same text.
  if (!refusal.empty()) e.refusal_ = std::string(known_refusal_token(refusal));
  return e;
}

// Nests as transport() does: a Persist error with text "disk full" ends up as "handler error:
// persist error: disk full".
EdgeError EdgeError::handler(InboundHandlerError error) {
  EdgeError e(Kind::Handler, error.message());
  e.inner_ = std::move(error);
  return e;
}

EdgeError EdgeError::no_handler(wire::MessageType type) {
  return {Kind::NoHandler, std::string(wire::wire_name(type))};
}

// The two classes share a type, so swapped arguments compile; declared comes first. A type
// declared durable and called as ephemeral reads "... declared durable but called as ephemeral".
EdgeError EdgeError::delivery_class_mismatch(wire::MessageType type, DeliveryClass declared,
                                             DeliveryClass called) {
  return {Kind::DeliveryClassMismatch,
          fmt::format("{} declared {} but called as {}", wire::wire_name(type), delivery_class_name(declared),
                      delivery_class_name(called))};
}

// Takes the bare priority name, since message() puts "FederationPriority::" in front of it.
EdgeError EdgeError::no_stewards(std::string_view priority) {
  return {Kind::NoStewards, std::string(priority)};
}

EdgeError EdgeError::cohort_scope_federation_fan_out(const wire::CohortScope& scope) {
  return {Kind::CohortScopeFederationFanOut, cohort_scope_text(scope)};
}

EdgeError EdgeError::cohort_scope_mandatory_broadcast(const wire::CohortScope& scope) {
  return {Kind::CohortScopeMandatoryBroadcast, cohort_scope_text(scope)};
}

// The whole sentence is built here because it needs both scope and recipient, while the error
// keeps a single string; message() returns it without a prefix.
EdgeError EdgeError::cohort_scope_recipient_refused(const wire::CohortScope& scope,
                                                    std::string_view recipient) {
  return {
      Kind::CohortScopeRecipientRefused,
      fmt::format("cohort_scope {} refused: recipient {} is not authorized for this scope (MORVAEdge#48-A)",
                  cohort_scope_text(scope), recipient)};
}

// What the sender claimed comes before what the directory records; both are the same type, so a
// swap would compile and blame the wrong side.
EdgeError EdgeError::cohort_scope_violation(std::string_view sender, const wire::CohortScope& claimed,
                                            const wire::CohortScope& recorded) {
  return {
      Kind::CohortScopeViolation,
      fmt::format("cohort_scope violation: sender {} claimed {} but directory records {} (MORVAEdge#48-A)",
                  sender, cohort_scope_text(claimed), cohort_scope_text(recorded))};
}

EdgeError EdgeError::trust_short_circuit(std::string_view sender, double score, double threshold) {
  return {Kind::TrustShortCircuit,
          fmt::format("trust short-circuit: sender {} scored {} below threshold {} (MORVAEdge#48-B)", sender,
                      text::display_f64(score), text::display_f64(threshold))};
}

// The switch has no default, so a compiler that warns on unhandled enumerators can point out a
// kind added without wording.
std::string EdgeError::message() const {
  switch (kind_) {
    case Kind::Verify:
      return "verify error: " + text_;
    case Kind::Transport:
      return "transport error: " + text_;
    case Kind::Unreachable:
      return "destination unreachable: " + text_;
    case Kind::Persist:
      return "persist error: " + text_;
    case Kind::Config:
      return "config error: " + text_;
    case Kind::Handler:
      return "handler error: " + text_;
    case Kind::NoHandler:
      return "no handler registered for message type: " + text_;
    case Kind::DeliveryClassMismatch:
      return "delivery class mismatch: " + text_;
    case Kind::NoStewards:
      return "no stewards registered for FederationPriority::" + text_ +
             " (federation_keys directory has zero identity_type=\"steward\" rows)";
    case Kind::CohortScopeFederationFanOut:
      return "cohort_scope " + text_ +
             " refused on federation-class fan-out (locality variants MUST NOT cross federation hops; "
             "MORVAEdge#48-A)";
    case Kind::CohortScopeMandatoryBroadcast:
      return "cohort_scope " + text_ +
             " refused on mandatory broadcast (locality variants MUST NOT broadcast federation-wide; "
             "MORVAEdge#48-A)";
    // These kinds already carry a complete sentence from their factory or caller; a prefix here
    // would change texts that callers match on.
    case Kind::CohortScopeRecipientRefused:
    case Kind::CohortScopeViolation:
    case Kind::TrustShortCircuit:
    case Kind::Timeout:
      return text_;
  }
  return text_;
}

}  // namespace morva::edge
