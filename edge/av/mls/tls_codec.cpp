// The writer's and reader's bodies. The writer never needs the 8-byte length form: group messages
// stay far below 2^30 bytes.
#include "edge/av/mls/tls_codec.hpp"

namespace morva::edge::av::mls {

void TlsWriter::u16(std::uint16_t v) {
  u8(static_cast<std::uint8_t>(v >> 8));
  u8(static_cast<std::uint8_t>(v));
}

void TlsWriter::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v >> 16));
  u16(static_cast<std::uint16_t>(v));
}

void TlsWriter::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}

// Picks the shortest form that holds n and stores the form in the top two bits of the first byte,
// since the reader refuses any longer one. 63 goes out as 3F, 64 as 40 40 and 16384 as 80 00 40
// 00.
void TlsWriter::varint(std::size_t n) {
  if (n < (1u << 6)) {
    u8(static_cast<std::uint8_t>(n));
  } else if (n < (1u << 14)) {
    u16(static_cast<std::uint16_t>(0x4000 | n));
  } else {
    // Group messages stay far below 2^30 bytes; the 8-byte form is never written.
    u32(static_cast<std::uint32_t>(0x80000000u | n));
  }
}

void TlsWriter::vec(ByteView b) {
  varint(b.size());
  raw(b);
}

void TlsWriter::vec(std::string_view s) {
  vec(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

ByteView TlsReader::raw(std::size_t n) {
  // at_ never passes in_.size(), so the subtraction cannot wrap, whereas at_ + n could with a huge
  // n. A short read consumes nothing but latches ok_, which makes every later read fail too.
  if (!ok_ || in_.size() - at_ < n) {
    ok_ = false;
    return {};
  }
  ByteView out = in_.subspan(at_, n);
  at_ += n;
  return out;
}

std::uint8_t TlsReader::u8() {
  ByteView b = raw(1);
  return ok_ ? b[0] : 0;
}

std::uint16_t TlsReader::u16() {
  ByteView b = raw(2);
  return ok_ ? static_cast<std::uint16_t>(b[0] << 8 | b[1]) : 0;
}

std::uint32_t TlsReader::u32() {
  // The halves are read in separate statements because the operands of | have no fixed evaluation
  // order, and a swap would exchange the high and low parts.
  const std::uint32_t hi = u16();
  const std::uint32_t lo = u16();
  return ok_ ? (hi << 16 | lo) : 0;
}

std::uint64_t TlsReader::u64() {
  const std::uint64_t hi = u32();
  const std::uint64_t lo = u32();
  return ok_ ? (hi << 32 | lo) : 0;
}

std::size_t TlsReader::varint() {
  // After a failed read first is 0, so case 0 returns length 0 and the raw() call in vec() yields
  // an empty view.
  const std::uint8_t first = u8();
  std::size_t n = 0;
  switch (first >> 6) {
    case 0:
      return first;
    case 1:
      n = (std::size_t{first} & 0x3f) << 8 | u8();
      // Two bytes must carry at least 64: 40 3F decodes to 63, which fits one byte, and is
      // refused. This gives each length a single accepted encoding.
      if (n < (1u << 6)) ok_ = false;  // not the shortest form
      return ok_ ? n : 0;
    case 2: {
      n = (std::size_t{first} & 0x3f) << 24;
      n |= std::size_t{u8()} << 16;
      n |= std::size_t{u16()};
      if (n < (1u << 14)) ok_ = false;
      return ok_ ? n : 0;
    }
    default:
      ok_ = false;
      return 0;
  }
}

ByteView TlsReader::vec() { return raw(varint()); }

}  // namespace morva::edge::av::mls
