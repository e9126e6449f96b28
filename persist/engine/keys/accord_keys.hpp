// The agent key directory (accord_public_keys): an agent's verifying key registered once under
// the key id its traces name. A row is never overwritten: the same key text again is a no-op, a
// different one is reported as a rotation collision (with the stored text's fingerprint), never
// an error.
//
// Invariants: one insert that skips a taken key id, then (only when it added nothing) one read
// of the stored key text, under one hold of the SQLite connection lock or on one pooled
// Postgres connection. A row that vanished between the two is reported as a failure, never as
// already registered.
#pragma once

#include "base/time.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/store/store_error.hpp"

#include <expected>
#include <optional>
#include <string>

namespace morva::persist::engine::keys {

struct AccordKeyRegistration {
  std::string key_id;
  std::string public_key_base64;  // stored as given once it reads as an Ed25519 public key
  std::string algorithm;          // "Ed25519" when the caller gave none
  std::optional<std::string> description;
  std::optional<Timestamp> expires_at;
  std::optional<std::string> added_by;
};

struct RegisterPublicKeyOutcome {
  enum class Status { Registered, AlreadyRegistered, RotationCollision };
  Status status = Status::Registered;
  std::string existing_key_fingerprint;  // RotationCollision only: hex SHA-256 of the stored text
  friend bool operator==(const RegisterPublicKeyOutcome&, const RegisterPublicKeyOutcome&) = default;
};

// "registered", "already_registered", "rotation_collision".
[[nodiscard]] std::string_view register_status_text(RegisterPublicKeyOutcome::Status status);

// Refused before any database work: a key text that is no base64 Ed25519 public key, with the key
// text's error ("public_key_base64 decode: {}", "public_key_base64 wrong length: got {}, expected
// 32", "public_key parse: {}"). Errors (Backend): SQLite "register_accord_public_key: {}"; Postgres the
// pool's own error, "register insert: {}", "register read: {}", "register read col: {}"; both "register read:
// key_id {} was removed between the insert and the read-back".
[[nodiscard]] std::expected<RegisterPublicKeyOutcome, store::StoreError> register_public_key(
    const EngineHandles& handles, const AccordKeyRegistration& input);

}  // namespace morva::persist::engine::keys
