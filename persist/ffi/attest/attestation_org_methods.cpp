// The `Engine` methods on organisations, memberships, partner records, peer records and blackhole
// rules, in the frame of attestation_call.hpp.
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
using call::text;
using python::Outcome;

using Members = std::vector<verify::ThresholdMember>;
using Texts = std::vector<std::string>;

// ---- what the methods of this file raise ----

constexpr std::string_view ORG_WRITE =
    "ValueError: \"SignedOrganization JSON decode: ...\", \"SignedOrgMembership JSON decode: ...\", "
    "\"SignedPartnerRecord JSON decode: ...\", \"key_directory JSON decode: ...\", \"root_stewards JSON "
    "decode: ...\", \"steward_roster JSON decode: ...\"\n"
    "Refused: \"federation_signature_invalid\", \"federation_conflict\", "
    "\"federation_partner_record_rollback\", \"federation_set_semantics_unsorted\", "
    "\"federation_payment_processor_identifier\", \"federation_operational_authority\", "
    "\"federation_invalid_argument\" (the token is the text; what failed and what to do are in its note)";
constexpr std::string_view SINCE_TEXT = "ValueError: \"since_rfc3339 parse: ...\"";
constexpr std::string_view PEER_WRITE =
    "ValueError: \"add_peer_record_json decode: ...\", \"alias_json decode: ...\", \"notes_json decode: "
    "...\", \"policy_json decode: ...\", \"trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' "
    "| "
    "'blocked' (got ...)\"; \"federation_peer_not_found: ...\"; "
    "\"federation_hard_remove_with_active_attestations: ...\"; \"federation_invalid_argument: ...\"";
constexpr std::string_view BLACKHOLE_WRITE =
    "ValueError: \"until_iso parse: ...\"; \"federation_invalid_argument: ...\" for an identity hash that is "
    "not 16 bytes";
constexpr std::string_view ENCODE_FAILURE =
    "RuntimeError: \"... encode: ...\" when a stored row cannot be written as JSON";
constexpr std::string_view BY_KEY_REFUSAL =
    "ValueError: \"federation_invalid_argument: ...\" for a key id the directory does not take";

constexpr std::string_view ORG_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, ORG_WRITE, call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
constexpr std::string_view ORG_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, BY_KEY_REFUSAL, ENCODE_FAILURE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view ORG_SINCE_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, SINCE_TEXT, ENCODE_FAILURE,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
constexpr std::string_view PEER_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, PEER_WRITE, call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
constexpr std::string_view TRUST_FILTER_TEXT = "ValueError: \"TrustFilter JSON decode: ...\"";
constexpr std::string_view TRUSTED_KEYS_RAISES =
    python::raises_lines<call::RAISES_TYPE, TRUST_FILTER_TEXT, ENCODE_FAILURE,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
constexpr std::string_view PEER_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, ENCODE_FAILURE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
constexpr std::string_view BLACKHOLE_RAISES =
    python::raises_lines<call::RAISES_TYPE, BLACKHOLE_WRITE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;

constexpr python::Parameter PUT_ORGANIZATION_ARGS[] = {
    {"signed_json", "str", "", "the signed organisation record, JSON object text"},
    {"key_directory_json", "str", "",
     "the signers, a JSON array of {member_id, ...}: only each member_id is read, and the record is "
     "checked with that key as the federation directory holds it in force (one not in force is left out)"},
    {"root_stewards_json", "str", "", "the root stewards' key ids, a JSON array of texts"}};
constexpr python::Method PUT_ORGANIZATION{.class_name = "Engine",
                                          .name = "put_organization",
                                          .parameters = PUT_ORGANIZATION_ARGS,
                                          .returns = "None",
                                          .summary = "Admit an organisation.",
                                          .raises_doc = ORG_WRITE_RAISES};
