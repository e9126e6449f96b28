// The signed answers to a federation announcement: `DeliveryAttestation` (accepted) and
// `DeliveryRefusalAttestation` (refused, with its reason), and the canonical bytes their
// signatures cover. Base64 members are kept as text when read; only building the canonical
// bytes decodes the announcement hash.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "edge/wire/edge_enums.hpp"

#include <expected>
#include <optional>
#include <string>

namespace morva::edge::wire {

struct DeliveryAttestation {
  std::string announcement_id;
  std::string announcement_canonical_hash_base64;
  std::string peer_key_id;
  std::string peer_pubkey_ed25519_base64;
  Timestamp received_at;
  TransportMedium transport_id = TransportMedium::Mesh;
  std::string signature_classical_base64;
  std::optional<std::string> signature_pqc_base64;

  [[nodiscard]] static std::expected<DeliveryAttestation, json::ReadError> from_slice(ByteView bytes);
  [[nodiscard]] json::Value to_value() const;
  // What both signatures cover (the ML-DSA-65 one over these bytes and then the 64 raw bytes of
  // the classical signature); the signature members are not part of them.
  [[nodiscard]] std::expected<Bytes, json::ReadError> canonical_bytes() const;

  friend bool operator==(const DeliveryAttestation&, const DeliveryAttestation&) = default;
};

struct DeliveryRefusalAttestation {
  std::string announcement_id;
  std::string announcement_canonical_hash_base64;
  std::string peer_key_id;
  std::string peer_pubkey_ed25519_base64;
  Timestamp refused_at;
  TransportMedium transport_id = TransportMedium::Mesh;
  RefusalReason refusal_reason;
  std::string signature_classical_base64;
  std::optional<std::string> signature_pqc_base64;

  [[nodiscard]] json::Value to_value() const;
  [[nodiscard]] std::expected<Bytes, json::ReadError> canonical_bytes() const;

  friend bool operator==(const DeliveryRefusalAttestation&, const DeliveryRefusalAttestation&) = default;
};

// The identifier the edge gives an announcement: the UUID text of the first 16 bytes of its
// hash, version nibble 4 and the RFC 4122 variant set.
[[nodiscard]] std::string announcement_id_from_hash(ByteView hash);

}  // namespace morva::edge::wire

extern template struct morva::json::Codecs<morva::edge::wire::DeliveryAttestation>;
extern template struct morva::json::Codecs<morva::edge::wire::DeliveryRefusalAttestation>;
