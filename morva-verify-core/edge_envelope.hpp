// `EdgeEnvelope`: the signed unit edges exchange, one JSON object of thirteen members. The body
// is kept as the exact JSON text received (scanned, never parsed on the reading path) and copied
// back verbatim by the text writer; only the value form, which signing and verification use,
// parses it.
//
// Invariants: every envelope the text writer produces reads back to an equal envelope; the signed
// bytes are the persist canonical form (sorted members, ASCII-only escapes, numbers as held) of
// the value form without `signature` and `signature_pqc`, the form the host signs too, so they
// depend on the envelope as read, not on the received text (member order, white space, the
// written form of `sent_at` and dropped unknown members do not enter them).
//
// It lives in the trust layer, below both the edge that sends and reads envelopes and the
// engine's signer capsule that must recognise an envelope's signing bytes before it signs them.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "morva-verify-core/envelope_vocabulary.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::verify {

// Testimony attached to an envelope; `payload` is a parsed document (null is a present value).
struct TestimonialWitness {
  std::string kind;
  json::Value payload;
  std::string issuer_key_id;
  Timestamp issued_at;
  friend bool operator==(const TestimonialWitness&, const TestimonialWitness&) = default;
};

using Nonce = std::array<std::uint8_t, 16>;
using Digest32 = std::array<std::uint8_t, 32>;

struct EdgeEnvelope {
  SchemaVersion edge_schema_version = SchemaVersion::V2_0_0;
  std::string signing_key_id;
  std::string destination_key_id;
  MessageType message_type = MessageType::OpaqueRequest;
  Timestamp sent_at;
  Nonce nonce{};
  std::string body;  // one complete JSON value, as received
  std::string signature;
  std::optional<std::string> signature_pqc;
  std::optional<Digest32> in_reply_to;
  std::optional<TestimonialWitness> testimonial_witness;
  std::optional<KeyBoundaryScope> key_boundary_scope;
  std::optional<CohortScope> cohort_scope;

  // Exactly one envelope (object or array form) followed by nothing but JSON white space.
  [[nodiscard]] static std::expected<EdgeEnvelope, json::ReadError> from_slice(ByteView bytes);
  // from_slice for a receiver about to check the signatures: `sent_at` is taken only in the text
  // its signatures can cover (read_signed_sent_at), any other refused with that reason.
  [[nodiscard]] static std::expected<EdgeEnvelope, json::ReadError> from_signed_slice(ByteView bytes);
  // Appends the compact text; `body` is copied byte for byte.
  void to_writer(std::string& out) const;
  // The same members as a value, `body` parsed (at most 127 levels deep). Fails only when the
  // body does not parse within that limit: the body's reading error, its message after "body: ".
  [[nodiscard]] std::expected<json::Value, json::ReadError> to_value() const;

  friend bool operator==(const EdgeEnvelope&, const EdgeEnvelope&) = default;
};

// An envelope as from_signed_slice reads it, its body not yet copied out of the bytes read (which
// must outlive it): a receiver copies a body only once its signatures hold, so a refused large
// envelope costs no second block of its size.
struct SignedEnvelopeReading {
  EdgeEnvelope envelope;  // `body` empty until take()
  std::string_view body;  // the body's text within the bytes read

  [[nodiscard]] static std::expected<SignedEnvelopeReading, json::ReadError> read(ByteView bytes);
  // The envelope with its body copied in.
  [[nodiscard]] EdgeEnvelope take() &&;
};

// The bytes both signatures cover: the canonical JSON of the value form without `signature` and
// `signature_pqc`. Fails as to_value() does, or when a body member name repeats inside one
// object (the value form would keep only the last, while the raw body text a receiver hands on
// holds both).
[[nodiscard]] std::expected<Bytes, json::ReadError> envelope_signing_bytes(const EdgeEnvelope& envelope);
[[nodiscard]] std::expected<Bytes, json::ReadError> envelope_signing_bytes(
    const SignedEnvelopeReading& reading);

}  // namespace morva::verify

extern template struct morva::json::Codecs<morva::verify::TestimonialWitness>;
extern template struct morva::json::Codecs<morva::verify::EdgeEnvelope>;
