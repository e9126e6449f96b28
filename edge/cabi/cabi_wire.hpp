// The byte-level rules shared by every export of the edge's C interface: taking argument
// buffers over, reading and writing the big-endian value forms, the error enumeration, and the
// guard that turns any failure of a call into its status record.
#pragma once

#include "base/bytes.hpp"
#include "edge/cabi/morva_edge.h"
#include "persist/store/backend_cause.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::edge::cabi {

// The log target of the exports.
inline constexpr std::string_view CABI_LOG_TARGET = "morva_edge::cabi";

enum class FfiError : std::int32_t {
  NotInitialized = 1,
  NotImplemented,
  NotFound,
  InvalidArgument,
  Internal,
  Unsupported,
  Persist,
  Transport,
  CanonicalBootstrapPeer,
};

[[nodiscard]] std::string_view ffi_error_message(FfiError error);

// Thrown inside a call only, caught by `guarded`: code 1 with the serialised error, its message
// the error's own, then ": {detail}" where there is one.
struct CallError {
  FfiError error;
  std::string detail{};
};
// A failure of the store, reported as Persist with the kind a retry can expect in the detail:
// "transient: {cause}: {text}" or "permanent: {cause}: {text}", the cause as the store's
// backend_cause tells it from `text` (or `known` where the caller knows it), left out where it is
// the plain backend one.
[[noreturn]] void throw_persist_failure(std::string_view text);
[[noreturn]] void throw_persist_failure(std::string_view text, persist::store::BackendCause known);
// Thrown inside a call only: code 2 with this text.
struct UnexpectedError {
  std::string message;
};

// Checks the buffer's invariants, copies its bytes out and releases it. A violation is an
// UnexpectedError (the buffer is then not released: its memory cannot be trusted).
[[nodiscard]] Bytes take_buffer(MorvaEdgeByteBuffer buffer);
// A library buffer holding `bytes`.
[[nodiscard]] MorvaEdgeByteBuffer make_buffer(ByteView bytes);
[[nodiscard]] MorvaEdgeByteBuffer make_buffer(std::string_view text);
void release_buffer(MorvaEdgeByteBuffer buffer) noexcept;

// Reads the serialised forms; each failure throws ReadError with the reader's text.
struct ReadError {
  std::string message;
};

class WireReader {
 public:
  explicit WireReader(ByteView bytes) : bytes_(bytes) {}
  [[nodiscard]] std::uint8_t u8() { return big_endian<std::uint8_t>(); }
  [[nodiscard]] std::uint32_t u32() { return big_endian<std::uint32_t>(); }
  [[nodiscard]] std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  [[nodiscard]] std::uint64_t u64() { return big_endian<std::uint64_t>(); }
  [[nodiscard]] double f64() { return std::bit_cast<double>(u64()); }
  [[nodiscard]] bool boolean() { return flag("unexpected byte for Boolean"); }
  [[nodiscard]] std::string text();
  [[nodiscard]] bool tag() { return flag("unexpected tag byte for Option"); }  // false absent, true present
  [[nodiscard]] std::int32_t count();
  [[nodiscard]] Bytes byte_sequence();
  [[nodiscard]] std::optional<std::string> optional_text();
  [[nodiscard]] std::optional<std::uint32_t> optional_u32();
  // The enumeration index, checked to lie in 1..`variants`.
  [[nodiscard]] std::int32_t enumeration(std::string_view name, std::int32_t variants);
  void finish() const;  // bytes left over are junk

 private:
  void need(std::size_t n) const;
  template <class U>
  U big_endian() {
    need(sizeof(U));
    U v = 0;
    for (std::size_t i = 0; i < sizeof(U); ++i) v = static_cast<U>((v << 8) | bytes_[at_++]);
    return v;
  }
  // A byte that must be 0 or 1; `refusal` is the reading failure of any other.
  bool flag(std::string_view refusal);
  ByteView bytes_;
  std::size_t at_ = 0;
};

class WireWriter {
 public:
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u32(std::uint32_t v) { big_endian(v); }
  void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
  void u64(std::uint64_t v) { big_endian(v); }
  void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void text(std::string_view v);
  void count(std::size_t n);
  void byte_sequence(ByteView v);
  void optional_text(const std::optional<std::string>& v);
  // An optional of any plain value: the tag, then `write(value)` when present.
  template <class T, class W>
  void optional(const std::optional<T>& v, W&& write) {
    boolean(v.has_value());
    if (v) write(*v);
  }
  [[nodiscard]] Bytes& bytes() { return out_; }

 private:
  template <class U>
  void big_endian(U v) {
    for (std::size_t i = sizeof(U); i-- > 0;) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  Bytes out_;
};

// Text rules of every text argument: valid UTF-8 without NUL bytes.
[[nodiscard]] std::string checked_text(const Bytes& bytes);

// Reads argument `name` of the call: a failure becomes code 2 "Failed to convert arg '<name>':\n...".
template <class F>
auto lift(std::string_view name, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const ReadError& e) {
    throw UnexpectedError{"Failed to convert arg '" + std::string(name) + "':\n" + e.message};
  }
}

// Takes every argument buffer of a call over at its start, so each is released on every path;
// the first invariant violation is thrown after all were handled.
template <class... B>
[[nodiscard]] auto take_arguments(B... buffers) {
  std::optional<UnexpectedError> first;
  auto one = [&](MorvaEdgeByteBuffer b) {
    try {
      return take_buffer(b);
    } catch (UnexpectedError& e) {
      if (!first) first = std::move(e);
      return Bytes{};
    }
  };
  std::array<Bytes, sizeof...(B)> out{one(buffers)...};
  if (first) throw std::move(*first);
  return out;
}

// A top-level text argument (bare bytes).
[[nodiscard]] std::string lift_text(std::string_view name, Bytes bytes);
// A top-level compound argument: `read` consumes the reader; left-over bytes are junk.
template <class F>
auto lift_value(std::string_view name, const Bytes& bytes, F&& read) {
  return lift(name, [&] {
    WireReader reader(bytes);
    auto value = read(reader);
    reader.finish();
    return value;
  });
}
[[nodiscard]] bool lift_bool(std::string_view name, std::int8_t value);
// The reader of a compound argument that is one byte sequence.
[[nodiscard]] inline Bytes read_bytes(WireReader& reader) { return reader.byte_sequence(); }

// Fills `status` from a caught failure; returns nothing.
void report_failure(MorvaEdgeCallStatus* status) noexcept;

// Runs one export body: any failure sets the status and yields the zero value of R.
template <class R, class F>
R guarded(MorvaEdgeCallStatus* status, F&& body) noexcept {
  try {
    if constexpr (std::is_void_v<R>) {
      body();
      return;
    } else {
      return body();
    }
  } catch (...) {
    report_failure(status);
    if constexpr (!std::is_void_v<R>) return R{};
  }
}

}  // namespace morva::edge::cabi
