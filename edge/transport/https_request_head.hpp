// The head of an HTTP/1.1 request as a peer sends it: request line, header fields and the
// framing of the body that follows (a length, chunks, or none), and the header set both
// protocol versions hand to the endpoint.
//
// Invariants: the head is bounded (REQUEST_HEAD_MAX bytes, REQUEST_HEADERS_MAX fields) before
// anything is kept; a field name is a token, a value holds no control byte other than tab; a
// request that frames its body twice (a length and chunks, or two different lengths) is
// refused, so no two readers of the stream can disagree on where the body ends. Pure: no I/O.
#pragma once

#include "base/bytes.hpp"
#include "edge/edge_error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::edge {

inline constexpr std::size_t REQUEST_HEAD_MAX = 16 * 1024;
inline constexpr std::size_t REQUEST_HEADERS_MAX = 100;

// Header fields in arrival order; names kept as received, matched without regard to case.
struct HttpHeaders {
  std::vector<std::pair<std::string, std::string>> fields;
  [[nodiscard]] const std::string* first(std::string_view name) const;
};

struct RequestHead {
  std::string method;
  std::string target;  // as sent: origin form, the query included
  std::uint8_t minor_version = 1;
  HttpHeaders headers;
  enum class Body : std::uint8_t { None, Length, Chunked } body = Body::None;
  std::uint64_t content_length = 0;  // Body::Length
  bool keep_alive = true;
  bool expects_continue = false;
};

// The head in `bytes`, which end with the empty line. Errors (`Malformed`): a short reason for
// the log.
[[nodiscard]] std::expected<RequestHead, TransportError> parse_request_head(std::string_view bytes);
// Whether a parse keeps the fields in `head.headers` or only reads the framing from them (for a
// caller that reads no field itself: every field is still checked, and counted against the limit).
enum class HeadFields : std::uint8_t { Kept, FramingOnly };
// The same into `head`, whatever it held: its strings keep their room, so a connection's heads
// of one shape cost no allocation after the first. After an error `head` holds nothing useful.
[[nodiscard]] std::expected<void, TransportError> parse_request_head(std::string_view bytes,
                                                                     RequestHead& head,
                                                                     HeadFields kept = HeadFields::Kept);

// The same for the head at the front of `bytes` (its body and more may follow): the head's length,
// where `request_head_end` finds its end. Refused also while the head has not all arrived, or
// runs past REQUEST_HEAD_MAX; the reason is then no reason to refuse the request: a caller that
// tells why reads it with the two calls above.
[[nodiscard]] std::expected<std::size_t, TransportError> parse_request_head_at_front(
    std::string_view bytes, RequestHead& head, HeadFields kept = HeadFields::Kept);

// Where the head ends (the index after "\r\n\r\n"), if it has arrived.
[[nodiscard]] std::optional<std::size_t> request_head_end(std::string_view bytes);

// One chunk-size line ("1a;ext=x\r\n"): the size, or an error (`Malformed`). `line` excludes
// the CRLF.
[[nodiscard]] std::expected<std::uint64_t, TransportError> parse_chunk_size(std::string_view line);

}  // namespace morva::edge
