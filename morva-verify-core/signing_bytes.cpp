// The writer's fields: big-endian lengths and counts, and an optional field as 0x00 or 0x01 and
// the length-prefixed text.
#include "morva-verify-core/signing_bytes.hpp"

#include "base/big_endian.hpp"

namespace morva::verify {

void SignedBytesWriter::u64(std::uint64_t v) { append_be64(out_, v); }

void SignedBytesWriter::raw(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  out_.insert(out_.end(), p, p + text.size());
}

void SignedBytesWriter::length_prefixed(ByteView bytes) {
  u64(bytes.size());
  raw(bytes);
}

void SignedBytesWriter::length_prefixed(std::string_view text) {
  u64(text.size());
  raw(text);
}

void SignedBytesWriter::optional(const std::optional<std::string_view>& text) {
  if (!text) {
    out_.push_back(0x00);
    return;
  }
  out_.push_back(0x01);
  length_prefixed(*text);
}

}  // namespace morva::verify
