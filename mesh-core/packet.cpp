// Packet codec, packet hashes and identifier text forms; see packet.hpp for the layout.
#include "mesh-core/packet.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstring>

namespace morva::mesh {

namespace {

// The same bit that `flags_byte` fills from `header_type` shifted by 6; the two must stay in step.
constexpr std::uint8_t HEADER2_BIT = 0x40;

// Counts only what precedes the destination hash: flags and hops make 2 bytes, and a 16-byte
// transport id makes it 18.
std::size_t header_length(std::uint8_t flags) { return (flags & HEADER2_BIT) != 0 ? 18 : 2; }

}  // namespace

// Hashes the name hash, followed by the identity hash if there is one, and keeps the first 16
// bytes of the SHA-256. The buffer holds both parts: 10 + 16 = 26 bytes.
DestinationHash DestinationHash::from_name_hash(std::span<const std::uint8_t, 10> name_hash,
                                                const std::optional<Hash16>& identity_hash) {
  std::array<std::uint8_t, 26> material{};
  std::copy(name_hash.begin(), name_hash.end(), material.begin());
  std::size_t length = name_hash.size();
  if (identity_hash) {
    std::copy(identity_hash->begin(), identity_hash->end(), material.begin() + 10);
    length += identity_hash->size();
  }
  // Only the filled part is hashed. Without an identity that is 10 bytes, not 26 with zero
  // padding, which would give a different address.
  const auto digest = crypto::sha256(ByteView(material.data(), length));
  DestinationHash out;
  std::copy_n(digest.begin(), out.bytes.size(), out.bytes.begin());
  return out;
}

std::string DestinationHash::fmt_debug() const { return "DestinationHash(" + format_id_hex(bytes) + ")"; }

std::string LinkId::fmt_debug() const { return "LinkId(" + format_id_hex(bytes) + ")"; }

// The cases are generated from the .def list, so a kind and its message are kept in one place. The
// return after the switch covers values outside that list.
std::string PacketError::message() const {
  switch (kind_) {
#define MORVA_PACKET_ERROR(kind, display) \
  case Kind::kind:                        \
    return display;
#include "mesh-core/packet_error_kinds.def"
#undef MORVA_PACKET_ERROR
  }
  return "packet error";
}

// The caller must pass at most MDU bytes; the assert checks this only in builds that keep asserts.
PacketData PacketData::inline_copy(ByteView bytes) {
  assert(bytes.size() <= MDU);
  PacketData out;
  std::copy(bytes.begin(), bytes.end(), out.inline_.begin());
  out.inline_len_ = static_cast<std::uint16_t>(bytes.size());
  return out;
}

// The view borrows from this object, whichever storage is in use, so it must not outlive the
// object or a change to it.
ByteView PacketData::as_slice() const {
  if (is_heap_) return heap_;
  return ByteView(inline_.data(), inline_len_);
}

// Compares contents only: an inline and a heap payload with the same bytes are equal.
bool operator==(const PacketData& a, const PacketData& b) {
  const ByteView x = a.as_slice();
  const ByteView y = b.as_slice();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

// From the top bit down: ifac 1 bit, header type 1, context flag 1, propagation 1, destination
// type 2, packet type 2. For example, the context flag with packet type 3 and all else zero gives
// 0x23. The shifts do not mask, so each enum value must fit its width.
std::uint8_t Packet::flags_byte() const {
  return static_cast<std::uint8_t>(
      (ifac_flag ? 0x80 : 0) | (static_cast<std::uint8_t>(header_type) << 6) | (context_flag ? 0x20 : 0) |
      (static_cast<std::uint8_t>(propagation_type) << 4) |
      (static_cast<std::uint8_t>(destination_type) << 2) | static_cast<std::uint8_t>(packet_type));
}

// In a one-address packet the destination sits at bytes 2 to 17, the context at 18 and the payload
// from 19. A transport id moves these up by 16, to 18, 34 and 35. What follows the context is
// payload, which may be empty.
std::expected<Packet, PacketError> Packet::unpack(ByteView bytes) {
  if (bytes.size() < HEADER1_SIZE) return std::unexpected(PacketError::Kind::TooShort);
  const std::uint8_t flags = bytes[0];
  Packet packet;
  packet.hops = bytes[1];
  std::size_t offset = 2;
  if ((flags & HEADER2_BIT) != 0) {
    // The first check covers only the shorter header, so the longer one needs its own before any
    // more bytes are read.
    if (bytes.size() < HEADER2_SIZE) return std::unexpected(PacketError::Kind::TooShort);
    Hash16 transport_id{};
    std::copy_n(bytes.begin() + 2, 16, transport_id.begin());
    packet.transport_id = transport_id;
    offset = 18;
  }
  std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(offset), 16, packet.destination_hash.bytes.begin());
  offset += 16;
  const std::uint8_t context = bytes[offset];
  // Checked before the cast, so a packet never carries a context outside the accepted values.
  if (!is_valid_context(context)) return std::unexpected(PacketError::Kind::InvalidContext);
  packet.context = static_cast<PacketContext>(context);
  ++offset;
  // The payload is copied, so the packet does not depend on the caller's buffer.
  packet.data = PacketData(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end()));

