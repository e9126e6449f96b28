// UTC time for the whole system: the instant type `Timestamp`, the span type `Duration`, the one
// RFC 3339 writer (with its few fixed forms) and the RFC 3339 reader (lenient or strict).
//
// Invariants: a Timestamp is seconds since 1970-01-01T00:00:00Z plus nanoseconds below
// 2'000'000'000; nanoseconds of 1'000'000'000 or more mark a leap second and occur only on second
// 59 of a minute (23:59:60.5 is held as 23:59:59 plus 1'500'000'000 ns). Ordering is by
// (seconds, nanoseconds), so a leap second sorts between :59 and the next minute.
// A Duration keeps nanoseconds below 1'000'000'000.
//
// Not here: time zones other than UTC, local time, monotonic clocks. Text forms inside messages
// ("2026-01-02 03:04:05 UTC", "1.5s") live in base/text_forms.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva {

// A non-negative span of time: whole seconds and the nanoseconds below one second.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // < 1'000'000'000

  // Carries whole seconds out of `nanos`; none when the seconds overflow.
  [[nodiscard]] static constexpr std::optional<Duration> from_parts(std::uint64_t secs, std::uint64_t nanos) {
    const std::uint64_t carry = nanos / 1'000'000'000u;
    if (secs > UINT64_MAX - carry) return std::nullopt;
    return Duration{secs + carry, static_cast<std::uint32_t>(nanos % 1'000'000'000u)};
  }
  [[nodiscard]] static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  [[nodiscard]] static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000 * 1'000'000)};
  }
  [[nodiscard]] static constexpr Duration from_micros(std::uint64_t us) {
    return {us / 1'000'000, static_cast<std::uint32_t>(us % 1'000'000 * 1000)};
  }
  [[nodiscard]] static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
  }
  // Saturates at UINT64_MAX milliseconds.
  [[nodiscard]] constexpr std::uint64_t as_millis() const {
    if (secs > (UINT64_MAX - 999) / 1000) return UINT64_MAX;
    return secs * 1000 + nanos / 1'000'000;
  }

  friend constexpr bool operator==(const Duration&, const Duration&) = default;
  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// A calendar date and time of day in UTC (proleptic Gregorian calendar, astronomical years:
// year 0 is 1 BC). `second` is 60 during a leap second.
struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1;            // 1..12
  unsigned day = 1;              // 1..31
  unsigned hour = 0;             // 0..23
  unsigned minute = 0;           // 0..59
  unsigned second = 0;           // 0..60
  std::uint32_t nanosecond = 0;  // < 1'000'000'000

  friend constexpr bool operator==(const CivilTime&, const CivilTime&) = default;
};

// An instant in UTC with nanosecond resolution; a leap second is representable.
class Timestamp {
 public:
  constexpr Timestamp() = default;  // the Unix epoch

