// The post-quantum signature covers the canonical bytes and the raw Ed25519 signature, so the two
// cannot be taken apart. A stored envelope of another identity is not re-sealed (nothing returned).
#include "edge/envelope_signing.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"

#include <algorithm>

namespace morva::edge {

namespace {

// A random version 4 UUID as nonce and the current time.
std::expected<void, EdgeError> stamp_fresh(wire::EdgeEnvelope& envelope) {
  auto nonce = crypto::random_uuid_v4();
  if (!nonce) return std::unexpected(EdgeError::config("nonce: " + nonce.error().message()));
  envelope.sent_at = Timestamp::now();
  std::copy(nonce->bytes.begin(), nonce->bytes.end(), envelope.nonce.begin());
  return {};
}

}  // namespace

std::expected<wire::EdgeEnvelope, EdgeError> build_envelope(
    wire::MessageType type, std::string_view signing_key_id, std::string_view destination_key_id,
    const json::Value& body, const std::optional<wire::Digest32>& in_reply_to) {
  wire::EdgeEnvelope envelope;
  envelope.signing_key_id = signing_key_id;
  envelope.destination_key_id = destination_key_id;
  envelope.message_type = type;
  MORVA_TRY(stamp_fresh(envelope));
  envelope.body = json::write_compact(body);
  envelope.in_reply_to = in_reply_to;
  return envelope;
}

std::expected<void, EdgeError> sign_envelope(const EdgeIdentity& identity, wire::EdgeEnvelope& envelope) {
  auto canonical = wire::envelope_signing_bytes(envelope);
  if (!canonical) return std::unexpected(EdgeError::config("envelope to_value: " + canonical.error().text()));
  auto classical = identity.classical_signer().sign(*canonical);
  if (!classical)
    return std::unexpected(EdgeError::persist("classical sign: " + classical.error().message()));
  envelope.signature = base64_encode(*classical);
  const keyring::PqcSigner* pqc = identity.pqc_signer();
  if (pqc == nullptr) return {};
  Bytes message;
  message.reserve(canonical->size() + classical->size());
  message.insert(message.end(), canonical->begin(), canonical->end());
  message.insert(message.end(), classical->begin(), classical->end());
  auto post_quantum = pqc->sign(message);
  if (!post_quantum)
    return std::unexpected(EdgeError::persist("pqc sign: " + post_quantum.error().message()));
  envelope.signature_pqc = base64_encode(*post_quantum);
  return {};
}

std::expected<std::optional<Bytes>, EdgeError> reseal_envelope(const EdgeIdentity& identity,
                                                               ByteView stored) {
  auto envelope = wire::EdgeEnvelope::from_slice(stored);
  if (!envelope)
    return std::unexpected(EdgeError::config("stored envelope parse: " + envelope.error().text()));
  if (envelope->signing_key_id != identity.key_id()) return std::optional<Bytes>();
  // The nonce stays: it is the message's id, by which the receiver knows a re-send.
  envelope->sent_at = Timestamp::now();
  // Both signatures are made anew; an identity without a post-quantum signer makes none.
  envelope->signature_pqc.reset();
  MORVA_TRY(sign_envelope(identity, *envelope));
  std::string text;
  text.reserve(stored.size() + 16);
  envelope->to_writer(text);
  return std::optional<Bytes>(to_bytes(text));
}

}  // namespace morva::edge
