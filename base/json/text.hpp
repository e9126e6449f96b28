// The owned text of a JSON string or member name: 16 bytes, the bytes inline up to 15 of them,
// otherwise in a block of tree_storage (carved from the reader's chunks while it builds a large
// tree, from the heap otherwise). Moves copy the 16 bytes; reads go through std::string_view.
// The last byte is the tag; its 0x20 and 0x40 bits are not the text's: a json::Value holding the
// text in its own 16 bytes marks its kind there, and the text ignores and keeps them. A long
// text's 0x10 bit says it holds no byte a JSON string escapes (set where that is known).
#pragma once

#include "base/json/tree_storage.hpp"

#include <bit>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace morva::json {

class Value;

class Text {
 public:
  Text() noexcept { clear_to_empty(); }
  Text(std::string_view s) { assign(s); }                    // NOLINT: texts convert implicitly
  Text(const char* s) : Text(std::string_view(s)) {}         // NOLINT
  Text(const std::string& s) : Text(std::string_view(s)) {}  // NOLINT
  Text(const Text& o) {
    assign(o.view());
    if (o.known_plain()) mark_plain();
  }
  Text(Text&& o) noexcept {
    std::memcpy(raw_, o.raw_, sizeof raw_);
    o.clear_to_empty();
  }
  Text& operator=(const Text& o) {
    if (this != &o) *this = Text(o);
    return *this;
  }
  Text& operator=(Text&& o) noexcept {
    if (this != &o) {
      release();
      std::memcpy(raw_, o.raw_, sizeof raw_);
      o.clear_to_empty();
    }
    return *this;
  }
  ~Text() { release(); }

  [[nodiscard]] const char* data() const noexcept {
    if (is_long()) {
      const char* p = nullptr;
      std::memcpy(&p, raw_, sizeof p);
      return p;
    }
    return raw_;
  }
  [[nodiscard]] std::size_t size() const noexcept {
    if (is_long()) {
      std::uint64_t w = 0;
      std::memcpy(&w, raw_ + 8, sizeof w);
      return static_cast<std::size_t>(std::endian::native == std::endian::little ? w & kSizeMask : w >> 8);
    }
    return static_cast<unsigned char>(raw_[kTag]) & kShortSize;
  }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] std::string_view view() const noexcept { return {data(), size()}; }
  operator std::string_view() const noexcept { return view(); }  // NOLINT: reads as a view
  [[nodiscard]] std::string str() const { return std::string(view()); }
  // True when the text is known to hold no quote, backslash or control byte: only a long text,
  // marked by its maker (the reader, for a string read without an escape), and its copies and
  // moves. False says nothing.
  [[nodiscard]] bool known_plain() const noexcept {
    return (static_cast<unsigned char>(raw_[kTag]) & (kLong | kPlain)) == (kLong | kPlain);
  }
  // The text's 16 bytes when it is held inline (its bytes, zeros after them, the tag last), null
  // when it is long: a writer copies a short text as one block.
  [[nodiscard]] const char* inline_block() const noexcept { return is_long() ? nullptr : raw_; }
  [[nodiscard]] const char* begin() const noexcept { return data(); }
  [[nodiscard]] const char* end() const noexcept { return data() + size(); }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept {
    return a.view() <=> b.view();
  }
  template <class S>
    requires(!std::same_as<S, Text> && std::convertible_to<const S&, std::string_view>)
  friend bool operator==(const Text& a, const S& b) noexcept {
    return a.view() == std::string_view(b);
  }
  template <class S>
    requires(!std::same_as<S, Text> && std::convertible_to<const S&, std::string_view>)
  friend std::strong_ordering operator<=>(const Text& a, const S& b) noexcept {
    return a.view() <=> std::string_view(b);
  }

 private:
  friend class Value;   // keeps its kind in the tag's spare bits
  friend class Reader;  // builds texts in place in its own slots
  static constexpr std::size_t kInline = 15;
  static constexpr std::size_t kTag = 15;  // a short text's length, or kLong
  static constexpr unsigned char kLong = 0x80;
  static constexpr unsigned char kShortSize = 0x0F;
  static constexpr unsigned char kPlain = 0x10;  // on a long text: see known_plain()
  static constexpr std::uint64_t kSizeMask = (std::uint64_t{1} << 56) - 1;

  [[nodiscard]] bool is_long() const noexcept {
    return (static_cast<unsigned char>(raw_[kTag]) & kLong) != 0;
  }
  void clear_to_empty() noexcept { std::memset(raw_, 0, sizeof raw_); }
  void mark_plain() noexcept { raw_[kTag] = static_cast<char>(raw_[kTag] | kPlain); }
  void forget_plain() noexcept { raw_[kTag] = static_cast<char>(raw_[kTag] & ~kPlain); }
  void assign(std::string_view s) {
    if (s.size() <= kInline) {
      clear_to_empty();
      if (!s.empty()) std::memcpy(raw_, s.data(), s.size());
      raw_[kTag] = static_cast<char>(s.size());
      return;
    }
    if (s.size() > kSizeMask) throw std::length_error("json::Text");
    char* p = static_cast<char*>(tree_storage::allocate(s.size()));
    std::memcpy(p, s.data(), s.size());
    const std::uint64_t n = s.size();
    const std::uint64_t w =
        std::endian::native == std::endian::little ? n | std::uint64_t{kLong} << 56 : n << 8 | kLong;
    std::memcpy(raw_, &p, sizeof p);
    std::memcpy(raw_ + 8, &w, sizeof w);
  }
  Text(std::uint64_t lo, std::uint64_t hi) noexcept {
    std::memcpy(raw_, &lo, 8);
    std::memcpy(raw_ + 8, &hi, 8);
  }
  // A text built at `where` in one pass: `s` has 16 readable bytes from its start when `padded`,
  // so a short one is loaded as two words and stored whole, with no byte stores read back wider.
  // With MarkPlain, a long one is marked known_plain() unless it lies at `escaped`, where the
  // caller builds the texts whose source held an escape.
  // Forced inline: the reader's loops take every scalar in place, and left to itself the compiler
  // keeps this one out of line there.
  template <bool MarkPlain = false>
  [[gnu::always_inline]] static void place(void* where, std::string_view s, bool padded,
                                           const char* escaped = nullptr) {
    if (!padded || s.size() > kInline) {
      auto* t = ::new (where) Text(s);
      if constexpr (MarkPlain) {
        if (s.size() > kInline && s.data() != escaped) t->mark_plain();
      }
      return;
    }
    std::uint64_t lo = 0, hi = 0;
    std::memcpy(&lo, s.data(), 8);
    std::memcpy(&hi, s.data() + 8, 8);
    const std::size_t n = s.size();
    if constexpr (std::endian::native == std::endian::little) {
      if (n >= 8) {
        hi &= (std::uint64_t{1} << (8 * (n - 8))) - 1;
      } else {
        lo &= n == 0 ? 0 : ~std::uint64_t{0} >> (8 * (8 - n));
        hi = 0;
      }
      hi |= std::uint64_t{n} << 56;
      ::new (where) Text(lo, hi);
    } else {
      ::new (where) Text(s);
    }
  }
  void release() noexcept {
    if (is_long()) tree_storage::deallocate(const_cast<char*>(data()));
  }

  alignas(8) char raw_[16];
};

}  // namespace morva::json