constexpr python::Parameter PUT_ORG_MEMBERSHIP_ARGS[] = {
    {"signed_json", "str", "", "the signed membership record, JSON object text"},
    {"key_directory_json", "str", "",
     "the signers, a JSON array of {member_id, ...}: only each member_id is read, and the record is "
     "checked with that key as the federation directory holds it in force (one not in force is left out)"},
    {"root_stewards_json", "str", "", "the root stewards' key ids, a JSON array of texts"}};
constexpr python::Method PUT_ORG_MEMBERSHIP{.class_name = "Engine",
                                            .name = "put_org_membership",
                                            .parameters = PUT_ORG_MEMBERSHIP_ARGS,
                                            .returns = "None",
                                            .summary = "Admit a membership.",
                                            .raises_doc = ORG_WRITE_RAISES};
constexpr python::Parameter PUT_PARTNER_RECORD_ARGS[] = {
    {"signed_json", "str", "", "the signed partner record, JSON object text"},
    {"steward_roster_json", "str", "", "the stewards' keys the record is checked with, JSON text"}};
constexpr python::Method PUT_PARTNER_RECORD{.class_name = "Engine",
                                            .name = "put_partner_record",
                                            .parameters = PUT_PARTNER_RECORD_ARGS,
                                            .returns = "None",
                                            .summary = "Admit a partner record.",
                                            .raises_doc = ORG_WRITE_RAISES};
constexpr python::Parameter ORGS_FOR_ARGS[] = {{"org_id", "str", "", "id of the organisation"}};
constexpr python::Method ORGS_FOR{.class_name = "Engine",
                                  .name = "list_organizations_for",
                                  .parameters = ORGS_FOR_ARGS,
                                  .returns = "str",
                                  .summary = "The organisation's rows as JSON.",
                                  .raises_doc = ORG_READ_RAISES};
constexpr python::Parameter MEMBERSHIPS_FOR_ARGS[] = {{"org_id", "str", "", "id of the organisation"}};
constexpr python::Method MEMBERSHIPS_FOR{.class_name = "Engine",
                                         .name = "list_org_memberships_for",
                                         .parameters = MEMBERSHIPS_FOR_ARGS,
                                         .returns = "str",
                                         .summary = "The organisation's memberships as JSON.",
                                         .raises_doc = ORG_READ_RAISES};
constexpr python::Parameter PARTNERS_FOR_ARGS[] = {{"license_id", "str", "", "id of the licence"}};
constexpr python::Method PARTNERS_FOR{.class_name = "Engine",
                                      .name = "list_partner_records_for",
                                      .parameters = PARTNERS_FOR_ARGS,
                                      .returns = "str",
                                      .summary = "The licence's partner records as JSON.",
                                      .raises_doc = ORG_READ_RAISES};
constexpr python::Parameter ORGS_SINCE_ARGS[] = {
    {"since_rfc3339", "str | None", "",
     "RFC 3339 time of the cursor, rows after it; None or \"\": from the start"},
    {"limit", "int", "", "the most rows to return"},
    {"after_attestation_id", "str | None", "None",
     "the last id already read at the cursor's time, to resume inside that instant; None: none"}};
constexpr python::Method ORGS_SINCE{.class_name = "Engine",
                                    .name = "list_organizations_since",
                                    .parameters = ORGS_SINCE_ARGS,
                                    .returns = "str",
                                    .summary = "A page of organisations after the cursor.",
                                    .raises_doc = ORG_SINCE_RAISES};
constexpr python::Parameter MEMBERSHIPS_SINCE_ARGS[] = {
    {"since_rfc3339", "str | None", "",
     "RFC 3339 time of the cursor, rows after it; None or \"\": from the start"},
    {"limit", "int", "", "the most rows to return"},
    {"after_attestation_id", "str | None", "None",
     "the last id already read at the cursor's time, to resume inside that instant; None: none"}};
