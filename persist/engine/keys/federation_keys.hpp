// The engine's federation-key operations: writing a signed key row (with the post-quantum
// fill-in of the engine's own row), the registration gate in front of the same write, the two
// reads, and the attach of a post-quantum half.
//
// Invariants: every write goes through the directory's put_public_key and its gates; the
// fill-in runs only for a row that is the engine's own (its key id is the engine's derived id and
// its Ed25519 key the local signer's), so the engine's ML-DSA-65 key never signs another key's
// registration; the fill-in is detached on the engine runtime and reports only through the log.
// Not here: the Python conversion (persist/ffi), the gates themselves (the directory).
#pragma once

#include "persist/engine/engine_handles.hpp"
#include "persist/records/keys/key_record.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace morva::persist::engine::keys {

// Whether `record` is the engine's own key row: its key_id is the id the local signer derives
// and its Ed25519 key is the local signer's. False without a local signer.
[[nodiscard]] bool is_engine_own_key_row(const EngineHandles& handles, const records::KeyRecord& record);

// The directory's put_public_key; on success, when the row is the engine's own and the local
// signer has an ML-DSA-65 half, one detached fill-in task on the runtime. Returns whether a
// fill-in was started (false also on failure).
[[nodiscard]] federation::Result<bool> put_public_key(const EngineHandles& handles,
                                                      records::KeyRecord record);

// verify_registration (strict hybrid, signer in force), then the same write without fill-in.
[[nodiscard]] federation::Result<void> register_federation_key(const EngineHandles& handles,
                                                               records::KeyRecord record);

[[nodiscard]] federation::Result<std::optional<records::KeyRecord>> lookup_public_key(
    const EngineHandles& handles, std::string_view key_id);

[[nodiscard]] federation::Result<std::vector<records::KeyRecord>> lookup_keys_for_identity(
    const EngineHandles& handles, std::string_view identity_ref);

// The directory's completion of a pending key row, for this node's own row only (is_engine_own_key_row)
// and with the local signer's ML-DSA-65 key: a post-quantum half proves only the key it brings, so
// no one may complete another key's row. A missing or complete row is left to the directory's
// refusal. Refusal: InvalidArgument.
[[nodiscard]] federation::Result<void> attach_key_pqc_signature(const EngineHandles& handles,
                                                                std::string_view key_id,
                                                                std::string_view pubkey_ml_dsa_65_base64,
                                                                std::string_view scrub_signature_pqc);

}  // namespace morva::persist::engine::keys
