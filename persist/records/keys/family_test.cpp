// The family record: reading rules with their exact messages (text and byte readers), the
// always-written flag and the row hash consequences.
#include "persist/records/keys/family.hpp"

#include "base/test_rows.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {
namespace family_cases {

using testing::OutcomeCase;
using testing::read_bytes_outcome;
using testing::read_outcome;

// kHead is 42 characters and kTail 69. The columns expected in the rows built from these pieces
// depend on those lengths, so editing the text shifts them.
const std::string kHead = R"({"family_key_id":"f","family_name":"Home",)";
// The fraction keeps its trailing zero: .120Z must come back as .120Z, while the whole seconds in
// kTail are written with no fraction.
const std::string kMember = R"({"key_id":"a","joined_at":"2026-01-02T03:04:05.120Z"})";
const std::string kTail = R"("founded_at":"2026-01-02T03:04:05Z","consensus_protocol":"quorum:2/3")";

// extra goes in straight after the protocol, so it has to bring its own leading comma. With both
// arguments empty the object closes at column 42 + 11 + 2 + 69 + 1 = 125, which is where the
// missing row hash is reported.
std::string family(const std::string& members, const std::string& extra) {
  return kHead + R"("members":[)" + members + "]," + kTail + extra + "}";
}

const std::vector<OutcomeCase>& family_reading_rules_cases() {
  // Three rows share this text. One of them gives the flag after the row hash and an undeclared
  // version, which shows that objects read in any order but are written in declared order.
  static const std::string written =
      R"(ok {"family_key_id":"f","family_name":"Home","members":[{"key_id":"a","joined_at":"2026-01-02T03:04:05.120Z"}],)"
      R"("founded_at":"2026-01-02T03:04:05Z","consensus_protocol":"quorum:2/3","consensus_protocol_entrenched":false,)"
      R"("persist_row_hash":""})";
  // Expected text is either "ok " plus the compact rewrite, or the reader's message. The column is
  // that of the last character read: null ends at 42 + 14 = 56, the text "yes" at 124 + 38 = 162.
  // A repeated name is refused at the name itself, 124 + 14 = 138, before its value is read. A
  // roster entry without joined_at fails at its own closing brace, 53 + 14 = 67, so the error is
  // placed inside the family rather than at its end.
  static const std::vector<OutcomeCase> cases = {
      {"flag left out reads false and is written", read_outcome<Family>,
       family(kMember, R"(,"persist_row_hash":"")"), written},
      {"bytes alike", read_bytes_outcome<Family>, family(kMember, R"(,"persist_row_hash":"")"), written},
      {"unknown member skipped", read_outcome<Family>,
       family(kMember, R"(,"version":3,"persist_row_hash":"","consensus_protocol_entrenched":false)"),
       written},
      {"role kept", read_outcome<Family>,
       family(R"({"key_id":"a","joined_at":"2026-01-02T03:04:05Z","role":"founder"})",
              R"(,"persist_row_hash":"x")"),
       R"(ok {"family_key_id":"f","family_name":"Home","members":[{"key_id":"a","joined_at":"2026-01-02T03:04:05Z",)"
       R"("role":"founder"}],"founded_at":"2026-01-02T03:04:05Z","consensus_protocol":"quorum:2/3",)"
       R"("consensus_protocol_entrenched":false,"persist_row_hash":"x"})"},
      {"row hash required", read_outcome<Family>, family("", ""),
       "missing field `persist_row_hash` at line 1 column 125"},
      {"members null", read_outcome<Family>,
       kHead + R"("members":null,)" + kTail + R"(,"persist_row_hash":""})",
       "invalid type: unit value, expected a sequence at line 1 column 56"},
      {"flag as text", read_outcome<Family>,
       family("", R"(,"consensus_protocol_entrenched":"yes","persist_row_hash":"")"),
       "invalid type: string \"yes\", expected a boolean at line 1 column 162"},
      {"duplicate member", read_outcome<Family>, family("", R"(,"family_name":"B","persist_row_hash":"")"),
       "duplicate field `family_name` at line 1 column 138"},
      {"roster entry fault fails the family", read_bytes_outcome<Family>,
       family(R"({"key_id":"a"})", R"(,"persist_row_hash":"")"),
       "missing field `joined_at` at line 1 column 67"},
      {"array of seven", read_outcome<Family>, R"(["f","Home",[],"2026-01-02T03:04:05Z","custom:x",true,""])",
       R"(ok {"family_key_id":"f","family_name":"Home","members":[],"founded_at":"2026-01-02T03:04:05Z",)"
       R"("consensus_protocol":"custom:x","consensus_protocol_entrenched":true,"persist_row_hash":""})"},
      {"array of six ending with the flag", read_outcome<Family>,
       R"(["f","Home",[],"2026-01-02T03:04:05Z","custom:x",true])",
       "invalid length 6, expected struct Family with 7 elements at line 1 column 54"},
  };
  return cases;
}

class FamilyReadingRules : public ::testing::TestWithParam<OutcomeCase> {};

// Each row carries its own reader, so the text and byte readers run through this one body and are
// held to the same wording.
TEST_P(FamilyReadingRules, ReadingRules) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

// Values and test names come from the same table, so a failing test can be traced to its row by
// name.
INSTANTIATE_TEST_SUITE_P(Rows, FamilyReadingRules, ::testing::ValuesIn(family_reading_rules_cases()),
                         morva::test::row_names(family_reading_rules_cases(), &OutcomeCase::name));

TEST(Family, RowHashCoversTheWrittenForm) {
  // value() throws when the text does not read, so a mistyped literal fails the test instead of
  // yielding a hash to compare.
  const auto hash = [](const std::string& text) {
    return *compute_row_hash(json::read_text<Family>(text).value());
  };
  const std::string base = hash(family(kMember, R"(,"persist_row_hash":"")"));
  // The flag at its default hashes alike whether given or not; the caller's hash text never counts.
  EXPECT_EQ(hash(family(kMember, R"(,"consensus_protocol_entrenched":false,"persist_row_hash":"zz")")), base);
  // Only the flag's value differs from base here, which proves that it enters the hash.
  EXPECT_NE(hash(family(kMember, R"(,"consensus_protocol_entrenched":true,"persist_row_hash":"")")), base);
  // Naming the role "member" is not the same as leaving it out: no default role is filled in, so
  // the two rosters hash differently.
  EXPECT_NE(hash(family(R"({"key_id":"a","joined_at":"2026-01-02T03:04:05.120Z","role":"member"})",
                        R"(,"persist_row_hash":"")")),
            base);
}

}  // namespace family_cases
}  // namespace
}  // namespace morva::persist::records

