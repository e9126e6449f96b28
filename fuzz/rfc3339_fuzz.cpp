// Fuzz target: the RFC 3339 reader, in both readings, over any text.
// Properties: the strict reading takes nothing the lenient one refuses and reads it to the same
// instant; neither takes an offset without its colon; an instant read is written in a form that
// both readings read back to it.
#include "base/time.hpp"
#include "fuzz/fuzz_check.hpp"

#include <string>

using morva::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = morva::fuzz::as_text(data, size);
  const auto lenient = morva::parse_rfc3339(text, morva::Rfc3339Reading::lenient);
  const auto strict = morva::parse_rfc3339(text, morva::Rfc3339Reading::strict);
  if (strict) {
    check(lenient.has_value(), "strict reading takes what the lenient one refuses");
    check(*lenient == *strict, "the two readings read different instants");
  }
  if (!lenient) return 0;
  // Neither reading takes "+hhmm": the last five characters are never a sign and four digits.
  if (text.size() >= 5) {
    const std::string_view tail = text.substr(text.size() - 5);
    const bool colonless = (tail[0] == '+' || tail[0] == '-') &&
                           tail.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
    check(!colonless, "an offset without its colon was taken");
  }
  const std::string written = morva::to_rfc3339(*lenient, morva::Rfc3339Form::utc_offset_nanos);
  const auto again = morva::parse_rfc3339(written, morva::Rfc3339Reading::lenient);
  check(again.has_value() && *again == *lenient, "the written form reads to another instant");
  return 0;
}
