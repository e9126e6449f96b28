// HTTP/1.1 request heads (RFC 9112): request line, fields, body framing.
#include "edge/transport/https_request_head.hpp"

#include "base/ascii.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// Names of eight bytes or more are compared as two overlapping words.
bool is_name(std::string_view name, std::string_view lower) {
  const std::size_t n = name.size();
  if (n != lower.size()) return false;
  if (n >= 8) {
    const auto word = [](const char* p) {
      std::uint64_t w;
      std::memcpy(&w, p, sizeof w);
      return w;
    };
    constexpr std::uint64_t CASE = 0x2020202020202020;
    return (word(name.data()) | CASE) == word(lower.data()) &&
           (word(name.data() + n - 8) | CASE) == word(lower.data() + n - 8);
  }
  for (std::size_t i = 0; i < n; ++i)
    if ((static_cast<unsigned char>(name[i]) | 0x20) != static_cast<unsigned char>(lower[i])) return false;
  return true;
}

// The runs a head is read in, each of its table's bytes.
enum class Run : std::uint8_t { Token, Value, Target };

#if defined(__SSE2__)
// The bytes of sixteen in [low, high], a bit each. The compares are signed: a byte past ASCII is
// negative, in no range of ASCII bytes.
unsigned in_range(__m128i w, char low, char high) {
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_and_si128(_mm_cmpgt_epi8(w, _mm_set1_epi8(static_cast<char>(low - 1))),
                                      _mm_cmplt_epi8(w, _mm_set1_epi8(static_cast<char>(high + 1))))));
}

unsigned equal_to(__m128i w, char c) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, _mm_set1_epi8(c))));
}

// The bytes of sixteen that may end a run, a bit each: of a token, all but letters, digits and
// hyphens (its other bytes are rare in names); of a field value, control bytes, tab among them;
// of a request target, control bytes and space. Only those are looked up in the run's table.
template <Run R>
unsigned may_end(__m128i w) {
  if constexpr (R == Run::Token) {
    const unsigned common =
        in_range(_mm_or_si128(w, _mm_set1_epi8(0x20)), 'a', 'z') | in_range(w, '0', '9') | equal_to(w, '-');
    return ~common & 0xFFFFu;
  } else if constexpr (R == Run::Value) {
    return in_range(w, 0, 0x1F) | equal_to(w, 0x7F);
  } else {
    return in_range(w, 0, 0x20) | equal_to(w, 0x7F);
  }
}
#endif

template <Run R>
constexpr const std::array<bool, 256>& table_of() {
  if constexpr (R == Run::Token)
    return BYTE_CLASSES.token;
  else if constexpr (R == Run::Value)
    return BYTE_CLASSES.value;
  else
    return BYTE_CLASSES.target;
}

// Past the run of its table's bytes that starts at `p`, `end` at the latest: sixteen bytes at a
// time where SSE2 is there (every x86-64), so that a block no byte of which may end the run goes
// by whole.
template <Run R>
const char* skip_run(const char* p, const char* end) {
  const std::array<bool, 256>& allowed = table_of<R>();
#if defined(__SSE2__)
  while (end - p >= 16) {
    for (unsigned flags = may_end<R>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); flags != 0;
         flags &= flags - 1) {
      const char* at = p + std::countr_zero(flags);
      if (!allowed[static_cast<unsigned char>(*at)]) return at;
    }
    p += 16;
  }
#endif
  while (p < end && allowed[static_cast<unsigned char>(*p)]) ++p;
  return p;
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
  const char* const start = rest.data();
  const char* const end = start + rest.size();
  const char* p = skip_run<Run::Token>(start, end);
  if (p == start || p == end || *p != ':') return false;
  line.name = std::string_view(start, p);
  ++p;
  while (p != end && (*p == ' ' || *p == '\t')) ++p;
  const char* const from = p;
  // A CR is no value byte: the first one met ends the line, or the line is not well formed.
  p = skip_run<Run::Value>(p, end);
  if (end - p < 2 || p[0] != '\r' || p[1] != '\n') return false;
  line.untrimmed = std::string_view(from, p);
  line.value = trim_ows(line.untrimmed);
  rest.remove_prefix(static_cast<std::size_t>(p + 2 - start));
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

struct RequestLine {
  std::string_view method;
  std::string_view target;
  std::uint8_t minor_version = 1;
  std::size_t size = 0;  // its CRLF included
};

