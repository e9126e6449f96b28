// Announce payloads: layout, signed bytes, parsing and the receiver's checks; the error texts of
// announcing and of sending to a destination.
#include "base/byte_strings.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/random.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morva::mesh {

namespace {

// Payload layout: 64 key bytes, 10 of name hash, 10 of random hash, an optional 32-byte ratchet,
// 64 of signature, then app data to the end. Without a ratchet the signature starts at 84 and app
// data at 148; with one they start at 116 and 180.
constexpr std::size_t KEYS_SIZE = 64;
constexpr std::size_t NAME_HASH_OFFSET = 64;
constexpr std::size_t RANDOM_HASH_OFFSET = 74;
constexpr std::size_t RATCHET_OFFSET = 84;

}  // namespace

// The cases are generated from the .def list, so a kind added there gets its text here too.
std::string AnnounceError::message() const {
  switch (kind_) {
#define MORVA_ANNOUNCE_ERROR(kind, display) \
  case Kind::kind:                          \
    return display;
#include "mesh-core/announce_error_kinds.def"
#undef MORVA_ANNOUNCE_ERROR
  }
  return "Announce error";
}

// Sets the ready time along with the kind; message() prints that time for PacingDelay only.
DestinationSendError DestinationSendError::pacing_delay(std::uint64_t ready_at_ms) {
  DestinationSendError error(Kind::PacingDelay);
  error.ready_at_ms_ = ready_at_ms;
  return error;
}

DestinationSendError::DestinationSendError(PacketError error) : kind_(Kind::Packet), packet_(error) {}

DestinationSendError::DestinationSendError(AnnounceError error) : kind_(Kind::Announce), announce_(error) {}

std::string DestinationSendError::message() const {
  switch (kind_) {
    case Kind::NoPath:
      return "no path to destination";
    case Kind::PacingDelay:
      return fmt::format("pacing delay, ready at {} ms", ready_at_ms_);
    // Dereferencing packet_ here, and announce_ below, relies on the converting constructors,
    // which set the kind and the matching error together.
    case Kind::Packet:
      return "packet error: " + packet_->message();
    case Kind::Announce:
      return "announce error: " + announce_->message();
  }
  return "send error";
}

// Shows just the first four hash bytes and the length of the app data, so peer-supplied content
// stays out of the text.
std::string ReceivedAnnounce::debug_text() const {
  return fmt::format(
      "ReceivedAnnounce {{ destination_hash: [\"{:02x}\", \"{:02x}\", \"{:02x}\", \"{:02x}\"], has_ratchet: "
      "{}, "
      "app_data_len: {} }}",
      destination_hash.bytes[0], destination_hash.bytes[1], destination_hash.bytes[2],
      destination_hash.bytes[3], ratchet.has_value(), app_data.size());
}

// Splits the payload into owned copies and checks only packet type and length; keys, hash and
// signature are left to validate_announce.
std::expected<ReceivedAnnounce, AnnounceError> parse_announce(const Packet& packet) {
  if (packet.packet_type != PacketType::Announce) return std::unexpected(AnnounceError::Kind::NotAnnounce);
  const ByteView payload = packet.data.as_slice();
  // The payload has no marker of its own for a ratchet. The packet's context flag decides, and a
  // wrong flag would shift the signature and app data by 32 bytes.
  const bool has_ratchet = packet.context_flag;
  const std::size_t minimum = has_ratchet ? ANNOUNCE_MIN_PAYLOAD_WITH_RATCHET : ANNOUNCE_MIN_PAYLOAD;
  // The copies below have no bounds checks, so this minimum must cover all fixed fields: 148
  // bytes, or 180 with a ratchet. A payload of exactly that size gives empty app data.
  if (payload.size() < minimum) return std::unexpected(AnnounceError::Kind::PayloadTooShort);

  ReceivedAnnounce announce;
  announce.destination_hash = packet.destination_hash;
  std::copy_n(payload.begin(), KEYS_SIZE, announce.public_key.begin());
  std::copy_n(payload.begin() + NAME_HASH_OFFSET, 10, announce.name_hash.begin());
  std::copy_n(payload.begin() + RANDOM_HASH_OFFSET, 10, announce.random_hash.begin());
  std::size_t offset = RATCHET_OFFSET;
  if (has_ratchet) {
    Key32 ratchet{};
    std::copy_n(payload.begin() + RATCHET_OFFSET, 32, ratchet.begin());
    announce.ratchet = ratchet;
    offset += 32;
  }
  std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(offset), 64, announce.signature.begin());
  offset += 64;
  announce.app_data.assign(payload.begin() + static_cast<std::ptrdiff_t>(offset), payload.end());
  return announce;
}

namespace {

// The public key field holds the X25519 key in its first 32 bytes and the Ed25519 key in its last
// 32.
Key32 x25519_half(const ReceivedAnnounce& announce) {
  Key32 key{};
  std::copy_n(announce.public_key.begin(), 32, key.begin());
  return key;
}

Key32 ed25519_half(const ReceivedAnnounce& announce) {
  Key32 key{};
  std::copy_n(announce.public_key.begin() + 32, 32, key.begin());
  return key;
}

}  // namespace

