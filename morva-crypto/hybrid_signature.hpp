// The hybrid signature records and their JSON forms: a classical half, a post-quantum half, a
// four-byte kind code and the signing mode. Byte strings are JSON arrays of numbers 0..255;
// enumerations are their variant names; readers take the object form (members in any order,
// unknown members skipped) and the array form (values in field order).
//
// Invariants: records carry what was read; lengths are not checked here (verifiers check them).
// Not here: verification policy (which halves must verify), signing.
#pragma once

#include "base/json/json.hpp"
#include "morva-crypto/primitives.hpp"

namespace morva::crypto {

struct TaggedClassicalSignature {
  ClassicalAlgorithm algorithm = ClassicalAlgorithm::Ed25519;
  Bytes signature;
  Bytes public_key;
  bool operator==(const TaggedClassicalSignature&) const = default;
};

struct TaggedPqcSignature {
  PqcAlgorithm algorithm = PqcAlgorithm::MlDsa65;
  Bytes signature;
  Bytes public_key;
  bool operator==(const TaggedPqcSignature&) const = default;
};

struct HybridSignature {
  CryptoKind crypto_kind{};  // compared as a whole
  TaggedClassicalSignature classical;
  TaggedPqcSignature pqc;  // always present
  SignatureMode mode = SignatureMode::HybridRequired;
  bool operator==(const HybridSignature&) const = default;
};

}  // namespace morva::crypto

// json::read_text / read_bytes / write_compact / to_value for these types.
extern template struct morva::json::Codecs<morva::crypto::ClassicalAlgorithm>;
extern template struct morva::json::Codecs<morva::crypto::PqcAlgorithm>;
extern template struct morva::json::Codecs<morva::crypto::SignatureMode>;
extern template struct morva::json::Codecs<morva::crypto::TaggedClassicalSignature>;
extern template struct morva::json::Codecs<morva::crypto::TaggedPqcSignature>;
extern template struct morva::json::Codecs<morva::crypto::HybridSignature>;
