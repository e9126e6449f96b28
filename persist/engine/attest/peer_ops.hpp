// The engine's peer-record, trusted-key listing and blackhole-rule operations: thin bodies over the
// directory's peer slots and the backend's BlackholeRules store, with their JSON results.
//
// Invariants: the directory checks an operator peer's key as a registration does (a 32-byte
// Ed25519 key in standard base64) and refuses an identity type carrying a privileged role; the
// blackhole store refuses every identity hash but 16 bytes and takes concurrent first upserts of
// one hash without failing. These bodies add nothing to those checks.
// Not here: argument decoding (trust words, JSON texts, times).
#pragma once

#include "base/bytes.hpp"
#include "base/json/value.hpp"
#include "base/time.hpp"
#include "persist/engine/attest/attestation_ops.hpp"
#include "persist/records/attestations/trust_grant.hpp"
#include "persist/records/engine_payloads.hpp"
#include "persist/records/enums.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::engine::attest {

[[nodiscard]] Result<void> add_peer_record(const BackendDispatch& backend,
                                           records::AddPeerRecordPayload payload);
[[nodiscard]] Result<void> remove_peer_record(const BackendDispatch& backend, std::string_view key_id,
                                              bool hard);
[[nodiscard]] Result<void> update_peer_alias(const BackendDispatch& backend, std::string_view key_id,
                                             std::optional<std::string> alias);
[[nodiscard]] Result<void> update_peer_trust(const BackendDispatch& backend, std::string_view key_id,
                                             records::TrustClass trust);
[[nodiscard]] Result<void> update_peer_notes(const BackendDispatch& backend, std::string_view key_id,
                                             std::optional<std::string> notes);
[[nodiscard]] Result<void> update_peer_policy(const BackendDispatch& backend, std::string_view key_id,
                                              json::Value policy);
// The live peer's metadata row as compact JSON; none for an absent or soft-removed peer.
[[nodiscard]] Result<std::optional<std::string>> peer_metadata_for_json(const BackendDispatch& backend,
                                                                        std::string_view key_id);

// The trust grants the filter admits, as a compact JSON array of TrustRow.
[[nodiscard]] Result<std::string> federation_list_trusted_keys(const BackendDispatch& backend,
                                                               records::TrustFilter filter);

// Every rule, oldest added_at first, as a compact JSON array.
[[nodiscard]] Result<std::string> blackhole_list_json(const BackendDispatch& backend);
[[nodiscard]] Result<void> blackhole_upsert(const BackendDispatch& backend, ByteView identity_hash,
                                            std::optional<Timestamp> until,
                                            std::optional<std::string> reason);
[[nodiscard]] Result<void> blackhole_remove(const BackendDispatch& backend, ByteView identity_hash);
[[nodiscard]] Result<void> blackhole_record_hit(const BackendDispatch& backend, ByteView identity_hash);
[[nodiscard]] Result<std::uint64_t> blackhole_prune_expired(const BackendDispatch& backend, Timestamp now);

}  // namespace morva::persist::engine::attest
