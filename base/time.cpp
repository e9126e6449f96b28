// Calendar arithmetic, the RFC 3339 writer and the lenient RFC 3339 reader of base/time.hpp.
//
// The reader works left to right over the text and reports the first problem it meets, so the
// kind of error depends on where the text goes wrong: a bad byte is Invalid, a text that stops
// early is TooShort, a field beyond its range is OutOfRange (checked as soon as it is read, except
// day-of-month and the offset size, which are checked once the whole text is read).
#include "base/time.hpp"

#include <chrono>

namespace morva {
namespace {

// Converts between seconds since 1970, calendar fields and RFC 3339 text. Parsing first tries
// read_written_form, a fixed-position reader for the common shape, and passes any text it declines
// to Rfc3339Reader, which consumes the text from the front and alone decides the kind of error.
// Both end in days_from_civil, while writing goes through to_civil and civil_from_days, its
// inverse. A leap second is held as second 59 with 1,000,000,000 added to the nanoseconds, and the
// parsers, the civil conversions and the arithmetic all depend on that form.
constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kMinYear = -262'144;  // the range the reader accepts
constexpr std::int64_t kMaxYear = 262'143;

// Days since 1970-01-01 of a proleptic Gregorian date (valid for any representable year).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the year's end; January and February
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so a negative year is shifted first to round down: year -1
  // gives era -1 and year 399 of it.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // (153 * n + 2) / 5 is the number of days before month n counted from March: April is 1 and
  // gives 31, January is 10 and gives 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146,097 days, and 719,468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 the era is 4 and doe 135,080, so 584,388 + 135,080 - 719,468 = 0.
  return era * 146'097 + static_cast<std::int64_t>(doe) - 719'468;
}

struct Ymd {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

// Inverse of days_from_civil, using the same eras and March-based years; the constants of the two
// must match.
constexpr Ymd civil_from_days(std::int64_t z) {
  z += 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const auto doe = static_cast<unsigned>(z - era * 146'097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era alone: for doe 146,096 it gives 145,999 / 365 = 399, where 146,000 would give year 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the civil year that began after the March-based one.
  return {y + (m <= 2 ? 1 : 0), m, d};
}

constexpr bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `m` must be 1 to 12, as it indexes the table; callers check the month before the day.
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// `width` is a minimum, so longer values are written whole. The digits are gathered from the last
// to the first and then written backwards; the loop runs at least once, so 0 yields a digit. 24
// bytes hold the 20 digits of the largest 64-bit value.
void append_digits(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// --- reader -----------------------------------------------------------------------------------

using Kind = TimeParseError::Kind;

// Decodes the code point at the front of `s` (0 when `s` is empty) and its length in bytes.
std::pair<char32_t, std::size_t> front_code_point(std::string_view s) {
  if (s.empty()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte alone gives the length. A continuation byte in front, or a sequence cut off by
  // the end of the text, counts as one byte of U+FFFD, which is not white space and so stops
  // trim_start.
  const std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  if (len == 1 || s.size() < len) return {0xFFFD, 1};
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {cp, len};
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    const auto [cp, len] = front_code_point(s);
    if (!is_white_space(cp)) break;
    s.remove_prefix(len);
  }
  return s;
}

// Values as read. The day is checked against 31 and the year against 32 bits until assemble
// applies the real limits; the offset is positive east of UTC.
struct Fields {
  std::int64_t year = 0;
  std::int64_t month = 0, day = 0, hour = 0, minute = 0, second = 0, nanosecond = 0;
  std::int64_t offset_seconds = 0;
};

// Holds the text still to be read in `s_`; each step removes what it accepts, so the steps must
// run in the order of the text. A step returns the kind of its error, or nullopt on success. An
// object serves for one run.
class Rfc3339Reader {
 public:
  Rfc3339Reader(std::string_view text, Rfc3339Reading reading)
      : s_(text), strict_(reading == Rfc3339Reading::strict) {}

  std::expected<Timestamp, TimeParseError> run() {
    Fields f;
    if (auto e = read_date(f)) return fail(*e);
    // A date alone ends before its time: the input is short, as for any other early end.
    if (s_.empty()) return fail(Kind::TooShort);
    if (s_[0] != 'T' && s_[0] != 't' && s_[0] != ' ') return fail(Kind::Invalid);
    s_.remove_prefix(1);
    if (auto e = read_time(f)) return fail(*e);
    // Blanks may stand before the offset in the lenient reading, but nothing skips them after it,
    // so a trailing blank is TooLong in both readings.
    blanks();
    if (auto e = read_offset(f)) return fail(*e);
    if (!s_.empty()) return fail(Kind::TooLong);
    return assemble(f);
  }

 private:
  static std::unexpected<TimeParseError> fail(Kind k) { return std::unexpected(TimeParseError{k}); }

  // Blanks are tolerated only by the lenient reading.
  void blanks() {
    if (!strict_) s_ = trim_start(s_);
  }

  // The strict reading takes exactly `max` digits where the lenient one takes 1 to `max`.
  std::optional<Kind> fixed_number(std::size_t max, std::int64_t& out) {
    const std::size_t before = s_.size();
    if (auto e = number(max, out)) return e;
    // With "2026-1-02" the month takes one digit and a hyphen follows, so the strict reading says
    // Invalid; "2026-1" stops there and is TooShort.
    if (strict_ && before - s_.size() != max) return s_.empty() ? Kind::TooShort : Kind::Invalid;
    return std::nullopt;
  }

  // Between 1 and `max` ASCII digits.
  std::optional<Kind> number(std::size_t max, std::int64_t& out) {
    if (s_.empty()) return Kind::TooShort;
    std::int64_t n = 0;
    std::size_t i = 0;
    for (; i < s_.size() && i < max; ++i) {
      const char c = s_[i];
      if (c < '0' || c > '9') break;
      // Overflow is possible only for a signed year, which has no limit on its digits; the other
      // callers allow nine at most.
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, c - '0', &n)) {
        return Kind::OutOfRange;
      }
    }
    if (i == 0) return Kind::Invalid;
    s_.remove_prefix(i);
    out = n;
    return std::nullopt;
  }

  std::optional<Kind> field(std::size_t max, std::int64_t lo, std::int64_t hi, std::int64_t& out) {
    blanks();
    if (auto e = fixed_number(max, out)) return e;
    // The range is tested before the next literal is read, so "2026-13x" reports the month and not
    // the x.
    if (out < lo || out > hi) return Kind::OutOfRange;
    return std::nullopt;
  }

  std::optional<Kind> literal(char c) {
    blanks();
    if (s_.empty()) return Kind::TooShort;
    if (s_[0] != c) return Kind::Invalid;
    s_.remove_prefix(1);
    return std::nullopt;
  }

  std::optional<Kind> read_date(Fields& f) {
    blanks();
    // A signed year may have any number of digits, and its digits must follow the sign directly.
    // In the strict reading a sign falls to fixed_number and is Invalid.
    if (!strict_ && !s_.empty() && (s_[0] == '-' || s_[0] == '+')) {
      const bool negative = s_[0] == '-';
      s_.remove_prefix(1);
      if (auto e = number(SIZE_MAX, f.year)) return e;
      if (negative) f.year = -f.year;
    } else if (auto e = fixed_number(4, f.year)) {
      return e;
    }
    // Wider than the range assemble accepts: for a year such as 300000 an error further on in the
    // text is reported first.
    if (f.year < INT32_MIN || f.year > INT32_MAX) return Kind::OutOfRange;
    if (auto e = literal('-')) return e;
    if (auto e = field(2, 1, 12, f.month)) return e;
    if (auto e = literal('-')) return e;
    return field(2, 1, 31, f.day);
  }

  std::optional<Kind> read_time(Fields& f) {
    if (auto e = field(2, 0, 23, f.hour)) return e;
    if (auto e = literal(':')) return e;
    if (auto e = field(2, 0, 59, f.minute)) return e;
    if (auto e = literal(':')) return e;
    // 60 is let through for a leap second, whatever the hour and minute.
    if (auto e = field(2, 0, 60, f.second)) return e;
    if (!s_.empty() && s_[0] == '.') {
      s_.remove_prefix(1);
      const std::size_t before = s_.size();
      std::int64_t digits = 0;
      if (auto e = number(9, digits)) return e;
      // Indexed by the number of digits read, to bring them to nanoseconds: ".25" is 25 with two
      // digits, times 10,000,000, or 250,000,000. Index 0 is not reached, since number fails
      // without a digit. Digits after the ninth are dropped without rounding.
      constexpr std::int64_t kScale[] = {0,      100'000'000, 10'000'000, 1'000'000, 100'000,
                                         10'000, 1'000,       100,        10,        1};
      f.nanosecond = digits * kScale[before - s_.size()];
      while (!s_.empty() && s_[0] >= '0' && s_[0] <= '9') s_.remove_prefix(1);
    }
    return std::nullopt;
  }

  // Needs at least two bytes in `s`; both uses check the size first. `hi_max` limits the first
  // digit, so '5' holds minutes to 59.
  static bool two_digits(std::string_view s, char hi_max) {
    return s[0] >= '0' && s[0] <= hi_max && s[1] >= '0' && s[1] <= '9';
  }

  std::optional<Kind> read_offset(Fields& f) {
    // Setting bit 0x20 folds ASCII case, so "UTC", "utc" and mixtures all match.
    if (!strict_ && s_.size() >= 3 && (s_[0] | 0x20) == 'u' && (s_[1] | 0x20) == 't' &&
        (s_[2] | 0x20) == 'c') {
      s_.remove_prefix(3);
      f.offset_seconds = 0;
      return std::nullopt;
    }
    if (s_.empty()) return Kind::TooShort;
    if (s_[0] == 'Z' || s_[0] == 'z') {
      s_.remove_prefix(1);
      return std::nullopt;
    }
    bool negative;
    if (s_[0] == '+' || s_[0] == '-') {
      negative = s_[0] == '-';
      s_.remove_prefix(1);
    } else if (s_.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
      negative = true;
      s_.remove_prefix(3);
    } else {
      return Kind::Invalid;
    }
    if (s_.size() < 2) return Kind::TooShort;
    // Hours up to 99 pass here; assemble turns down an offset of a day or more, so +24:00 is
    // OutOfRange only after the whole text is read.
    if (!two_digits(s_, '9')) return Kind::Invalid;
    const std::int64_t hours = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    // Both readings need the colon: "+0100" is no RFC 3339 offset.
    if (s_.empty()) return Kind::TooShort;
    if (s_[0] != ':') return Kind::Invalid;
    s_.remove_prefix(1);
    if (s_.size() < 2) return Kind::TooShort;
    // Two digits from 60 to 99 are a number out of range, while anything else is a wrong
    // character.
    if (!two_digits(s_, '5')) return two_digits(s_, '9') ? Kind::OutOfRange : Kind::Invalid;
    const std::int64_t minutes = (s_[0] - '0') * 10 + (s_[1] - '0');
    s_.remove_prefix(2);
    const std::int64_t seconds = hours * 3600 + minutes * 60;
    f.offset_seconds = negative ? -seconds : seconds;
    return std::nullopt;
  }

  static std::expected<Timestamp, TimeParseError> assemble(const Fields& f) {
    if (f.year < kMinYear || f.year > kMaxYear) return fail(Kind::OutOfRange);
    const auto month = static_cast<unsigned>(f.month);
    // The month is already known to be 1 to 12 from read_date, which days_in_month requires.
    if (f.day > days_in_month(f.year, month)) return fail(Kind::OutOfRange);
    if (f.offset_seconds <= -kSecondsPerDay || f.offset_seconds >= kSecondsPerDay) {
      return fail(Kind::OutOfRange);
    }
    const bool leap = f.second == 60;
    const std::int64_t local = days_from_civil(f.year, month, static_cast<unsigned>(f.day)) * kSecondsPerDay +
                               f.hour * 3600 + f.minute * 60 + (leap ? 59 : f.second);
    // The offset is how far local time is ahead of UTC: 12:00+02:00 is 10:00 UTC.
    const std::int64_t utc = local - f.offset_seconds;
    constexpr std::int64_t kMin = days_from_civil(kMinYear, 1, 1) * kSecondsPerDay;
    constexpr std::int64_t kMax = days_from_civil(kMaxYear, 12, 31) * kSecondsPerDay + 86'399;
    // The year was in range, but the offset can still move the moment past either end: the first
    // hour of the lowest year at +01:00 lies before kMin.
    if (utc < kMin || utc > kMax) return fail(Kind::Impossible);
    const auto nanos = static_cast<std::uint32_t>(f.nanosecond + (leap ? 1'000'000'000 : 0));
    return *Timestamp::from_unix(utc, nanos);
  }

  std::string_view s_;
  bool strict_;
};

}  // namespace

std::optional<Timestamp> Timestamp::from_civil(const CivilTime& c) {
  // The month test must come first, as days_in_month indexes its table with it.
  if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > days_in_month(c.year, c.month)) {
    return std::nullopt;
  }
  if (c.hour > 23 || c.minute > 59 || c.second > 60 || c.nanosecond >= 1'000'000'000u) {
    return std::nullopt;
  }
  // Keeps days_from_civil far from overflow.
  if (c.year < -(INT64_C(1) << 40) || c.year > (INT64_C(1) << 40)) return std::nullopt;
  const bool leap = c.second == 60;
  const std::int64_t secs = days_from_civil(c.year, c.month, c.day) * kSecondsPerDay + c.hour * 3600 +
                            c.minute * 60 + (leap ? 59 : c.second);
  // A leap second keeps the seconds of :59 and carries the extra second in the nanoseconds, which
  // to_civil undoes.
  return Timestamp(secs, c.nanosecond + (leap ? 1'000'000'000u : 0u));
}

Timestamp Timestamp::now() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970.
  return from_unix_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

CivilTime Timestamp::to_civil() const {
  // Rounding down matters before 1970: -1 s must become day -1 and second 86,399, where truncation
  // would give day 0 and a negative second of the day.
  const std::int64_t days = floor_div(secs_, kSecondsPerDay);
  const auto sod = static_cast<unsigned>(floor_mod(secs_, kSecondsPerDay));
  const Ymd ymd = civil_from_days(days);
  CivilTime c;
  c.year = ymd.year;
  c.month = ymd.month;
  c.day = ymd.day;
  c.hour = sod / 3600;
  c.minute = sod / 60 % 60;
  c.second = sod % 60;
  c.nanosecond = nanos_;
  // Nanoseconds of a full second or more mark a leap second, which is shown as :60 when the
  // seconds stand at :59.
  if (nanos_ >= 1'000'000'000u) {
    c.second += 1;
    c.nanosecond -= 1'000'000'000u;
  }
  return c;
}

std::optional<Timestamp> Timestamp::checked_add(Duration d) const {
  // Keeps the cast to a signed value below from turning negative.
  if (d.secs > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  // A leap second is first folded into the second after it, so 23:59:60.5 counts as 00:00:00.5 and
  // the sum does not come out in leap form.
  std::int64_t secs = secs_ + nanos_ / 1'000'000'000;
  std::uint32_t nanos = nanos_ % 1'000'000'000 + d.nanos;
  // Two parts below one second add up to less than two, so one carry is enough: 0.7 s + 0.6 s
  // leaves 0.3 s and carries 1.
  if (nanos >= 1'000'000'000u) {
    nanos -= 1'000'000'000u;
    if (__builtin_add_overflow(secs, 1, &secs)) return std::nullopt;
  }
  if (__builtin_add_overflow(secs, static_cast<std::int64_t>(d.secs), &secs)) return std::nullopt;
  return Timestamp(secs, nanos);
}

std::optional<Timestamp> Timestamp::checked_sub(Duration d) const {
  if (d.secs > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  std::int64_t secs = secs_ + nanos_ / 1'000'000'000;
  std::uint32_t nanos = nanos_ % 1'000'000'000;
  // Borrows a second before the unsigned subtraction, which would otherwise wrap: 0.2 s - 0.5 s
  // becomes 1.2 s - 0.5 s = 0.7 s with one second less.
  if (nanos < d.nanos) {
    nanos += 1'000'000'000u;
    if (__builtin_sub_overflow(secs, 1, &secs)) return std::nullopt;
  }
  nanos -= d.nanos;
  if (__builtin_sub_overflow(secs, static_cast<std::int64_t>(d.secs), &secs)) return std::nullopt;
  return Timestamp(secs, nanos);
}

std::optional<Duration> Timestamp::duration_since(Timestamp earlier) const {
  const std::int64_t a_secs = secs_ + nanos_ / 1'000'000'000;
  const std::uint32_t a_nanos = nanos_ % 1'000'000'000;
  const std::int64_t b_secs = earlier.secs_ + earlier.nanos_ / 1'000'000'000;
  const std::uint32_t b_nanos = earlier.nanos_ % 1'000'000'000;
  // Equal times pass and give a zero duration; a leap second equals the second that follows it.
  if (a_secs < b_secs || (a_secs == b_secs && a_nanos < b_nanos)) return std::nullopt;
  // Subtracted as unsigned because the distance between two signed values may not fit in a signed
  // one.
  std::uint64_t secs = static_cast<std::uint64_t>(a_secs) - static_cast<std::uint64_t>(b_secs);
  std::uint32_t nanos = a_nanos;
  if (nanos < b_nanos) {
    nanos += 1'000'000'000u;
    // Cannot wrap: with the smaller nanoseconds, the later time must have the larger seconds.
    secs -= 1;
  }
  return Duration{secs, nanos - b_nanos};
}

void append_rfc3339(std::string& out, Timestamp t, Rfc3339Form form) {
  const CivilTime c = t.to_civil();
  // Years outside 0 to 9999 carry a sign and at least four digits, such as -0005 and +10000; only
  // the lenient reading takes them back.
  if (c.year >= 0 && c.year <= 9999) {
    append_digits(out, static_cast<std::uint64_t>(c.year), 4);
  } else {
    out.push_back(c.year < 0 ? '-' : '+');
    append_digits(
        out, c.year < 0 ? 0 - static_cast<std::uint64_t>(c.year) : static_cast<std::uint64_t>(c.year), 4);
  }
  out.push_back('-');
  append_digits(out, c.month, 2);
  out.push_back('-');
  append_digits(out, c.day, 2);
  out.push_back('T');
  append_digits(out, c.hour, 2);
  out.push_back(':');
  append_digits(out, c.minute, 2);
  out.push_back(':');
  append_digits(out, c.second, 2);
  const std::uint32_t ns = c.nanosecond;
  switch (form) {
    case Rfc3339Form::utc_z:
    case Rfc3339Form::utc_offset:
      if (ns == 0) break;
      out.push_back('.');
      // Uses the shortest group of 3, 6 or 9 digits that loses nothing: 250,000,000 ns gives .250
      // and 1,000 ns gives .000001.
      if (ns % 1'000'000 == 0) {
        append_digits(out, ns / 1'000'000, 3);
      } else if (ns % 1000 == 0) {
        append_digits(out, ns / 1000, 6);
      } else {
        append_digits(out, ns, 9);
      }
      break;
    case Rfc3339Form::utc_offset_nanos:
      out.push_back('.');
      append_digits(out, ns, 9);
      break;
    case Rfc3339Form::utc_z_millis:
      out.push_back('.');
      // Cut off, not rounded: 999,999,999 ns gives .999, so the seconds need no carry.
      append_digits(out, ns / 1'000'000, 3);
      break;
    case Rfc3339Form::utc_z_micros:
      out.push_back('.');
      append_digits(out, ns / 1000, 6);
      break;
  }
  const bool z =
      form == Rfc3339Form::utc_z || form == Rfc3339Form::utc_z_millis || form == Rfc3339Form::utc_z_micros;
  out.append(z ? "Z" : "+00:00");
}

std::string to_rfc3339(Timestamp t, Rfc3339Form form) {
  std::string out;
  // The longest text with a four-digit year is 35 characters: 19 for date and time, 10 for the
  // fraction and 6 for the offset.
  out.reserve(36);
  append_rfc3339(out, t, form);
  return out;
}

std::string_view TimeParseError::message() const {
  switch (kind) {
    case Kind::OutOfRange:
      return "input is out of range";
    case Kind::Impossible:
      return "no possible date and time matching input";
    case Kind::NotEnough:
      return "input is not enough for unique date and time";
    case Kind::Invalid:
      return "input contains invalid characters";
    case Kind::TooShort:
      return "premature end of input";
    case Kind::TooLong:
      return "trailing input";
    case Kind::BadFormat:
      return "bad or unsupported format string";
  }
  return "input contains invalid characters";
}

namespace {

// The form this system writes (YYYY-MM-DDThh:mm:ss, a fraction of up to nine digits or none,
// then "+00:00" or "Z"), which both readings take alike, read without the general reader; none
// for any other text (a leap second too), which the general reader then reads as before.
std::optional<Timestamp> read_written_form(std::string_view t) {
  // The shortest accepted text is 19 characters and a Z. Testing the size first makes the fixed
  // positions below, t[19] included, valid to read.
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  const auto digit = [&](std::size_t i) {
    // A character below '0' wraps to a huge unsigned value, so a single comparison with 10 rules
    // out both sides.
    return static_cast<unsigned>(static_cast<unsigned char>(t[i]) - '0');
  };
  const auto two = [&](std::size_t i) -> unsigned {
    const unsigned a = digit(i), b = digit(i + 1);
    // 100 lies above every upper limit tested below, so a non-digit fails the same range check as
    // a number too large.
    return a < 10 && b < 10 ? a * 10 + b : 100;
  };
  const unsigned y0 = digit(0), y1 = digit(1), y2 = digit(2), y3 = digit(3);
  if (y0 > 9 || y1 > 9 || y2 > 9 || y3 > 9) return std::nullopt;
  const std::int64_t year = y0 * 1000 + y1 * 100 + y2 * 10 + y3;
  const unsigned month = two(5), day = two(8), hour = two(11), minute = two(14), second = two(17);
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 59) {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::uint32_t nanos = 0;
  if (t[i] == '.') {
    const std::size_t first = ++i;
    for (; i < t.size() && digit(i) < 10; ++i) {
      // A tenth digit goes to the general reader, which accepts it and drops it.
      if (i - first == 9) return std::nullopt;
      nanos = nanos * 10 + digit(i);
    }
    if (i == first) return std::nullopt;
    // Scales to nanoseconds: ".25" is 25 after two digits, and seven more steps give 250,000,000.
    for (std::size_t k = i - first; k < 9; ++k) nanos *= 10;
  }
  const std::string_view offset = t.substr(i);
  if (offset != "Z" && offset != "+00:00") return std::nullopt;
  return Timestamp::from_unix(
      days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second, nanos);
}

}  // namespace

std::expected<Timestamp, TimeParseError> parse_rfc3339(std::string_view text, Rfc3339Reading reading) {
  // The fast path ignores `reading`, so it may accept only texts that both readings take with the
  // same result. Its nullopt is no verdict on the text: the general reader starts again from the
  // beginning.
  if (auto written = read_written_form(text)) return *written;
  return Rfc3339Reader(text, reading).run();
}

}  // namespace morva
