// The engine registers its own signing key as a self-signed federation_keys row under an
// identity the caller names, and answers with the derived key id it is registered under.
//
// Invariants: the row is the engine's one identity (local_derived_key_id): the local signer's key
// when the engine has one, signed by it alone (both halves from one key holder, so the row
// publishes the key that signed it), else the keyring signer's. The registration envelope is
// canonicalised by the one canonicaliser registration and rooting verify with (RFC 8785), and
// before the write the row's signatures are verified against the row's own published keys: a
// row that cannot verify is refused, never stored. Without an ML-DSA-65 half the row is
// hybrid-pending. At most one write, the directory's put_public_key; every earlier failure is
// Backend.
#pragma once

#include "base/json/value.hpp"
#include "base/time.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/keys/key_record.hpp"

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::engine::keys {

struct SelfRegistration {
  std::string identity_type;
  std::string identity_ref;
  std::optional<Timestamp> valid_until;
  json::Value registration_envelope;  // an empty object when the caller gave none
  std::vector<std::string> roles;
};

// The record the operation would store, signed, at registration time `now` (cut to whole
// microseconds). Backend errors: "register_self derive key_id: {}", "register_self signer
// public_key: {}", "register_self canonicalize: {}", "register_self pqc public_key: {}",
// "register_self hybrid sign: {}", "register_self classical sign: {}", "register_self: the signed
// row does not verify against its own keys: {}".
[[nodiscard]] federation::Result<records::KeyRecord> build_self_key_record(const EngineHandles& handles,
                                                                           const SelfRegistration& input,
                                                                           Timestamp now);

// build_self_key_record at the current time, then put_public_key; the derived key id.
[[nodiscard]] federation::Result<std::string> register_self_federation_key(const EngineHandles& handles,
                                                                           const SelfRegistration& input);

}  // namespace morva::persist::engine::keys