constexpr python::Method MEMBERSHIPS_SINCE{.class_name = "Engine",
                                           .name = "list_org_memberships_since",
                                           .parameters = MEMBERSHIPS_SINCE_ARGS,
                                           .returns = "str",
                                           .summary = "A page of memberships after the cursor.",
                                           .raises_doc = ORG_SINCE_RAISES};
constexpr python::Parameter PARTNERS_SINCE_ARGS[] = {
    {"since_rfc3339", "str | None", "",
     "RFC 3339 time of the cursor, rows after it; None or \"\": from the start"},
    {"limit", "int", "", "the most rows to return"},
    {"after_attestation_id", "str | None", "None",
     "the last id already read at the cursor's time, to resume inside that instant; None: none"}};
constexpr python::Method PARTNERS_SINCE{.class_name = "Engine",
                                        .name = "list_partner_records_since",
                                        .parameters = PARTNERS_SINCE_ARGS,
                                        .returns = "str",
                                        .summary = "A page of partner records after the cursor.",
                                        .raises_doc = ORG_SINCE_RAISES};
constexpr python::Parameter SIGNED_PARTNERS_SINCE_ARGS[] = {
    {"since_rfc3339", "str | None", "",
     "RFC 3339 time of the cursor, rows after it; None or \"\": from the start"},
    {"limit", "int", "", "the most rows to return"},
    {"after_attestation_id", "str | None", "None",
     "the last id already read at the cursor's time, to resume inside that instant; None: none"}};
constexpr python::Method SIGNED_PARTNERS_SINCE{
    .class_name = "Engine",
    .name = "list_signed_partner_records_since",
    .parameters = SIGNED_PARTNERS_SINCE_ARGS,
    .returns = "str",
    .summary = "A page of signed partner records after the cursor.",
    .raises_doc = ORG_SINCE_RAISES};
constexpr python::Parameter ADD_PEER_ARGS[] = {
    {"payload_json", "str", "", "the peer's record, JSON object text"}};
constexpr python::Method ADD_PEER{.class_name = "Engine",
                                  .name = "add_peer_record_json",
                                  .parameters = ADD_PEER_ARGS,
                                  .returns = "None",
                                  .summary = "Declare a peer.",
                                  .raises_doc = PEER_WRITE_RAISES};
constexpr python::Parameter REMOVE_PEER_SIG_ARGS[] = {
    {"key_id", "str", "", "key id of the peer"},
    {"hard", "bool", "",
     "True: delete the peer (refused while an attestation names its key); False: only mark it removed"}};
constexpr python::Method REMOVE_PEER_SIG{.class_name = "Engine",
                                         .name = "remove_peer_record",
                                         .parameters = REMOVE_PEER_SIG_ARGS,
                                         .returns = "None",
                                         .summary = "Remove a peer, softly or hard.",
                                         .raises_doc = PEER_WRITE_RAISES};
constexpr python::Parameter UPDATE_ALIAS_ARGS[] = {
    {"key_id", "str", "", "key id of the peer"},
    {"alias_json", "str", "", "the alias as a JSON string, or JSON null to clear it"}};
constexpr python::Method UPDATE_ALIAS{.class_name = "Engine",
                                      .name = "update_peer_alias",
                                      .parameters = UPDATE_ALIAS_ARGS,
                                      .returns = "None",
                                      .summary = "Set or clear a peer's alias.",
                                      .raises_doc = PEER_WRITE_RAISES};
constexpr python::Parameter UPDATE_TRUST_ARGS[] = {
    {"key_id", "str", "", "key id of the peer"},
    {"trust_wire", "str", "", "the trust class: \"untrusted\", \"trusted\", \"restricted\" or \"blocked\""}};
constexpr python::Method UPDATE_TRUST{.class_name = "Engine",
                                      .name = "update_peer_trust",
                                      .parameters = UPDATE_TRUST_ARGS,
                                      .returns = "None",
                                      .summary = "Set a peer's trust class.",
                                      .raises_doc = PEER_WRITE_RAISES};
