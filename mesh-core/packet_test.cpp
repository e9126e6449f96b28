/*
 * Checks the packet codec, the hashes and the text forms against lengths and bytes worked out by
 * hand. Length and context rules are tested with raw bytes given to unpack; the round trip and
 * hash tests build packets field by field and pack them first. The two parameterised suites take
 * both their rows and their test names from one static table each. The offsets used throughout are
 * flags at 0 and hops at 1, then the destination at 2 and the context at 18, each 16 further on
 * behind a transport id.
 */
#include "mesh-core/packet.hpp"

#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::mesh {
namespace {

Bytes make_bytes(std::size_t n, std::uint8_t fill) { return Bytes(n, fill); }

Hash16 id_of(std::uint8_t fill) {
  Hash16 id{};
  id.fill(fill);
  return id;
}

// Copies and moves carry only the bytes an inline payload uses; each form survives them, and an
// assignment switches the form.
TEST(PacketData, CopiesAndMovesKeepEachForm) {
  const Bytes bytes{9, 8, 7, 6, 5};
  const PacketData inline_form = PacketData::inline_copy(bytes);
  const PacketData heap_form(bytes);
  PacketData copied = inline_form;
  PacketData moved = PacketData(inline_form);
  EXPECT_FALSE(copied.is_heap());
  EXPECT_EQ(copied, inline_form);
  EXPECT_EQ(moved, inline_form);
  PacketData heap_copy = heap_form;
  EXPECT_TRUE(heap_copy.is_heap());
  EXPECT_EQ(heap_copy, heap_form);
  // Copy assignment from inline to heap: is_heap_ must flip along with the vector, since
  // copy_inline does nothing for a heap source.
  copied = heap_form;
  EXPECT_TRUE(copied.is_heap());
  EXPECT_EQ(Bytes(copied.as_slice().begin(), copied.as_slice().end()), bytes);
  // The opposite switch, by move assignment: the two inline bytes must win over the five heap
  // bytes held before.
  heap_copy = PacketData::inline_copy(Bytes{1, 2});
  EXPECT_FALSE(heap_copy.is_heap());
  EXPECT_EQ(Bytes(heap_copy.as_slice().begin(), heap_copy.as_slice().end()), (Bytes{1, 2}));
  // The inline buffer of a default payload is uninitialised, so emptiness has to come from the
  // zero length alone.
  EXPECT_TRUE(PacketData().empty());
}

// One input length at a header boundary; ok says whether unpack must accept it, and a refusal must
// be TooShort.
struct UnpackLengthCase {
  const char* name;
  std::size_t length;
  std::uint8_t flags;
  bool ok;
};

const std::vector<UnpackLengthCase>& unpack_length_cases() {
  static const std::vector<UnpackLengthCase> cases = {
      {"header1 minimum", 19, 0x00, true},
      {"header1 one short", 18, 0x00, false},
      {"header2 one short", 34, 0x40, false},
      {"header2 minimum", 35, 0x40, true},
  };
  return cases;
}

class PacketUnpackLengths : public ::testing::TestWithParam<UnpackLengthCase> {};

TEST_P(PacketUnpackLengths, LengthBoundaries) {
  const UnpackLengthCase& c = GetParam();
  // The filler 0x11 lies outside the valid context ranges, so a row meant to parse also needs its
  // context byte set below.
  Bytes raw = make_bytes(c.length, 0x11);
  raw[0] = c.flags;
  // Flags, hops and a 16-byte destination put the context at 18; bit 6 adds a 16-byte transport
  // id, which moves it to 34.
  const std::size_t context_at = (c.flags & 0x40) != 0 ? 34 : 18;
  // In the two short rows the context offset equals the length (18 of 18, 34 of 34), so the guard
  // keeps the write inside the buffer.
  if (context_at < raw.size()) raw[context_at] = 0x00;  // a valid context byte
  auto packet = Packet::unpack(raw);
  EXPECT_EQ(packet.has_value(), c.ok) << c.name;
  if (!c.ok) {
    EXPECT_EQ(packet.error().kind(), PacketError::Kind::TooShort) << c.name;
    EXPECT_EQ(packet.error().message(), "packet too short");
  } else {
    EXPECT_TRUE(packet->data.empty()) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PacketUnpackLengths, ::testing::ValuesIn(unpack_length_cases()),
                         morva::test::row_names(unpack_length_cases(), &UnpackLengthCase::name));

TEST(PacketUnpack, ContextRange) {
  // The counter is an int because a std::uint8_t would wrap at 255 and never end the loop.
  for (int byte = 0; byte < 256; ++byte) {
    Bytes raw(20, 0);
    raw[18] = static_cast<std::uint8_t>(byte);
    const bool valid = byte <= 0x0E || byte >= 0xFA;
    auto packet = Packet::unpack(raw);
    ASSERT_EQ(packet.has_value(), valid) << byte;
    if (!valid) {
      EXPECT_EQ(packet.error().message(), "invalid context byte");
    }
    // The ranges are spelled out above as a check on the wrapping subtraction in is_valid_context:
    // 0x0E - 15 wraps to 255 and passes, 0x0F gives 0 and fails, 0xF9 gives 234 and fails, 0xFA
    // gives 235 and passes.
    EXPECT_EQ(is_valid_context(static_cast<std::uint8_t>(byte)), valid);
  }
}

TEST(PacketUnpack, AllFlagsSet) {
  // A 35-byte Header2 and five payload bytes. The filler 0xAB is not a valid context, so offset 34
  // is overwritten below.
  Bytes raw(40, 0xAB);
  raw[0] = 0xFF;
  raw[34] = 0xFF;
  auto packet = Packet::unpack(raw);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->ifac_flag);
  EXPECT_EQ(packet->header_type, HeaderType::Header2);
  EXPECT_TRUE(packet->context_flag);
  EXPECT_EQ(packet->propagation_type, PropagationType::Transport);
  EXPECT_EQ(packet->destination_type, DestinationType::Link);
  EXPECT_EQ(packet->packet_type, PacketType::Proof);
  EXPECT_EQ(packet->context, PacketContext::Lrproof);
  EXPECT_EQ(packet->transport_id, id_of(0xAB));
  EXPECT_EQ(packet->data.size(), 5u);
  EXPECT_TRUE(packet->data.is_heap());
}

// Every header form (both header types, every propagation/destination/packet type, both flag
// bits) survives pack → unpack → pack byte for byte.
TEST(PacketRoundTrip, EveryHeaderForm) {
  for (int flags = 0; flags < 256; ++flags) {
    Packet packet;
    packet.ifac_flag = (flags & 0x80) != 0;
    packet.header_type = static_cast<HeaderType>((flags >> 6) & 1);
    packet.context_flag = (flags & 0x20) != 0;
    packet.propagation_type = static_cast<PropagationType>((flags >> 4) & 1);
    packet.destination_type = static_cast<DestinationType>((flags >> 2) & 3);
    packet.packet_type = static_cast<PacketType>(flags & 3);
    // Wraps modulo 256 (flags 37 gives 259, stored as 3); as 7 is odd, each flags value gets its
    // own hop count.
    packet.hops = static_cast<std::uint8_t>(flags * 7);
    // pack refuses a Header2 without the id. For Header1 it stays unset, so the comparison after
    // parsing also checks that unpack invents none.
    if (packet.header_type == HeaderType::Header2) packet.transport_id = id_of(0x5A);
    packet.destination_hash.bytes = id_of(static_cast<std::uint8_t>(flags));
    packet.context = PacketContext::Channel;
    // The payload length follows the flags value, from empty to 255 bytes; the largest needs 255 +
    // 38 = 293 bytes of room, well within the MTU.
    packet.data = PacketData::inline_copy(make_bytes(static_cast<std::size_t>(flags), 0x33));

    auto packed = packet.pack_to_vec();
    ASSERT_TRUE(packed) << flags;
    EXPECT_EQ((*packed)[0], flags);
    auto parsed = Packet::unpack(*packed);
    ASSERT_TRUE(parsed) << flags;
    EXPECT_EQ(parsed->flags_byte(), flags);
    EXPECT_EQ(parsed->hops, packet.hops);
    EXPECT_EQ(parsed->transport_id, packet.transport_id);
    EXPECT_EQ(parsed->destination_hash, packet.destination_hash);
    // The built payload is inline and the parsed one is on the heap, so equality must compare
    // bytes and not storage form.
    EXPECT_EQ(parsed->data, packet.data);
    auto repacked = parsed->pack_to_vec();
    ASSERT_TRUE(repacked);
    EXPECT_EQ(*repacked, *packed) << flags;
  }
}

struct RoomCase {
  HeaderType header;
  std::size_t payload;
  bool ok;
};

// Limits for a 500-byte buffer: 500 - 22 = 478 payload bytes with Header1 and 500 - 38 = 462 with
// Header2; one byte more is refused.
const std::vector<RoomCase>& room_cases() {
  static const std::vector<RoomCase> rows = {
      {HeaderType::Header1, 478, true},
      {HeaderType::Header1, 479, false},
      {HeaderType::Header2, 462, true},
      {HeaderType::Header2, 463, false},
  };
  return rows;
}

class PacketPackRoom : public ::testing::TestWithParam<RoomCase> {};

// pack tests pack_room and not the final length: 479 bytes behind a Header1 would come to 498, yet
// are refused because the room asked for is 501.
TEST_P(PacketPackRoom, RoomRule) {
  const RoomCase& c = GetParam();
  Packet packet;
  packet.header_type = c.header;
  if (c.header == HeaderType::Header2) packet.transport_id = id_of(1);
  // The heap form is needed because 478 and 479 exceed the inline capacity of 464.
  packet.data = PacketData(make_bytes(c.payload, 0x01));
  std::array<std::uint8_t, MTU> buffer{};
  auto written = packet.pack(buffer);
  ASSERT_EQ(written.has_value(), c.ok);
  if (c.ok) {
    // Both accepted rows write 497 bytes, three fewer than the room asked for.
    EXPECT_EQ(*written, c.payload + (c.header == HeaderType::Header2 ? 35 : 19));
  } else {
    EXPECT_EQ(written.error().kind(), PacketError::Kind::TooShort);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, PacketPackRoom, ::testing::ValuesIn(room_cases()),
                         morva::test::row_names(room_cases(), [](const RoomCase& c) {
                           // The rows have no name field, so the name is built from header and
                           // payload, which together differ in every row.
                           return std::string(c.header == HeaderType::Header2 ? "header 2 " : "header 1 ") +
                                  std::to_string(c.payload) + " bytes";
                         }));

// The empty payload leaves plenty of room, so the missing transport id is the only reason to
// refuse.
TEST(PacketPack, Header2WithoutTransportId) {
  Packet packet;
  packet.header_type = HeaderType::Header2;
  auto written = packet.pack_to_vec();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "invalid flags byte");
}

TEST(PacketHash, CoversOnlyWhatTravelsUnchanged) {
  Packet packet;
  packet.destination_hash.bytes = id_of(0x42);
  packet.context = PacketContext::Request;
  packet.data = PacketData(Bytes{1, 2, 3, 4});
  const Bytes base = *packet.pack_to_vec();
  const Hash32 base_hash = Packet::packet_hash(base);

  // Changes all that may differ between hops. The flags byte goes from 0x00 to 0xF0 and the packet
  // grows from 23 to 39 bytes, but the low nibble and the bytes from the destination on stay the
  // same.
  Packet moved = packet;
  moved.hops = 9;
  moved.header_type = HeaderType::Header2;
  moved.transport_id = id_of(0x77);
  moved.ifac_flag = true;
  moved.context_flag = true;
  moved.propagation_type = PropagationType::Transport;
  EXPECT_EQ(Packet::packet_hash(*moved.pack_to_vec()), base_hash);

  // Each call mutates a fresh copy, so a changed hash is due to that one field.
  auto changed = [&](auto mutate) {
    Packet p = packet;
    mutate(p);
    return Packet::packet_hash(*p.pack_to_vec()) != base_hash;
  };
  EXPECT_TRUE(changed([](Packet& p) { p.packet_type = PacketType::Proof; }));
  EXPECT_TRUE(changed([](Packet& p) { p.destination_type = DestinationType::Group; }));
  EXPECT_TRUE(changed([](Packet& p) { p.destination_hash.bytes[15] ^= 1; }));
  EXPECT_TRUE(changed([](Packet& p) { p.context = PacketContext::Response; }));
  EXPECT_TRUE(changed([](Packet& p) { p.data = PacketData(Bytes{1, 2, 3, 5}); }));

  const Hash16 truncated = Packet::truncated_hash(base);
  EXPECT_TRUE(std::equal(truncated.begin(), truncated.end(), base_hash.begin()));
  // The hashable part is (flags & 0x0F) followed by everything after the header.
  const Bytes part = Packet::hashable_part(base);
  // For Header1 only the hop byte drops out: 23 packed bytes give 22.
  ASSERT_EQ(part.size(), base.size() - 1);
  EXPECT_EQ(part[0], base[0] & 0x0F);
  EXPECT_EQ(Packet::packet_hash(base), crypto::sha256(part));
}

TEST(PacketHash, ShortInputHashesEmpty) {
  const auto empty_hash = crypto::sha256({});
  EXPECT_EQ(Packet::packet_hash(Bytes{0x01}), empty_hash);
  // Hashing only has to skip flags, hops and transport id, hence 18 bytes here and not the 35 that
  // unpack demands.
  EXPECT_EQ(Packet::packet_hash(Bytes(10, 0x40)), empty_hash);  // Header2 needs 18 bytes
  EXPECT_TRUE(Packet::hashable_part(Bytes{}).empty());
}

TEST(PacketProof, NewProofLayout) {
  DestinationHash destination{id_of(0x10)};
  const Bytes payload{9, 8, 7};
  const Bytes packed = *Packet::new_proof(destination, payload).pack_to_vec();
  // Flags 0x03 is Proof with all other bits zero, followed by hop count 0.
  Bytes expected{0x03, 0x00};
  expected.insert(expected.end(), destination.bytes.begin(), destination.bytes.end());
  expected.push_back(0x00);
  expected.insert(expected.end(), payload.begin(), payload.end());
  EXPECT_EQ(packed, expected);
}

TEST(PacketText, IdentifierForms) {
  // A byte below 0x10 shows that the leading zero of each hex pair is kept.
  DestinationHash destination{id_of(0x0A)};
  EXPECT_EQ(destination.fmt_debug(), "DestinationHash(0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a)");
  EXPECT_EQ(LinkId{id_of(0xF0)}.fmt_debug(), "LinkId(f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0)");
  EXPECT_EQ(format_id_hex(destination), "0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a0a");
  EXPECT_EQ(format_bytes_hex(Bytes{0x00, 0xFF, 0x10}), "00ff10");
  const std::map<InterfaceId, std::string> names{{1, "tcp0"}};
  EXPECT_EQ(format_interface_label(names, 1), "tcp0");
  EXPECT_EQ(format_interface_label(names, 2), "iface:2");
  EXPECT_EQ(format_interface_index(7), "iface:7");
}

// The first byte decides although the last byte of a is larger; comparing from the far end would
// reverse the result.
TEST(DestinationHashOrder, ComparesBytewise) {
  DestinationHash a{id_of(0x01)};
  DestinationHash b{id_of(0x01)};
  b.bytes[0] = 0x02;
  a.bytes[15] = 0xFF;
  EXPECT_LT(a, b);
}

}  // namespace
}  // namespace morva::mesh
