// The attestation's JSON record, its signing bytes (tag, transport key, federation key id, epoch)
// and the check: both base64 members must decode to their exact lengths before Ed25519 runs.
#include "edge/wire/announce_attestation.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/json/record.hpp"
#include "base/try.hpp"
#include "edge/wire/signing_bytes.hpp"
#include "morva-crypto/primitives.hpp"

#include <algorithm>

namespace wire = morva::edge::wire;

namespace morva::json {

// Takes an attestation from JSON bytes to a verdict and back. Reading fills the struct without
// judging its base64; verification then decodes the transport key and the signature, rebuilds the
// signed message from that key, the key id and the epoch, and runs Ed25519 with the key the caller
// supplies. A signer has to produce the same message, so a change to its layout invalidates
// signatures already made. Failures from reading, decoding and checking all come back as
// AttestationDecodeError, told apart by kind.
template <>
struct Record<wire::AnnounceAttestation> {
  using A = wire::AnnounceAttestation;
  static constexpr std::string_view name = "AnnounceAttestation";
  static constexpr auto fields = std::tuple{
      required("transport_identity_pubkey", &A::transport_identity_pubkey),
      required("federation_key_id", &A::federation_key_id),
      required("federation_pubkey_ed25519_base64", &A::federation_pubkey_ed25519_base64),
      required("epoch", &A::epoch),
      required("signature", &A::signature),
  };
};

}  // namespace morva::json

// The header declares this instantiation extern, so the codec code is generated here; it has to
// follow the Record specialization it is built from.
template struct morva::json::Codecs<wire::AnnounceAttestation>;

namespace morva::edge::wire {

namespace {

std::expected<Bytes, AttestationDecodeError> decode_member(std::string_view member, std::string_view text,
                                                           std::size_t length) {
  auto bytes = base64_decode(text);
  if (!bytes)
    return std::unexpected(
        AttestationDecodeError::field_decode(std::string(member) + ": base64: " + bytes.error().message()));
  // Valid base64 of the wrong size stops here: 44 characters ending in "==" decode to 31 bytes,
  // giving "transport_identity_pubkey: expected 32 bytes, got 31".
  if (bytes->size() != length) {
    return std::unexpected(AttestationDecodeError::field_decode(std::string(member) + ": expected " +
                                                                std::to_string(length) + " bytes, got " +
                                                                std::to_string(bytes->size())));
  }
  return std::move(*bytes);
}

}  // namespace

std::string AttestationDecodeError::message() const {
  switch (kind_) {
    case Kind::Parse:
      return "attestation parse: " + detail_;
    case Kind::FieldDecode:
      return "attestation field decode: " + detail_;
    case Kind::SignatureInvalid:
      return "attestation signature verification failed";
  }
  // Not reached through the three factories, since the private constructor leaves no other way to
  // set a kind.
  return {};
}

Bytes AnnounceAttestation::signing_bytes(const std::array<std::uint8_t, 32>& transport_key,
                                         std::string_view federation_key_id, std::uint64_t epoch) {
  Bytes out;
  // The 90 is 34 bytes of tag, 8 + 32 for the prefixed key, 8 for the key id's length and 8 for
  // the epoch. It only sizes the buffer; the writes below decide the content.
  out.reserve(90 + federation_key_id.size());
  SignedBytesWriter w(out);
  w.tag(ANNOUNCE_ATTESTATION_TAG);
  w.length_prefixed(ByteView(transport_key));
  w.length_prefixed(federation_key_id);
  w.u64(epoch);
  return out;
}

std::expected<Bytes, AttestationDecodeError> AnnounceAttestation::to_writer() const {
  const std::string text = json::write_compact(*this);
  return to_bytes(text);
}

std::expected<AnnounceAttestation, AttestationDecodeError> AnnounceAttestation::from_slice(ByteView bytes) {
  auto read = json::read_bytes<AnnounceAttestation>(bytes);
  if (!read) return std::unexpected(AttestationDecodeError::parse("deserialize: " + read.error().text()));
  return std::move(*read);
}

std::expected<std::array<std::uint8_t, 32>, AttestationDecodeError> AnnounceAttestation::transport_key_bytes()
    const {
  auto bytes = decode_member("transport_identity_pubkey", transport_identity_pubkey, 32);
  MORVA_TRY(bytes);
  std::array<std::uint8_t, 32> key{};
  // The copy has no bounds check of its own and relies on decode_member having enforced exactly 32
  // bytes.
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::expected<void, AttestationDecodeError> AnnounceAttestation::verify(ByteView federation_key) const {
  auto key = transport_key_bytes();
  MORVA_TRY(key);
  auto sig = decode_member("signature", signature, 64);
  MORVA_TRY(sig);
  const Bytes message = signing_bytes(*key, federation_key_id, epoch);
  // The result has two levels: an error means the check could not be carried out and is reported
  // as FieldDecode, while a completed check that says no becomes SignatureInvalid. The epoch is
  // covered by the signature but compared with nothing here.
  auto verified = crypto::ed25519_verify(federation_key, message, *sig);
  if (!verified) {
    return std::unexpected(
        AttestationDecodeError::field_decode("ed25519 verify: " + verified.error().message()));
  }
  if (!*verified) return std::unexpected(AttestationDecodeError::signature_invalid());
  return {};
}

}  // namespace morva::edge::wire
