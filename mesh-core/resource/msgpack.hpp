// The small MessagePack subset that resource messages, link requests and ratchet-key files use.
// Writers append to a vector in the smallest encoding; the reader walks a slice and returns
// nothing (leaving its position unchanged) when a value does not fit or has another type.
//
// Invariants: `Reader` never reads past its input; `skip_value` is iterative, so nesting depth
// cannot exhaust the stack.
// Not here: maps other than fixmap, negative integers on the write side, extension types.
#pragma once

#include "base/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace morva::mesh::msgpack {

// Positive fixint below 128, else 0xCC/0xCD/0xCE/0xCF with a big-endian value.
void write_uint(Bytes& out, std::uint64_t value);
// 0xC4 (length < 256), 0xC5 (≤ 65535), else 0xC6; then the bytes.
void write_bin(Bytes& out, ByteView bytes);
// 0xC5 with a 2-byte length even for short values; `bytes.size() <= 65535` is a precondition.
void write_bin16(Bytes& out, ByteView bytes);
// 0xC6 with a 4-byte length.
void write_bin32(Bytes& out, ByteView bytes);
void write_nil(Bytes& out);
// fixstr (< 32), str 8 (< 256), else str 16.
void write_str(Bytes& out, std::string_view text);
// Fixarray (n ≤ 15) or array 16.
void write_array_header(Bytes& out, std::size_t n);
// Fixmap; `n <= 15` is a precondition.
void write_fixmap_header(Bytes& out, std::size_t n);
// 0xCB and the 8 big-endian bytes.
void write_f64(Bytes& out, double value);

class Reader {
 public:
  explicit Reader(ByteView input, std::size_t position = 0) : input_(input), pos_(position) {}

  [[nodiscard]] std::size_t position() const { return pos_; }
  [[nodiscard]] std::size_t remaining() const { return input_.size() - pos_; }
  [[nodiscard]] bool at_end() const { return pos_ >= input_.size(); }
  [[nodiscard]] std::optional<std::uint8_t> peek() const;

  // Positive fixint, 0xCC, 0xCD, 0xCE or 0xCF.
  [[nodiscard]] std::optional<std::uint64_t> read_uint();
  // 0xC4, 0xC5 or 0xC6; the bytes lie inside the input.
  [[nodiscard]] std::optional<ByteView> read_bin();
  // fixstr, str 8 or str 16.
  [[nodiscard]] std::optional<std::string_view> read_str();
  // 0xC0.
  [[nodiscard]] bool read_nil();
  // fixarray, array 16 or array 32: the element count.
  [[nodiscard]] std::optional<std::uint32_t> read_array_header();
  // fixmap only: the entry count.
  [[nodiscard]] std::optional<std::uint8_t> read_fixmap_header();
  // 0xCB, or 0xCA widened.
  [[nodiscard]] std::optional<double> read_f64();
  [[nodiscard]] std::optional<std::uint16_t> read_u16_be();
  [[nodiscard]] std::optional<std::uint32_t> read_u32_be();
  // Skips one value: fixints, nil, bools, fixstr/str 8/str 16, bin 8/16/32, floats, uint/int
  // 8-64, fixmap and fixarray with their elements. Any other type byte fails.
  [[nodiscard]] bool skip_value();
  // Skips one value and returns its raw bytes.
  [[nodiscard]] std::optional<ByteView> read_value_slice();

 private:
  [[nodiscard]] std::optional<std::uint64_t> read_be(std::size_t n);
  [[nodiscard]] std::optional<ByteView> take(std::size_t n);

  ByteView input_;
  std::size_t pos_;
};

}  // namespace morva::mesh::msgpack
