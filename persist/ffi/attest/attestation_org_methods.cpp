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
using call::bind;
using call::decode;
using call::run;
using call::text;
using python::Outcome;
using python::Signature;

using Members = std::vector<verify::ThresholdMember>;
using Texts = std::vector<std::string>;

#define MORVA_PARAMS(name, ...) constexpr std::string_view name[] = {__VA_ARGS__}
MORVA_PARAMS(ORG_PUT, "signed_json", "key_directory_json", "root_stewards_json");
MORVA_PARAMS(PARTNER_PUT, "signed_json", "steward_roster_json");
MORVA_PARAMS(ORG_ID, "org_id");
MORVA_PARAMS(LICENSE_ID, "license_id");
MORVA_PARAMS(SINCE, "since_rfc3339", "limit", "after_attestation_id");
MORVA_PARAMS(PAYLOAD, "payload_json");
MORVA_PARAMS(KEY_ID, "key_id");
MORVA_PARAMS(REMOVE_PEER, "key_id", "hard");
MORVA_PARAMS(ALIAS, "key_id", "alias_json");
MORVA_PARAMS(TRUST, "key_id", "trust_wire");
MORVA_PARAMS(NOTES, "key_id", "notes_json");
MORVA_PARAMS(POLICY, "key_id", "policy_json");
MORVA_PARAMS(HASH, "identity_hash");
MORVA_PARAMS(UPSERT, "identity_hash", "until_iso", "reason");
MORVA_PARAMS(NOW, "now_iso");
MORVA_PARAMS(TRUST_FILTER, "trust_filter_json");
#undef MORVA_PARAMS

constexpr Signature PUT_ORGANIZATION{"Engine", "put_organization", ORG_PUT, 3};
constexpr Signature PUT_ORG_MEMBERSHIP{"Engine", "put_org_membership", ORG_PUT, 3};
constexpr Signature PUT_PARTNER_RECORD{"Engine", "put_partner_record", PARTNER_PUT, 2};
constexpr Signature ORGS_FOR{"Engine", "list_organizations_for", ORG_ID, 1};
constexpr Signature MEMBERSHIPS_FOR{"Engine", "list_org_memberships_for", ORG_ID, 1};
constexpr Signature PARTNERS_FOR{"Engine", "list_partner_records_for", LICENSE_ID, 1};
constexpr Signature ORGS_SINCE{"Engine", "list_organizations_since", SINCE, 2};
constexpr Signature MEMBERSHIPS_SINCE{"Engine", "list_org_memberships_since", SINCE, 2};
constexpr Signature PARTNERS_SINCE{"Engine", "list_partner_records_since", SINCE, 2};
constexpr Signature SIGNED_PARTNERS_SINCE{"Engine", "list_signed_partner_records_since", SINCE, 2};
constexpr Signature ADD_PEER{"Engine", "add_peer_record_json", PAYLOAD, 1};
constexpr Signature REMOVE_PEER_SIG{"Engine", "remove_peer_record", REMOVE_PEER, 2};
constexpr Signature UPDATE_ALIAS{"Engine", "update_peer_alias", ALIAS, 2};
constexpr Signature UPDATE_TRUST{"Engine", "update_peer_trust", TRUST, 2};
constexpr Signature UPDATE_NOTES{"Engine", "update_peer_notes", NOTES, 2};
constexpr Signature UPDATE_POLICY{"Engine", "update_peer_policy", POLICY, 2};
constexpr Signature PEER_METADATA{"Engine", "peer_metadata_for_json", KEY_ID, 1};
constexpr Signature BLACKHOLE_UPSERT{"Engine", "blackhole_upsert", UPSERT, 3};
constexpr Signature BLACKHOLE_REMOVE{"Engine", "blackhole_remove", HASH, 1};
constexpr Signature BLACKHOLE_HIT{"Engine", "blackhole_record_hit", HASH, 1};
constexpr Signature BLACKHOLE_PRUNE{"Engine", "blackhole_prune_expired_iso", NOW, 1};
constexpr Signature TRUSTED_KEYS{"Engine", "federation_list_trusted_keys", TRUST_FILTER, 1};

