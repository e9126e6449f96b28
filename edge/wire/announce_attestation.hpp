// `AnnounceAttestation`: binds a node's mesh transport identity key to its federation key for
// one epoch, signed by the federation key and carried in the application data of mesh announces.
// A verifier checks it against the key the federation directory confirms for
// `federation_key_id`, never against `federation_pubkey_ed25519_base64`, which is informative.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

namespace morva::edge::wire {

class AttestationDecodeError {
 public:
  enum class Kind : std::uint8_t { Parse, FieldDecode, SignatureInvalid };

  static AttestationDecodeError parse(std::string message) { return {Kind::Parse, std::move(message)}; }
  static AttestationDecodeError field_decode(std::string message) {
    return {Kind::FieldDecode, std::move(message)};
  }
  static AttestationDecodeError signature_invalid() { return {Kind::SignatureInvalid, {}}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& detail() const { return detail_; }
  // "attestation parse: {}", "attestation field decode: {}",
  // "attestation signature verification failed".
  [[nodiscard]] std::string message() const;
  friend bool operator==(const AttestationDecodeError&, const AttestationDecodeError&) = default;

 private:
  AttestationDecodeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

struct AnnounceAttestation {
  std::string transport_identity_pubkey;  // base64 of 32 bytes
  std::string federation_key_id;
  std::string federation_pubkey_ed25519_base64;  // informative only
  std::uint64_t epoch = 0;
  std::string signature;  // base64 of 64 bytes

  // Tag, 32 as u64, the transport key, the key id's length and bytes, the epoch: 90 + L bytes.
  [[nodiscard]] static Bytes signing_bytes(const std::array<std::uint8_t, 32>& transport_key,
                                           std::string_view federation_key_id, std::uint64_t epoch);
  [[nodiscard]] std::expected<Bytes, AttestationDecodeError> to_writer() const;
  [[nodiscard]] static std::expected<AnnounceAttestation, AttestationDecodeError> from_slice(ByteView bytes);
  [[nodiscard]] std::expected<std::array<std::uint8_t, 32>, AttestationDecodeError> transport_key_bytes()
      const;
  // `federation_key`: the 32-byte Ed25519 key the caller trusts for `federation_key_id`.
  [[nodiscard]] std::expected<void, AttestationDecodeError> verify(ByteView federation_key) const;

  friend bool operator==(const AnnounceAttestation&, const AnnounceAttestation&) = default;
};

}  // namespace morva::edge::wire

extern template struct morva::json::Codecs<morva::edge::wire::AnnounceAttestation>;
