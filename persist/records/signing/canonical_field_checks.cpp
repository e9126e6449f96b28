// Canonical field checks: the walk, the 24-byte timestamp shape, lower-case hex and the
// freshness bound of signed_at.
#include "persist/records/signing/canonical_field_checks.hpp"

#include "base/ascii.hpp"
#include "morva-verify-core/envelope_signing.hpp"

#include <algorithm>

namespace morva::persist::records {
namespace {

// Used as a count of bytes for the quick exit in truncate_for_display and as a count of characters
// in its loop.
constexpr std::size_t DISPLAY_LIMIT = 128;
constexpr std::int64_t NANOS_PER_SEC = 1'000'000'000;
constexpr Duration SIGNED_AT_LIMIT = Duration::from_secs(300);

bool is_lower_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }
bool is_any_hex(char c) { return is_lower_hex(c) || (c >= 'A' && c <= 'F'); }
// UTF-8 continuation bytes have the top bits 10. In "é" (C3 A9), A9 & C0 is 80, a continuation,
// while C3 & C0 is C0, the start of a character.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte as the character of the same code point (U+0000..U+00FF), in UTF-8.
std::string byte_as_char(unsigned char b) {
  if (b < 0x80) return std::string(1, static_cast<char>(b));
  // Splits the byte into its top two and low six bits: 0xC3 becomes C3 83. A stray byte quoted in
  // an error detail therefore still appears as valid UTF-8.
  return {static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))};
}

// The suffix test also matches a member named just "_at" and a nested "sent_at"; signed_at matches
// too, but check_text_member handles it earlier.
bool is_timestamp_member(std::string_view name) {
  return name == "valid_from" || name == "valid_to" || name == "scrub_timestamp" || name.ends_with("_at");
}

// An envelope's own `sent_at` in the one text its signatures can cover, not the 24-byte form.
std::expected<void, CanonicalFieldError> check_sent_at(std::string_view text) {
  auto signed_form = verify::read_signed_sent_at(text);
  if (!signed_form)
    return std::unexpected(CanonicalFieldError::invalid_datetime(text, std::move(signed_form.error())));
  return {};
}

// The order of the tests matters, since the first matching name decides. A name that matches none
// of them passes whatever its text.
std::expected<void, CanonicalFieldError> check_text_member(std::string_view name, std::string_view text,
                                                           Timestamp now, bool top_level) {
  // Must come before is_timestamp_member: "sent_at" also ends in "_at" and would otherwise be held
  // to the 24-byte form.
  if (top_level && name == "sent_at") return check_sent_at(text);
  if (name == "signed_at") {
    // The shape is tested first because parse_rfc3339_checked does not look at length or fraction
    // digits.
    if (auto shape = validate_vuq_timestamp(text); !shape) return shape;
    return parse_rfc3339_checked(text, now, SIGNED_AT_LIMIT);
  }
  if (is_timestamp_member(name)) return validate_vuq_timestamp(text);
  if (name.ends_with("_hex") || name == "hash") return validate_lower_hex(text);
  // A signature is tested only if it is made up wholly of hex digits of either case. "ABCD" is
  // therefore refused for its capitals, while "ab+/cd==" is left alone.
  if (name == "signature" && !text.empty() && std::all_of(text.begin(), text.end(), is_any_hex))
    return validate_lower_hex(text);
  return {};
}

// Depth-first, stopping at the first failure. The recursion goes as deep as the document is
// nested.
std::expected<void, CanonicalFieldError> walk(const json::Value& value, Timestamp now, bool top_level) {
  if (value.is_array()) {
    // Elements have no name, so a text directly in an array is never tested; objects inside the
    // array are, with top_level false.
    for (const json::Value& element : value.as_array())
      if (auto r = walk(element, now, false); !r) return r;
    return {};
  }
  if (!value.is_object()) return {};
  for (const json::Member& member : value.as_object()) {
    // Only text members are tested by name. A number under a tested name, such as "created_at":5,
    // goes to walk and passes there.
    auto r = member.value.is_string()
                 ? check_text_member(member.name, member.value.as_string(), now, top_level)
                 : walk(member.value, now, false);
    if (!r) return r;
  }
  return {};
}

}  // namespace

CanonicalFieldError CanonicalFieldError::invalid_datetime(std::string_view value, std::string detail) {
  CanonicalFieldError e(Kind::InvalidDatetime, truncate_for_display(value));
  e.detail_ = std::move(detail);
  return e;
}

CanonicalFieldError CanonicalFieldError::invalid_hex(std::string_view value, std::string detail) {
  CanonicalFieldError e(Kind::InvalidHex, truncate_for_display(value));
  e.detail_ = std::move(detail);
  return e;
}

// Leaves detail_ empty; message() builds this kind's text from seconds_ahead_ instead.
CanonicalFieldError CanonicalFieldError::signed_at_in_future(std::int64_t seconds_ahead,
                                                             std::string_view value) {
  CanonicalFieldError e(Kind::SignedAtInFuture, truncate_for_display(value));
  e.seconds_ahead_ = seconds_ahead;
  return e;
}

std::string_view CanonicalFieldError::kind_token() const {
  switch (kind_) {
    case Kind::InvalidDatetime:
      return "canonicalization_timestamp";
    case Kind::InvalidHex:
      return "canonicalization_hex";
    case Kind::SignedAtInFuture:
      return "signed_at_in_future";
  }
  return {};
}