// Binds N text arguments, runs the alive check, then `body(engine, texts)`.
template <std::size_t N, class Body>
Outcome with_texts(const Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, Body body) {
  auto bound = bind<N>(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  std::array<std::string, N> values;
  for (std::size_t i = 0; i < N; ++i) {
    auto value = text((*bound)[i], signature.parameters[i]);
    MORVA_TRY(value);
    values[i] = std::move(*value);
  }
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return body(**engine, std::move(values));
}

// ---- organisation writes -------------------------------------------------------------------------

template <class Signed>
Outcome put_org_row(const Signature& signature, std::string_view decode_prefix, PyObject* self,
                    PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_texts<3>(
      signature, self, args, nargs, kwnames,
      [decode_prefix](const PyEngine& engine, std::array<std::string, 3> t) -> Outcome {
        auto record = decode<Signed>(t[0], decode_prefix);
        MORVA_TRY(record);
        auto directory = decode<Members>(t[1], "key_directory JSON decode: ");
        MORVA_TRY(directory);
        auto stewards = decode<Texts>(t[2], "root_stewards JSON decode: ");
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
  return with_texts<2>(PUT_PARTNER_RECORD, self, args, nargs, kwnames,
                       [](const PyEngine& engine, std::array<std::string, 2> t) -> Outcome {
                         auto record =
                             decode<records::SignedPartnerRecord>(t[0], "SignedPartnerRecord JSON decode: ");
                         MORVA_TRY(record);
                         auto roster = decode<Members>(t[1], "steward_roster JSON decode: ");
                         MORVA_TRY(roster);
                         return run(engine, [record = std::move(*record), roster = std::move(*roster)](
                                                const engine::EngineHandles& h) mutable {
                           return attest_ops::put_partner_record(h.backend, std::move(record), roster);
                         });
                       });
}

// ---- organisation listings -----------------------------------------------------------------------

template <OperationalRowKind Kind>
Outcome rows_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature& signature = Kind == OperationalRowKind::Organization    ? ORGS_FOR
                               : Kind == OperationalRowKind::OrgMembership ? MEMBERSHIPS_FOR
                                                                           : PARTNERS_FOR;
  return with_texts<1>(signature, self, args, nargs, kwnames,
                       [](const PyEngine& engine, std::array<std::string, 1> t) {
                         return run(engine, [id = std::move(t[0])](const engine::EngineHandles& h) {
                           return attest_ops::list_org_rows_for_json(h.backend, id, Kind);
                         });
                       });
}

// `since_rfc3339` (None or "" for none), `limit` (unsigned 32 bits) and the optional
// `after_attestation_id` that makes the cursor resume inside a run of rows of one instant.
template <class Body>
Outcome since(const Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
              PyObject* kwnames, Body body) {
  auto bound = bind<3>(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto cursor_text = call::optional_text((*bound)[0], SINCE[0]);
  MORVA_TRY(cursor_text);
  auto limit = python::extract_u32_arg((*bound)[1], SINCE[1]);
  MORVA_TRY(limit);
  std::optional<std::string> after_id;
  if ((*bound)[2] != nullptr) {
    auto id = call::optional_text((*bound)[2], SINCE[2]);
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
  const Signature& signature = Kind == OperationalRowKind::Organization    ? ORGS_SINCE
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
                 return attest_ops::list_signed_partner_records_since_json(backend, cursor, limit);
               });
}

// ---- peer records --------------------------------------------------------------------------------

Outcome add_peer_record_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_texts<1>(
      ADD_PEER, self, args, nargs, kwnames,
      [](const PyEngine& engine, std::array<std::string, 1> t) -> Outcome {
        auto payload = decode<records::AddPeerRecordPayload>(t[0], records::ADD_PEER_RECORD_DECODE_PREFIX);
        MORVA_TRY(payload);
        return run(engine, [payload = std::move(*payload)](const engine::EngineHandles& h) mutable {
          return attest_ops::add_peer_record(h.backend, std::move(payload));
        });
      });
}

Outcome remove_peer_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<2>(REMOVE_PEER_SIG, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto key_id = text((*bound)[0], REMOVE_PEER[0]);
  MORVA_TRY(key_id);
  auto hard = python::extract_bool_arg((*bound)[1], REMOVE_PEER[1]);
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
  return with_texts<2>(UPDATE_ALIAS, self, args, nargs, kwnames,
                       [](const PyEngine& engine, std::array<std::string, 2> t) -> Outcome {
                         auto alias = optional_text_json(t[1], "alias_json decode: ");
                         MORVA_TRY(alias);
                         return run(engine, [key = std::move(t[0]), alias = std::move(*alias)](
                                                const engine::EngineHandles& h) mutable {
                           return attest_ops::update_peer_alias(h.backend, key, std::move(alias));
                         });
                       });
}

Outcome update_peer_notes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_texts<2>(UPDATE_NOTES, self, args, nargs, kwnames,
                       [](const PyEngine& engine, std::array<std::string, 2> t) -> Outcome {
                         auto notes = optional_text_json(t[1], "notes_json decode: ");
                         MORVA_TRY(notes);
                         return run(engine, [key = std::move(t[0]), notes = std::move(*notes)](
                                                const engine::EngineHandles& h) mutable {
                           return attest_ops::update_peer_notes(h.backend, key, std::move(notes));
                         });
                       });
}