// Recomputes the destination hash from the name hash and both keys, which ties the announced
// address to the key pair that must have signed it.
bool announce_hash_matches(const ReceivedAnnounce& announce) {
  const Hash16 identity_hash =
      MeshIdentity::identity_hash_from_public_keys(x25519_half(announce), ed25519_half(announce));
  return DestinationHash::from_name_hash(announce.name_hash, identity_hash) == announce.destination_hash;
}

std::expected<MeshIdentity, IdentityError> announce_identity(const ReceivedAnnounce& announce) {
  return MeshIdentity::from_public_key_bytes(x25519_half(announce), ed25519_half(announce));
}

// Used for both signing and verifying, so a change in field order here invalidates announces
// between differing nodes. The destination comes first although the payload lacks it: it travels
// in the packet. The signature itself is left out, so app data directly follows the ratchet or
// random hash.
Bytes announce_signed_data(const DestinationHash& destination, std::span<const std::uint8_t, 64> public_key,
                           const NameHash& name_hash, const RandomHash& random_hash,
                           const std::optional<Key32>& ratchet, ByteView app_data) {
  Bytes out;
  out.reserve(16 + 64 + 10 + 10 + 32 + app_data.size());
  append(out, destination.bytes);
  append(out, public_key);
  append(out, name_hash);
  append(out, random_hash);
  if (ratchet) append(out, *ratchet);
  append(out, app_data);
  return out;
}

bool verify_announce_signature(const ReceivedAnnounce& announce) {
  auto identity = announce_identity(announce);
  // Unusable keys also give false here, which is why validate_announce tests the identity first
  // and can report InvalidPublicKey separately.
  if (!identity) return false;
  const Bytes signed_data =
      announce_signed_data(announce.destination_hash, announce.public_key, announce.name_hash,
                           announce.random_hash, announce.ratchet, announce.app_data);
  return identity->verify(signed_data, announce.signature);
}

// Runs from the cheap hash comparison to the signature check, so a mismatched address is refused
// before any signature work.
std::expected<void, AnnounceError> validate_announce(const ReceivedAnnounce& announce) {
  if (!announce_hash_matches(announce)) return std::unexpected(AnnounceError::Kind::HashMismatch);
  if (!announce_identity(announce)) return std::unexpected(AnnounceError::Kind::InvalidPublicKey);
  if (!verify_announce_signature(announce)) return std::unexpected(AnnounceError::Kind::InvalidSignature);
  return {};
}

// Reads bytes 5 to 9 of each random hash as big-endian seconds, as build_announce_payload writes
// them, and returns the largest. An empty span gives 0.
std::uint64_t latest_announce_timestamp(std::span<const RandomHash> random_hashes) {
  std::uint64_t latest = 0;
  for (const RandomHash& hash : random_hashes) {
    std::uint64_t emitted = 0;
    for (std::size_t i = 5; i < 10; ++i) emitted = (emitted << 8) | hash[i];
    latest = std::max(latest, emitted);
  }
  return latest;
}

// The caller must pass a destination derived from this identity and name hash, or receivers refuse
// the announce with HashMismatch. It must also set the packet's context flag exactly when a
// ratchet is given.
std::expected<Bytes, AnnounceError> build_announce_payload(
    const MeshIdentity& identity, const DestinationHash& destination, const NameHash& name_hash,
    const std::optional<Key32>& ratchet, ByteView app_data, RandomSource& random, std::uint64_t now_ms) {
  const auto seed = random.array<16>();
  const auto digest = crypto::sha256(seed);
  RandomHash random_hash{};
  std::copy_n(digest.begin(), 5, random_hash.begin());
  const std::uint64_t seconds = now_ms / 1000;
  // Keeps the low 40 bits of the seconds, high byte first: now_ms 1700000000000 gives 1700000000
  // seconds, stored as 00 65 53 f1 00.
  for (std::size_t i = 0; i < 5; ++i)
    random_hash[5 + i] = static_cast<std::uint8_t>(seconds >> (8 * (4 - i)));

  const auto public_key = identity.public_key_bytes();
  const Bytes signed_data =
      announce_signed_data(destination, public_key, name_hash, random_hash, ratchet, app_data);
  auto signature = identity.sign(signed_data);
  if (!signature) return std::unexpected(AnnounceError::Kind::SigningFailed);

  Bytes payload;
  payload.reserve(ANNOUNCE_MIN_PAYLOAD_WITH_RATCHET + app_data.size());
  append(payload, public_key);
  append(payload, name_hash);
  append(payload, random_hash);
  if (ratchet) append(payload, *ratchet);
  // The signature goes before the app data because its length is fixed; the app data has no length
  // field and runs to the end.
  append(payload, *signature);
  append(payload, app_data);
  return payload;
}

}  // namespace morva::mesh