// The request line at the start of `bytes`: method, target and version apart by single spaces,
// and its CRLF. One pass over a well-formed line; any other is read again, line first, so that
// the reason given is the first thing wrong with it.
std::expected<RequestLine, TransportError> read_request_line(std::string_view bytes) {
  const char* const start = bytes.data();
  const char* const end = start + bytes.size();
  const char* const method_end = skip_run<Run::Token>(start, end);
  if (method_end != start && method_end != end && *method_end == ' ') {
    const char* const target = method_end + 1;
    const char* const target_end = skip_run<Run::Target>(target, end);
    // " HTTP/1.x\r\n"
    if (target_end != target && end - target_end >= 11 && *target_end == ' ' &&
        std::memcmp(target_end + 1, "HTTP/1.", 7) == 0 && (target_end[8] == '1' || target_end[8] == '0') &&
        target_end[9] == '\r' && target_end[10] == '\n') {
      return RequestLine{std::string_view(start, method_end), std::string_view(target, target_end),
                         static_cast<std::uint8_t>(target_end[8] - '0'),
                         static_cast<std::size_t>(target_end + 11 - start)};
    }
  }
  const auto line_end = bytes.find("\r\n");
  if (line_end == std::string_view::npos)
    return std::unexpected(TransportError::malformed("request line unterminated"));
  const std::string_view line = bytes.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::unexpected(TransportError::malformed("malformed request line"));
  RequestLine read{line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1), 1, line_end + 2};
  const std::string_view version = line.substr(sp2 + 1);
  if (read.method.empty() || !all_of_class(read.method, BYTE_CLASSES.token))
    return std::unexpected(TransportError::malformed("malformed method"));
  if (read.target.empty() || !all_of_class(read.target, BYTE_CLASSES.target))
    return std::unexpected(TransportError::malformed("malformed request target"));
  if (version == "HTTP/1.1")
    read.minor_version = 1;
  else if (version == "HTTP/1.0")
    read.minor_version = 0;
  else
    return std::unexpected(TransportError::malformed("unsupported HTTP version"));
  return read;
}

}  // namespace

const std::string* HttpHeaders::first(std::string_view name) const {
  for (const auto& [n, v] : fields) {
    if (iequals(n, name)) return &v;
  }
  return nullptr;
}

std::optional<std::size_t> request_head_end(std::string_view bytes) {
  // Each line feed is looked at: the head ends at the first that closes "\r\n\r\n".
  const char* const p = bytes.data();
  const std::size_t n = bytes.size();
  const auto closes = [&](std::size_t at) {
    if (at < 3) return false;
    std::uint32_t last;
    std::memcpy(&last, p + at - 3, sizeof last);
    std::uint32_t empty_line;
    std::memcpy(&empty_line, "\r\n\r\n", sizeof empty_line);
    return last == empty_line;
  };
#if defined(__SSE2__)
  if (n >= 16) {
    const auto first_closing = [&](std::size_t from, unsigned feeds) -> std::optional<std::size_t> {
      for (; feeds != 0; feeds &= feeds - 1) {
        const std::size_t at = from + static_cast<std::size_t>(std::countr_zero(feeds));
        if (closes(at)) return at + 1;
      }
      return std::nullopt;
    };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16)
      if (auto end =
              first_closing(i, equal_to(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), '\n')))
        return end;
    if (i == n) return std::nullopt;
    // The last block again, overlapping: only its bytes from i on are new.
    const unsigned feeds = equal_to(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)), '\n');
    return first_closing(n - 16, feeds >> (i - (n - 16)) << (i - (n - 16)));
  }
#endif
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] == '\n' && closes(i)) return i + 1;
  return std::nullopt;
}

std::expected<RequestHead, TransportError> parse_request_head(std::string_view bytes) {
  RequestHead head;
  MORVA_TRY(parse_request_head(bytes, head));
  return head;
}

namespace {

// The head at the front of `bytes` into `head`: its length. With `whole`, `bytes` must be the head
// and nothing after it.
std::expected<std::size_t, TransportError> read_head(std::string_view bytes, RequestHead& head,
                                                     HeadFields kept, bool whole) {
  head.body = RequestHead::Body::None;
  head.content_length = 0;
  head.expects_continue = false;
  std::size_t kept_fields = 0;
  const auto line = read_request_line(bytes);
  if (!line) return std::unexpected(line.error());
  head.minor_version = line->minor_version;
  // A connection's heads mostly name one method and target: their room is only written anew.
  if (head.method != line->method) head.method.assign(line->method);
  if (head.target != line->target) head.target.assign(line->target);

  std::string_view rest = bytes.substr(line->size);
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
  if (whole && !rest.empty()) return std::unexpected(TransportError::malformed("bytes after the head"));
  if (chunked && length) return std::unexpected(TransportError::malformed("both content-length and chunked"));
  if (chunked) {
    head.body = RequestHead::Body::Chunked;
  } else if (length) {
    head.body = RequestHead::Body::Length;
    head.content_length = *length;
  }
  head.keep_alive = head.minor_version == 1 ? !connection_close : connection_keep_alive && !connection_close;
  return bytes.size() - rest.size();
}

}  // namespace

std::expected<void, TransportError> parse_request_head(std::string_view bytes, RequestHead& head,
                                                       HeadFields kept) {
  if (bytes.size() > REQUEST_HEAD_MAX)
    return std::unexpected(TransportError::malformed("request head too large"));
  MORVA_TRY(read_head(bytes, head, kept, true));
  return {};
}

std::expected<std::size_t, TransportError> parse_request_head_at_front(std::string_view bytes,
                                                                       RequestHead& head, HeadFields kept) {
  return read_head(bytes.substr(0, std::min(bytes.size(), REQUEST_HEAD_MAX)), head, kept, false);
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