Outcome update_peer_trust(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_texts<2>(
      UPDATE_TRUST, self, args, nargs, kwnames,
      [](const PyEngine& engine, std::array<std::string, 2> t) -> Outcome {
        static constexpr std::pair<std::string_view, records::TrustClass> WORDS[] = {
            {"untrusted", records::TrustClass::untrusted},
            {"trusted", records::TrustClass::trusted},
            {"restricted", records::TrustClass::restricted},
            {"blocked", records::TrustClass::blocked},
        };
        std::optional<records::TrustClass> trust;
        for (const auto& [word, value] : WORDS)
          if (t[1] == word) trust = value;
        if (!trust) {
          return python::fail(python::PyErrorValue::value_error(
              "trust_wire must be one of 'untrusted' | 'trusted' | 'restricted' | 'blocked' (got " +
              text::debug_str(t[1]) + ")"));
        }
        return run(engine, [key = std::move(t[0]), trust = *trust](const engine::EngineHandles& h) {
          return attest_ops::update_peer_trust(h.backend, key, trust);
        });
      });
}

Outcome update_peer_policy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_texts<2>(UPDATE_POLICY, self, args, nargs, kwnames,
                       [](const PyEngine& engine, std::array<std::string, 2> t) -> Outcome {
                         auto policy = json::parse_text_unique_names(t[1]);
                         if (!policy)
                           return python::fail(python::PyErrorValue::value_error("policy_json decode: " +
                                                                                 policy.error().text()));
                         return run(engine, [key = std::move(t[0]), policy = std::move(*policy)](
                                                const engine::EngineHandles& h) mutable {
                           return attest_ops::update_peer_policy(h.backend, key, std::move(policy));
                         });
                       });
}

Outcome peer_metadata_for_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return with_texts<1>(PEER_METADATA, self, args, nargs, kwnames,
                       [](const PyEngine& engine, std::array<std::string, 1> t) {
                         return run(engine, [key = std::move(t[0])](const engine::EngineHandles& h) {
                           return attest_ops::peer_metadata_for_json(h.backend, key);
                         });
                       });
}

// ---- trusted keys ---------------------------------------------------------------------------------