constexpr python::Parameter UPDATE_NOTES_ARGS[] = {
    {"key_id", "str", "", "key id of the peer"},
    {"notes_json", "str", "", "the notes as a JSON string, or JSON null to clear them"}};
constexpr python::Method UPDATE_NOTES{.class_name = "Engine",
                                      .name = "update_peer_notes",
                                      .parameters = UPDATE_NOTES_ARGS,
                                      .returns = "None",
                                      .summary = "Set or clear a peer's notes.",
                                      .raises_doc = PEER_WRITE_RAISES};
constexpr python::Parameter UPDATE_POLICY_ARGS[] = {
    {"key_id", "str", "", "key id of the peer"},
    {"policy_json", "str", "", "the peer's policy, JSON object text"}};
constexpr python::Method UPDATE_POLICY{.class_name = "Engine",
                                       .name = "update_peer_policy",
                                       .parameters = UPDATE_POLICY_ARGS,
                                       .returns = "None",
                                       .summary = "Set a peer's policy.",
                                       .raises_doc = PEER_WRITE_RAISES};
constexpr python::Parameter PEER_METADATA_ARGS[] = {{"key_id", "str", "", "key id of the peer"}};
constexpr python::Method PEER_METADATA{.class_name = "Engine",
                                       .name = "peer_metadata_for_json",
                                       .parameters = PEER_METADATA_ARGS,
                                       .returns = "str | None",
                                       .summary = "A live peer's metadata as JSON, or None.",
                                       .raises_doc = PEER_READ_RAISES};
constexpr python::Parameter BLACKHOLE_UPSERT_ARGS[] = {
    {"identity_hash", "bytes", "", "the identity's hash, 16 bytes"},
    {"until_iso", "str | None", "", "RFC 3339 time the rule ends; None: it does not end"},
    {"reason", "str", "", "why the identity is blocked"}};
constexpr python::Method BLACKHOLE_UPSERT{.class_name = "Engine",
                                          .name = "blackhole_upsert",
                                          .parameters = BLACKHOLE_UPSERT_ARGS,
                                          .returns = "None",
                                          .summary = "Write the rule of a 16-byte identity.",
                                          .raises_doc = BLACKHOLE_RAISES};
constexpr python::Parameter BLACKHOLE_REMOVE_ARGS[] = {
    {"identity_hash", "bytes", "", "the identity's hash, 16 bytes"}};
constexpr python::Method BLACKHOLE_REMOVE{.class_name = "Engine",
                                          .name = "blackhole_remove",
                                          .parameters = BLACKHOLE_REMOVE_ARGS,
                                          .returns = "None",
                                          .summary = "Delete a rule.",
                                          .raises_doc = BLACKHOLE_RAISES};
constexpr python::Parameter BLACKHOLE_HIT_ARGS[] = {
    {"identity_hash", "bytes", "", "the identity's hash, 16 bytes"}};
constexpr python::Method BLACKHOLE_HIT{.class_name = "Engine",
                                       .name = "blackhole_record_hit",
                                       .parameters = BLACKHOLE_HIT_ARGS,
                                       .returns = "None",
                                       .summary = "Count a hit on a rule.",
                                       .raises_doc = BLACKHOLE_RAISES};
constexpr python::Parameter BLACKHOLE_PRUNE_ARGS[] = {
    {"now_iso", "str", "", "RFC 3339 time; rules that ended before it are deleted"}};
constexpr python::Method BLACKHOLE_PRUNE{.class_name = "Engine",
                                         .name = "blackhole_prune_expired_iso",
                                         .parameters = BLACKHOLE_PRUNE_ARGS,
                                         .returns = "int",
                                         .summary = "Delete rules that ended before now_iso; their count.",
                                         .raises_doc = BLACKHOLE_RAISES};
constexpr python::Parameter TRUSTED_KEYS_ARGS[] = {
    {"trust_filter_json", "str", "", "the filter, JSON object text"}};