  // Unix seconds plus nanoseconds; nanos >= 1e9 (a leap second) only on second 59 of a minute.
  [[nodiscard]] static constexpr std::optional<Timestamp> from_unix(std::int64_t seconds,
                                                                    std::uint32_t nanos) {
    if (nanos >= 2'000'000'000u) return std::nullopt;
    if (nanos >= 1'000'000'000u && floor_mod(seconds, 60) != 59) return std::nullopt;
    return Timestamp(seconds, nanos);
  }
  [[nodiscard]] static constexpr Timestamp from_unix_seconds(std::int64_t s) { return {s, 0}; }
  [[nodiscard]] static constexpr Timestamp from_unix_millis(std::int64_t ms) {
    return {floor_div(ms, 1000), static_cast<std::uint32_t>(floor_mod(ms, 1000) * 1'000'000)};
  }
  [[nodiscard]] static constexpr Timestamp from_unix_micros(std::int64_t us) {
    return {floor_div(us, 1'000'000), static_cast<std::uint32_t>(floor_mod(us, 1'000'000) * 1000)};
  }
  [[nodiscard]] static constexpr Timestamp from_unix_nanos(std::int64_t ns) {
    return {floor_div(ns, 1'000'000'000), static_cast<std::uint32_t>(floor_mod(ns, 1'000'000'000))};
  }
  // None when a field is out of its range (month 13, February 30, second 60 off minute end...).
  // Second 60 is accepted at the end of any minute, as the RFC 3339 reader does.
  [[nodiscard]] static std::optional<Timestamp> from_civil(const CivilTime& civil);
  // The system clock (CLOCK_REALTIME).
  [[nodiscard]] static Timestamp now();

  [[nodiscard]] constexpr std::int64_t unix_seconds() const { return secs_; }
  // 0..1'999'999'999; at least 1e9 during a leap second.
  [[nodiscard]] constexpr std::uint32_t subsec_nanos() const { return nanos_; }
  [[nodiscard]] constexpr bool is_leap_second() const { return nanos_ >= 1'000'000'000u; }
  // Whole milliseconds / microseconds since the epoch; a leap second counts into the next second.
  [[nodiscard]] constexpr std::int64_t unix_millis() const {
    return secs_ * 1000 + static_cast<std::int64_t>(nanos_ / 1'000'000);
  }
  [[nodiscard]] constexpr std::int64_t unix_micros() const {
    return secs_ * 1'000'000 + static_cast<std::int64_t>(nanos_ / 1000);
  }
  [[nodiscard]] CivilTime to_civil() const;

  // Plain arithmetic on the time line (a leap second is folded into the following second).
  [[nodiscard]] std::optional<Timestamp> checked_add(Duration d) const;
  [[nodiscard]] std::optional<Timestamp> checked_sub(Duration d) const;
  // The span from `earlier` to this instant; none when `earlier` is later.
  [[nodiscard]] std::optional<Duration> duration_since(Timestamp earlier) const;

  friend constexpr bool operator==(const Timestamp&, const Timestamp&) = default;
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  constexpr Timestamp(std::int64_t s, std::uint32_t n) : secs_(s), nanos_(n) {}
  static constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - (a % b < 0 ? 1 : 0);
  }
  static constexpr std::int64_t floor_mod(std::int64_t a, std::int64_t b) {
    return a % b + (a % b < 0 ? b : 0);
  }

  std::int64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

// The RFC 3339 forms the system writes. Years 0000..9999 take four digits, other years their
// sign and at least four digits (+10000, -0001); a leap second is written as second 60.
// Only the fixed-width forms sort as text in time order (".120Z" sorts before "Z").
enum class Rfc3339Form {
  utc_z,             // 2026-01-02T03:04:05Z, .120Z, .000001Z, .000000007Z (0/3/6/9 digits)
  utc_offset,        // the same with +00:00 in place of Z
  utc_offset_nanos,  // 2026-01-02T03:04:05.000000000+00:00 (always nine digits)
  utc_z_millis,      // 2026-01-02T03:04:05.000Z (always three digits, truncated)
  utc_z_micros,      // 2026-01-02T03:04:05.000000Z (always six digits, truncated)
};

[[nodiscard]] std::string to_rfc3339(Timestamp t, Rfc3339Form form = Rfc3339Form::utc_z);
void append_rfc3339(std::string& out, Timestamp t, Rfc3339Form form = Rfc3339Form::utc_z);

// Why an RFC 3339 text did not read; `message()` is the exact text used in read errors.
struct TimeParseError {
  enum class Kind {
    OutOfRange,  // "input is out of range"
    Impossible,  // "no possible date and time matching input"
    NotEnough,   // "input is not enough for unique date and time"
    Invalid,     // "input contains invalid characters"
    TooShort,    // "premature end of input"
    TooLong,     // "trailing input"
    BadFormat,   // "bad or unsupported format string"
  };
  Kind kind;
  [[nodiscard]] std::string_view message() const;
  friend bool operator==(const TimeParseError&, const TimeParseError&) = default;
};

// How strictly an RFC 3339 text is read.
//   lenient: date YYYY-MM-DD (or a signed year of any length); one of T, t or space; hh:mm:ss
//     with an optional fraction (digits past the ninth are dropped); optional white space; an
//     offset: Z, z, UTC in any case, or a sign (+, -, U+2212) with hh ':' mm. Blanks are also
//     tolerated before each number.
//   strict: the same without any blank, a signed year or "UTC": a four-digit year, every other
//     field exactly two digits, the offset Z, z or a sign with hh ':' mm.
// Neither takes an offset without its colon.
// In both nothing may follow, and the result is converted to UTC.
enum class Rfc3339Reading { lenient, strict };
[[nodiscard]] std::expected<Timestamp, TimeParseError> parse_rfc3339(
    std::string_view text, Rfc3339Reading reading = Rfc3339Reading::lenient);

}  // namespace morva
