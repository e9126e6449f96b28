// Fuzz target: the SQLite store's reader of the JSON it writes, beside the general reader, over
// any UTF-8 text (what the column reader lets through).
// Properties: the column reader's copy that checks UTF-8 as it goes judges every input as the
// check alone does, and copies it whole; both readers agree on every text, value or error text; a text the
// direct path takes is exactly the compact form of its value; the compact form of any value read, when the
// direct path takes it, reads back to that value.
#include "base/json/json.hpp"
#include "base/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "persist/store/sqlite/stored_json.hpp"

using morva::fuzz::check;
namespace json = morva::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = morva::fuzz::as_text(data, size);
  std::string copy = "left over";
  const bool valid = morva::is_valid_utf8(text);
  check(morva::assign_valid_utf8(copy, text) == valid, "the checking copy judges the text otherwise");
  if (!valid) return 0;
  check(copy == text, "the checking copy differs from the text");
  const auto general = json::parse_text(text);
  const auto stored = morva::persist::store::parse_stored_json(text);
  check(stored.has_value() == general.has_value(), "the readers disagree on whether the text reads");
  if (!general) {
    check(stored.error().text() == general.error().text(), "the readers word a failure differently");
    return 0;
  }
  check(*stored == *general, "the readers read different values");
  if (const auto written = morva::persist::store::read_written_json(text))
    check(json::write_compact(*written) == text, "the direct path took a text not in the written form");
  const std::string compact = json::write_compact(*general);
  if (const auto again = morva::persist::store::read_written_json(compact))
    check(*again == *general, "the written form reads back to another value");
  return 0;
}
