// The list filters, each on a small list that shows what it keeps and drops, and the H3 cell
// reading behind the geographic filter (checked against the published example cells).
#include "persist/store/record_filters.hpp"

#include "base/json/json.hpp"
#include "persist/store/directory/h3_cell.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace morva::persist::store {
namespace {
namespace record_filters_cases {

using records::Attestation;
using records::Community;

// With the defaults the envelope is JSON null, so every filter that reads an envelope member drops
// the record.
Attestation attestation(std::string id, std::string type, json::Value envelope = json::Value(),
                        std::string attested = "k") {
  Attestation a;
  a.attestation_id = std::move(id);
  a.attestation_type = std::move(type);
  a.attestation_envelope = std::move(envelope);
  a.attested_key_id = std::move(attested);
  return a;
}

// Keeps order and repeats, so a comparison with this list also catches a filter that reorders
// survivors or keeps a duplicate.
std::vector<std::string> ids(const std::vector<Attestation>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.attestation_id);
  return out;
}

Community community(std::string id, std::optional<json::Value> policy) {
  Community c;
  c.community_key_id = std::move(id);
  c.policy_blob = std::move(policy);
  return c;
}

// Builds the exact shape in_geographic_cell reads. The cell text is not checked, which lets a case
// supply an unreadable one.
json::Value geographic(std::string cell) {
  return json::Value(
      json::Object{{"cohort_subkind", json::Value("geographic")},
                   {"geographic_constraint", json::Value(json::Object{{"cell_id", json::Value(cell)}})}});
}

TEST(H3Cell, ReadingAndAncestors) {
  struct Case {
    const char* text;
    bool valid;
  };
  // The second entry is the first with a plus sign and upper-case digits, and both must read. The
  // last entry puts an extra leading digit before the first text and must be refused, so surplus
  // high bits are not ignored.
  for (Case c :
       {Case{"8928308280fffff", true}, Case{"+8928308280FFFFF", true}, Case{"85283083fffffff", true},
        Case{"8108bffffffffff", true}, Case{"81087ffffffffff", false} /* pentagon, deleted digit 1 */,
        Case{"810a7ffffffffff", true} /* the same digit off a pentagon */, Case{"80f5fffffffffff", false},
        Case{"8928308280ffff7", false}, Case{"0", false}, Case{"", false}, Case{"zz", false},
        Case{"18928308280fffff", false}}) {
    EXPECT_EQ(parse_h3_cell(c.text).has_value(), c.valid) << c.text;
  }
  // The dereference relies on this text being valid, which the first entry of the table above
  // checks.
  const std::uint64_t cell = *parse_h3_cell("8928308280fffff");
  EXPECT_EQ(h3_resolution(cell), 9);
  EXPECT_EQ(h3_parent(cell, 8), *parse_h3_cell("8828308281fffff"));
  EXPECT_EQ(h3_parent(cell, 5), *parse_h3_cell("85283083fffffff"));
  // Asking for the cell's own resolution returns the cell itself, the boundary between having a
  // parent and being finer than the request.
  EXPECT_EQ(h3_parent(cell, 9), cell);
}

// One list is filtered by a fine cell, a coarse cell and an unreadable text. The "not-geographic"
// entry has a constraint but no "cohort_subkind", so it must fall at the first policy check.
TEST(RecordFilters, Communities) {
  std::vector<Community> list = {
      community("res5-ancestor", geographic("85283083fffffff")),
      community("same-cell", geographic("8928308280fffff")),
      community("finer-than-request", geographic("8a28308280dffff")),
      community("other-ancestor", geographic("85283473fffffff")),
      community("not-geographic", json::Value(json::Object{{"geographic_constraint", geographic("x")}})),
      community("no-policy", std::nullopt),
      community("bad-cell", geographic("nonsense")),
  };
  // Each request filters its own copy, because the filter erases from the list it is given.
  auto for_res9 = list;
  filter_communities_in_place(for_res9, "8928308280fffff");
  std::vector<std::string> kept;
  for (const auto& c : for_res9) kept.push_back(c.community_key_id);
  // "finer-than-request" goes because its cell lies below the requested resolution and cannot
  // contain it; "other-ancestor" goes because it is a different resolution 5 cell.
  EXPECT_EQ(kept, (std::vector<std::string>{"res5-ancestor", "same-cell"}));

  auto for_res5 = list;
  filter_communities_in_place(for_res5, "85283083fffffff");
  // Coarsening the request drops "same-cell": its resolution 9 cell cannot contain the resolution
  // 5 one. The assertion stops the test before the index below could run past the end.
  ASSERT_EQ(for_res5.size(), 1u);
  EXPECT_EQ(for_res5[0].community_key_id, "res5-ancestor");

  auto for_bad = list;
  filter_communities_in_place(for_bad, "not-a-cell");
  EXPECT_TRUE(for_bad.empty());
}

TEST(RecordFilters, Attestations) {
  const json::Value dim_text(json::Object{{"dimension", json::Value("scores:x")}});
  // Paired with the case that filters by the text "7": the number must not be converted to text
  // and match.
  const json::Value dim_number(json::Object{{"dimension", json::Value(7)}});
  const json::Value refs(
      json::Object{{"evidence_refs", json::Value(json::Array{json::Value(1), json::Value("abc")})}});
  // The entries sit at the edges of the filters: "b" is exactly the prefix, "c" is one character
  // and the colon short of it, and "e" differs only in the case of its first letter. Two records
  // share the id "d" but differ in attested key and envelope, so a key or dimension filter keeps
  // just one of them.
  const std::vector<Attestation> list = {
      attestation("a", "holds_bytes:sha256:0011aabb", dim_text, "k1"),
      attestation("b", "holds_bytes:sha256:", dim_number, "k2"),
      attestation("c", "holds_bytes:sha25", refs, "k1"),
      attestation("d", "delegates_to", json::Value(), "k1"),
      attestation("d", "delegates_to", dim_text, "k2"),
      attestation("e", "Holds_bytes:sha256:00", json::Value(), "k1"),
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<Attestation>&)> filter;
    std::vector<std::string> kept;
  };
  // Starts with an unrelated id to show that the filter adds to the caller's set and does not
  // reset it. The delegation case captures this set by reference and fills it when the loop runs,
  // not when the table is built.
  std::set<std::string> seen = {"x"};
  const Case cases[] = {
      {"dimension must be that text, not a number",
       [](auto& l) { retain_dimension_eq(l, "scores:x"); },
       {"a", "d"}},
      {"seven", [](auto& l) { retain_dimension_eq(l, "7"); }, {}},
      {"attested key", [](auto& l) { retain_attested_key_eq(l, "k1"); }, {"a", "c", "d", "e"}},
      {"actor prefix: exact bytes, at least as long",
       [](auto& l) { filter_attestations_for_actor(l, "holds_bytes:sha256:"); },
       {"a", "b"}},
      {"delegations, first of each id", [&](auto& l) { retain_attestations_kind(l, seen); }, {"d"}},
      {"evidence reference", [](auto& l) { filter_by_evidence_ref(l, "abc"); }, {"c"}},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps the results independent of table order.
    auto copy = list;
    c.filter(copy);
    EXPECT_EQ(ids(copy), c.kept) << c.name;
  }
  // Must follow the loop that fills the set. That a, b, c and e are absent shows that records of
  // other types are dropped without being recorded.
  EXPECT_EQ(seen, (std::set<std::string>{"d", "x"}));
}

TEST(RecordFilters, ValuesKeysAndDuplicates) {
  json::Array values = {json::Value(),
                        json::Value(""),
                        json::Value(json::Array{}),
                        json::Value(json::Object{}),
                        json::Value(0),
                        json::Value(false),
                        json::Value("a")};
  prune_empty_values(values);
  EXPECT_EQ(json::write_compact(json::Value(values)), R"([0,false,"a"])");

  std::vector<std::string> keys = {"a", "b", "c", "b"};
  // Both "b" elements go, although they are not adjacent. The key function returns a reference, so
  // no string is copied for the lookup.
  retain_not_in_set(keys, std::set<std::string, std::less<>>{"b"},
                    [](const std::string& s) -> const std::string& { return s; });
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c"}));

  std::vector<std::string> names = {"a", "a", "b", "a", "a"};
  drop_consecutive_duplicates(names);
  // Each run shrinks on its own, so "a" remains twice, once on each side of "b".
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace record_filters_cases
}  // namespace
}  // namespace morva::persist::store
