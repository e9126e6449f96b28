// The witness comparison over stored rows: outcomes, equivocations across namespace orders,
// malformed roots failing the whole call, and the event built from an equivocation.
#include "persist/federation/witness_comparison.hpp"

#include "base/json/json.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::federation {
namespace {
namespace witness_comparison_cases {

using records::WitnessCorpusRow;

// The peer is the same for each row, so the cases can vary only the epoch, the namespaces and the
// root. The root is taken as given, which lets a case pass a malformed one.
WitnessCorpusRow row(std::uint64_t epoch, std::vector<std::string> namespaces, std::string root) {
  WitnessCorpusRow r;
  r.peer_id = "peer-1";
  r.epoch_id = epoch;
  r.claim_namespaces = std::move(namespaces);
  r.merkle_root = std::move(root);
  return r;
}

const std::string kRootA(64, 'a');
// 63 lower-case characters plus one upper-case "B" make the 64 that a root needs. The event test
// below expects 64 lower-case ones for this root.
const std::string kRootB = std::string(63, 'b') + "B";  // upper case is accepted

// Flattens a comparison to one string, so that a table row can state its expectation as text. Of
// equivocations only the number of records is kept; their content is checked in the event test.
std::string outcome(const std::vector<WitnessCorpusRow>& rows) {
  auto compared = decode_witness_rows(rows);
  if (!compared) return "error " + compared.error().message();
  if (std::holds_alternative<verify::WitnessComparison::Consistent>(compared->result)) return "consistent";
  if (std::holds_alternative<verify::WitnessComparison::Divergent>(compared->result)) return "divergent";
  return "equivocations " +
         std::to_string(std::get<verify::WitnessComparison::Equivocating>(compared->result).records.size());
}

struct WitnessComparisonCase {
  const char* name;
  std::vector<WitnessCorpusRow> rows;
  std::string expected;
};

const std::vector<WitnessComparisonCase>& witness_comparison_cases() {
  // Rows compete only inside a group of equal epoch and equal namespace set, where order does not
  // count: {"a","b"} and {"b","a"} at epoch 1 are one group, so two roots there are an
  // equivocation, while different roots in different groups are merely divergent. Three distinct
  // roots in one group give 2 records, one fewer than the roots, and not the 3 possible pairs. One
  // malformed root turns the whole result into an error, whether it stands in the first or the
  // second row.
  static const std::vector<WitnessComparisonCase> cases = {
      {"no rows", {}, "consistent"},
      {"one root everywhere", {row(1, {"a"}, kRootA), row(2, {"a"}, kRootA)}, "consistent"},
      {"roots differ only across epochs", {row(1, {"a"}, kRootA), row(2, {"a"}, kRootB)}, "divergent"},
      {"roots differ only across namespace sets",
       {row(1, {"a"}, kRootA), row(1, {"b"}, kRootB)},
       "divergent"},
      {"same epoch, namespaces in another order",
       {row(1, {"a", "b"}, kRootA), row(1, {"b", "a"}, kRootB)},
       "equivocations 1"},
      {"three roots in one group",
       {row(1, {"a"}, kRootA), row(1, {"a"}, kRootB), row(1, {"a"}, std::string(64, 'c'))},
       "equivocations 2"},
      {"a 63-character root fails the call",
       {row(1, {"a"}, kRootA), row(1, {"a"}, std::string(63, 'a'))},
       "error " +
           records::WholenessWitnessError(records::WholenessWitnessError::Kind::MalformedRoot).message()},
      {"a non-hex root fails the call",
       {row(1, {"a"}, std::string(63, 'a') + "g"), row(1, {"a"}, kRootA)},
       "error " +
           records::WholenessWitnessError(records::WholenessWitnessError::Kind::MalformedRoot).message()},
  };
  return cases;
}

class WitnessComparisonOutcomes : public ::testing::TestWithParam<WitnessComparisonCase> {};

TEST_P(WitnessComparisonOutcomes, Outcomes) {
  const WitnessComparisonCase& c = GetParam();
  EXPECT_EQ(outcome(c.rows), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, WitnessComparisonOutcomes, ::testing::ValuesIn(witness_comparison_cases()),
                         morva::test::row_names(witness_comparison_cases(), &WitnessComparisonCase::name));

TEST(WitnessComparison, EventOfAnEquivocation) {
  // The rows are fed in the reverse of the expected order: the "b" root and the namespaces "z","a"
  // come first, yet the event must carry the "a" root as root_a and the namespaces as ["a","z"].
  auto compared = decode_witness_rows(std::vector{row(7, {"z", "a"}, kRootB), row(7, {"a", "z"}, kRootA)});
  // A fatal assertion, because the next line dereferences the result; the size check below
  // protects found[0] in the same way.
  ASSERT_TRUE(compared.has_value());
  const auto& found = std::get<verify::WitnessComparison::Equivocating>(compared->result).records;
  ASSERT_EQ(found.size(), 1u);
  // The time is handed in instead of read from a clock, so the event can be compared field by
  // field.
  const Timestamp at = *Timestamp::from_unix(1'767'225'600, 0);
  const auto event = compare_witnesses(found[0], at);
  const std::string root_b = std::string(64, 'b');
  // The id is built from kind, peer, epoch and the two roots, and holds no time.
  EXPECT_EQ(event.event_id, "witness_equivocation:peer-1:7:" + kRootA + ":" + root_b);
  EXPECT_EQ(event.kind, "witness_equivocation");
  EXPECT_EQ(event.target_key_id, "peer-1");
  EXPECT_EQ(event.subject_key_id, std::nullopt);  // stored as NULL
  EXPECT_EQ(event.emitted_at, at);
  EXPECT_EQ(json::write_compact(event.detail),
            R"({"claim_namespaces":["a","z"],"epoch_id":7,"peer_id":"peer-1","root_a":")" + kRootA +
                R"(","root_b":")" + root_b + R"("})");
  EXPECT_EQ(compare_witnesses(found[0], at), event);  // detected again: the same id
}

}  // namespace witness_comparison_cases
}  // namespace
}  // namespace morva::persist::federation
