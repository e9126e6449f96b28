// Helpers shared by the tests of this layer: a hybrid signer with real keys from fixed seeds,
// and byte literals. Test code only.
#pragma once

#include "base/byte_strings.hpp"
#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/hybrid_pair.hpp"
#include "morva-verify-core/threshold.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace morva::verify::testing {

inline Bytes unhex(std::string_view text) {
  auto bytes = hex_decode(text);
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(Bytes{});
}

// A bound-hybrid signer: Ed25519 over the message, ML-DSA-65 over the message followed by the
// Ed25519 signature. Keys come from two 32-byte seeds.
struct HybridSigner {
  std::string id;
  std::array<std::uint8_t, 32> ed_seed{};
  crypto::MlDsa65KeyPair pq;
  Bytes ed_public;
  Bytes pq_public;

  HybridSigner(std::string member_id, const std::array<std::uint8_t, 32>& ed, ByteView pq_seed)
      : id(std::move(member_id)), ed_seed(ed), pq(*crypto::mldsa65_keypair_from_seed(pq_seed)) {
    const auto pub = *crypto::ed25519_public_from_seed(ed_seed);
    ed_public.assign(pub.begin(), pub.end());
    pq_public = crypto::mldsa65_public_key(pq);
  }
  // Seeds filled with one byte value (distinct per signer in a test).
  HybridSigner(std::string member_id, std::uint8_t seed)
      : HybridSigner(std::move(member_id), filled(seed), Bytes(32, static_cast<std::uint8_t>(seed ^ 0x5a))) {}

  Bytes ed_sign(ByteView m) const {
    const auto s = *crypto::ed25519_sign(ed_seed, m);
    return Bytes(s.begin(), s.end());
  }
  Bytes pq_sign_bound(ByteView m, ByteView ed_signature) const {
    Bytes bound(m.begin(), m.end());
    bound.insert(bound.end(), ed_signature.begin(), ed_signature.end());
    return crypto::mldsa65_sign(pq, bound);
  }
  struct Pair {
    Bytes classical;
    Bytes pqc;
    SignaturePair view() const { return {classical, ByteView(pqc)}; }
  };
  Pair sign(ByteView m) const {
    Bytes ed = ed_sign(m);
    Bytes pqc = pq_sign_bound(m, ed);
    return {std::move(ed), std::move(pqc)};
  }

  ThresholdMember entry(std::optional<Role> role = Role::founder) const {
    return {id, base64_encode(ed_public), base64_encode(pq_public), role};
  }
  ThresholdSignature threshold_signature(ByteView m) const {
    const Pair p = sign(m);
    return {id, base64_encode(p.classical), base64_encode(p.pqc)};
  }

  static std::array<std::uint8_t, 32> filled(std::uint8_t v) {
    std::array<std::uint8_t, 32> a{};
    a.fill(v);
    return a;
  }
};

// What a stored signed record carries of its envelope: the hex SHA-256 of its canonical bytes and
// the two signatures, in base64.
inline void sign_into(const HybridSigner& by, const json::Value& envelope, std::string& hash,
                      std::string& classical, std::optional<std::string>& pqc) {
  const Bytes canonical = *jcs_canonical_bytes(envelope);
  hash = hex_encode(crypto::sha256(canonical));
  const HybridSigner::Pair pair = by.sign(canonical);
  classical = base64_encode(pair.classical);
  pqc = base64_encode(pair.pqc);
}

}  // namespace morva::verify::testing
