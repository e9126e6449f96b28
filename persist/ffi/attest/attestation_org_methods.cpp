// The `Engine` methods on organisations, memberships, partner records, peer records and blackhole
// rules.
#include "base/python/declare.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/engine/attest/org_ops.hpp"
#include "persist/engine/attest/peer_ops.hpp"
#include "persist/ffi/engine_call.hpp"

#include <utility>

namespace morva::persist::ffi {
namespace {

namespace attest_ops = engine::attest;
using attest_ops::OperationalRowKind;
using call::decode;
using call::run;
using python::Outcome;

using Members = std::vector<verify::ThresholdMember>;
using KeyIds = std::vector<std::string>;

// ---- what the methods of this file raise ----

constexpr std::string_view ORG_WRITE =
    "ValueError: \"SignedOrganization JSON decode: ...\", \"SignedOrgMembership JSON decode: ...\", "
    "\"SignedPartnerRecord JSON decode: ...\", \"key_directory JSON decode: ...\", \"root_stewards JSON "
    "decode: ...\", \"steward_roster JSON decode: ...\"\n"
    "Refused: \"federation_signature_invalid\", \"federation_conflict\", "
    "\"federation_partner_record_rollback\", \"federation_set_semantics_unsorted\", "
    "\"federation_payment_processor_identifier\", \"federation_operational_authority\", "
    "\"federation_invalid_argument\" (the token is the text; what failed and what to do are in its note)";
// The text in quotes is the label that `since` gives to call::instant. Changing one means changing
// the other.
constexpr std::string_view SINCE_TEXT = "ValueError: \"since_rfc3339 parse: ...\"";
// One text for all the peer writes, so a method's help also names errors of its neighbours:
// trust_wire, for example, concerns update_peer_trust alone.
constexpr std::string_view PEER_WRITE =
    "morva_persist.Refused (ValueError): \"invalid_argument\" for a member payload_json does not read "
    "(\"add_peer_record_json decode: unknown field `<name>`, ...\")\n"
    "ValueError: \"add_peer_record_json decode: ...\", \"alias_json decode: ...\", \"notes_json decode: "
    "...\", \"policy_json decode: ...\", \"trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' "
    "| "
    "'blocked' (got ...)\"; \"federation_peer_not_found\"; "
    "\"federation_hard_remove_with_active_attestations\"; \"federation_invalid_argument\"";
// The decode side of this file does not count the bytes of an identity hash; a hash of another
// length comes back as the operation's federation_invalid_argument.
constexpr std::string_view BLACKHOLE_WRITE =
    "ValueError: \"until_iso parse: ...\"; \"federation_invalid_argument\" for an identity hash that is "
    "not 16 bytes";
// A RuntimeError and not a ValueError, because the fault lies in a stored row and not in what the
// caller passed.
constexpr std::string_view ENCODE_FAILURE =
    "RuntimeError: \"... encode: ...\" when a stored row cannot be written as JSON";
// For listings by an id, where the id is the argument that can be refused.
constexpr std::string_view BY_KEY_REFUSAL =
    "ValueError: \"federation_invalid_argument\" for a key id the directory does not take";

// Covers the three signed writes. ORG_WRITE therefore lists the decode prefixes of all of them,
// although key_directory and root_stewards do not occur for a partner record, nor steward_roster
// for the other two.
constexpr std::string_view ORG_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, ORG_WRITE, call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
// For the three listings by id. They take no time and no limit, so the parse and integer lines of
// the "since" listings are absent.
constexpr std::string_view ORG_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, BY_KEY_REFUSAL, ENCODE_FAILURE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
// RAISES_INT is here because the paged listings take an integer limit, and SINCE_TEXT because
// their cursor is a time in text form.
constexpr std::string_view ORG_SINCE_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, SINCE_TEXT, ENCODE_FAILURE,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
// Shared by adding, removing and the four updates of a peer.
constexpr std::string_view PEER_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, PEER_WRITE, call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
// Separate from the other decode texts because the trust filter has its own parser and its own
// refusal path in federation_list_trusted_keys.
constexpr std::string_view TRUST_FILTER_TEXT = "ValueError: \"TrustFilter JSON decode: ...\"";
constexpr std::string_view TRUSTED_KEYS_RAISES =
    python::raises_lines<call::RAISES_TYPE, TRUST_FILTER_TEXT, ENCODE_FAILURE,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
// Has no ValueError line for a bad argument. Besides the peer metadata read it also documents
// blackhole_list_json, which takes no argument at all.
constexpr std::string_view PEER_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, ENCODE_FAILURE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
// Used by the four blackhole methods that take arguments; the listing uses PEER_READ_RAISES.
constexpr std::string_view BLACKHOLE_RAISES =
    python::raises_lines<call::RAISES_TYPE, BLACKHOLE_WRITE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;

// The arguments are three Str, matched by three std::string_view parameters in put_organization.
// Their order is also the order of decoding, so when two of them are malformed the earlier one is
// reported.
constexpr python::Signature PUT_ORGANIZATION{
    python::Method{.class_name = "Engine",
                   .name = "put_organization",
                   .returns = "None",
                   .summary = "Admit an organisation whose signatures verify against the keys the federation "
                              "directory holds in force for the member ids named (nothing else of "
                              "key_directory_json is read).",
                   .raises_doc = ORG_WRITE_RAISES},
    python::arg<python::Str>("signed_json", "the signed organisation record, JSON object text"),
    python::arg<python::Str>(
        "key_directory_json",
        "the signers, a JSON array of {member_id, ...}: only each member_id is read, and the record is "
        "checked with that key as the federation directory holds it in force (one not in force is left out)"),
    python::arg<python::Str>("root_stewards_json", "the root stewards' key ids, a JSON array of texts")};

// The same three arguments as put_organization, because both methods go through put_org_row and
// differ in the record type alone.
constexpr python::Signature PUT_ORG_MEMBERSHIP{
    python::Method{.class_name = "Engine",
                   .name = "put_org_membership",
                   .returns = "None",
                   .summary = "Admit a membership.",
                   .raises_doc = ORG_WRITE_RAISES},
    python::arg<python::Str>("signed_json", "the signed membership record, JSON object text"),
    python::arg<python::Str>(
        "key_directory_json",
        "the signers, a JSON array of {member_id, ...}: only each member_id is read, and the record is "
        "checked with that key as the federation directory holds it in force (one not in force is left out)"),
    python::arg<python::Str>("root_stewards_json", "the root stewards' key ids, a JSON array of texts")};

// Two arguments where the other signed writes have three: the roster is the set of keys to check
// with, and no separate list of root stewards is given.
constexpr python::Signature PUT_PARTNER_RECORD{
    python::Method{.class_name = "Engine",
                   .name = "put_partner_record",
                   .returns = "None",
                   .summary = "Admit a partner record.",
                   .raises_doc = ORG_WRITE_RAISES},
    python::arg<python::Str>("signed_json", "the signed partner record, JSON object text"),
    python::arg<python::Str>("steward_roster_json",
                             "the stewards' keys the record is checked with, JSON text")};

// Bound to rows_for with the Organization kind. Its id, like those of the next two signatures, is
// passed on as text.
constexpr python::Signature ORGS_FOR{python::Method{.class_name = "Engine",
                                                    .name = "list_organizations_for",
                                                    .returns = "str",
                                                    .summary = "The organisation's rows as JSON.",
                                                    .raises_doc = ORG_READ_RAISES},
                                     python::arg<python::Text>("org_id", "id of the organisation")};

// Takes the organisation's id, not a member's: the answer is the memberships of one organisation.
constexpr python::Signature MEMBERSHIPS_FOR{
    python::Method{.class_name = "Engine",
                   .name = "list_org_memberships_for",
                   .returns = "str",
                   .summary = "The organisation's memberships as JSON.",
                   .raises_doc = ORG_READ_RAISES},
    python::arg<python::Text>("org_id", "id of the organisation")};

// Here the id is a licence's, not an organisation's. rows_for is the same function for the three
// listings, and what its id means depends on the kind it is instantiated with.
constexpr python::Signature PARTNERS_FOR{python::Method{.class_name = "Engine",
                                                        .name = "list_partner_records_for",
                                                        .returns = "str",
                                                        .summary = "The licence's partner records as JSON.",
                                                        .raises_doc = ORG_READ_RAISES},
                                         python::arg<python::Text>("license_id", "id of the licence")};

// The cursor of the pages "since" a time, the same for every kind of record.
constexpr auto SINCE = python::arg<python::OptionalText>(
    "since_rfc3339", "RFC 3339 time of the cursor, rows after it; None or \"\": from the start");
// An unsigned 32-bit value, so the argument's range is 0 to 4294967295. A negative or larger
// Python int does not fit and cannot reach the listing.
constexpr auto PAGE_LIMIT = python::arg<python::U32>("limit", "the most rows to return");
// Has an effect together with since_rfc3339 only. If three rows share the instant T and the caller
// has read the first, T with that row's id resumes at the second; T alone gives no place inside
// the instant.
constexpr auto AFTER_ID = python::arg<python::OptionalText>(
    "after_attestation_id",
    "the last id already read at the cursor's time, to resume inside that instant; None: none", "None");

// Built from the three shared arguments. The "since" listings must keep this order, as
// `rows_since` and `signed_partners_since` take time, limit and id in turn.
constexpr python::Signature ORGS_SINCE{python::Method{.class_name = "Engine",
                                                      .name = "list_organizations_since",
                                                      .returns = "str",
                                                      .summary = "A page of organisations after the cursor.",
                                                      .raises_doc = ORG_SINCE_RAISES},
                                       SINCE, PAGE_LIMIT, AFTER_ID};

// Same page contract as the organisations, with another row kind bound in the table below.
constexpr python::Signature MEMBERSHIPS_SINCE{
    python::Method{.class_name = "Engine",
                   .name = "list_org_memberships_since",
                   .returns = "str",
                   .summary = "A page of memberships after the cursor.",
                   .raises_doc = ORG_SINCE_RAISES},
    SINCE, PAGE_LIMIT, AFTER_ID};

// Partner records through rows_since. The signed form of the same records is a separate method
// with its own operation.
constexpr python::Signature PARTNERS_SINCE{
    python::Method{.class_name = "Engine",
                   .name = "list_partner_records_since",
                   .returns = "str",
                   .summary = "A page of partner records after the cursor.",
                   .raises_doc = ORG_SINCE_RAISES},
    SINCE, PAGE_LIMIT, AFTER_ID};

// Not one of the operational row kinds: it is bound to signed_partners_since and calls its own
// operation, but pages with the same cursor.
constexpr python::Signature SIGNED_PARTNERS_SINCE{
    python::Method{.class_name = "Engine",
                   .name = "list_signed_partner_records_since",
                   .returns = "str",
                   .summary = "A page of signed partner records after the cursor.",
                   .raises_doc = ORG_SINCE_RAISES},
    SINCE, PAGE_LIMIT, AFTER_ID};

// The argument text carries the contract for unknown members, so a caller who sends trust here
// learns to use update_peer_trust. Keep the member list in step with what AddPeerRecordPayload
// reads.
constexpr python::Signature ADD_PEER{
    python::Method{.class_name = "Engine",
                   .name = "add_peer_record_json",
                   .returns = "None",
                   .summary = "Declare a peer.",
                   .raises_doc = PEER_WRITE_RAISES},
    python::arg<python::Str>(
        "payload_json",
        "the peer's record, JSON object text: key_id, pubkey_ed25519_base64 (the Ed25519 public key, "
        "standard base64) and identity_type (str) required; transport_identity (str or null) optional. Any "
        "other member (valid_until, trust, a misspelt name) is refused invalid_argument, naming it: the "
        "peer's trust is set with update_peer_trust")};

// One method for two effects, chosen by the bool. The active-attestation refusal in PEER_WRITE
// belongs to hard=True.
constexpr python::Signature REMOVE_PEER_SIG{
    python::Method{.class_name = "Engine",
                   .name = "remove_peer_record",
                   .returns = "None",
                   .summary = "Remove a peer, softly or hard.",
                   .raises_doc = PEER_WRITE_RAISES},
    python::arg<python::Text>("key_id", "key id of the peer"),
    python::arg<python::Bool>(
        "hard",
        "True: delete the peer (refused while an attestation names its key); False: only mark it removed")};

// The alias is JSON, not plain text: "Bob" must arrive with its quotes, and null clears it. A bare
// Bob is not JSON and is refused.
constexpr python::Signature UPDATE_ALIAS{
    python::Method{.class_name = "Engine",
                   .name = "update_peer_alias",
                   .returns = "None",
                   .summary = "Set or clear a peer's alias.",
                   .raises_doc = PEER_WRITE_RAISES},
    python::arg<python::Text>("key_id", "key id of the peer"),
    python::arg<python::Str>("alias_json", "the alias as a JSON string, or JSON null to clear it")};

// Unlike alias and notes, the trust class is a bare word and not JSON: trusted is accepted, while
// the same word wrapped in JSON quotes matches none of the four.
constexpr python::Signature UPDATE_TRUST{
    python::Method{.class_name = "Engine",
                   .name = "update_peer_trust",
                   .returns = "None",
                   .summary = "Set a peer's trust class.",
                   .raises_doc = PEER_WRITE_RAISES},
    python::arg<python::Text>("key_id", "key id of the peer"),
    python::arg<python::Str>("trust_wire",
                             "the trust class: \"untrusted\", \"trusted\", \"restricted\" or \"blocked\"")};

// Follows the same null-or-string rule as the alias; both go through optional_text_json.
constexpr python::Signature UPDATE_NOTES{
    python::Method{.class_name = "Engine",
                   .name = "update_peer_notes",
                   .returns = "None",
                   .summary = "Set or clear a peer's notes.",
                   .raises_doc = PEER_WRITE_RAISES},
    python::arg<python::Text>("key_id", "key id of the peer"),
    python::arg<python::Str>("notes_json", "the notes as a JSON string, or JSON null to clear them")};

// There is no clearing by null documented here, unlike alias and notes: a policy is given as an
// object.
constexpr python::Signature UPDATE_POLICY{
    python::Method{.class_name = "Engine",
                   .name = "update_peer_policy",
                   .returns = "None",
                   .summary = "Set a peer's policy.",
                   .raises_doc = PEER_WRITE_RAISES},
    python::arg<python::Text>("key_id", "key id of the peer"),
    python::arg<python::Str>("policy_json", "the peer's policy, JSON object text")};

// The one method of this file that can answer None. A peer that is not live is thus a normal
// result and not an exception.
constexpr python::Signature PEER_METADATA{
    python::Method{.class_name = "Engine",
                   .name = "peer_metadata_for_json",
                   .returns = "str | None",
                   .summary = "A live peer's metadata as JSON, or None.",
                   .raises_doc = PEER_READ_RAISES},
    python::arg<python::Text>("key_id", "key id of the peer")};

// The hash is Python bytes, not hex text. until_iso and reason may both be None, which gives a
// rule without an end and without a reason.
constexpr python::Signature BLACKHOLE_UPSERT{
    python::Method{.class_name = "Engine",
                   .name = "blackhole_upsert",
                   .returns = "None",
                   .summary = "Write the rule of a 16-byte identity.",
                   .raises_doc = BLACKHOLE_RAISES},
    python::arg<python::Bytes>("identity_hash", "the identity's hash, 16 bytes"),
    python::arg<python::OptionalText>("until_iso", "RFC 3339 time the rule ends; None: it does not end"),
    // None is taken too, as no reason.
    python::arg<python::OptionalText>("reason", "why the identity is blocked").typed("str")};

// Has the same single argument as blackhole_record_hit, and both are served by blackhole_one; the
// template flag in the table decides which of them runs.
constexpr python::Signature BLACKHOLE_REMOVE{
    python::Method{.class_name = "Engine",
                   .name = "blackhole_remove",
                   .returns = "None",
                   .summary = "Delete a rule.",
                   .raises_doc = BLACKHOLE_RAISES},
    python::arg<python::Bytes>("identity_hash", "the identity's hash, 16 bytes")};

// Bound to blackhole_one<true>. With false the same call would delete the rule it is meant to
// count on.
constexpr python::Signature BLACKHOLE_HIT{
    python::Method{.class_name = "Engine",
                   .name = "blackhole_record_hit",
                   .returns = "None",
                   .summary = "Count a hit on a rule.",
                   .raises_doc = BLACKHOLE_RAISES},
    python::arg<python::Bytes>("identity_hash", "the identity's hash, 16 bytes")};

// The caller supplies the time, so what counts as expired follows now_iso and not a clock read
// here. Returns the number of deleted rules.
constexpr python::Signature BLACKHOLE_PRUNE{
    python::Method{.class_name = "Engine",
                   .name = "blackhole_prune_expired_iso",
                   .returns = "int",
                   .summary = "Delete rules that ended before now_iso; their count.",
                   .raises_doc = BLACKHOLE_RAISES},
    python::arg<python::Str>("now_iso", "RFC 3339 time; rules that ended before it are deleted")};

// The filter is required text, read by a parser of its own rather than the generic decode, so its
// refusal is built differently from those of the other JSON arguments.
constexpr python::Signature TRUSTED_KEYS{
    python::Method{.class_name = "Engine",
                   .name = "federation_list_trusted_keys",
                   .returns = "str",
                   .summary = "The trust grants the filter admits, as JSON.",
                   .raises_doc = TRUSTED_KEYS_RAISES},
    python::arg<python::Str>("trust_filter_json", "the filter, JSON object text")};

// ---- organisation writes -------------------------------------------------------------------------

template <class Signed>
Outcome put_org_row(const PyEngine& engine, std::string_view decode_prefix, std::string_view signed_json,
                    std::string_view key_directory_json, std::string_view root_stewards_json) {
  // The three decodes run in argument order and stop at the first failure. Each has its own
  // prefix, so the ValueError says which argument was at fault. Nothing has reached the engine by
  // then.
  auto record = decode<Signed>(signed_json, decode_prefix);
  MORVA_TRY(record);
  // This prefix is fixed, while that of the record comes from the caller, because the record type
  // varies and the two lists do not.
  auto directory = decode<Members>(key_directory_json, "key_directory JSON decode: ");
  MORVA_TRY(directory);
  auto stewards = decode<KeyIds>(root_stewards_json, "root_stewards JSON decode: ");
  MORVA_TRY(stewards);
  // The closure owns the three decoded values. It is mutable because the record is moved into the
  // store call; directory and stewards are passed without a move.
  return run(engine, [record = std::move(*record), directory = std::move(*directory),
                      stewards = std::move(*stewards)](const engine::EngineHandles& h) mutable {
    // if constexpr, not a plain if: the branch not taken is dropped at instantiation, so
    // put_organization is never asked to accept a membership record. A third record type would
    // fall into the else branch, so it needs a branch of its own.
    if constexpr (std::is_same_v<Signed, records::SignedOrganization>) {
      return attest_ops::put_organization(h.backend, std::move(record), directory, stewards);
    } else {
      return attest_ops::put_org_membership(h.backend, std::move(record), directory, stewards);
    }
  });
}

// Type and prefix are two separate arguments of put_org_row, and the compiler does not check that
// they agree. They have to name the same record.
Outcome put_organization(const PyEngine& engine, std::string_view signed_json,
                         std::string_view key_directory_json, std::string_view root_stewards_json) {
  return put_org_row<records::SignedOrganization>(engine, "SignedOrganization JSON decode: ", signed_json,
                                                  key_directory_json, root_stewards_json);
}
// The membership instance: SignedOrgMembership selects the else branch of put_org_row.
Outcome put_org_membership(const PyEngine& engine, std::string_view signed_json,
                           std::string_view key_directory_json, std::string_view root_stewards_json) {
  return put_org_row<records::SignedOrgMembership>(engine, "SignedOrgMembership JSON decode: ", signed_json,
                                                   key_directory_json, root_stewards_json);
}

Outcome put_partner_record(const PyEngine& engine, std::string_view signed_json,
                           std::string_view steward_roster_json) {
  // Not routed through put_org_row, since the second argument is a roster and there is no third to
  // decode.
  auto record = decode<records::SignedPartnerRecord>(signed_json, "SignedPartnerRecord JSON decode: ");
  MORVA_TRY(record);
  // Decoded as the same member list type as key_directory_json, under the roster's own prefix.
  auto roster = decode<Members>(steward_roster_json, "steward_roster JSON decode: ");
  MORVA_TRY(roster);
  // Moves the record on and passes the roster as it is, as the other signed writes do with their
  // key lists.
  return run(engine, [record = std::move(*record),
                      roster = std::move(*roster)](const engine::EngineHandles& h) mutable {
    return attest_ops::put_partner_record(h.backend, std::move(record), roster);
  });
}

// ---- organisation listings -----------------------------------------------------------------------

template <OperationalRowKind Kind>
Outcome rows_for(const PyEngine& engine, std::string id) {
  // Kind is a template argument, so the lambda can use it without a capture. One instance per kind
  // gives python::def a separate function for each listing.
  return run(engine, [id = std::move(id)](const engine::EngineHandles& h) {
    return attest_ops::list_org_rows_for_json(h.backend, id, Kind);
  });
}

// A cursor of `since_rfc3339` (None or "" for none) and `after_attestation_id`, which makes it
// resume inside a run of rows of one instant; then `body(backend, cursor, limit)`.
template <class Body>
Outcome since(const PyEngine& engine, const std::optional<std::string>& cursor_text, std::uint32_t limit,
              std::optional<std::string> after_id, Body body) {
  // Stays empty when no time is given, which the listing takes as "from the start".
  std::optional<federation::ListingCursor> cursor;
  // None and "" are treated alike, so an empty text never reaches the time parser, where it would
  // have to be read as a time.
  if (cursor_text && !cursor_text->empty()) {
    // Strict reading, unlike the lenient one of the blackhole times: a cursor marks an exact place
    // in the listing.
    auto at = call::instant(*cursor_text, "since_rfc3339 parse", Rfc3339Reading::strict);
    MORVA_TRY(at);
    // The one place where after_id is used. With time T and id "a7" the cursor is {T, "a7"}; with
    // no time and "a7" there is no cursor, and the id is dropped without an error.
    cursor = federation::ListingCursor{*at, std::move(after_id)};
  }
  // The cursor is owned by the closure, but body is a reference to the caller's lambda. That holds
  // because run blocks until the body has finished.
  return run(engine, [cursor = std::move(cursor), limit, &body](const engine::EngineHandles& h) {
    return body(h.backend, cursor, limit);
  });
}

template <OperationalRowKind Kind>
Outcome rows_since(const PyEngine& engine, std::optional<std::string> since_text, std::uint32_t limit,
                   std::optional<std::string> after_id) {
  // since does the parsing and can refuse; this function adds the row kind. The inner lambda
  // captures nothing, as Kind is a constant.
  return since(engine, since_text, limit, std::move(after_id),
               [](const auto& backend, const auto& cursor, std::uint32_t most) {
                 // `most` is the limit under another name, passed on unchanged by `since`,
                 // including 0.
                 return attest_ops::list_org_rows_since_json(backend, cursor, most, Kind);
               });
}

Outcome signed_partners_since(const PyEngine& engine, std::optional<std::string> since_text,
                              std::uint32_t limit, std::optional<std::string> after_id) {
  // Reuses `since` so that the signed listing reads its cursor by the same rules as the other
  // three; just the operation in the lambda differs.
  return since(engine, since_text, limit, std::move(after_id),
               [](const auto& backend, const auto& cursor, std::uint32_t most) {
                 return attest_ops::list_signed_partner_records_since(backend, cursor, most);
               });
}

// ---- peer records --------------------------------------------------------------------------------

Outcome add_peer_record_json(const PyEngine& engine, std::string_view payload_json) {
  // The prefix is a constant of the records code instead of a literal as elsewhere, so changing it
  // there changes this message too.
  auto payload = decode<records::AddPeerRecordPayload>(payload_json, records::ADD_PEER_RECORD_DECODE_PREFIX);
  MORVA_TRY(payload);
  // The payload is moved into the operation, so the closure is mutable and serves one run.
  return run(engine, [payload = std::move(*payload)](const engine::EngineHandles& h) mutable {
    return attest_ops::add_peer_record(h.backend, std::move(payload));
  });
}

Outcome remove_peer_record(const PyEngine& engine, std::string key_id, bool hard) {
  // `hard` is captured by value and decides nothing here; deletion or marking is up to the
  // operation.
  return run(engine, [key_id = std::move(key_id), hard](const engine::EngineHandles& h) {
    return attest_ops::remove_peer_record(h.backend, key_id, hard);
  });
}

// JSON null or one JSON string.
std::expected<std::optional<std::string>, python::Failure> optional_text_json(std::string_view json_text,
                                                                              std::string_view prefix) {
  // Parses the argument as one JSON value. The caller's prefix is put before the parser's text, so
  // alias and notes errors can be told apart.
  auto value = json::parse_text_unique_names(json_text);
  if (!value)
    return python::fail(python::PyErrorValue::value_error(std::string(prefix) + value.error().text()));
  // Success with an empty optional, which is different from a failure: it tells the caller of this
  // function to clear the field. So null clears the alias, "Bob" sets it, and 42 is refused.
  if (value->is_null()) return std::optional<std::string>();
  // Valid JSON of another type is refused here. For 42 as the alias the text is "alias_json
  // decode: invalid type: expected a string or null".
  if (!value->is_string()) {
    return python::fail(
        python::PyErrorValue::value_error(std::string(prefix) + "invalid type: expected a string or null"));
  }
  // Returns a string of its own, since the parsed value goes out of scope with this function.
  return std::optional<std::string>(value->as_string());
}

Outcome update_peer_alias(const PyEngine& engine, std::string key, std::string_view alias_json) {
  // After MORVA_TRY the variable holds an optional inside an expected. *alias removes the outer
  // layer alone, so "clear" is still told apart from a text.
  auto alias = optional_text_json(alias_json, "alias_json decode: ");
  MORVA_TRY(alias);
  // Carries the optional as it is, empty or not; an empty one must not be skipped here, because
  // clearing is a write too.
  return run(engine,
             [key = std::move(key), alias = std::move(*alias)](const engine::EngineHandles& h) mutable {
               return attest_ops::update_peer_alias(h.backend, key, std::move(alias));
             });
}

Outcome update_peer_notes(const PyEngine& engine, std::string key, std::string_view notes_json) {
  // The same reading as for the alias, under the notes prefix, so null clears the notes.
  auto notes = optional_text_json(notes_json, "notes_json decode: ");
  MORVA_TRY(notes);
  // Mutable because the notes are moved into the operation; the key is just read.
  return run(engine,
             [key = std::move(key), notes = std::move(*notes)](const engine::EngineHandles& h) mutable {
               return attest_ops::update_peer_notes(h.backend, key, std::move(notes));
             });
}

Outcome update_peer_trust(const PyEngine& engine, std::string key, std::string_view trust_wire) {
  // The complete set of accepted words. A new trust class needs a row here, and its word also has
  // to be added to the refusal text below, to PEER_WRITE and to the argument text of UPDATE_TRUST.
  static constexpr std::pair<std::string_view, records::TrustClass> WORDS[] = {
      {"untrusted", records::TrustClass::untrusted},
      {"trusted", records::TrustClass::trusted},
      {"restricted", records::TrustClass::restricted},
      {"blocked", records::TrustClass::blocked},
  };
  // Empty means no word matched. An optional is used so that no trust class has to stand for
  // "unknown".
  std::optional<records::TrustClass> trust;
  // An exact comparison, with no trimming and no change of case: "blocked" matches, "Blocked" and
  // " blocked" do not. The loop runs through to its end, which changes nothing because the four
  // words differ.
  for (const auto& [word, value] : WORDS)
    if (trust_wire == word) trust = value;
  // An unknown word is refused before run and never mapped to a default class; the text repeats
  // what was received.
  if (!trust) {
    return python::fail(python::PyErrorValue::value_error(
        "trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got " +
        text::debug_str(trust_wire) + ")"));
  }
  // *trust is valid after the check above. The closure holds the plain enum value, not the
  // optional.
  return run(engine, [key = std::move(key), trust = *trust](const engine::EngineHandles& h) {
    return attest_ops::update_peer_trust(h.backend, key, trust);
  });
}

Outcome update_peer_policy(const PyEngine& engine, std::string key, std::string_view policy_json) {
  // Parsed as JSON, with no check of type here: unlike alias and notes, null is not read as
  // "clear" but passed on as a JSON value.
  auto policy = json::parse_text_unique_names(policy_json);
  // Parse errors get the policy_json prefix by hand, because the value stays generic JSON and does
  // not go through decode.
  if (!policy)
    return python::fail(python::PyErrorValue::value_error("policy_json decode: " + policy.error().text()));
  // The parsed policy moves through the closure into the operation, so a large one is not copied
  // on the way.
  return run(engine,
             [key = std::move(key), policy = std::move(*policy)](const engine::EngineHandles& h) mutable {
               return attest_ops::update_peer_policy(h.backend, key, std::move(policy));
             });
}

Outcome peer_metadata_for_json(const PyEngine& engine, std::string key) {
  // The operation's result may be absent, and run turns that into None; this function makes no
  // case of its own for it.
  return run(engine, [key = std::move(key)](const engine::EngineHandles& h) {
    return attest_ops::peer_metadata_for_json(h.backend, key);
  });
}

// ---- trusted keys ---------------------------------------------------------------------------------

Outcome federation_list_trusted_keys(const PyEngine& engine, std::string_view trust_filter_json) {
  // Uses the filter's own parser instead of decode, so its error is of another type and cannot be
  // passed up with MORVA_TRY like the rest.
  auto filter = records::parse_trust_filter(trust_filter_json);
  // Gives the parser's error to filter_refused, which makes the Python failure. It must come
  // before *filter is used below.
  if (!filter) return call::filter_refused(filter.error());
  return run(engine, [filter = std::move(*filter)](const engine::EngineHandles& h) mutable {
    return attest_ops::federation_list_trusted_keys(h.backend, std::move(filter));
  });
}

// ---- blackhole rules -----------------------------------------------------------------------------

Outcome blackhole_list_json(PyObject* self) {
  // This function gets the raw self because it is registered with noargs_method and not
  // python::def. The alive check the others have behind them when they receive a PyEngine is
  // therefore made here.
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  // **engine takes off two layers: the std::expected and the pointer it holds. It may be written
  // only after MORVA_TRY.
  return run(**engine,
             [](const engine::EngineHandles& h) { return attest_ops::blackhole_list_json(h.backend); });
}

Outcome blackhole_upsert(const PyEngine& engine, std::span<const std::uint8_t> hash,
                         std::optional<std::string> until_text, std::optional<std::string> reason) {
  // Left empty when until_iso is None, which means a rule that does not end.
  std::optional<Timestamp> until;
  // Tests for None alone. Unlike the since cursor, an empty text is not taken as absent but goes
  // to the parser as a time.
  if (until_text) {
    // A bad time is refused with the until_iso label before anything is written. The lenient
    // reading is the same one blackhole_prune_expired_iso uses, so both times are read by one
    // rule.
    auto at = call::instant(*until_text, "until_iso parse", Rfc3339Reading::lenient);
    MORVA_TRY(at);
    until = *at;
  }
  // The hash arrives as a view of the caller's bytes and is copied into the closure, so the body
  // works on memory it owns. Mutable because reason is moved on; bytes and until are not.
  return run(engine, [bytes = Bytes(hash.begin(), hash.end()), until,
                      reason = std::move(reason)](const engine::EngineHandles& h) mutable {
    return attest_ops::blackhole_upsert(h.backend, bytes, until, std::move(reason));
  });
}

// Hit picks the operation: true counts a hit, false deletes the rule. As a template argument it
// gives two functions with one body, one for each Python method.
template <bool Hit>
Outcome blackhole_one(const PyEngine& engine, std::span<const std::uint8_t> hash) {
  return run(engine, [bytes = Bytes(hash.begin(), hash.end())](const engine::EngineHandles& h) {
    // A plain conditional, so both calls are compiled in both instances and must give results of a
    // common type. An operation with another result type would need if constexpr instead.
    return Hit ? attest_ops::blackhole_record_hit(h.backend, bytes)
               : attest_ops::blackhole_remove(h.backend, bytes);
  });
}

Outcome blackhole_prune_expired_iso(const PyEngine& engine, std::string_view now_iso) {
  // A now_iso that does not parse is refused here, so no rule is deleted on the strength of a
  // misread time.
  auto now = call::instant(now_iso, "now_iso parse", Rfc3339Reading::lenient);
  MORVA_TRY(now);
  // The parsed time is unwrapped and held by value, so the body does not depend on the now_iso
  // view.
  return run(engine, [now = *now](const engine::EngineHandles& h) {
    return attest_ops::blackhole_prune_expired(h.backend, now);
  });
}

}  // namespace

// A Method with empty parameters and not a Signature, because noargs_method takes this form and
// there are no arguments to bind.
constexpr python::Method BLACKHOLE_LIST_JSON_METHOD{.class_name = "Engine",
                                                    .name = "blackhole_list_json",
                                                    .parameters = {},
                                                    .returns = "str",
                                                    .summary = "Every blackhole rule as JSON.",
                                                    .raises_doc = PEER_READ_RAISES};

// Its result is appended by attestation_methods, so these rows reach the Engine class through that
// list. A row added here needs no change there.
std::vector<PyMethodDef> attestation_org_methods() {
  // The row kind and the flags in the template arguments are the sole link between a Python name
  // and its behaviour. ORGS_FOR with the PartnerRecord kind, or BLACKHOLE_HIT with false, would
  // compile and do the wrong work.
  return {
      python::def<PUT_ORGANIZATION, &put_organization>(),
      python::def<PUT_ORG_MEMBERSHIP, &put_org_membership>(),
      python::def<PUT_PARTNER_RECORD, &put_partner_record>(),
      python::def<ORGS_FOR, &rows_for<OperationalRowKind::Organization>>(),
      python::def<MEMBERSHIPS_FOR, &rows_for<OperationalRowKind::OrgMembership>>(),
      python::def<PARTNERS_FOR, &rows_for<OperationalRowKind::PartnerRecord>>(),
      python::def<ORGS_SINCE, &rows_since<OperationalRowKind::Organization>>(),
      python::def<MEMBERSHIPS_SINCE, &rows_since<OperationalRowKind::OrgMembership>>(),
      python::def<PARTNERS_SINCE, &rows_since<OperationalRowKind::PartnerRecord>>(),
      python::def<SIGNED_PARTNERS_SINCE, &signed_partners_since>(),
      python::def<ADD_PEER, &add_peer_record_json>(),
      python::def<REMOVE_PEER_SIG, &remove_peer_record>(),
      python::def<UPDATE_ALIAS, &update_peer_alias>(),
      python::def<UPDATE_TRUST, &update_peer_trust>(),
      python::def<UPDATE_NOTES, &update_peer_notes>(),
      python::def<UPDATE_POLICY, &update_peer_policy>(),
      python::def<PEER_METADATA, &peer_metadata_for_json>(),
      python::def<TRUSTED_KEYS, &federation_list_trusted_keys>(),
      python::noargs_method<&blackhole_list_json>(BLACKHOLE_LIST_JSON_METHOD),
      python::def<BLACKHOLE_UPSERT, &blackhole_upsert>(),
      python::def<BLACKHOLE_REMOVE, &blackhole_one<false>>(),
      python::def<BLACKHOLE_HIT, &blackhole_one<true>>(),
      python::def<BLACKHOLE_PRUNE, &blackhole_prune_expired_iso>(),
  };
}

}  // namespace morva::persist::ffi
