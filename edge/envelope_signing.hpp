// Making an outbound envelope: `build_envelope` fills a fresh unsigned envelope around a body
// (a random version 4 UUID as nonce, the current time), `sign_envelope` signs it in place with an
// edge identity: Ed25519 over the envelope's canonical signing bytes and, when the identity has
// a post-quantum signer, ML-DSA-65 over those bytes followed by the raw Ed25519 signature.
// Whatever optional members are set when signing runs are covered by the signatures.
// `reseal_envelope` gives a stored envelope of the identity a new time and signatures for one
// more send, its nonce (the message's id) and body text (and so the body digest acknowledgements
// carry) unchanged.
#pragma once

#include "base/json/json.hpp"
#include "edge/edge_error.hpp"
#include "edge/identity.hpp"
#include "edge/wire/envelope.hpp"

#include <expected>
#include <optional>

namespace morva::edge {

[[nodiscard]] std::expected<wire::EdgeEnvelope, EdgeError> build_envelope(
    wire::MessageType type, std::string_view signing_key_id, std::string_view destination_key_id,
    const json::Value& body, const std::optional<wire::Digest32>& in_reply_to = std::nullopt);

// A typed body goes through its value writer, so the body text lists members in byte order.
template <class Body>
[[nodiscard]] std::expected<wire::EdgeEnvelope, EdgeError> build_envelope(
    wire::MessageType type, std::string_view signing_key_id, std::string_view destination_key_id,
    const Body& body, const std::optional<wire::Digest32>& in_reply_to = std::nullopt) {
  return build_envelope(type, signing_key_id, destination_key_id, json::to_value(body), in_reply_to);
}

// Failures: "config error: envelope to_value: {}", "config error: canonicalize: {}",
// "persist error: classical sign: {}" (envelope unchanged), "persist error: pqc sign: {}" (the new
// classical signature kept, the old post-quantum one left).
[[nodiscard]] std::expected<void, EdgeError> sign_envelope(const EdgeIdentity& identity,
                                                           wire::EdgeEnvelope& envelope);

// A receiver takes an envelope only while its `sent_at` is fresh; a queued envelope sent again
// after a while gets a new one. The stored bytes re-read, with the current time and new
// signatures, written again; every other member, the nonce and the body text among them, as
// stored (the receiver knows the re-send of a message it took by its sender and nonce). None when the
// envelope is not signed by `identity` (it goes out as stored). Failures: "config error: stored envelope
// parse: {}", and those of build_envelope and sign_envelope.
[[nodiscard]] std::expected<std::optional<Bytes>, EdgeError> reseal_envelope(const EdgeIdentity& identity,
                                                                             ByteView stored);

}  // namespace morva::edge
