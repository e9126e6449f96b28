// The checks and primitives behind the node's identity aggregate: the transport-key check of the
// keys a caller hands in, and the content-KEM keypairs (X25519 and ML-KEM-768), freshly drawn and
// sealed under the content-at-rest master key before they are stored.
//
// Invariants: every failure is BlobError backend with the texts below; nothing is stored,
// logged or retried here. Private halves live only in the wiping containers of morva-crypto and,
// once sealed, as AES-256-GCM text under a fresh nonce per call; the master key is always the
// caller's (the minting step loads or creates it), never a value built in here.
// Not here: the aggregate record and its hash (persist/records/keys/local_identity_aggregate.hpp),
// minting and storing the content-KEM row.
#pragma once

#include "base/bytes.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/records/blobs/stream_merkle.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morva::persist::federation {

using TransportPubkeys = std::pair<std::optional<std::string_view>, std::optional<std::string_view>>;

// The two transport texts unchanged when both are absent, or both decode (strict base64) to 32
// bytes and the X25519 text differs from `content_x25519_b64`. Refusals, in this order:
// "local_identity_aggregate: mesh-transport pubkeys are both-or-neither (...)", "local_identity_
// aggregate: transport x25519 base64: {}", "... transport x25519 is {} bytes, expected 32", the
// same two for "transport ed25519", then the cross-protocol key-reuse refusal.
[[nodiscard]] std::expected<TransportPubkeys, records::BlobError> validate_transport_pubkeys(
    std::optional<std::string_view> transport_x25519_b64,
    std::optional<std::string_view> transport_ed25519_b64, std::string_view content_x25519_b64);

struct ContentKemKeys {
  crypto::X25519KeyPair x25519;
  crypto::MlKem768KeyPair ml_kem_768;
};

// A fresh X25519 keypair, then a fresh ML-KEM-768 keypair. Refusals: "content-kem x25519 keygen:
// {}" (nothing more is drawn), "content-kem ml-kem keygen: {}", with the generator's own text
// (CryptoError::text).
[[nodiscard]] std::expected<ContentKemKeys, records::BlobError> generate_content_kem_keys();

// Standard base64 of a fresh 12-byte nonce followed by the AES-256-GCM output (ciphertext then
// tag, no associated data) of `plaintext` under `master_key`. Refusals: "content-kem seal nonce:
// {}", "content-kem seal: {}".
[[nodiscard]] std::expected<std::string, records::BlobError> seal_content_kem(
    crypto::FixedView<crypto::AES256GCM_KEY_LEN> master_key, ByteView plaintext);

}  // namespace morva::persist::federation
