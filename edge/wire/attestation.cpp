// The attestations' JSON records and their canonical bytes; the announcement hash must decode to
// exactly 32 bytes. An announcement id is the UUID form of the hash's first 16 bytes.
#include "edge/wire/attestation.hpp"

#include "base/encoding.hpp"
#include "base/json/record.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "edge/wire/signing_bytes.hpp"

#include <algorithm>

namespace wire = morva::edge::wire;

namespace morva::json {

// Maps the accepted and refused answers to JSON and builds the bytes their signatures cover. Both
// canonical forms follow one path: decode and measure the announcement hash first, give up with a
// read error if it is bad, then write the members in a fixed order behind a tag of their own.
// Reading leaves the base64 text alone, so an answer that read without error can still fail when
// its canonical bytes are built.
template <>
struct Record<wire::DeliveryAttestation> {
  using A = wire::DeliveryAttestation;
  static constexpr std::string_view name = "DeliveryAttestation";
  static constexpr auto fields = std::tuple{
      required("announcement_id", &A::announcement_id),
      required("announcement_canonical_hash_base64", &A::announcement_canonical_hash_base64),
      required("peer_key_id", &A::peer_key_id),
      required("peer_pubkey_ed25519_base64", &A::peer_pubkey_ed25519_base64),
      required("received_at", &A::received_at),
      required("transport_id", &A::transport_id),
      required("signature_classical_base64", &A::signature_classical_base64),
      defaulted("signature_pqc_base64", &A::signature_pqc_base64),
  };
};

template <>
struct Record<wire::DeliveryRefusalAttestation> {
  using R = wire::DeliveryRefusalAttestation;
  static constexpr std::string_view name = "DeliveryRefusalAttestation";
  static constexpr auto fields = std::tuple{
      required("announcement_id", &R::announcement_id),
      required("announcement_canonical_hash_base64", &R::announcement_canonical_hash_base64),
      required("peer_key_id", &R::peer_key_id),
      required("peer_pubkey_ed25519_base64", &R::peer_pubkey_ed25519_base64),
      required("refused_at", &R::refused_at),
      required("transport_id", &R::transport_id),
      required("refusal_reason", &R::refusal_reason),
      required("signature_classical_base64", &R::signature_classical_base64),
      defaulted("signature_pqc_base64", &R::signature_pqc_base64),
  };
};

}  // namespace morva::json

template struct morva::json::Codecs<wire::DeliveryAttestation>;
template struct morva::json::Codecs<wire::DeliveryRefusalAttestation>;

namespace morva::edge::wire {

namespace {

std::expected<Bytes, json::ReadError> announcement_hash(std::string_view text) {
  auto hash = base64_decode(text);
  if (!hash)
    return std::unexpected(
        json::ReadError{"announcement_canonical_hash_base64 base64: " + hash.error().message()});
  // The hash is later written raw, with no length before it, so its size must be fixed here or the
  // boundary with the next member would be lost.
  if (hash->size() != 32) {
    return std::unexpected(
        json::ReadError{"announcement_canonical_hash_base64 must decode to 32 bytes (got " +
                        std::to_string(hash->size()) + ")"});
  }
  return std::move(*hash);
}

}  // namespace

std::expected<DeliveryAttestation, json::ReadError> DeliveryAttestation::from_slice(ByteView bytes) {
  return json::read_bytes<DeliveryAttestation>(bytes);
}

// The json:: qualifier is needed: a plain to_value would find this member function, which takes no
// argument.
json::Value DeliveryAttestation::to_value() const { return json::to_value(*this); }

std::expected<Bytes, json::ReadError> DeliveryAttestation::canonical_bytes() const {
  auto hash = announcement_hash(announcement_canonical_hash_base64);
  MORVA_TRY(hash);
  const std::string_view medium = wire_name(transport_id);
  Bytes out;
  // Four length prefixes of 8 bytes and the 32-byte hash make 64 of the 106; the other 42 are for
  // the tag and the instant. This is capacity only and does not affect the bytes written.
  out.reserve(106 + announcement_id.size() + peer_key_id.size() + peer_pubkey_ed25519_base64.size() +
              medium.size());
  SignedBytesWriter w(out);
  w.tag(DELIVERY_ATTESTATION_TAG);
  w.length_prefixed(std::string_view(announcement_id));
  w.raw(*hash);
  w.length_prefixed(std::string_view(peer_key_id));
  // The public key is signed as its base64 text, unlike the hash, which is signed decoded. Writing
  // the same key in another base64 form would therefore change the message.
  w.length_prefixed(std::string_view(peer_pubkey_ed25519_base64));
  w.instant(received_at);
  w.length_prefixed(medium);
  return out;
}

json::Value DeliveryRefusalAttestation::to_value() const { return json::to_value(*this); }

std::expected<Bytes, json::ReadError> DeliveryRefusalAttestation::canonical_bytes() const {
  auto hash = announcement_hash(announcement_canonical_hash_base64);
  MORVA_TRY(hash);
  // The reason is signed as its compact JSON, so the JSON form of RefusalReason is part of the
  // signed format.
  const std::string reason = json::write_compact(refusal_reason);
  const std::string_view medium = wire_name(transport_id);
  Bytes out;
  // Larger than the acceptance's constant partly because the reason adds a fifth 8-byte length
  // prefix.
  out.reserve(122 + announcement_id.size() + peer_key_id.size() + peer_pubkey_ed25519_base64.size() +
              medium.size() + reason.size());
  SignedBytesWriter w(out);
  w.tag(DELIVERY_REFUSAL_TAG);
  w.length_prefixed(std::string_view(announcement_id));
  w.raw(*hash);
  w.length_prefixed(std::string_view(peer_key_id));
  w.length_prefixed(std::string_view(peer_pubkey_ed25519_base64));
  w.instant(refused_at);
  w.length_prefixed(medium);
  w.length_prefixed(std::string_view(reason));
  return out;
}

std::string announcement_id_from_hash(ByteView hash) {
  // Zero-filled so that a hash shorter than 16 bytes still gives a defined id; the min below stops
  // the copy from reading past its end. An empty hash gives 00000000-0000-4000-8000-000000000000.
  std::array<std::uint8_t, 16> first{};
  std::copy_n(hash.begin(), std::min<std::size_t>(hash.size(), first.size()), first.begin());
  // Despite the name v4_from_random the id is deterministic: equal hashes give equal ids. Setting
  // version and variant overwrites 6 bits, so a byte 6 of 0xAB becomes 0x4B and a byte 8 of 0x3C
  // becomes 0xBC. Hashes that differ only after their first 16 bytes share an id.
  return Uuid::v4_from_random(first).to_string();
}

}  // namespace morva::edge::wire
