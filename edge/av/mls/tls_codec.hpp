// The TLS presentation language as the group messages use it: big-endian integers and vectors
// whose length prefix is the variable-size integer of RFC 9000 (1, 2 or 4 bytes; the 8-byte form
// is refused, as is a length not written in its shortest form).
//
// Invariants: a Reader never reads past its input; after the first failure every further read
// yields zeros and empty views, and `ok()` stays false, so callers check once at the end of a
// structure. Nothing here allocates on behalf of a length read from the input beyond the input.
#pragma once

#include "base/bytes.hpp"

#include <cstdint>
#include <string_view>

namespace morva::edge::av::mls {

class TlsWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  void raw(ByteView b) { out_.insert(out_.end(), b.begin(), b.end()); }
  // opaque data<V>
  void vec(ByteView b);
  void vec(std::string_view s);
  // A vector whose body `write` appends: the length prefix is filled in afterwards.
  template <class F>
  void nested(F&& write) {
    TlsWriter inner;
    write(inner);
    vec(inner.out_);
  }
  [[nodiscard]] const Bytes& bytes() const { return out_; }
  [[nodiscard]] Bytes take() { return std::move(out_); }

 private:
  void varint(std::size_t n);
  Bytes out_;
};

class TlsReader {
 public:
  explicit TlsReader(ByteView in) : in_(in) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  ByteView raw(std::size_t n);
  // opaque data<V>
  ByteView vec();
  Bytes vec_bytes() {
    ByteView v = vec();
    return Bytes(v.begin(), v.end());
  }
  // A reader over the next vector's body, for lists of structures.
  TlsReader nested() { return TlsReader(vec()); }
  void fail() { ok_ = false; }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] bool empty() const { return at_ == in_.size(); }
  // The whole input was one well-formed structure.
  [[nodiscard]] bool done() const { return ok_ && empty(); }
  [[nodiscard]] std::size_t offset() const { return at_; }

 private:
  std::size_t varint();
  ByteView in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

}  // namespace morva::edge::av::mls
