// Test fixture for the key-registration and rooting tests: key rows signed for real by hybrid
// signers from fixed seeds, so that a row's envelope, hash and signatures verify as stored rows
// must. Test code only.
#pragma once

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/genesis.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/keys/key_record.hpp"

#include <string>
#include <utility>

namespace morva::persist::federation::testing {

using verify::testing::HybridSigner;

inline verify::Ed25519PublicKey anchor_key(const HybridSigner& signer) {
  verify::Ed25519PublicKey key{};
  std::copy(signer.ed_public.begin(), signer.ed_public.end(), key.begin());
  return key;
}

// Recomputes the row's hash over its envelope and signs it with `by` (both halves, or the
// Ed25519 half alone when `with_pqc` is false).
inline void sign_row(records::KeyRecord& row, const HybridSigner& by, bool with_pqc = true) {
  const Bytes canonical = *verify::jcs_canonical_bytes(row.registration_envelope);
  row.original_content_hash = hex_encode(crypto::sha256(canonical));
  const HybridSigner::Pair pair = by.sign(canonical);
  row.scrub_signature_classical = base64_encode(pair.classical);
  row.scrub_signature_pqc = with_pqc ? std::optional<std::string>(base64_encode(pair.pqc)) : std::nullopt;
}

// The registration row of `key`'s keys under `key_id`, signed by `by` registered as `by_id`
// (self-signed when `by_id` equals `key_id`). With `with_pqc_key` the row and its envelope carry
// `key`'s ML-DSA-65 key; without, the key is Ed25519-only.
inline records::KeyRecord key_row(const HybridSigner& key, std::string key_id, std::string identity_type,
                                  const HybridSigner& by, std::string by_id, bool with_pqc = true,
                                  bool with_pqc_key = true) {
  records::KeyRecord row;
  row.key_id = std::move(key_id);
  row.pubkey_ed25519_base64 = base64_encode(key.ed_public);
  if (with_pqc_key) row.pubkey_ml_dsa_65_base64 = base64_encode(key.pq_public);
  row.algorithm = "hybrid";
  row.identity_type = std::move(identity_type);
  row.identity_ref = row.key_id + "-ref";
  json::Object envelope{
      {"identity_type", json::Value(row.identity_type)},
      {"key_id", json::Value(row.key_id)},
      {"pubkey_ed25519_base64", json::Value(row.pubkey_ed25519_base64)},
  };
  if (row.pubkey_ml_dsa_65_base64)
    envelope.insert_or_assign("pubkey_ml_dsa_65_base64", json::Value(*row.pubkey_ml_dsa_65_base64));
  row.registration_envelope = json::Value(std::move(envelope));
  add_granted_members(row.registration_envelope, signed_kind("key"), bound_columns(row));
  row.scrub_key_id = std::move(by_id);
  row.scrub_timestamp = Timestamp::from_unix_seconds(1'767'225'600);
  sign_row(row, by, with_pqc);
  return row;
}

}  // namespace morva::persist::federation::testing
