// The transport-key check and the content-KEM primitives.
#include "persist/federation/identity_aggregate.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morva::persist::federation {
namespace {

// The transport keys are the caller's arguments: what does not fit them is its mistake, never the
// store's.
using records::BlobError;

// `label` names the key in both messages. The decoded bytes serve only for the check and are
// dropped afterwards.
std::expected<void, BlobError> check_32_bytes(std::string_view label, std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded)
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("local_identity_aggregate: {} base64: {}", label, decoded.error().message())));
  // The text's length could not settle this: 31, 32 and 33 bytes all encode to 44 base64
  // characters, so the decoded size is what counts.
  if (decoded->size() != 32) {
    return std::unexpected(BlobError::invalid_argument(
        fmt::format("local_identity_aggregate: {} is {} bytes, expected 32", label, decoded->size())));
  }
  return {};
}

}  // namespace

std::expected<TransportPubkeys, BlobError> validate_transport_pubkeys(
    std::optional<std::string_view> transport_x25519_b64,
    std::optional<std::string_view> transport_ed25519_b64, std::string_view content_x25519_b64) {
  if (!transport_x25519_b64 && !transport_ed25519_b64) return TransportPubkeys{};
  // Must come before the checks below, which dereference both optionals.
  if (!transport_x25519_b64 || !transport_ed25519_b64) {
    return std::unexpected(BlobError::invalid_argument(
        "local_identity_aggregate: mesh-transport pubkeys are both-or-neither (got exactly one of "
        "transport_x25519_b64 / transport_ed25519_b64)"));
  }
  MORVA_TRY(check_32_bytes("transport x25519", *transport_x25519_b64));
  MORVA_TRY(check_32_bytes("transport ed25519", *transport_ed25519_b64));
  // The base64 texts are compared, not the decoded bytes, so the caller has to pass the content
  // key in the same encoding as the transport key.
  if (*transport_x25519_b64 == content_x25519_b64) {
    return std::unexpected(BlobError::invalid_argument(
        "local_identity_aggregate: mesh-transport x25519 equals the content-KEM x25519 — "
        "cross-protocol key reuse (give the mesh transport a key of its own)"));
  }
  // The pair holds views of the caller's texts, which must outlive the result.
  return TransportPubkeys{transport_x25519_b64, transport_ed25519_b64};
}

std::expected<ContentKemKeys, BlobError> generate_content_kem_keys() {
  auto x25519 = crypto::x25519::generate_ephemeral_keypair();
  if (!x25519)
    return std::unexpected(BlobError::backend("content-kem x25519 keygen: " + x25519.error().text()));
  auto ml_kem = crypto::ml_kem::generate_keypair();
  if (!ml_kem)
    return std::unexpected(BlobError::backend("content-kem ml-kem keygen: " + ml_kem.error().text()));
  return ContentKemKeys{std::move(*x25519), std::move(*ml_kem)};
}

std::expected<std::string, BlobError> seal_content_kem(
    crypto::FixedView<crypto::AES256GCM_KEY_LEN> master_key, ByteView plaintext) {
  std::array<std::uint8_t, crypto::AES256GCM_NONCE_LEN> nonce{};
  // A failed draw has to stop here, before the array is used as a nonce. AES-GCM needs a different
  // nonce for each seal under one key; a repeat exposes relations between plaintexts and allows
  // forged tags.
  if (auto drawn = crypto::os_random_fill(nonce); !drawn) {
    return std::unexpected(BlobError::backend("content-kem seal nonce: " + drawn.error().text()));
  }
  auto sealed = crypto::aes256gcm_seal(master_key, nonce, plaintext);
  if (!sealed) return std::unexpected(BlobError::backend("content-kem seal: " + sealed.error().text()));
  // The nonce goes first and has a fixed length, so a reader can split the frame without a length
  // field. A 32-byte plaintext gives 12 + 32 + 16 = 60 bytes, or 80 base64 characters.
  Bytes framed(nonce.begin(), nonce.end());
  framed.insert(framed.end(), sealed->begin(), sealed->end());
  return base64_encode(framed);
}

}  // namespace morva::persist::federation