constexpr python::Method TRUSTED_KEYS{.class_name = "Engine",
                                      .name = "federation_list_trusted_keys",
                                      .parameters = TRUSTED_KEYS_ARGS,
                                      .returns = "str",
                                      .summary = "The trust grants the filter admits, as JSON.",
                                      .raises_doc = TRUSTED_KEYS_RAISES};

// ---- organisation writes -------------------------------------------------------------------------

template <class Signed>
Outcome put_org_row(const python::Method& signature, std::string_view decode_prefix, PyObject* self,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call::text_method(
      signature, self, args, nargs, kwnames,
      [decode_prefix](const PyEngine& engine, const call::Texts& t) -> Outcome {
        auto record = decode<Signed>(t["signed_json"], decode_prefix);
        MORVA_TRY(record);
        auto directory = decode<Members>(t["key_directory_json"], "key_directory JSON decode: ");
        MORVA_TRY(directory);
        auto stewards = decode<Texts>(t["root_stewards_json"], "root_stewards JSON decode: ");
        MORVA_TRY(stewards);
        return run(engine, [record = std::move(*record), directory = std::move(*directory),
                            stewards = std::move(*stewards)](const engine::EngineHandles& h) mutable {
          if constexpr (std::is_same_v<Signed, records::SignedOrganization>) {
            return attest_ops::put_organization(h.backend, std::move(record), directory, stewards);
          } else {
            return attest_ops::put_org_membership(h.backend, std::move(record), directory, stewards);
          }
        });
      });
}

Outcome put_organization(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return put_org_row<records::SignedOrganization>(PUT_ORGANIZATION, "SignedOrganization JSON decode: ", self,
                                                  args, nargs, kwnames);
}
Outcome put_org_membership(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return put_org_row<records::SignedOrgMembership>(
      PUT_ORG_MEMBERSHIP, "SignedOrgMembership JSON decode: ", self, args, nargs, kwnames);
}

Outcome put_partner_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call::text_method(
      PUT_PARTNER_RECORD, self, args, nargs, kwnames,
      [](const PyEngine& engine, const call::Texts& t) -> Outcome {
        auto record =
            decode<records::SignedPartnerRecord>(t["signed_json"], "SignedPartnerRecord JSON decode: ");
        MORVA_TRY(record);
        auto roster = decode<Members>(t["steward_roster_json"], "steward_roster JSON decode: ");
        MORVA_TRY(roster);
        return run(engine, [record = std::move(*record),
                            roster = std::move(*roster)](const engine::EngineHandles& h) mutable {
          return attest_ops::put_partner_record(h.backend, std::move(record), roster);
        });
      });
}

// ---- organisation listings -----------------------------------------------------------------------

template <OperationalRowKind Kind>
Outcome rows_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const python::Method& signature = Kind == OperationalRowKind::Organization    ? ORGS_FOR
                                    : Kind == OperationalRowKind::OrgMembership ? MEMBERSHIPS_FOR
                                                                                : PARTNERS_FOR;
  return call::text_method(
      signature, self, args, nargs, kwnames, [](const PyEngine& engine, const call::Texts& t) {
        return run(engine, [id = std::string(t.in_order<1>()[0])](const engine::EngineHandles& h) {
          return attest_ops::list_org_rows_for_json(h.backend, id, Kind);
        });
      });
}

