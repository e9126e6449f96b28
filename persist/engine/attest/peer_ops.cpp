// The operations' bodies, one directory or rules call each, results as compact JSON.
#include "persist/engine/attest/peer_ops.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/federation/blackhole_rules.hpp"
#include "persist/records/analytics/operational_records.hpp"
#include "persist/records/keys/peer_metadata.hpp"

#include <utility>

namespace morva::persist::engine::attest {
namespace {

// Routes peer, trusted-key and blackhole operations to the store behind the backend dispatch and
// turns what the reads return into JSON text. Peer and trust calls go through directory_of,
// blackhole calls through rules_of, which views whichever backend is held as its BlackholeRules
// interface. Writes hand the store's Result straight back, while the JSON reads unwrap it first
// and serialize only a success. No state is kept here between calls.
const federation::BlackholeRules& rules_of(const BackendDispatch& backend) {
  // The spelled-out return type matters: plain deduction would drop the reference and give a
  // separate type for each backend. The result is borrowed, valid only while the held backend
  // lives.
  return visit_backend(backend, [](auto& held) -> const federation::BlackholeRules& { return held; });
}

}  // namespace

Result<void> add_peer_record(const BackendDispatch& backend, records::AddPeerRecordPayload payload) {
  // The payload is this function's own, so its last field can be moved out while the others are
  // still read in the same call.
  return directory_of(backend).add_peer_record(payload.key_id, payload.pubkey_ed25519_base64,
                                               payload.identity_type, std::move(payload.transport_identity));
}

Result<void> remove_peer_record(const BackendDispatch& backend, std::string_view key_id, bool hard) {
  return directory_of(backend).remove_peer_record(key_id, hard);
}

Result<void> update_peer_alias(const BackendDispatch& backend, std::string_view key_id,
                               std::optional<std::string> alias) {
  // An empty optional travels on as it is; the directory decides what a missing alias means.
  return directory_of(backend).update_peer_alias(key_id, std::move(alias));
}

Result<void> update_peer_trust(const BackendDispatch& backend, std::string_view key_id,
                               records::TrustClass trust) {
  return directory_of(backend).update_peer_trust(key_id, trust);
}

Result<void> update_peer_notes(const BackendDispatch& backend, std::string_view key_id,
                               std::optional<std::string> notes) {
  return directory_of(backend).update_peer_notes(key_id, std::move(notes));
}

Result<void> update_peer_policy(const BackendDispatch& backend, std::string_view key_id, json::Value policy) {
  return directory_of(backend).update_peer_policy(key_id, std::move(policy));
}

Result<std::optional<std::string>> peer_metadata_for_json(const BackendDispatch& backend,
                                                          std::string_view key_id) {
  auto row = directory_of(backend).peer_metadata_for(key_id);
  // A failed lookup leaves here as an error, so the empty optional below can only mean that there
  // was no row.
  MORVA_TRY(row);
  if (!row->has_value()) return std::optional<std::string>();
  // The first star opens the Result, the second the optional; both were checked above.
  return std::optional<std::string>(json::write_compact(**row));
}

Result<std::string> federation_list_trusted_keys(const BackendDispatch& backend,
                                                 records::TrustFilter filter) {
  auto rows = directory_of(backend).list_trusted_keys(std::move(filter));
  MORVA_TRY(rows);
  return json::write_compact(*rows);
}

Result<std::string> blackhole_list_json(const BackendDispatch& backend) {
  auto rules = rules_of(backend).blackhole_list();
  MORVA_TRY(rules);
  return json::write_compact(*rules);
}

Result<void> blackhole_upsert(const BackendDispatch& backend, ByteView identity_hash,
                              std::optional<Timestamp> until, std::optional<std::string> reason) {
  return rules_of(backend).blackhole_upsert(identity_hash, until, std::move(reason));
}

Result<void> blackhole_remove(const BackendDispatch& backend, ByteView identity_hash) {
  return rules_of(backend).blackhole_remove(identity_hash);
}

Result<void> blackhole_record_hit(const BackendDispatch& backend, ByteView identity_hash) {
  return rules_of(backend).blackhole_record_hit(identity_hash);
}

Result<std::uint64_t> blackhole_prune_expired(const BackendDispatch& backend, Timestamp now) {
  // The caller supplies the time, so no clock is read here.
  return rules_of(backend).blackhole_prune_expired(now);
}

}  // namespace morva::persist::engine::attest
