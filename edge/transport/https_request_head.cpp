// HTTP/1.1 request heads (RFC 9112): request line, fields, body framing.
#include "edge/transport/https_request_head.hpp"

#include "base/ascii.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace morva::edge {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// What each byte may be, looked up once a byte (a head is read byte by byte): of a token (a method,
// a field name), of a request target (no white space or control byte), of a field value (no
// control byte but tab; bytes past ASCII are obs-text).
struct ByteClasses {
  std::array<bool, 256> token{};
  std::array<bool, 256> target{};
  std::array<bool, 256> value{};
};
constexpr ByteClasses BYTE_CLASSES = [] {
  ByteClasses classes;
  for (int c = 0; c < 256; ++c) {
    classes.token[c] = is_ascii_alnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                                std::string_view::npos;
    classes.target[c] = c > 0x20 && c != 0x7F;
    classes.value[c] = (c >= 0x20 && c != 0x7F) || c == '\t';
  }
  return classes;
}();

bool all_of_class(std::string_view s, const std::array<bool, 256>& allowed) {
  for (const char c : s)
    if (!allowed[static_cast<unsigned char>(c)]) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated field value lists `token` (case-insensitive).
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    if (iequals(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Whether the token `name` is `lower` (letters and hyphens, lower case) but for case: a token's
// byte with the case bit set is one of `lower`'s only when it is that byte in either case, since
// no token byte but an upper-case letter has the bit clear and lands on a letter or a hyphen.
bool is_name(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if ((static_cast<unsigned char>(name[i]) | 0x20) != static_cast<unsigned char>(lower[i])) return false;
  return true;
}

// Whether any of the eight bytes at `p` is below 0x20 or DEL: for each byte b, b - 0x20 (or
// (b ^ 0x7F) - 1) borrows into its top bit only when b is below 0x20 (is DEL), and the top bits of
// bytes past ASCII are masked out. Exact for the word as a whole.
bool has_control_byte(const char* p) {
  constexpr std::uint64_t ONES = 0x0101010101010101;
  constexpr std::uint64_t TOPS = 0x8080808080808080;
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  const std::uint64_t below_space = (w - ONES * 0x20) & ~w & TOPS;
  const std::uint64_t del = w ^ (ONES * 0x7F);
  return (below_space | ((del - ONES) & ~del & TOPS)) != 0;
}

// One field line: its name, its value trimmed, and the value with only its leading white space
// taken off.
struct FieldLine {
  std::string_view name;
  std::string_view value;
  std::string_view untrimmed;
};

// A well-formed field line at the start of `rest`, read in one pass and taken off it: a token, a
// colon, and value bytes up to the line's CRLF. False, `rest` as it was, for anything else (the
// head's end, a malformed line): `read_field` then tells which.
bool next_field(std::string_view& rest, FieldLine& line) {
  const std::size_t size = rest.size();
  std::size_t i = 0;
  while (i < size && BYTE_CLASSES.token[static_cast<unsigned char>(rest[i])]) ++i;
  if (i == 0 || i == size || rest[i] != ':') return false;
  line.name = rest.substr(0, i);
  ++i;
  while (i < size && (rest[i] == ' ' || rest[i] == '\t')) ++i;
  const std::size_t from = i;
  // Eight bytes at a time while none is a control byte (tab included, which the table then lets
  // through), then byte by byte.
  while (size - i >= 8 && !has_control_byte(rest.data() + i)) i += 8;
  while (i < size && BYTE_CLASSES.value[static_cast<unsigned char>(rest[i])]) ++i;
  // A CR is no value byte: the first one met ends the line, or the line is not well formed.
  if (size - i < 2 || rest[i] != '\r' || rest[i + 1] != '\n') return false;
  line.untrimmed = rest.substr(from, i - from);
  line.value = trim_ows(line.untrimmed);
  rest.remove_prefix(i + 2);
  return true;
}

// The field line `field` (its CRLF left off), or why it is refused.
std::expected<void, TransportError> read_field(std::string_view field, FieldLine& line) {
  const auto colon = field.find(':');
  if (colon == std::string_view::npos || colon == 0)
    return std::unexpected(TransportError::malformed("malformed header field"));
  line.name = field.substr(0, colon);
  if (!all_of_class(line.name, BYTE_CLASSES.token))
    return std::unexpected(TransportError::malformed("malformed header name"));
  line.value = trim_ows(field.substr(colon + 1));
  if (!all_of_class(line.value, BYTE_CLASSES.value))
    return std::unexpected(TransportError::malformed("control byte in header value"));
  line.untrimmed = field.substr(colon + 1);
  while (!line.untrimmed.empty() && (line.untrimmed.front() == ' ' || line.untrimmed.front() == '\t'))
    line.untrimmed.remove_prefix(1);
  return {};
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

const std::string* HttpHeaders::first(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

std::optional<std::size_t> request_head_end(std::string_view bytes) {
  const auto at = bytes.find("\r\n\r\n");
  if (at == std::string_view::npos) return std::nullopt;
  return at + 4;
}

std::expected<RequestHead, TransportError> parse_request_head(std::string_view bytes) {
  RequestHead head;
  MORVA_TRY(parse_request_head(bytes, head));
  return head;
}

std::expected<void, TransportError> parse_request_head(std::string_view bytes, RequestHead& head,
                                                       HeadFields kept) {
  if (bytes.size() > REQUEST_HEAD_MAX)
    return std::unexpected(TransportError::malformed("request head too large"));
  head.body = RequestHead::Body::None;
  head.content_length = 0;
  head.expects_continue = false;
  std::size_t kept_fields = 0;
  const auto line_end = bytes.find("\r\n");
  if (line_end == std::string_view::npos)
    return std::unexpected(TransportError::malformed("request line unterminated"));
  const std::string_view line = bytes.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::unexpected(TransportError::malformed("malformed request line"));
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || !all_of_class(method, BYTE_CLASSES.token))
    return std::unexpected(TransportError::malformed("malformed method"));
  if (target.empty() || !all_of_class(target, BYTE_CLASSES.target))
    return std::unexpected(TransportError::malformed("malformed request target"));
  if (version == "HTTP/1.1")
    head.minor_version = 1;
  else if (version == "HTTP/1.0")
    head.minor_version = 0;
  else
    return std::unexpected(TransportError::malformed("unsupported HTTP version"));
  head.method.assign(method);
  head.target.assign(target);

  std::string_view rest = bytes.substr(line_end + 2);
  auto& fields = head.headers.fields;
  // Room for a usual head's fields at once, not grown one field at a time.
  if (kept == HeadFields::Kept) fields.reserve(8);
  std::optional<std::uint64_t> length;
  bool chunked = false;
  bool connection_close = false;
  bool connection_keep_alive = false;
  for (;;) {
    FieldLine line;
    if (!next_field(rest, line)) {
      const auto end = rest.find("\r\n");
      if (end == std::string_view::npos)
        return std::unexpected(TransportError::malformed("header section unterminated"));
      const std::string_view field = rest.substr(0, end);
      rest.remove_prefix(end + 2);
      if (field.empty()) break;
      if (kept_fields >= REQUEST_HEADERS_MAX)
        return std::unexpected(TransportError::malformed("too many header fields"));
      MORVA_TRY(read_field(field, line));
    } else if (kept_fields >= REQUEST_HEADERS_MAX) {
      return std::unexpected(TransportError::malformed("too many header fields"));
    }
    const std::string_view name = line.name;
    const std::string_view value = line.value;
    switch (name.size()) {
      case 14:
        if (is_name(name, "content-length")) {
          auto n = decimal(value);
          if (!n) return std::unexpected(TransportError::malformed("malformed content-length"));
          if (length && *length != *n)
            return std::unexpected(TransportError::malformed("conflicting content-length"));
          length = n;
        }
        break;
      case 17:
        if (is_name(name, "transfer-encoding")) {
          // Only the chunked coding alone is understood; anything else cannot be framed safely.
          if (!iequals(value, "chunked") || chunked)
            return std::unexpected(TransportError::malformed("unsupported transfer-encoding"));
          chunked = true;
        }
        break;
      case 10:
        if (is_name(name, "connection")) {
          connection_close = connection_close || lists_token(value, "close");
          connection_keep_alive = connection_keep_alive || lists_token(value, "keep-alive");
        }
        break;
      case 6:
        if (is_name(name, "expect")) {
          if (!iequals(value, "100-continue"))
            return std::unexpected(TransportError::malformed("unsupported expectation"));
          head.expects_continue = true;
        }
        break;
      default:
        break;
    }
    if (kept == HeadFields::Kept) {
      // The bearer check reads its token unchanged ("Bearer " with nothing after it is an empty
      // token, not a missing scheme), so Authorization keeps its trailing white space.
      const std::string_view stored = is_name(name, "authorization") ? line.untrimmed : value;
      if (kept_fields < fields.size()) {
        fields[kept_fields].first.assign(name);
        fields[kept_fields].second.assign(stored);
      } else {
        fields.emplace_back(std::string(name), std::string(stored));
      }
    }
    ++kept_fields;
  }
  // Those of an earlier head past this one's go; the rest keep their room.
  fields.resize(kept == HeadFields::Kept ? kept_fields : 0);
  if (!rest.empty()) return std::unexpected(TransportError::malformed("bytes after the head"));
  if (chunked && length) return std::unexpected(TransportError::malformed("both content-length and chunked"));
  if (chunked) {
    head.body = RequestHead::Body::Chunked;
  } else if (length) {
    head.body = RequestHead::Body::Length;
    head.content_length = *length;
  }
  head.keep_alive = head.minor_version == 1 ? !connection_close : connection_keep_alive && !connection_close;
  return {};
}

std::expected<std::uint64_t, TransportError> parse_chunk_size(std::string_view line) {
  const auto ext = line.find(';');
  std::string_view digits = trim_ows(line.substr(0, ext));
  if (digits.empty() || digits.size() > 15)
    return std::unexpected(TransportError::malformed("malformed chunk size"));
  std::uint64_t v = 0;
  for (const char c : digits) {
    int d = -1;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0) return std::unexpected(TransportError::malformed("malformed chunk size"));
    v = v * 16 + static_cast<std::uint64_t>(d);
  }
  return v;
}

}  // namespace morva::edge