// `since_rfc3339` (None or "" for none), `limit` (unsigned 32 bits) and the optional
// `after_attestation_id` that makes the cursor resume inside a run of rows of one instant.
template <class Body>
Outcome since(const python::Method& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames, Body body) {
  auto bound = python::Arguments::bind(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto cursor_text = bound->get<&call::optional_text>("since_rfc3339");
  MORVA_TRY(cursor_text);
  auto limit = bound->get<&python::extract_u32_arg>("limit");
  MORVA_TRY(limit);
  std::optional<std::string> after_id;
  if (bound->given("after_attestation_id")) {
    auto id = bound->get<&call::optional_text>("after_attestation_id");
    MORVA_TRY(id);
    after_id = std::move(*id);
  }
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  std::optional<federation::ListingCursor> cursor;
  if (*cursor_text && !(*cursor_text)->empty()) {
    auto at = call::instant(**cursor_text, "since_rfc3339 parse", Rfc3339Reading::strict);
    MORVA_TRY(at);
    cursor = federation::ListingCursor{*at, std::move(after_id)};
  }
  return run(**engine, [cursor = std::move(cursor), limit = *limit, &body](const engine::EngineHandles& h) {
    return body(h.backend, cursor, limit);
  });
}

template <OperationalRowKind Kind>
Outcome rows_since(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const python::Method& signature = Kind == OperationalRowKind::Organization    ? ORGS_SINCE
                                    : Kind == OperationalRowKind::OrgMembership ? MEMBERSHIPS_SINCE
                                                                                : PARTNERS_SINCE;
  return since(signature, self, args, nargs, kwnames,
               [](const auto& backend, const auto& cursor, std::uint32_t limit) {
                 return attest_ops::list_org_rows_since_json(backend, cursor, limit, Kind);
               });
}

Outcome signed_partners_since(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return since(SIGNED_PARTNERS_SINCE, self, args, nargs, kwnames,
               [](const auto& backend, const auto& cursor, std::uint32_t limit) {
                 return attest_ops::list_signed_partner_records_since(backend, cursor, limit);
               });
}

// ---- peer records --------------------------------------------------------------------------------

Outcome add_peer_record_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call::text_method(
      ADD_PEER, self, args, nargs, kwnames, [](const PyEngine& engine, const call::Texts& t) -> Outcome {
        auto payload =
            decode<records::AddPeerRecordPayload>(t["payload_json"], records::ADD_PEER_RECORD_DECODE_PREFIX);
        MORVA_TRY(payload);
        return run(engine, [payload = std::move(*payload)](const engine::EngineHandles& h) mutable {
          return attest_ops::add_peer_record(h.backend, std::move(payload));
        });
      });
}

Outcome remove_peer_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(REMOVE_PEER_SIG, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto key_id = bound->get<&text>("key_id");
  MORVA_TRY(key_id);
  auto hard = bound->get<&python::extract_bool_arg>("hard");
  MORVA_TRY(hard);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return run(**engine, [key_id = std::move(*key_id), hard = *hard](const engine::EngineHandles& h) {
    return attest_ops::remove_peer_record(h.backend, key_id, hard);
  });
}

// JSON null or one JSON string.
std::expected<std::optional<std::string>, python::Failure> optional_text_json(std::string_view json_text,
                                                                              std::string_view prefix) {
  auto value = json::parse_text_unique_names(json_text);
  if (!value)
    return python::fail(python::PyErrorValue::value_error(std::string(prefix) + value.error().text()));
  if (value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) {
    return python::fail(
        python::PyErrorValue::value_error(std::string(prefix) + "invalid type: expected a string or null"));
  }
  return std::optional<std::string>(value->as_string());
}

Outcome update_peer_alias(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call::text_method(
      UPDATE_ALIAS, self, args, nargs, kwnames, [](const PyEngine& engine, const call::Texts& t) -> Outcome {
        auto alias = optional_text_json(t["alias_json"], "alias_json decode: ");
        MORVA_TRY(alias);
        return run(engine, [key = std::string(t["key_id"]),
                            alias = std::move(*alias)](const engine::EngineHandles& h) mutable {
          return attest_ops::update_peer_alias(h.backend, key, std::move(alias));
        });
      });
}

