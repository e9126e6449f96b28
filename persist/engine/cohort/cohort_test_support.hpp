// Fixtures of the cohort operation tests: the peer-group frame (one body on SQLite, then on
// Postgres), with keys, attestations, key revocations and groups written directly. Test code only.
#pragma once

#include "base/json/json.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/store/directory/peers/directory_peers_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morva::persist::engine::cohort::testing {

using store::testing::BackendUnderTest;

inline std::string error_text(const federation::Result<void>& r) { return r ? "ok" : r.error().message(); }
template <class T>
std::string error_text(const federation::Result<T>& r) {
  return r ? "ok" : r.error().message();
}
template <class T>
std::string kind_of(const federation::Result<T>& r) {
  return r ? "ok" : std::string(r.error().kind_token());
}

inline Timestamp at(std::int64_t unix_seconds) { return Timestamp::from_unix_seconds(unix_seconds); }

// A bare key row of `identity_type`.
inline void key(const BackendUnderTest& t, const std::string& key_id,
                const std::string& identity_type = "user") {
  t.register_key(key_id);
  t.exec("UPDATE " + t.table("federation_keys") + " SET identity_type = '" + identity_type +
         "' WHERE key_id = '" + key_id + "'");
}

// A federation-tier attestation row `id` (a UUID text) from `from` to `to` (both registered), asserted at
// `asserted` (RFC 3339), expiring at `expires` when given.
inline void attestation(const BackendUnderTest& t, const std::string& id, const std::string& from,
                        const std::string& to, const std::string& type, const std::string& envelope,
                        const std::string& asserted = "2024-06-01T00:00:00+00:00",
                        const std::optional<std::string>& expires = std::nullopt) {
  // Each row its own signed content, its envelope naming its type, subject and time as this build signs them.
  json::Value signed_envelope = *json::parse_text(envelope);
  for (auto [name, value] :
       {std::pair{"attestation_type", type}, {"attested_key_id", to}, {"asserted_at", asserted}})
    if (signed_envelope.find(name) == nullptr)
      signed_envelope.as_object().insert_or_assign(name, json::Value(value));
  const std::string blob = t.is_pg() ? "decode(md5('" + id + "'), 'hex')" : "randomblob(16)";
  t.exec("INSERT INTO " + t.table("federation_attestations") +
         " (attestation_id, attesting_key_id, attested_key_id, attestation_type, asserted_at, expires_at, "
         "attestation_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
         "scrub_timestamp, "
         "persist_row_hash) VALUES ('" +
         id + "', '" + from + "', '" + to + "', '" + type + "', '" + asserted + "', " +
         (expires ? "'" + *expires + "'" : "NULL") + ", '" + json::write_compact(signed_envelope) + "', " +
         blob + ", 'sig', '" + from + "', '" + asserted + "', 'h')");
}

// A key revocation of `revoked` by itself, in effect from `effective` (`id` a UUID text).
inline void key_revocation(const BackendUnderTest& t, const std::string& id, const std::string& revoked,
                           const std::string& effective = "2024-01-01T00:00:00+00:00") {
  const std::string blob = t.is_pg() ? "'\\x00'" : "zeroblob(1)";
  t.exec("INSERT INTO " + t.table("federation_revocations") +
         " (revocation_id, revoked_key_id, revoking_key_id, revoked_at, effective_at, revocation_envelope, "
         "original_content_hash, scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) "
         "VALUES ('" +
         id + "', '" + revoked + "', '" + revoked + "', '" + effective + "', '" + effective + "', '{}', " +
         blob + ", 'sig', '" + revoked + "', '" + effective + "', 'h')");
}

inline records::Family family(const std::string& key_id, const std::vector<std::string>& members,
                              const std::string& protocol, bool entrenched = false) {
  records::Family f{key_id, "family " + key_id, {}, at(1'700'000'000), protocol, entrenched, ""};
  for (const auto& m : members) f.members.push_back({m, at(1'700'000'000), std::string("founder")});
  return f;
}

inline records::Community community(const std::string& key_id, const std::vector<std::string>& members,
                                    const std::string& protocol) {
  records::Community c{key_id, "community " + key_id, {}, at(1'700'000'000), protocol, std::nullopt, ""};
  for (const auto& m : members) c.members.push_back({m, at(1'700'000'000), std::string("member")});
  return c;
}

inline records::RosterMember roster_member(const std::string& key_id) {
  return {key_id, at(1'700'000'100), std::string("member")};
}

inline records::RevokeSpec revoke_spec(std::int64_t effective_unix = 1'700'000'000) {
  return {at(effective_unix), std::string("left"), {}};
}

}  // namespace morva::persist::engine::cohort::testing
