// Destinations: name and destination hashes, creation rules, payload decryption with ratchets,
// ratchet rotation, the signed ratchet-key file and announcing.
#include "base/saturating.hpp"
#include "base/try.hpp"
#include "mesh-core/identity.hpp"
#include "mesh-core/log.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/resource/msgpack.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

namespace morva::mesh {

namespace {

constexpr std::string_view DESTINATION_LOG_TARGET = "mesh_core::destination";
// These two names are part of the ratchet file format: `ratchets_to_msgpack` writes them and
// `load_ratchets` refuses other keys, so changing one makes existing files unreadable.
constexpr std::string_view RATCHETS_KEY = "ratchets";
constexpr std::string_view SIGNATURE_KEY = "signature";

}  // namespace

std::string DestinationError::message() const {
  // The included list expands to one case per error kind, so a new kind and its text are added
  // there. The return after the switch serves a value that matches no case.
  switch (kind_) {
#define MORVA_DESTINATION_ERROR(kind, display) \
  case Kind::kind:                             \
    return display;
#include "mesh-core/destination_error_kinds.def"
#undef MORVA_DESTINATION_ERROR
  }
  return "Destination error";
}

NameHash name_hash(std::string_view app_name, std::span<const std::string> aspects) {
  // App name "chat" with aspects "a" and "b" hashes the string "chat.a.b"; without aspects the app
  // name is hashed alone. The result is the leading part of the SHA-256 digest.
  std::string full(app_name);
  for (const std::string& aspect : aspects) {
    full += '.';
    full += aspect;
  }
  const auto digest =
      crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(full.data()), full.size()));
  NameHash out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

std::expected<Destination, DestinationError> Destination::create(std::optional<MeshIdentity> identity,
                                                                 DestinationDirection direction,
                                                                 DestinationType type,
                                                                 std::string_view app_name,
                                                                 std::span<const std::string> aspects) {
  if (identity && type == DestinationType::Plain) {
    return std::unexpected(DestinationError::Kind::PlainCannotHoldIdentity);
  }
  // An inbound destination without an identity is accepted, as is an outbound Plain one. Their
  // hash is then derived without an identity hash, and `decrypt`, `load_ratchets` and `announce`
  // return errors for them.
  if (!identity && direction == DestinationDirection::Out && type != DestinationType::Plain) {
    return std::unexpected(DestinationError::Kind::OutboundRequiresIdentity);
  }
  Destination destination;
  destination.name_hash = mesh::name_hash(app_name, aspects);
  std::optional<Hash16> identity_hash;
  // Taken before `identity` is moved into the destination below; reading it after the move would
  // see a moved-from object.
  if (identity) identity_hash = identity->identity_hash();
  destination.destination_hash = DestinationHash::from_name_hash(destination.name_hash, identity_hash);
  destination.identity = std::move(identity);
  destination.direction = direction;
  destination.type = type;
  return destination;
}

std::expected<Destination, DestinationError> Destination::create_with_explicit_hash(
    std::optional<MeshIdentity> identity, DestinationDirection direction, DestinationType type,
    std::string_view app_name, std::span<const std::string> aspects, const DestinationHash& hash) {
  // Goes through `create` so that the same identity rules apply, then replaces only the
  // destination hash. `name_hash` stays the one derived from the name, and the flag makes
  // `announce` refuse.
  auto destination = create(std::move(identity), direction, type, app_name, aspects);
  if (!destination) return destination;
  destination->destination_hash = hash;
  destination->explicit_hash = true;
  return destination;
}

std::expected<Bytes, DestinationError> Destination::decrypt(ByteView payload) const {
  if (!identity) return std::unexpected(DestinationError::Kind::IdentityRequired);
  auto decrypted = identity->decrypt(payload, ratchets, true);
  if (!decrypted) {
    // A missing private key is reported like a missing identity, since the destination cannot
    // decrypt either way. Kinds not listed become DecryptionFailed.
    switch (decrypted.error().kind()) {
      case IdentityError::Kind::NoPrivateKey:
        return std::unexpected(DestinationError::Kind::IdentityRequired);
      case IdentityError::Kind::EncryptionFailed:
        return std::unexpected(DestinationError::Kind::EncryptionFailed);
      default:
        return std::unexpected(DestinationError::Kind::DecryptionFailed);
    }
  }
  // Can only be checked after decryption, because the result tells whether a ratchet key opened
  // the payload. With enforcement on, a payload opened without one is dropped although its
  // plaintext is at hand.
  if (enforce_ratchets && !decrypted->ratchet_id) {
    mesh_logger(DESTINATION_LOG_TARGET)
        .debug("Packet rejected: ratchet enforcement active, packet encrypted without ratchet key");
    return std::unexpected(DestinationError::Kind::RatchetRequired);
  }
  return std::move(decrypted->plaintext);
}