namespace morva::persist::records {
namespace {
namespace family_cases {

// Reads in two stages, text to value tree and then tree to T. A syntax error gets the "unparsable:
// " prefix, so a broken literal can't be mistaken for a refusal by the record reader. T can't be
// deduced from the argument, so callers name it. Success gives a bare "ok" and the value read is
// not compared.
template <class T>
std::string read_tree(std::string_view text) {
  auto tree = json::parse_text(text);
  if (!tree) return "unparsable: " + tree.error().text();
  auto read = json::read_value<T>(*tree);
  return read ? "ok" : read.error().text();
}

// Tree messages carry no line or column, and they say "null" and "number" where the text reader
// says, for example, "unit value".
TEST(Family, ValueTreeReadsWordTheirFailuresAsTreeReads) {
  // Five elements report length 6: the flag at index 5 is filled by its default, and the missing
  // row hash at index 6 is what stops the read. Eight elements report their full count. The flag's
  // default covers absence only, so an explicit null is refused. A wrong type in the first member
  // is reported before the members missing after it, and {} names the first one declared.
  const std::pair<std::string_view, std::string_view> families[] = {
      {R"(["f","Home",[],"2026-01-02T03:04:05Z","custom:x"])",
       "invalid length 6, expected struct Family with 7 elements"},
      {R"(["f","Home",[],"2026-01-02T03:04:05Z","custom:x",true,"",9])",
       "invalid length 8, expected fewer elements in array"},
      {R"({"family_key_id":"f","family_name":"Home","members":[],"founded_at":"2026-01-02T03:04:05Z",
          "consensus_protocol":"majority","consensus_protocol_entrenched":null,"persist_row_hash":""})",
       "invalid type: null, expected a boolean"},
      {R"({"family_key_id":5})", "invalid type: number, expected a string"},
      {"{}", "missing field `family_key_id`"},
      {R"(["f","Home",[],"2026-01-02T03:04:05Z","custom:x",true,""])", "ok"},
  };
  for (const auto& [input, expected] : families) EXPECT_EQ(read_tree<Family>(input), expected) << input;
  // A record reads from an object or an array; a bare string is neither, and the message quotes
  // it.
  EXPECT_EQ(read_tree<FamilyMember>(R"("fm")"), R"(invalid type: string "fm", expected struct FamilyMember)");
  EXPECT_EQ(read_tree<FamilyMember>(R"({"key_id":"k","joined_at":"2024-05-01T10:00:00Z","role":7})"),
            "invalid type: number, expected a string");
  // An undeclared member is skipped whatever its value, here an array.
  EXPECT_EQ(read_tree<FamilyMember>(R"({"key_id":"k","joined_at":"2024-05-01T10:00:00Z","extra":[1]})"),
            "ok");
}

}  // namespace family_cases
}  // namespace
}  // namespace morva::persist::records
