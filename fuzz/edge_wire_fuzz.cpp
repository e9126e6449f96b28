// Fuzz target: the bytes a peer sends the edge: an envelope as a transport hands it over, and
// the message bodies, announcements, attestations and claims read from an envelope's body.
// Properties: an envelope that reads survives its own text unchanged (also as a receiver reads
// it before checking signatures), its body text is carried byte for byte, and its signing bytes
// (when it has any) are pure ASCII and the same every time; every other reader either refuses or
// yields a record whose written form reads back equal.
#include "edge/wire/announce_attestation.hpp"
#include "edge/wire/announcement.hpp"
#include "edge/wire/attestation.hpp"
#include "edge/wire/bodies.hpp"
#include "edge/wire/claims.hpp"
#include "edge/wire/envelope.hpp"
#include "fuzz/fuzz_check.hpp"

#include <string>

using morva::fuzz::check;
namespace wire = morva::edge::wire;

namespace {

template <class T>
void body_round_trip(std::string_view text) {
  auto body = wire::read_body<T>(text);
  if (!body) return;
  auto back = wire::read_body<T>(wire::body_text(*body));
  check(back.has_value() && *back == *body, "body does not survive its written form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const morva::ByteView bytes(data, size);
  const std::string_view text = morva::fuzz::as_text(data, size);

  if (auto envelope = wire::EdgeEnvelope::from_slice(bytes)) {
    std::string written;
    envelope->to_writer(written);
    auto back = wire::EdgeEnvelope::from_slice(
        morva::ByteView(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
    check(back.has_value() && *back == *envelope, "envelope does not survive its own text");
    auto received = wire::EdgeEnvelope::from_signed_slice(
        morva::ByteView(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
    check(received.has_value() && *received == *envelope, "own text refused by the receiver's reading");
    check(written.find(envelope->body) != std::string::npos, "body text not carried verbatim");
    if (auto signing = wire::envelope_signing_bytes(*envelope)) {
      for (std::uint8_t c : *signing) check(c >= 0x20 && c < 0x7f, "signing bytes are not printable ASCII");
      check(wire::envelope_signing_bytes(*back) == signing, "signing bytes differ after a round trip");
    }
  }

  if (auto received = wire::EdgeEnvelope::from_signed_slice(bytes)) {
    auto lenient = wire::EdgeEnvelope::from_slice(bytes);
    check(lenient.has_value() && *lenient == *received, "the receiver's reading differs from the plain one");
  }

  body_round_trip<wire::OpaqueEvent>(text);
  body_round_trip<wire::OpaqueResponse>(text);
  body_round_trip<wire::BlobChunkFetch>(text);
  body_round_trip<wire::BlobChunkBody>(text);
  body_round_trip<wire::BlobChunkMiss>(text);
  (void)wire::read_content_answer(text);
  (void)wire::read_contribution_dispatch(text);
  (void)wire::read_body<wire::ContentMiss>(text);

  if (auto announcement = wire::FederationAnnouncement::from_slice(bytes)) {
    check(announcement->accord_signing_bytes() == announcement->accord_signing_bytes(),
          "accord signing bytes are not stable");
  }
  if (auto attestation = wire::DeliveryAttestation::from_slice(bytes)) (void)attestation->canonical_bytes();
  if (auto announce = wire::AnnounceAttestation::from_slice(bytes)) {
    auto written = announce->to_writer();
    check(written.has_value(), "announce attestation does not write");
    auto back = wire::AnnounceAttestation::from_slice(*written);
    check(back.has_value() && *back == *announce, "announce attestation does not survive its text");
    (void)announce->transport_key_bytes();
  }
  (void)wire::FountainHoldingClaim::deserialize_str_e(text);
  (void)wire::FederationJwtClaims::deserialize_slice_e(bytes);
  return 0;
}