  packet.ifac_flag = (flags & 0x80) != 0;
  packet.header_type = static_cast<HeaderType>((flags >> 6) & 0x01);
  packet.context_flag = (flags & 0x20) != 0;
  packet.propagation_type = static_cast<PropagationType>((flags >> 4) & 0x01);
  packet.destination_type = static_cast<DestinationType>((flags >> 2) & 0x03);
  packet.packet_type = static_cast<PacketType>(flags & 0x03);
  return packet;
}

// Returns the number of bytes written. Too small a buffer is refused before anything is written,
// but a missing transport id is noticed after the first two bytes, so `out` means nothing after an
// error.
std::expected<std::size_t, PacketError> Packet::pack(std::span<std::uint8_t> out) const {
  const ByteView payload = data.as_slice();
  const bool is_header2 = header_type == HeaderType::Header2;
  if (out.size() < pack_room()) return std::unexpected(PacketError::Kind::TooShort);
  out[0] = flags_byte();
  out[1] = hops;
  std::size_t offset = 2;
  if (is_header2) {
    if (!transport_id) return std::unexpected(PacketError::Kind::InvalidFlags);
    std::copy(transport_id->begin(), transport_id->end(), out.begin() + 2);
    offset = 18;
  }
  std::copy(destination_hash.bytes.begin(), destination_hash.bytes.end(),
            out.begin() + static_cast<std::ptrdiff_t>(offset));
  offset += 16;
  out[offset++] = static_cast<std::uint8_t>(context);
  std::copy(payload.begin(), payload.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
  return offset + payload.size();
}

// Packs into a buffer of MTU bytes and trims it to the used length. A packet that needs more than
// MTU therefore fails with TooShort.
std::expected<Bytes, PacketError> Packet::pack_to_vec() const {
  Bytes out(MTU);
  auto length = pack(out);
  MORVA_TRY(length);
  out.resize(*length);
  return out;
}

// Keeps what stays the same while a packet is relayed: the destination and packet types from the
// flags, then everything from the destination hash on. Hops, transport id and the upper flag bits
// are dropped. Flags 0x01 with a short header and 0x51 with a long one both start with 0x01, so
// the same content gives the same hash. Input shorter than its header gives an empty result.
Bytes Packet::hashable_part(ByteView packed) {
  if (packed.size() < 2) return {};
  const std::size_t header = header_length(packed[0]);
  if (packed.size() < header) return {};
  Bytes out;
  out.reserve(1 + packed.size() - header);
  out.push_back(packed[0] & 0x0F);
  out.insert(out.end(), packed.begin() + static_cast<std::ptrdiff_t>(header), packed.end());
  return out;
}

// Input too short for its header hashes as empty, matching `hashable_part`, so all such inputs
// share one hash.
Hash32 Packet::packet_hash(ByteView packed) {
  // SHA-256 of `hashable_part`, hashed in its two pieces rather than copied together.
  if (packed.size() < 2) return crypto::sha256({});
  const std::size_t header = header_length(packed[0]);
  if (packed.size() < header) return crypto::sha256({});
  const std::uint8_t flags = packed[0] & 0x0F;
  return crypto::sha256_concat({ByteView(&flags, 1), packed.subspan(header)});
}

Hash16 Packet::truncated_hash(ByteView packed) {
  const Hash32 full = packet_hash(packed);
  Hash16 out{};
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

// Sets only the type, destination and payload; the other fields keep the defaults of Packet.
Packet Packet::new_proof(const DestinationHash& destination, ByteView payload) {
  Packet packet;
  packet.packet_type = PacketType::Proof;
  packet.destination_hash = destination;
  packet.data = PacketData(Bytes(payload.begin(), payload.end()));
  return packet;
}

std::string format_id_hex(std::span<const std::uint8_t, 16> id) { return hex_encode(id); }

std::string format_bytes_hex(ByteView bytes) { return hex_encode(bytes); }

// An interface without a registered name falls back to its number, as in "iface:3".
std::string format_interface_label(const std::map<InterfaceId, std::string>& names, InterfaceId index) {
  const auto it = names.find(index);
  if (it != names.end()) return it->second;
  return format_interface_index(index);
}

std::string format_interface_index(InterfaceId index) { return fmt::format("iface:{}", index); }

}  // namespace morva::mesh

namespace {

std::size_t hash_id_bytes(const morva::mesh::Hash16& bytes) {
  // The bytes are already uniformly distributed digests; fold them.
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // memcpy reads the halves without alignment or aliasing trouble. The values follow the machine's
  // byte order, so the hash is for use within a process, not for storing or sending.
  std::memcpy(&a, bytes.data(), 8);
  std::memcpy(&b, bytes.data() + 8, 8);
  // Multiplying one half first keeps the fold from being symmetric; a plain XOR would turn every
  // id with two equal halves into zero.
  return static_cast<std::size_t>(a ^ (b * 0x9E3779B97F4A7C15ULL));
}

}  // namespace

// Depends on the id bytes alone, so equal ids hash alike, as unordered containers require.
std::size_t std::hash<morva::mesh::DestinationHash>::operator()(
    const morva::mesh::DestinationHash& d) const noexcept {
  return hash_id_bytes(d.bytes);
}

std::size_t std::hash<morva::mesh::LinkId>::operator()(const morva::mesh::LinkId& l) const noexcept {
  return hash_id_bytes(l.bytes);
}