std::string CanonicalFieldError::message() const {
  switch (kind_) {
    case Kind::InvalidDatetime:
      return "VUQ §0.5 invalid datetime: " + value_ + " — " + detail_;
    case Kind::InvalidHex:
      return "VUQ §0.6 invalid hex: " + value_ + " — " + detail_;
    case Kind::SignedAtInFuture:
      return "VUQ §0.7 signed_at in future: " + value_ + " (" + std::to_string(seconds_ahead_) +
             "s ahead of now)";
  }
  return {};
}

std::string truncate_for_display(std::string_view value) {
  // A text of at most 128 bytes cannot hold more than 128 characters, so no counting is needed.
  if (value.size() <= DISPLAY_LIMIT) return std::string(value);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (is_continuation(value[i])) continue;
    // Here i is the first byte of the 129th character, so the cut falls between characters. For
    // 130 two-byte characters it happens at i = 256.
    if (chars == DISPLAY_LIMIT) return std::string(value.substr(0, i)) + "…";
    ++chars;
  }
  return std::string(value);  // at most 128 characters: shown whole
}

std::expected<void, CanonicalFieldError> validate_envelope_canonical_form(const json::Value& document,
                                                                          Timestamp now) {
  // The one place where top_level is true, so only the outermost object's sent_at is treated as
  // the envelope's own.
  return walk(document, now, true);
}

std::expected<void, CanonicalFieldError> validate_signed_sent_at(const json::Value& envelope) {
  if (!envelope.is_object()) return {};
  const json::Value* sent_at = envelope.find("sent_at");
  if (sent_at == nullptr || !sent_at->is_string()) return {};
  return check_sent_at(sent_at->as_string());
}

std::expected<void, CanonicalFieldError> validate_vuq_timestamp(std::string_view text) {
  const auto fail = [&](std::string detail) {
    return std::unexpected(CanonicalFieldError::invalid_datetime(text, std::move(detail)));
  };
  // Must stay first: the fixed positions read below are in range only once the length is known to
  // be 24.
  if (text.size() != 24)
    return fail("length " + std::to_string(text.size()) + " != 24 (expected YYYY-MM-DDTHH:MM:SS.sssZ)");
  if (text[23] != 'Z')
    return fail("trailing character is not literal uppercase 'Z' (VUQ §0.5 forbids '+00:00' and 'z')");
  if (text[19] != '.') return fail("expected '.' at position 19 (3 fractional digits required)");
  for (std::size_t i = 20; i <= 22; ++i)
    if (!is_ascii_digit(text[i])) return fail("non-digit at fractional position " + std::to_string(i));
  // The checks above leave positions 0 to 18 untouched, so bad separators and impossible dates
  // such as 2025-02-30 are caught here.
  if (!parse_rfc3339(text)) return fail("RFC3339 parse failed (invalid calendar values?)");
  return {};
}

std::expected<void, CanonicalFieldError> validate_lower_hex(std::string_view text) {
  // Characters are tested before length, so a text with both faults reports its first bad
  // character. Empty text passes both tests.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (is_lower_hex(c)) continue;
    const std::string shown = byte_as_char(static_cast<unsigned char>(c));
    const std::string at = " at position " + std::to_string(i);
    if (c >= 'A' && c <= 'F')
      return std::unexpected(CanonicalFieldError::invalid_hex(
          text, "uppercase digit " + shown + at + " (VUQ §0.6: hex MUST be lowercase)"));
    return std::unexpected(CanonicalFieldError::invalid_hex(text, "non-hex character " + shown + at));
  }
  if (text.size() % 2 != 0)
    return std::unexpected(CanonicalFieldError::invalid_hex(
        text, "odd hex length " + std::to_string(text.size()) + " (not a whole-byte sequence)"));
  return {};
}

std::expected<void, CanonicalFieldError> parse_rfc3339_checked(std::string_view text, Timestamp now,
                                                               Duration limit) {
  auto value = parse_rfc3339(text);
  if (!value)
    return std::unexpected(CanonicalFieldError::invalid_datetime(text, std::string(value.error().message())));
  // Seconds and nanoseconds are subtracted separately, then normalised so that nanos lies in 0 to
  // 999'999'999. For 12:05:01.000 against 12:00:00.500 this gives 301 s and -500'000'000 ns, which
  // becomes 300 s and 500'000'000 ns.
  std::int64_t secs = value->unix_seconds() - now.unix_seconds();
  std::int64_t nanos =
      static_cast<std::int64_t>(value->subsec_nanos()) - static_cast<std::int64_t>(now.subsec_nanos());
  while (nanos < 0) {
    nanos += NANOS_PER_SEC;
    --secs;
  }
  // Needed for leap seconds, whose nanosecond part can reach 1'000'000'000 or more.
  while (nanos >= NANOS_PER_SEC) {
    nanos -= NANOS_PER_SEC;
    ++secs;
  }
  const auto limit_secs = static_cast<std::int64_t>(limit.secs);
  const auto limit_nanos = static_cast<std::int64_t>(limit.nanos);
  // The limit itself is allowed. A past time gives negative secs and passes however old it is.
  if (secs < limit_secs || (secs == limit_secs && nanos <= limit_nanos)) return {};
  // secs is the whole-second part, so 300.001 s ahead is reported as 300.
  return std::unexpected(CanonicalFieldError::signed_at_in_future(secs, text));
}

}  // namespace morva::persist::records
