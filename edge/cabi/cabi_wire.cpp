// The C interface's buffer and value forms: text must be UTF-8 without a NUL, a Boolean is exactly
// 0 or 1, and report_failure turns whatever a call threw into its status record without throwing.
#include "edge/cabi/cabi_wire.hpp"

#include "base/utf8.hpp"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>

namespace morva::edge::cabi {

// The returned view points at a string literal, so it stays valid for good. report_failure puts
// this text at the front of the message it serialises.
std::string_view ffi_error_message(FfiError error) {
  switch (error) {
    case FfiError::NotInitialized:
      return "edge runtime not initialized (call morva_edge_start first)";
    case FfiError::NotImplemented:
      return "not implemented";
    case FfiError::NotFound:
      return "not found";
    case FfiError::InvalidArgument:
      return "invalid argument";
    case FfiError::Internal:
      return "internal error";
    case FfiError::Unsupported:
      return "unsupported";
    case FfiError::Persist:
      return "persist error";
    case FfiError::Transport:
      return "transport error";
    case FfiError::CanonicalBootstrapPeer:
      return "cannot hard-remove canonical bootstrap peer";
  }
  // Reached only by a value outside the enumerators, such as an integer cast to FfiError.
  return "internal error";
}

void throw_persist_failure(std::string_view text) {
  throw_persist_failure(text, persist::store::backend_cause(text));
}

// report_failure puts the error's own message before this detail, so a transient failure of the
// plain backend cause reads "persist error: transient: {text}".
void throw_persist_failure(std::string_view text, persist::store::BackendCause known) {
  std::string detail(persist::store::is_permanent(known) ? "permanent: " : "transient: ");
  // The cause leads the text unless it is the plain backend one, as in a Python host's note.
  if (known != persist::store::BackendCause::backend) {
    detail += persist::store::backend_cause_name(known);
    detail += ": ";
  }
  detail += text;
  throw CallError{FfiError::Persist, std::move(detail)};
}

Bytes take_buffer(MorvaEdgeByteBuffer buffer) {
  // Together the two checks ensure that a non-zero len comes with a non-null data pointer, which
  // the copy below relies on.
  if (buffer.len > buffer.capacity) throw UnexpectedError{"buffer len exceeds its capacity"};
  if (buffer.data == nullptr && buffer.capacity != 0)
    throw UnexpectedError{"buffer without data has a capacity"};
  Bytes bytes;
  if (buffer.len != 0) bytes.assign(buffer.data, buffer.data + buffer.len);
  // Runs even when len is 0, since a buffer with spare capacity still owns memory. The caller's
  // own struct still holds the old pointer and must not be used again.
  release_buffer(buffer);
  return bytes;
}

MorvaEdgeByteBuffer make_buffer(ByteView bytes) {
  // Empty input allocates nothing: the zeroed buffer has capacity 0, which release_buffer leaves
  // alone.
  if (bytes.empty()) return {};
  auto* data = static_cast<std::uint8_t*>(std::malloc(bytes.size()));
  if (data == nullptr) throw std::bad_alloc();
  std::memcpy(data, bytes.data(), bytes.size());
  return {bytes.size(), bytes.size(), data};
}

MorvaEdgeByteBuffer make_buffer(std::string_view text) {
  return make_buffer(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void release_buffer(MorvaEdgeByteBuffer buffer) noexcept {
  // Capacity, not len, tells whether there is memory to free. It must have come from malloc, as in
  // make_buffer.
  if (buffer.capacity != 0) std::free(buffer.data);
}

void WireReader::need(std::size_t n) const {
  // Cannot wrap, because at_ advances only after a check here. Comparing what remains also avoids
  // the overflow that at_ + n could have.
  const std::size_t remaining = bytes_.size() - at_;
  if (remaining < n) {
    throw ReadError{"not enough bytes remaining in buffer (" + std::to_string(remaining) + " < " +
                    std::to_string(n) + ")"};
  }
}

bool WireReader::flag(std::string_view refusal) {
  const std::uint8_t b = u8();
  if (b > 1) throw ReadError{std::string(refusal)};
  return b == 1;
}

// Lengths are signed on the wire: FF FF FF FF reads as -1 and is refused here, before
// byte_sequence casts it to a huge size_t.
std::int32_t WireReader::count() {
  const std::int32_t n = i32();
  if (n < 0) throw ReadError{"negative length " + std::to_string(n)};
  return n;
}

std::string WireReader::text() {
  const Bytes raw = byte_sequence();
  return checked_text(raw);
}

Bytes WireReader::byte_sequence() {
  const auto n = static_cast<std::size_t>(count());
  // Checked before the copy, so a large claimed length over a short buffer fails without
  // allocating for it.
  need(n);
  Bytes out(bytes_.begin() + static_cast<std::ptrdiff_t>(at_),
            bytes_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
  at_ += n;
  return out;
}

// Absent is the single byte 00. A present but empty text is 01 00 00 00 00, so the two stay
// distinct.
std::optional<std::string> WireReader::optional_text() {
  if (!tag()) return std::nullopt;
  return text();
}

std::optional<std::uint32_t> WireReader::optional_u32() {
  if (!tag()) return std::nullopt;
  return u32();
}

// Indexes start at 1: with four variants, 1 to 4 pass, while 0 and 5 throw.
std::int32_t WireReader::enumeration(std::string_view name, std::int32_t variants) {
  const std::int32_t v = i32();
  if (v < 1 || v > variants)
    throw ReadError{"Invalid " + std::string(name) + " enum value: " + std::to_string(v)};
  return v;
}

void WireReader::finish() const {
  if (at_ != bytes_.size()) {
    throw ReadError{"junk data left in buffer after lifting (count: " + std::to_string(bytes_.size() - at_) +
                    ")"};
  }
}

void WireWriter::count(std::size_t n) {
  // The limit is the signed maximum although the value is written as u32, because
  // WireReader::count reads it back as an i32.
  if (n > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw UnexpectedError{"length " + std::to_string(n) + " does not fit the interface's 32-bit counts"};
  }
  u32(static_cast<std::uint32_t>(n));
}

// The count is of bytes, not characters: "é" becomes 00 00 00 02 C3 A9. The text is not validated
// here.
void WireWriter::text(std::string_view v) {
  count(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

void WireWriter::byte_sequence(ByteView v) {
  count(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
}

void WireWriter::optional_text(const std::optional<std::string>& v) {
  optional(v, [this](const std::string& t) { text(t); });
}

std::string checked_text(const Bytes& bytes) {
  std::string out(bytes.begin(), bytes.end());
  if (!is_valid_utf8(out)) throw ReadError{"invalid UTF-8 in string"};
  // A separate check, since a NUL byte is itself valid UTF-8.
  if (out.find('\0') != std::string::npos) throw ReadError{"NUL byte in string"};
  return out;
}

// The bytes are the bare text with no length prefix, unlike the form WireReader::text reads.
std::string lift_text(std::string_view name, Bytes bytes) {
  return lift(name, [&] { return checked_text(bytes); });
}

bool lift_bool(std::string_view name, std::int8_t value) {
  return lift(name, [&] {
    if (value != 0 && value != 1) throw ReadError{"unexpected byte for Boolean"};
    return value == 1;
  });
}

// Must run inside a catch handler, as guarded does: the bare rethrow below terminates the process
// when no exception is being handled. With a null status the failure is dropped.
void report_failure(MorvaEdgeCallStatus* status) noexcept {
  if (status == nullptr) return;
  try {
    try {
      throw;
    } catch (const CallError& e) {
      // Code 1 carries a serialised error: NotFound without detail is 00 00 00 03, then 00 00 00
      // 09 and "not found".
      WireWriter w;
      w.i32(static_cast<std::int32_t>(e.error));
      std::string message(ffi_error_message(e.error));
      if (!e.detail.empty()) message += ": " + e.detail;
      w.text(message);
      status->code = MORVA_EDGE_CALL_ERROR;
      status->error_buf = make_buffer(ByteView(w.bytes()));
    } catch (const UnexpectedError& e) {
      status->code = MORVA_EDGE_CALL_UNEXPECTED_ERROR;
      // Code 2 carries bare text, without the index and length prefix of code 1.
      status->error_buf = make_buffer(e.message);
    } catch (const ReadError& e) {
      status->code = MORVA_EDGE_CALL_UNEXPECTED_ERROR;
      status->error_buf = make_buffer(e.message);
    } catch (const std::exception& e) {
      status->code = MORVA_EDGE_CALL_UNEXPECTED_ERROR;
      status->error_buf = make_buffer(std::string_view(e.what()));
    } catch (...) {
      status->code = MORVA_EDGE_CALL_UNEXPECTED_ERROR;
      status->error_buf = make_buffer(std::string_view("Unknown panic!"));
    }
  } catch (...) {
    // Reached when building the report itself fails, for example on a failed allocation. The code
    // may already be set to 1 by then, so it is overwritten to match the empty buffer.
    status->code = MORVA_EDGE_CALL_UNEXPECTED_ERROR;
    status->error_buf = {};
  }
}

}  // namespace morva::edge::cabi