Outcome federation_list_trusted_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return with_texts<1>(TRUSTED_KEYS, self, args, nargs, kwnames,
                       [](const PyEngine& engine, std::array<std::string, 1> t) -> Outcome {
                         auto filter = records::parse_trust_filter(t[0]);
                         if (!filter)
                           return python::fail(python::PyErrorValue::value_error(std::move(filter.error())));
                         return run(engine,
                                    [filter = std::move(*filter)](const engine::EngineHandles& h) mutable {
                                      return attest_ops::list_trusted_keys_json(h.backend, std::move(filter));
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
  auto bound = bind<3>(BLACKHOLE_UPSERT, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto hash = python::extract_bytes_arg((*bound)[0], UPSERT[0]);
  MORVA_TRY(hash);
  auto until_text = call::optional_text((*bound)[1], UPSERT[1]);
  MORVA_TRY(until_text);
  auto reason = call::optional_text((*bound)[2], UPSERT[2]);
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
  auto bound = bind<1>(Hit ? BLACKHOLE_HIT : BLACKHOLE_REMOVE, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto hash = python::extract_bytes_arg((*bound)[0], HASH[0]);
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
  return with_texts<1>(BLACKHOLE_PRUNE, self, args, nargs, kwnames,
                       [](const PyEngine& engine, std::array<std::string, 1> t) -> Outcome {
                         auto now = call::instant(t[0], "now_iso parse", Rfc3339Reading::lenient);
                         MORVA_TRY(now);
                         return run(engine, [now = *now](const engine::EngineHandles& h) {
                           return attest_ops::blackhole_prune_expired(h.backend, now);
                         });
                       });
}

}  // namespace

std::vector<PyMethodDef> attestation_org_methods() {
  return {
      python::fastcall_method<&put_organization>(
          "put_organization",
          "put_organization($self, signed_json, key_directory_json, root_stewards_json)\n--\n\nAdmit an "
          "organisation."),
      python::fastcall_method<&put_org_membership>(
          "put_org_membership",
          "put_org_membership($self, signed_json, key_directory_json, root_stewards_json)\n--\n\nAdmit a "
          "membership."),
      python::fastcall_method<&put_partner_record>(
          "put_partner_record",
          "put_partner_record($self, signed_json, steward_roster_json)\n--\n\nAdmit a partner record."),
      python::fastcall_method<&rows_for<OperationalRowKind::Organization>>(
          "list_organizations_for",
          "list_organizations_for($self, org_id)\n--\n\nThe organisation's rows as JSON."),
      python::fastcall_method<&rows_for<OperationalRowKind::OrgMembership>>(
          "list_org_memberships_for",
          "list_org_memberships_for($self, org_id)\n--\n\nThe organisation's memberships as JSON."),
      python::fastcall_method<&rows_for<OperationalRowKind::PartnerRecord>>(
          "list_partner_records_for",
          "list_partner_records_for($self, license_id)\n--\n\nThe licence's partner records as JSON."),
      python::fastcall_method<&rows_since<OperationalRowKind::Organization>>(
          "list_organizations_since",
          "list_organizations_since($self, since_rfc3339, limit, after_attestation_id=None)\n--\n\nA page of "
          "organisations after the cursor."),
      python::fastcall_method<&rows_since<OperationalRowKind::OrgMembership>>(
          "list_org_memberships_since",
          "list_org_memberships_since($self, since_rfc3339, limit, after_attestation_id=None)\n--\n\nA page "
          "of "
          "memberships after the cursor."),
      python::fastcall_method<&rows_since<OperationalRowKind::PartnerRecord>>(
          "list_partner_records_since",
          "list_partner_records_since($self, since_rfc3339, limit, after_attestation_id=None)\n--\n\nA page "
          "of "
          "partner records after the cursor."),
      python::fastcall_method<&signed_partners_since>(
          "list_signed_partner_records_since",
          "list_signed_partner_records_since($self, since_rfc3339, limit, "
          "after_attestation_id=None)\n--\n\nA page "
          "of signed partner records after the cursor."),
      python::fastcall_method<&add_peer_record_json>(
          "add_peer_record_json", "add_peer_record_json($self, payload_json)\n--\n\nDeclare a peer."),
      python::fastcall_method<&remove_peer_record>(
          "remove_peer_record",
          "remove_peer_record($self, key_id, hard)\n--\n\nRemove a peer, softly or hard."),
      python::fastcall_method<&update_peer_alias>(
          "update_peer_alias",
          "update_peer_alias($self, key_id, alias_json)\n--\n\nSet or clear a peer's alias."),
      python::fastcall_method<&update_peer_trust>(
          "update_peer_trust",
          "update_peer_trust($self, key_id, trust_wire)\n--\n\nSet a peer's trust class."),
      python::fastcall_method<&update_peer_notes>(
          "update_peer_notes",
          "update_peer_notes($self, key_id, notes_json)\n--\n\nSet or clear a peer's notes."),
      python::fastcall_method<&update_peer_policy>(
          "update_peer_policy", "update_peer_policy($self, key_id, policy_json)\n--\n\nSet a peer's policy."),
      python::fastcall_method<&peer_metadata_for_json>(
          "peer_metadata_for_json",
          "peer_metadata_for_json($self, key_id)\n--\n\nA live peer's metadata as JSON, or None."),
      python::fastcall_method<&federation_list_trusted_keys>(
          "federation_list_trusted_keys",
          "federation_list_trusted_keys($self, trust_filter_json)\n--\n\nThe trust grants the filter admits, "
          "as JSON."),
      python::noargs_method<&blackhole_list_json>(
          "blackhole_list_json", "blackhole_list_json($self)\n--\n\nEvery blackhole rule as JSON."),
      python::fastcall_method<&blackhole_upsert>("blackhole_upsert",
                                                 "blackhole_upsert($self, identity_hash, until_iso, "
                                                 "reason)\n--\n\nWrite the rule of a 16-byte identity."),
      python::fastcall_method<&blackhole_one<false>>(
          "blackhole_remove", "blackhole_remove($self, identity_hash)\n--\n\nDelete a rule."),
      python::fastcall_method<&blackhole_one<true>>(
          "blackhole_record_hit", "blackhole_record_hit($self, identity_hash)\n--\n\nCount a hit on a rule."),
      python::fastcall_method<&blackhole_prune_expired_iso>(
          "blackhole_prune_expired_iso",
          "blackhole_prune_expired_iso($self, now_iso)\n--\n\nDelete rules that ended before now_iso; their "
          "count."),
  };
}

}  // namespace morva::persist::ffi
