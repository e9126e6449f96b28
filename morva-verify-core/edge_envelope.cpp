// The envelope's JSON record with the body kept as raw text, and its value form. For signing, a
// repeated member name in the body is refused: a reader may keep the first of the two where the
// value keeps the last, and the signature would cover other values than a receiver reads.
#include "morva-verify-core/edge_envelope.hpp"

#include "base/json/record.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "morva-verify-core/envelope_signing.hpp"

#include <type_traits>

namespace wire = morva::verify;

namespace morva::verify {
namespace {
// The envelope as SignedEnvelopeReading::read reads it: its body's text left where it was read.
struct SignedEnvelopeText : EdgeEnvelope {
  std::string_view body_text;
};
}  // namespace
}  // namespace morva::verify

namespace morva::json {

// `body`: scanned to its end without a depth limit and kept as its exact text; the text writer
// copies it back. The value writer leaves a null in its place, which EdgeEnvelope::to_value()
// replaces with the parsed body (a parse that can fail, so it is not done inside a writer).
struct RawJsonText {
  [[nodiscard]] static bool read(Reader& in, std::string_view& out) {
    if (in.peek() == Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
    const std::size_t start = in.offset();
    if (!in.skip_value()) return false;
    const std::string_view text = in.text_since(start);
    if (in.checks_utf8() && !is_valid_utf8(text)) return in.fail_here("body is not valid UTF-8");
    out = text;
    return true;
  }
  [[nodiscard]] static bool read(Reader& in, std::string& out) {
    std::string_view text;
    if (!read(in, text)) return false;
    out.assign(text);
    return true;
  }
  template <class Sink>
  static void write(Sink& s, std::string_view text) {
    if constexpr (std::is_same_v<Sink, TextWriter>)
      s.raw_value(text);
    else
      s.null();
  }
};

template <>
struct Record<wire::TestimonialWitness> {
  using W = wire::TestimonialWitness;
  static constexpr std::string_view name = "TestimonialWitness";
  static constexpr auto fields =
      std::tuple{required("kind", &W::kind), required("payload", &W::payload),
                 required("issuer_key_id", &W::issuer_key_id), required("issued_at", &W::issued_at)};
};

// `sent_at` as a receiver reads it before checking signatures: only the text of its signed form.
struct SignedSentAt {
  [[nodiscard]] static bool read(Reader& in, Timestamp& out) {
    if (in.peek() == Reader::kEnd) return in.fail_at_next("EOF while parsing a value");
    if (in.peek() != '"') return in.invalid_type("an RFC 3339 formatted date and time string");
    std::string_view text;
    if (!in.string(text)) return false;
    auto instant = wire::read_signed_sent_at(text);
    if (!instant) return in.fail_here(std::move(instant.error()));
    out = *instant;
    return true;
  }
  template <class Sink>
  static void write(Sink& s, Timestamp t) {
    Codec<Timestamp>::write(s, t);
  }
};

// The last five may be left off the end of the array form.
template <class SentAt, class Body>
constexpr auto envelope_fields(Body body) {
  using E = wire::EdgeEnvelope;
  return std::tuple{
      required("edge_schema_version", &E::edge_schema_version),
      required("signing_key_id", &E::signing_key_id),
      required("destination_key_id", &E::destination_key_id),
      required("message_type", &E::message_type),
      required<SentAt>("sent_at", &E::sent_at),
      required("nonce", &E::nonce),
      body,
      required("signature", &E::signature),
      defaulted("signature_pqc", &E::signature_pqc),
      defaulted("in_reply_to", &E::in_reply_to),
      defaulted("testimonial_witness", &E::testimonial_witness),
      defaulted("key_boundary_scope", &E::key_boundary_scope),
      defaulted("cohort_scope", &E::cohort_scope),
  };
}

template <>
struct Record<wire::EdgeEnvelope> {
  static constexpr std::string_view name = "EdgeEnvelope";
  static constexpr auto fields =
      envelope_fields<Codec<Timestamp>>(required<RawJsonText>("body", &wire::EdgeEnvelope::body));
};

template <>
struct Record<wire::SignedEnvelopeText> {
  static constexpr std::string_view name = "EdgeEnvelope";
  static constexpr auto fields =
      envelope_fields<SignedSentAt>(required<RawJsonText>("body", &wire::SignedEnvelopeText::body_text));
};

}  // namespace morva::json

template struct morva::json::Codecs<wire::TestimonialWitness>;
template struct morva::json::Codecs<wire::EdgeEnvelope>;

namespace morva::verify {

namespace {

std::expected<json::Value, json::ReadError> value_form(const EdgeEnvelope& envelope,
                                                       std::string_view body_text, bool unique_names) {
  auto body = unique_names ? json::parse_text_unique_names(body_text) : json::parse_text(body_text);
  if (!body) {
    json::ReadError error = std::move(body.error());
    error.message.insert(0, "body: ");
    return std::unexpected(std::move(error));
  }
  json::Value value = json::to_value(envelope);
  value.as_object().insert_or_assign("body", std::move(*body));
  return value;
}

}  // namespace

std::expected<EdgeEnvelope, json::ReadError> EdgeEnvelope::from_slice(ByteView bytes) {
  return json::read_bytes<EdgeEnvelope>(bytes);
}

std::expected<EdgeEnvelope, json::ReadError> EdgeEnvelope::from_signed_slice(ByteView bytes) {
  auto reading = SignedEnvelopeReading::read(bytes);
  MORVA_TRY(reading);
  return std::move(*reading).take();
}

std::expected<SignedEnvelopeReading, json::ReadError> SignedEnvelopeReading::read(ByteView bytes) {
  auto envelope = json::read_bytes<SignedEnvelopeText>(bytes);
  MORVA_TRY(envelope);
  const std::string_view body = envelope->body_text;
  return SignedEnvelopeReading{std::move(static_cast<EdgeEnvelope&>(*envelope)), body};
}

EdgeEnvelope SignedEnvelopeReading::take() && {
  envelope.body.assign(body);
  body = {};
  return std::move(envelope);
}

void EdgeEnvelope::to_writer(std::string& out) const {
  json::TextWriter writer(out);
  json::Codecs<EdgeEnvelope>::write(writer, *this);
}

std::expected<json::Value, json::ReadError> EdgeEnvelope::to_value() const {
  return value_form(*this, body, false);
}

std::expected<Bytes, json::ReadError> envelope_signing_bytes(const EdgeEnvelope& envelope) {
  auto value = value_form(envelope, envelope.body, true);
  MORVA_TRY(value);
  return canonicalize_envelope_for_signing(std::move(*value));
}

std::expected<Bytes, json::ReadError> envelope_signing_bytes(const SignedEnvelopeReading& reading) {
  auto value = value_form(reading.envelope, reading.body, true);
  MORVA_TRY(value);
  return canonicalize_envelope_for_signing(std::move(*value));
}

}  // namespace morva::verify
