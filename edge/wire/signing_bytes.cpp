/*
 * Appends integers and text to a single byte buffer, in call order.
 */
#include "edge/wire/signing_bytes.hpp"

namespace morva::edge::wire {

// Most significant byte first: 258 gives six zero bytes, then 01 02.
void SignedBytesWriter::u64(std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
}

void SignedBytesWriter::raw(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  out_.insert(out_.end(), p, p + text.size());
}

void SignedBytesWriter::length_prefixed(ByteView bytes) {
  u64(bytes.size());
  raw(bytes);
}

// The length keeps field boundaries distinct: "ab","c" and "a","bc" give different bytes.
void SignedBytesWriter::length_prefixed(std::string_view text) {
  u64(text.size());
  raw(text);
}

// Absent is 00 alone; present but empty is 01 and a zero length, so the two differ.
void SignedBytesWriter::optional(const std::optional<std::string_view>& text) {
  if (!text) {
    out_.push_back(0x00);
    return;
  }
  out_.push_back(0x01);
  length_prefixed(*text);
}

}  // namespace morva::edge::wire
