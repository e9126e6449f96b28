// The node's identity aggregate: the public halves of its three keypair roles (signing,
// mesh-transport, content-KEM) in one snapshot, bound together by identity_hash.
//
// Invariants: aggregate_version is 1 and did_key none; identity_hash covers only which public
// keys are present and their base64 texts (not the key ids, did_key or the time), so two
// snapshots of the same keys hash the same. The JSON form writes every member, an absent one as
// null, in declaration order.
// Not here: gathering the keys, the transport-key check and the content-KEM key generation and
// sealing (persist/federation/identity_aggregate.hpp).
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::records {

inline constexpr std::uint32_t LOCAL_IDENTITY_AGGREGATE_VERSION = 1;

struct LocalIdentityAggregate {
  std::uint32_t aggregate_version = LOCAL_IDENTITY_AGGREGATE_VERSION;
  std::string key_id;
  std::optional<std::string> pqc_key_id;
  std::string ed25519_pubkey_b64;
  std::optional<std::string> ml_dsa_65_pubkey_b64;
  std::optional<std::string> mesh_x25519_pubkey_b64;
  std::optional<std::string> mesh_ed25519_pubkey_b64;
  std::optional<std::string> content_x25519_pubkey_b64;
  std::optional<std::string> content_ml_kem_768_pubkey_b64;
  std::optional<std::string> did_key;
  std::string identity_hash;  // 64 lower-case hex digits
  std::int64_t evaluated_at_unix_ms = 0;

  // The aggregate of these keys at `evaluated_at_unix_ms`, its hash computed. Cannot fail.
  [[nodiscard]] static LocalIdentityAggregate build(std::string key_id, std::optional<std::string> pqc_key_id,
                                                    std::string ed25519_pubkey_b64,
                                                    std::optional<std::string> ml_dsa_65_pubkey_b64,
                                                    std::optional<std::string> mesh_x25519_pubkey_b64,
                                                    std::optional<std::string> mesh_ed25519_pubkey_b64,
                                                    std::optional<std::string> content_x25519_pubkey_b64,
                                                    std::optional<std::string> content_ml_kem_768_pubkey_b64,
                                                    std::int64_t evaluated_at_unix_ms);

  friend bool operator==(const LocalIdentityAggregate&, const LocalIdentityAggregate&) = default;
};

// The bytes identity_hash is the SHA-256 of: "LocalIdentityAggregate:v1.0" and a zero byte, the
// version as u32 little-endian, then per key in the order sign.ed25519, sign.ml_dsa_65,
// mesh.x25519, mesh.ed25519, kem.x25519, kem.ml_kem_768: the label, a zero byte, and either 0x01,
// the text's length as u64 little-endian and the text, or 0x00 when the key is absent.
[[nodiscard]] Bytes identity_hash_preimage(const LocalIdentityAggregate& aggregate);

// Lower-case hex SHA-256 of identity_hash_preimage.
[[nodiscard]] std::string identity_hash(const LocalIdentityAggregate& aggregate);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::LocalIdentityAggregate>;
