// The opt-in test of the canonical field forms of a JSON document: timestamps in the one 24-byte
// form (YYYY-MM-DDTHH:MM:SS.sssZ), an envelope's own `sent_at` in the form its signatures cover,
// lower-case hex, and `signed_at` at most 300 seconds ahead of the reference time. Members are chosen by
// name; the walk stops at the first failure.
//
// Invariants: pure; the document is never changed; an offending value is echoed in its display
// form, never cut inside a character.
// Not here: canonicalisation itself (producing canonical JSON never runs these tests).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace morva::persist::records {

class CanonicalFieldError {
 public:
  enum class Kind { InvalidDatetime, InvalidHex, SignedAtInFuture };

  [[nodiscard]] static CanonicalFieldError invalid_datetime(std::string_view value, std::string detail);
  [[nodiscard]] static CanonicalFieldError invalid_hex(std::string_view value, std::string detail);
  [[nodiscard]] static CanonicalFieldError signed_at_in_future(std::int64_t seconds_ahead,
                                                               std::string_view value);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::string& value() const { return value_; }  // display form
  [[nodiscard]] const std::string& detail() const { return detail_; }
  [[nodiscard]] std::int64_t seconds_ahead() const { return seconds_ahead_; }
  // "canonicalization_timestamp", "canonicalization_hex", "signed_at_in_future".
  [[nodiscard]] std::string_view kind_token() const;
  // "VUQ §0.5 invalid datetime: {value} — {detail}", ...
  [[nodiscard]] std::string message() const;
  friend bool operator==(const CanonicalFieldError&, const CanonicalFieldError&) = default;

 private:
  CanonicalFieldError(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}
  Kind kind_;
  std::string value_;
  std::string detail_;
  std::int64_t seconds_ahead_ = 0;
};

// At most 128 bytes: whole; more than 128 characters: the first 128 and "…"; otherwise whole.
[[nodiscard]] std::string truncate_for_display(std::string_view value);

// Walks arrays in order and objects in byte order of member names; text members are tested by
// name (signed_at; valid_from, valid_to, scrub_timestamp, *_at; *_hex and hash; an all-hex
// signature). The document's own top-level `sent_at` is the envelope's, tested as
// validate_signed_sent_at does. The first failure in walk order is returned.
[[nodiscard]] std::expected<void, CanonicalFieldError> validate_envelope_canonical_form(
    const json::Value& document, Timestamp now);

// An envelope's `sent_at` (a top-level text member; anything else passes) only in the text its
// signatures can cover (verify::read_signed_sent_at); otherwise InvalidDatetime with that reason.
[[nodiscard]] std::expected<void, CanonicalFieldError> validate_signed_sent_at(const json::Value& envelope);

[[nodiscard]] std::expected<void, CanonicalFieldError> validate_vuq_timestamp(std::string_view text);
[[nodiscard]] std::expected<void, CanonicalFieldError> validate_lower_hex(std::string_view text);
// `text` (already in the canonical form) may lie at most `limit` after `now`.
[[nodiscard]] std::expected<void, CanonicalFieldError> parse_rfc3339_checked(std::string_view text,
                                                                             Timestamp now, Duration limit);

}  // namespace morva::persist::records
