// The Mesh packet: its header fields, byte layout, codec and hashes, and the two 16-byte
// identifiers (`DestinationHash`, `LinkId`) that run through the mesh stack.
//
// Invariants: `Packet::unpack` accepts every flag combination and any length from 19 (35 with a
// transport id) upwards; `Packet::pack` writes the fields exactly as they are (no masking, no
// re-validation of the context byte); the packet hash covers the low nibble of the flags byte and
// everything after the header, so hop count and transport id may change in transit.
// Not here: access codes (ifac.hpp), routing (transport/), payload meaning (link/, resource/).
#pragma once

#include "base/bytes.hpp"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>

namespace morva::mesh {

// Largest packed packet; the transport and node core pack into buffers of this size.
inline constexpr std::size_t MTU = 500;
// Inline payload capacity of `PacketData`.
inline constexpr std::size_t MDU = 464;
inline constexpr std::size_t HEADER1_SIZE = 19;  // flags, hops, destination, context
inline constexpr std::size_t HEADER2_SIZE = 35;  // ... plus a 16-byte transport id
inline constexpr std::size_t TRANSPORT_ID_SIZE = 16;
// What `Packet::pack` asks of its buffer beside the payload: three bytes more than a Header1
// takes, plus the transport id of a Header2.
inline constexpr std::size_t PACK_HEADER1_ROOM = 22;
inline constexpr std::size_t PACK_HEADER2_ROOM = PACK_HEADER1_ROOM + TRANSPORT_ID_SIZE;

// Index of an interface as the host numbers it (the interface handle's id).
using InterfaceId = std::uint64_t;

using Hash32 = std::array<std::uint8_t, 32>;
using Hash16 = std::array<std::uint8_t, 16>;

// 16 bytes addressing a destination. Compared and ordered byte by byte.
struct DestinationHash {
  Hash16 bytes{};

  // SHA-256 of name hash ‖ identity hash (or of the name hash alone), first 16 bytes.
  [[nodiscard]] static DestinationHash from_name_hash(std::span<const std::uint8_t, 10> name_hash,
                                                      const std::optional<Hash16>& identity_hash);
  [[nodiscard]] ByteView view() const { return bytes; }
  // "DestinationHash(" + 32 lower-case hex digits + ")".
  [[nodiscard]] std::string fmt_debug() const;
  friend auto operator<=>(const DestinationHash&, const DestinationHash&) = default;
};

// 16 bytes naming a link; same representation as `DestinationHash`, a distinct type.
struct LinkId {
  Hash16 bytes{};

  [[nodiscard]] ByteView view() const { return bytes; }
  // A link id travels in a packet's destination field.
  [[nodiscard]] DestinationHash as_destination() const { return DestinationHash{bytes}; }
  [[nodiscard]] static LinkId from_destination(const DestinationHash& d) { return LinkId{d.bytes}; }
  // "LinkId(" + 32 lower-case hex digits + ")"; the plain form is `format_id_hex`.
  [[nodiscard]] std::string fmt_debug() const;
  friend auto operator<=>(const LinkId&, const LinkId&) = default;
};

enum class HeaderType : std::uint8_t { Header1 = 0, Header2 = 1 };
enum class PropagationType : std::uint8_t { Broadcast = 0, Transport = 1 };
enum class DestinationType : std::uint8_t { Single = 0, Group = 1, Plain = 2, Link = 3 };
enum class PacketType : std::uint8_t { Data = 0, Announce = 1, LinkRequest = 2, Proof = 3 };

// Context byte values. A `PacketContext` holds whatever byte was read; `is_valid_context` tells
// the known ones apart.
enum class PacketContext : std::uint8_t {
  None = 0x00,
  Resource = 0x01,
  ResourceAdv = 0x02,
  ResourceReq = 0x03,
  ResourceHmu = 0x04,
  ResourcePrf = 0x05,
  ResourceIcl = 0x06,
  ResourceRcl = 0x07,
  CacheRequest = 0x08,
  Request = 0x09,
  Response = 0x0A,
  PathResponse = 0x0B,
  Command = 0x0C,
  CommandStatus = 0x0D,
  Channel = 0x0E,
  Keepalive = 0xFA,
  LinkIdentify = 0xFB,
  LinkClose = 0xFC,
  LinkProof = 0xFD,
  Lrrtt = 0xFE,
  Lrproof = 0xFF,
};

// True for 0x00..0x0E and 0xFA..0xFF.
[[nodiscard]] constexpr bool is_valid_context(std::uint8_t byte) {
  return static_cast<std::uint8_t>(byte - 15) >= 235;
}

// The error of reading and building packets, one kind per row of packet_error_kinds.def.
class PacketError {
 public:
#define MORVA_PACKET_ERROR(kind, display) kind,
  enum class Kind : std::uint8_t {
#include "mesh-core/packet_error_kinds.def"
  };
#undef MORVA_PACKET_ERROR

  constexpr PacketError(Kind kind) : kind_(kind) {}  // NOLINT: implicit from its kind
  [[nodiscard]] constexpr Kind kind() const { return kind_; }
  // The Display text of the kind.
  [[nodiscard]] std::string message() const;
  friend bool operator==(const PacketError&, const PacketError&) = default;

