// Signature-side argument records of the engine: the ballot of the deterministic merge comparison
// of competing revocations, and the base64 forms of the two key-exchange messages.
//
// Invariants: readers keep texts as given (hashes are compared as text, base64 is not decoded).
// Not here: HybridSignature and its halves (morva-crypto/hybrid_signature.hpp), ThresholdMember
// and ThresholdSignature (morva-verify-core/threshold.hpp), the key exchange itself.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"

#include <cstdint>
#include <string>

namespace morva::persist::records {

// One competitor of the three-tier merge comparison.
struct WireBallot {
  std::uint8_t quorum_weight = 0;  // producers use 1..3; any u8 reads
  Timestamp signed_timestamp;
  std::string canonical_bytes_hash;  // hex text, compared byte by byte
  friend bool operator==(const WireBallot&, const WireBallot&) = default;
};

// -1 when `a` wins, 1 when `b` wins, 0 when equal on all three tiers: the higher quorum_weight,
// then the later signed_timestamp (as instants), then the byte-wise smaller canonical_bytes_hash
// (a prefix beats its extensions; no case folding, so upper-case hex sorts first). Peers must
// agree on the winner, so the order is exactly this and nothing else.
[[nodiscard]] int verify_coord_compare_for_merge(const WireBallot& a, const WireBallot& b);

// The message of the hybrid (X25519 + ML-KEM-768) exchange with its bytes as base64 text.
struct HybridHandshakeMsgB64 {
  std::string algorithm;  // any text reads; the responder takes "hybrid-x25519-mlkem768-hkdf-sha256-v1"
  std::string x25519_ephemeral_pub_b64;
  std::string mlkem768_ciphertext_b64;
  friend bool operator==(const HybridHandshakeMsgB64&, const HybridHandshakeMsgB64&) = default;
};

// The message of the classical (X25519 only) exchange with its key as base64 text.
struct ClassicalHandshakeMsgB64 {
  std::string algorithm;  // any text reads; the responder takes "classical-x25519-hkdf-sha256-v1"
  std::string x25519_ephemeral_pub_b64;
  friend bool operator==(const ClassicalHandshakeMsgB64&, const ClassicalHandshakeMsgB64&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::WireBallot>;
extern template struct morva::json::Codecs<morva::persist::records::HybridHandshakeMsgB64>;
extern template struct morva::json::Codecs<morva::persist::records::ClassicalHandshakeMsgB64>;