Outcome update_peer_notes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call::text_method(
      UPDATE_NOTES, self, args, nargs, kwnames, [](const PyEngine& engine, const call::Texts& t) -> Outcome {
        auto notes = optional_text_json(t["notes_json"], "notes_json decode: ");
        MORVA_TRY(notes);
        return run(engine, [key = std::string(t["key_id"]),
                            notes = std::move(*notes)](const engine::EngineHandles& h) mutable {
          return attest_ops::update_peer_notes(h.backend, key, std::move(notes));
        });
      });
}

Outcome update_peer_trust(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call::text_method(
      UPDATE_TRUST, self, args, nargs, kwnames, [](const PyEngine& engine, const call::Texts& t) -> Outcome {
        static constexpr std::pair<std::string_view, records::TrustClass> WORDS[] = {
            {"untrusted", records::TrustClass::untrusted},
            {"trusted", records::TrustClass::trusted},
            {"restricted", records::TrustClass::restricted},
            {"blocked", records::TrustClass::blocked},
        };
        std::optional<records::TrustClass> trust;
        for (const auto& [word, value] : WORDS)
          if (t["trust_wire"] == word) trust = value;
        if (!trust) {
          return python::fail(python::PyErrorValue::value_error(
              "trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got " +
              text::debug_str(t["trust_wire"]) + ")"));
        }
        return run(engine, [key = std::string(t["key_id"]), trust = *trust](const engine::EngineHandles& h) {
          return attest_ops::update_peer_trust(h.backend, key, trust);
        });
      });
}

Outcome update_peer_policy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call::text_method(
      UPDATE_POLICY, self, args, nargs, kwnames, [](const PyEngine& engine, const call::Texts& t) -> Outcome {
        auto policy = json::parse_text_unique_names(t["policy_json"]);
        if (!policy)
          return python::fail(
              python::PyErrorValue::value_error("policy_json decode: " + policy.error().text()));
        return run(engine, [key = std::string(t["key_id"]),
                            policy = std::move(*policy)](const engine::EngineHandles& h) mutable {
          return attest_ops::update_peer_policy(h.backend, key, std::move(policy));
        });
      });
}

Outcome peer_metadata_for_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return call::text_method(
      PEER_METADATA, self, args, nargs, kwnames, [](const PyEngine& engine, const call::Texts& t) {
        return run(engine, [key = std::string(t["key_id"])](const engine::EngineHandles& h) {
          return attest_ops::peer_metadata_for_json(h.backend, key);
        });
      });
}

// ---- trusted keys ---------------------------------------------------------------------------------

Outcome federation_list_trusted_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return call::text_method(
      TRUSTED_KEYS, self, args, nargs, kwnames, [](const PyEngine& engine, const call::Texts& t) -> Outcome {
        auto filter = records::parse_trust_filter(t["trust_filter_json"]);
        if (!filter) return python::fail(python::PyErrorValue::value_error(filter.error().message()));
        return run(engine, [filter = std::move(*filter)](const engine::EngineHandles& h) mutable {
          return attest_ops::federation_list_trusted_keys(h.backend, std::move(filter));
        });
      });
}

// ---- blackhole rules -----------------------------------------------------------------------------

Outcome blackhole_list_json(PyObject* self) {
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return run(**engine,
             [](const engine::EngineHandles& h) { return attest_ops::blackhole_list_json(h.backend); });
}

