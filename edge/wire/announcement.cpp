// The announcement's JSON records and the accord signing bytes, built field by field in a fixed
// order (kind and payload as their compact JSON) so that every holder signs the same bytes.
#include "edge/wire/announcement.hpp"

#include "base/json/record.hpp"
#include "edge/wire/signing_bytes.hpp"

namespace wire = morva::edge::wire;

namespace morva::json {

// Reads an announcement from JSON and rebuilds, from the value read, the bytes its accord
// signatures are checked against. The message is not cut out of the received text: it is written
// again from the members, so white space or member order in the incoming JSON does not matter, but
// a change in how the compact writer renders the kind or the payload does. Reading verifies no
// signature and compares no expiry; that is left to the caller.
template <>
struct Record<wire::AccordCarrier> {
  static constexpr std::string_view name = "AccordCarrier";
  static constexpr auto fields = std::tuple{required("payload_bytes", &wire::AccordCarrier::payload_bytes),
                                            defaulted("rationale", &wire::AccordCarrier::rationale)};
};

template <>
struct Record<wire::AccordSignature> {
  static constexpr std::string_view name = "AccordSignature";
  static constexpr auto fields =
      std::tuple{required("key_id", &wire::AccordSignature::key_id),
                 required("signature_ed25519_base64", &wire::AccordSignature::signature_ed25519_base64)};
};

template <>
struct Record<wire::FederationAnnouncement> {
  using A = wire::FederationAnnouncement;
  static constexpr std::string_view name = "FederationAnnouncement";
  static constexpr auto fields = std::tuple{
      required("priority", &A::priority),
      required("kind", &A::kind),
      required("title", &A::title),
      required("body", &A::body),
      required("authority_class", &A::authority_class),
      optional("accord_payload", &A::accord_payload),
      optional("supersedes", &A::supersedes),
      required("expires_at", &A::expires_at),
      defaulted("evidence_refs", &A::evidence_refs),
      defaulted("accord_signatures", &A::accord_signatures),
  };
};

}  // namespace morva::json

// The carrier and signature records are nested in the announcement's, and each gets its own codec
// instantiation to match the header's extern declarations.
template struct morva::json::Codecs<wire::AccordCarrier>;
template struct morva::json::Codecs<wire::AccordSignature>;
template struct morva::json::Codecs<wire::FederationAnnouncement>;

namespace morva::edge::wire {

std::expected<FederationAnnouncement, json::ReadError> FederationAnnouncement::from_slice(ByteView bytes) {
  return json::read_bytes<FederationAnnouncement>(bytes);
}

Bytes FederationAnnouncement::accord_signing_bytes() const {
  const std::string kind_json = json::write_compact(kind);
  // Declared outside the `if` because the string_view passed to the writer below points into it
  // and must not outlive it.
  std::optional<std::string> payload_json;
  if (accord_payload) payload_json = json::write_compact(*accord_payload);

  Bytes out;
  SignedBytesWriter w(out);
  w.tag(ANNOUNCEMENT_ACCORD_TAG);
  w.length_prefixed(wire_name(priority));
  w.length_prefixed(std::string_view(kind_json));
  // The length prefixes keep neighbouring texts apart: title "ab" with body "c" and title "a" with
  // body "bc" would otherwise give the same bytes.
  w.length_prefixed(std::string_view(title));
  w.length_prefixed(std::string_view(body));
  w.length_prefixed(wire_name(authority_class));
  // An absent member is passed as nullopt, not as empty text, so the writer can tell the two
  // apart.
  w.optional(payload_json ? std::optional<std::string_view>(*payload_json) : std::nullopt);
  w.optional(supersedes ? std::optional<std::string_view>(*supersedes) : std::nullopt);
  w.instant(expires_at);
  // The count is written even when it is 0. The references follow in list order, so reordering
  // them changes the bytes and breaks existing signatures.
  w.u64(evidence_refs.size());
  for (const std::string& ref : evidence_refs) w.length_prefixed(std::string_view(ref));
  return out;
}

}  // namespace morva::edge::wire
