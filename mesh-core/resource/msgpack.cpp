// MessagePack subset writers and the bounds-checked reader; see msgpack.hpp.
#include "mesh-core/resource/msgpack.hpp"

#include <bit>
#include <cassert>

namespace morva::mesh::msgpack {

namespace {

// Appends the low n bytes of value, most significant first; higher bytes are dropped, so the
// caller must choose an n that holds the value. For value 256 and n 2 the shifts are 8 and 0,
// which gives 01 00.
void put_be(Bytes& out, std::uint64_t value, std::size_t n) {
  for (std::size_t i = n; i > 0; --i) out.push_back(static_cast<std::uint8_t>(value >> (8 * (i - 1))));
}

}  // namespace

void write_uint(Bytes& out, std::uint64_t value) {
  // The limit is 128 because a single-byte integer needs its top bit clear: every type byte the
  // readers look for is 0x80 or above. The tests run upward, so the first match is the shortest
  // form.
  if (value < 128) {
    out.push_back(static_cast<std::uint8_t>(value));
  } else if (value <= 0xFF) {
    out.push_back(0xCC);
    put_be(out, value, 1);
  } else if (value <= 0xFFFF) {
    out.push_back(0xCD);
    put_be(out, value, 2);
  } else if (value <= 0xFFFFFFFF) {
    out.push_back(0xCE);
    put_be(out, value, 4);
  } else {
    out.push_back(0xCF);
    put_be(out, value, 8);
  }
}

void write_bin(Bytes& out, ByteView bytes) {
  // An empty view still gets a header, C4 00, so read_bin returns an empty view for it and not a
  // failure.
  if (bytes.size() < 256) {
    out.push_back(0xC4);
    put_be(out, bytes.size(), 1);
  } else if (bytes.size() <= 0xFFFF) {
    out.push_back(0xC5);
    put_be(out, bytes.size(), 2);
  } else {
    out.push_back(0xC6);
    put_be(out, bytes.size(), 4);
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_bin16(Bytes& out, ByteView bytes) {
  // The assert disappears when NDEBUG is defined. A longer input would then lose the high bits of
  // its length while all its bytes were still appended, and a reader would take the excess for
  // further values.
  assert(bytes.size() <= 0xFFFF);
  out.push_back(0xC5);
  put_be(out, bytes.size(), 2);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_bin32(Bytes& out, ByteView bytes) {
  out.push_back(0xC6);
  put_be(out, bytes.size(), 4);
  out.insert(out.end(), bytes.begin(), bytes.end());
}

void write_nil(Bytes& out) { out.push_back(0xC0); }

void write_str(Bytes& out, std::string_view text) {
  if (text.size() < 32) {
    // The low five bits hold the length, so a five-byte text starts with 0xA5. The size test keeps
    // the length from spilling into the type bits.
    out.push_back(static_cast<std::uint8_t>(0xA0 | text.size()));
  } else if (text.size() < 256) {
    out.push_back(0xD9);
    put_be(out, text.size(), 1);
  } else {
    out.push_back(0xDA);
    put_be(out, text.size(), 2);
  }
  out.insert(out.end(), text.begin(), text.end());
}

// Writes only the header: the caller must append exactly n values afterwards, or whatever follows
// is counted as part of the array. Three elements give 0x93.
void write_array_header(Bytes& out, std::size_t n) {
  if (n <= 15) {
    out.push_back(static_cast<std::uint8_t>(0x90 | n));
    return;
  }
  out.push_back(0xDC);
  put_be(out, n, 2);
}

// n counts pairs, so 2n values must follow, each key directly before its value.
void write_fixmap_header(Bytes& out, std::size_t n) {
  assert(n <= 15);
  out.push_back(static_cast<std::uint8_t>(0x80 | n));
}

void write_f64(Bytes& out, double value) {
  out.push_back(0xCB);
  put_be(out, std::bit_cast<std::uint64_t>(value), 8);
}

std::optional<std::uint8_t> Reader::peek() const {
  if (at_end()) return std::nullopt;
  return input_[pos_];
}

// Every advance past unread bytes goes through this bounds check, except the single-byte steps
// made after a successful peek. Comparing n with remaining() avoids the overflow that pos_ + n
// could have, but needs pos_ to be no greater than the input size. The result is a view, so the
// input buffer must outlive it.
std::optional<ByteView> Reader::take(std::size_t n) {
  if (remaining() < n) return std::nullopt;
  const ByteView out = input_.subspan(pos_, n);
  pos_ += n;
  return out;
}

// On failure nothing of the number is consumed, but a type byte taken earlier stays consumed; that
// is why the public readers save their start and restore it. n may be at most 8, as further bytes
// would push the first ones out of value.
std::optional<std::uint64_t> Reader::read_be(std::size_t n) {
  auto bytes = take(n);
  if (!bytes) return std::nullopt;
  std::uint64_t value = 0;
  for (std::uint8_t b : *bytes) value = (value << 8) | b;
  return value;
}

std::optional<std::uint16_t> Reader::read_u16_be() {
  auto v = read_be(2);
  if (!v) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint32_t> Reader::read_u32_be() {
  auto v = read_be(4);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

std::optional<std::uint64_t> Reader::read_uint() {
  const std::size_t start = pos_;
  auto type = take(1);
  if (!type) return std::nullopt;
  const std::uint8_t t = (*type)[0];
  std::optional<std::uint64_t> value;
  if (t < 0x80) {
    value = t;
  } else if (t >= 0xCC && t <= 0xCF) {
    // The distance from 0xCC is the power of two of the width: 0xCE gives 1 << 2, so four bytes
    // are read.
    value = read_be(std::size_t{1} << (t - 0xCC));
  }
  if (!value) pos_ = start;
  return value;
}

std::optional<ByteView> Reader::read_bin() {
  const std::size_t start = pos_;
  auto type = take(1);
  if (!type) return std::nullopt;
  std::optional<std::uint64_t> length;
  switch ((*type)[0]) {
    case 0xC4:
      length = read_be(1);
      break;
    case 0xC5:
      length = read_be(2);
      break;
    case 0xC6:
      length = read_be(4);
      break;
    // An unknown type leaves length empty, which skips the take below and ends in the same rewind
    // as a truncated value.
    default:
      break;
  }
  std::optional<ByteView> bytes;
  // A declared length beyond the input fails here: C4 05 followed by two bytes asks for five, and
  // the position returns to the C4.
  if (length) bytes = take(*length);
  if (!bytes) pos_ = start;
  return bytes;
}

std::optional<std::string_view> Reader::read_str() {
  const std::size_t start = pos_;
  auto type = take(1);
  if (!type) return std::nullopt;
  const std::uint8_t t = (*type)[0];
  std::optional<std::uint64_t> length;
  if ((t & 0xE0) == 0xA0) {
    length = t & 0x1F;
  } else if (t == 0xD9) {
    length = read_be(1);
  } else if (t == 0xDA) {
    length = read_be(2);
  }
  std::optional<ByteView> bytes;
  if (length) bytes = take(*length);
  if (!bytes) {
    pos_ = start;
    return std::nullopt;
  }
  // The text is a view into the input, neither copied nor checked for valid UTF-8.
  return std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

bool Reader::read_nil() {
  // At the end of input peek gives an empty optional, which is unequal to 0xC0, so no separate
  // check is needed.
  if (peek() != std::optional<std::uint8_t>(0xC0)) return false;
  ++pos_;
  return true;
}

std::optional<std::uint32_t> Reader::read_array_header() {
  const std::size_t start = pos_;
  auto type = take(1);
  if (!type) return std::nullopt;
  const std::uint8_t t = (*type)[0];
  std::optional<std::uint64_t> n;
  if ((t & 0xF0) == 0x90) {
    n = t & 0x0F;
  } else if (t == 0xDC) {
    n = read_be(2);
  } else if (t == 0xDD) {
    n = read_be(4);
  }
  if (!n) {
    pos_ = start;
    return std::nullopt;
  }
  // The cast loses nothing, as at most four bytes were read. The count is as encoded and is not
  // compared with the bytes left; a missing element shows only when it is read.
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::uint8_t> Reader::read_fixmap_header() {
  auto t = peek();
  if (!t || (*t & 0xF0) != 0x80) return std::nullopt;
  ++pos_;
  return static_cast<std::uint8_t>(*t & 0x0F);
}

std::optional<double> Reader::read_f64() {
  const std::size_t start = pos_;
  auto type = take(1);
  if (!type) return std::nullopt;
  if ((*type)[0] == 0xCB) {
    if (auto bits = read_be(8)) return std::bit_cast<double>(*bits);
  } else if ((*type)[0] == 0xCA) {
    if (auto bits = read_be(4))
      return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*bits)));
  }
  // Reached for another type and for a truncated float alike, since both inner ifs fall through
  // when read_be fails.
  pos_ = start;
  return std::nullopt;
}

// Walks values in byte order with one counter in place of a stack. For 92 81 A1 6B C3 90 pending
// goes 1, 2 (array), 3 (map), 2 (key), 1 (true), 0 (empty array). Each round takes at least one
// byte, so the input length bounds the loop whatever counts the headers claim.
bool Reader::skip_value() {
  const std::size_t start = pos_;
  // Values still to skip; containers add their elements, so nesting needs no recursion.
  std::uint64_t pending = 1;
  while (pending > 0) {
    --pending;
    auto type = take(1);
    // Also the place where a container with too few elements fails: pending is still above zero
    // when the input ends.
    if (!type) {
      pos_ = start;
      return false;
    }
    const std::uint8_t t = (*type)[0];
    std::optional<std::uint64_t> payload;  // bytes to skip after the type byte and length
    if (t < 0x80 || t >= 0xE0 || t == 0xC0 || t == 0xC2 || t == 0xC3) {
      payload = 0;
    } else if ((t & 0xF0) == 0x80) {
      // Each map entry is two values, a key and what it maps to.
      pending += 2u * (t & 0x0F);
      // Zero differs from empty: a set payload means the type is known, an empty one makes the
      // check below fail.
      payload = 0;
    } else if ((t & 0xF0) == 0x90) {
      pending += t & 0x0F;
      payload = 0;
    } else if ((t & 0xE0) == 0xA0) {
      payload = t & 0x1F;
    } else {
      switch (t) {
        case 0xD9:
        case 0xC4:
          payload = read_be(1);
          break;
        case 0xDA:
        case 0xC5:
          payload = read_be(2);
          break;
        case 0xC6:
          payload = read_be(4);
          break;
        case 0xCA:
          payload = 4;
          break;
        case 0xCB:
          payload = 8;
          break;
        case 0xCC:
        case 0xD0:
          payload = 1;
          break;
        case 0xCD:
        case 0xD1:
          payload = 2;
          break;
        case 0xCE:
        case 0xD2:
          payload = 4;
          break;
        case 0xCF:
        case 0xD3:
          payload = 8;
          break;
        default:
          break;
      }
    }
    if (!payload || !take(*payload)) {
      pos_ = start;
      return false;
    }
  }
  return true;
}

std::optional<ByteView> Reader::read_value_slice() {
  const std::size_t start = pos_;
  if (!skip_value()) return std::nullopt;
  // The slice begins at the type byte, so it can be given to a new Reader or copied out as a
  // complete value.
  return input_.subspan(start, pos_ - start);
}

}  // namespace morva::mesh::msgpack