 private:
  Kind kind_;
};

// A packet payload: up to MDU bytes inline (no allocation), or any length on the heap.
class PacketData {
 public:
  // The inline buffer is left as it is: only its first `inline_len_` bytes are ever read, and
  // copies and moves carry only those (a packet moves several times on its way up).
  PacketData() noexcept {}  // NOLINT: user-provided on purpose, so the buffer is not zeroed
  // Heap form, taking the vector.
  explicit PacketData(Bytes heap) : heap_(std::move(heap)), is_heap_(true) {}
  PacketData(const PacketData& other)
      : inline_len_(other.inline_len_), heap_(other.heap_), is_heap_(other.is_heap_) {
    copy_inline(other);
  }
  PacketData(PacketData&& other) noexcept
      : inline_len_(other.inline_len_), heap_(std::move(other.heap_)), is_heap_(other.is_heap_) {
    copy_inline(other);
  }
  PacketData& operator=(const PacketData& other) {
    if (this != &other) {
      inline_len_ = other.inline_len_;
      heap_ = other.heap_;
      is_heap_ = other.is_heap_;
      copy_inline(other);
    }
    return *this;
  }
  PacketData& operator=(PacketData&& other) noexcept {
    if (this != &other) {
      inline_len_ = other.inline_len_;
      heap_ = std::move(other.heap_);
      is_heap_ = other.is_heap_;
      copy_inline(other);
    }
    return *this;
  }
  ~PacketData() = default;
  // Inline form; `bytes.size() <= MDU` is a precondition.
  [[nodiscard]] static PacketData inline_copy(ByteView bytes);

  [[nodiscard]] ByteView as_slice() const;
  [[nodiscard]] std::size_t size() const { return as_slice().size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] bool is_heap() const { return is_heap_; }
  // The heap form's bytes, for a consumer that takes them over (or works on them in place);
  // null for the inline form.
  [[nodiscard]] Bytes* heap_bytes() { return is_heap_ ? &heap_ : nullptr; }
  friend bool operator==(const PacketData& a, const PacketData& b);

 private:
  void copy_inline(const PacketData& other) {
    if (!other.is_heap_ && other.inline_len_ != 0)
      std::memcpy(inline_.data(), other.inline_.data(), other.inline_len_);
  }

  std::array<std::uint8_t, MDU> inline_;
  std::uint16_t inline_len_ = 0;
  Bytes heap_;
  bool is_heap_ = false;
};

struct Packet {
  bool ifac_flag = false;
  HeaderType header_type = HeaderType::Header1;
  bool context_flag = false;
  PropagationType propagation_type = PropagationType::Broadcast;
  DestinationType destination_type = DestinationType::Single;
  PacketType packet_type = PacketType::Data;
  std::uint8_t hops = 0;
  std::optional<Hash16> transport_id;
  DestinationHash destination_hash;
  PacketContext context = PacketContext::None;
  PacketData data;

  // Parses exactly one packet. Errors: TooShort (≤ 18 bytes, or < 35 with bit 6 set),
  // InvalidContext. The payload is copied into the heap form.
  [[nodiscard]] static std::expected<Packet, PacketError> unpack(ByteView bytes);

  // The buffer size `pack` needs: the payload and its header's room.
  [[nodiscard]] std::size_t pack_room() const {
    return data.size() + (header_type == HeaderType::Header2 ? PACK_HEADER2_ROOM : PACK_HEADER1_ROOM);
  }
  // Writes the packet into `out` and returns the length. Errors: TooShort when `out` is smaller
  // than `pack_room()`, InvalidFlags for Header2 without a transport id.
  [[nodiscard]] std::expected<std::size_t, PacketError> pack(std::span<std::uint8_t> out) const;
  // `pack` into an MTU buffer, returned trimmed to the packed length.
  [[nodiscard]] std::expected<Bytes, PacketError> pack_to_vec() const;

  // The flags byte made of the six header fields.
  [[nodiscard]] std::uint8_t flags_byte() const;

  // What the packet hash covers: (flags & 0x0F) ‖ bytes after the header; empty for input too
  // short to hold a header.
  [[nodiscard]] static Bytes hashable_part(ByteView packed);
  // SHA-256 of the hashable part of packed bytes.
  [[nodiscard]] static Hash32 packet_hash(ByteView packed);
  // First 16 bytes of `packet_hash`.
  [[nodiscard]] static Hash16 truncated_hash(ByteView packed);

  // Header1, broadcast, Single, Proof, hops 0, context None (flags 0x03), payload copied.
  [[nodiscard]] static Packet new_proof(const DestinationHash& destination, ByteView payload);
};

// 32 lower-case hex digits of a 16-byte identifier.
[[nodiscard]] std::string format_id_hex(std::span<const std::uint8_t, 16> id);
[[nodiscard]] inline std::string format_id_hex(const DestinationHash& d) { return format_id_hex(d.bytes); }
[[nodiscard]] inline std::string format_id_hex(const LinkId& l) { return format_id_hex(l.bytes); }
// Lower-case hex, two digits per byte, no separators.
[[nodiscard]] std::string format_bytes_hex(ByteView bytes);
// The configured name of the interface, else "iface:{index}".
[[nodiscard]] std::string format_interface_label(const std::map<InterfaceId, std::string>& names,
                                                 InterfaceId index);
// "iface:{index}".
[[nodiscard]] std::string format_interface_index(InterfaceId index);

}  // namespace morva::mesh

template <>
struct std::hash<morva::mesh::DestinationHash> {
  std::size_t operator()(const morva::mesh::DestinationHash& d) const noexcept;
};
template <>
struct std::hash<morva::mesh::LinkId> {
  std::size_t operator()(const morva::mesh::LinkId& l) const noexcept;
};