// Works in three stages: split the outer map, verify the signature over the packed array, then
// decode the array into a local vector. The members change only after the last entry has decoded,
// so a failed load keeps the ratchets in use.
std::expected<std::size_t, DestinationError> Destination::load_ratchets(ByteView file) {
  if (!identity) return std::unexpected(DestinationError::Kind::IdentityRequired);
  const auto invalid = std::unexpected(DestinationError::Kind::InvalidRatchetData);
  // 0x82 is the MessagePack header of a map with two entries; the reader starts right after it.
  if (file.empty() || file[0] != 0x82) return invalid;
  msgpack::Reader reader(file, 1);
  std::optional<ByteView> ratchets_value;
  std::optional<ByteView> signature_value;
  // The two entries may come in either order. A repeated or unknown key ends in the last branch,
  // so both optionals are set once the loop is done and can be dereferenced below.
  for (int entry = 0; entry < 2; ++entry) {
    auto key = reader.read_str();
    if (!key) return invalid;
    auto value = reader.read_bin();
    if (!value) return invalid;
    if (*key == RATCHETS_KEY && !ratchets_value) {
      ratchets_value = value;
    } else if (*key == SIGNATURE_KEY && !signature_value) {
      signature_value = value;
    } else {
      return invalid;
    }
  }
  if (signature_value->size() != 64 || !identity->verify(*ratchets_value, *signature_value)) {
    return std::unexpected(DestinationError::Kind::SignatureVerificationFailed);
  }

  msgpack::Reader array(*ratchets_value);
  auto count = array.read_array_header();
  if (!count) return invalid;
  std::vector<RatchetEntry> loaded;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto secret_bytes = array.read_bin();
    if (!secret_bytes || secret_bytes->size() != 32) return invalid;
    const crypto::Secret<32> secret(crypto::FixedView<32>(secret_bytes->data(), 32));
    auto entry = RatchetEntry::from_secret(secret, 0);
    if (!entry) return invalid;
    loaded.push_back(std::move(*entry));
  }
  ratchets = std::move(loaded);
  ratchets_dirty = false;
  // An empty array does not switch ratchets off; it leaves the flag as it was. The rotation time
  // is not restored here either.
  if (!ratchets.empty()) ratchets_enabled = true;
  return ratchets.size();
}

// Signs the packed array and wraps both in the map that `load_ratchets` reads. Returns nothing
// without an identity or when signing fails. Being const, it leaves `ratchets_dirty` set, so the
// caller has to clear it after saving.
std::optional<Bytes> Destination::ratchets_to_msgpack() const {
  if (!identity) return std::nullopt;
  crypto::SecretBytes packed_array;
  {
    Bytes array;
    msgpack::write_array_header(array, ratchets.size());
    for (const RatchetEntry& entry : ratchets) msgpack::write_bin(array, entry.secret.view());
    packed_array = crypto::SecretBytes(array);
    // The array holds the ratchet secrets, so the plain vector is wiped once `packed_array` has
    // been built from it.
    crypto::secure_wipe(array);
  }
  auto signature = identity->sign(packed_array);
  if (!signature) return std::nullopt;
  Bytes out;
  msgpack::write_fixmap_header(out, 2);
  msgpack::write_str(out, SIGNATURE_KEY);
  msgpack::write_bin(out, *signature);
  msgpack::write_str(out, RATCHETS_KEY);
  // A bin16 length field holds at most 65535. Shorter arrays use bin16 too, even where a one-byte
  // length would do.
  if (packed_array.size() <= 0xFFFF) {
    msgpack::write_bin16(out, packed_array);
  } else {
    msgpack::write_bin32(out, packed_array);
  }
  return out;
}

bool Destination::rotate_ratchet_if_due(std::uint64_t now_ms, RandomSource& random) {
  if (!ratchets_enabled) return false;
  // A clock behind the last rotation counts as no time passed. With the last rotation at 5000 and
  // now at 4000, unsigned subtraction would wrap to a huge value and rotate at once.
  const std::uint64_t elapsed = now_ms > last_ratchet_rotation_ms ? now_ms - last_ratchet_rotation_ms : 0;
  if (elapsed < ratchet_interval_ms) return false;
  // Newest first: `announce` publishes the front entry, and the resize below drops the oldest from
  // the back. If `retained_ratchets` is 0, the new entry goes as well and the announce carries no
  // ratchet.
  ratchets.insert(ratchets.begin(), RatchetEntry::generate(random, now_ms));
  last_ratchet_rotation_ms = now_ms;
  ratchets_dirty = true;
  if (ratchets.size() > retained_ratchets) ratchets.resize(static_cast<std::size_t>(retained_ratchets));
  return true;
}

std::expected<Packet, AnnounceError> Destination::announce(std::uint64_t now_ms, ByteView app_data,
                                                           RandomSource& random,
                                                           std::uint64_t clock_zero_unix_ms) {
  if (explicit_hash) return std::unexpected(AnnounceError::Kind::ExplicitHashCannotAnnounce);
  if (type != DestinationType::Single) return std::unexpected(AnnounceError::Kind::OnlySingleCanAnnounce);
  if (direction != DestinationDirection::In) return std::unexpected(AnnounceError::Kind::WrongDirection);
  if (!identity) return std::unexpected(AnnounceError::Kind::NoIdentity);
  // Must come before the front key is read, so that a new ratchet is announced at once. A rotation
  // done here stays in effect even if building the payload fails or the packet is too large.
  rotate_ratchet_if_due(now_ms, random);
  std::optional<Key32> ratchet;
  if (ratchets_enabled && !ratchets.empty()) ratchet = ratchets.front().public_key;
  auto payload = build_announce_payload(*identity, destination_hash, name_hash, ratchet, app_data, random,
                                        sat_add(clock_zero_unix_ms, now_ms));
  MORVA_TRY(payload);
  // The transport packs into MTU buffers with a Header1's room.
  if (payload->size() + PACK_HEADER1_ROOM > MTU) return std::unexpected(AnnounceError::Kind::PacketTooLarge);
  Packet packet;
  // Set exactly when a ratchet key was handed to the payload builder, so the flag and the payload
  // must be changed together.
  packet.context_flag = ratchet.has_value();
  packet.destination_type = type;
  packet.packet_type = PacketType::Announce;
  packet.destination_hash = destination_hash;
  packet.data = PacketData(std::move(*payload));
  return packet;
}

}  // namespace morva::mesh