Outcome blackhole_upsert(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(BLACKHOLE_UPSERT, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto hash = bound->get<&python::extract_bytes_arg>("identity_hash");
  MORVA_TRY(hash);
  auto until_text = bound->get<&call::optional_text>("until_iso");
  MORVA_TRY(until_text);
  auto reason = bound->get<&call::optional_text>("reason");
  MORVA_TRY(reason);
  Bytes bytes(hash->begin(), hash->end());
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  std::optional<Timestamp> until;
  if (*until_text) {
    auto at = call::instant(**until_text, "until_iso parse", Rfc3339Reading::lenient);
    MORVA_TRY(at);
    until = *at;
  }
  return run(**engine, [bytes = std::move(bytes), until,
                        reason = std::move(*reason)](const engine::EngineHandles& h) mutable {
    return attest_ops::blackhole_upsert(h.backend, bytes, until, std::move(reason));
  });
}

template <bool Hit>
Outcome blackhole_one(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(Hit ? BLACKHOLE_HIT : BLACKHOLE_REMOVE, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto hash = bound->get<&python::extract_bytes_arg>("identity_hash");
  MORVA_TRY(hash);
  Bytes bytes(hash->begin(), hash->end());
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return run(**engine, [bytes = std::move(bytes)](const engine::EngineHandles& h) {
    return Hit ? attest_ops::blackhole_record_hit(h.backend, bytes)
               : attest_ops::blackhole_remove(h.backend, bytes);
  });
}

Outcome blackhole_prune_expired_iso(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  return call::text_method(BLACKHOLE_PRUNE, self, args, nargs, kwnames,
                           [](const PyEngine& engine, const call::Texts& t) -> Outcome {
                             auto now = call::instant(t["now_iso"], "now_iso parse", Rfc3339Reading::lenient);
                             MORVA_TRY(now);
                             return run(engine, [now = *now](const engine::EngineHandles& h) {
                               return attest_ops::blackhole_prune_expired(h.backend, now);
                             });
                           });
}

}  // namespace

constexpr python::Method BLACKHOLE_LIST_JSON_METHOD{.class_name = "Engine",
                                                    .name = "blackhole_list_json",
                                                    .parameters = {},
                                                    .returns = "str",
                                                    .summary = "Every blackhole rule as JSON.",
                                                    .raises_doc = PEER_READ_RAISES};

std::vector<PyMethodDef> attestation_org_methods() {
  return {
      python::fastcall_method<&put_organization>(PUT_ORGANIZATION),
      python::fastcall_method<&put_org_membership>(PUT_ORG_MEMBERSHIP),
      python::fastcall_method<&put_partner_record>(PUT_PARTNER_RECORD),
      python::fastcall_method<&rows_for<OperationalRowKind::Organization>>(ORGS_FOR),
      python::fastcall_method<&rows_for<OperationalRowKind::OrgMembership>>(MEMBERSHIPS_FOR),
      python::fastcall_method<&rows_for<OperationalRowKind::PartnerRecord>>(PARTNERS_FOR),
      python::fastcall_method<&rows_since<OperationalRowKind::Organization>>(ORGS_SINCE),
      python::fastcall_method<&rows_since<OperationalRowKind::OrgMembership>>(MEMBERSHIPS_SINCE),
      python::fastcall_method<&rows_since<OperationalRowKind::PartnerRecord>>(PARTNERS_SINCE),
      python::fastcall_method<&signed_partners_since>(SIGNED_PARTNERS_SINCE),
      python::fastcall_method<&add_peer_record_json>(ADD_PEER),
      python::fastcall_method<&remove_peer_record>(REMOVE_PEER_SIG),
      python::fastcall_method<&update_peer_alias>(UPDATE_ALIAS),
      python::fastcall_method<&update_peer_trust>(UPDATE_TRUST),
      python::fastcall_method<&update_peer_notes>(UPDATE_NOTES),
      python::fastcall_method<&update_peer_policy>(UPDATE_POLICY),
      python::fastcall_method<&peer_metadata_for_json>(PEER_METADATA),
      python::fastcall_method<&federation_list_trusted_keys>(TRUSTED_KEYS),
      python::noargs_method<&blackhole_list_json>(BLACKHOLE_LIST_JSON_METHOD),
      python::fastcall_method<&blackhole_upsert>(BLACKHOLE_UPSERT),
      python::fastcall_method<&blackhole_one<false>>(BLACKHOLE_REMOVE),
      python::fastcall_method<&blackhole_one<true>>(BLACKHOLE_HIT),
      python::fastcall_method<&blackhole_prune_expired_iso>(BLACKHOLE_PRUNE),
  };
}

}  // namespace morva::persist::ffi
