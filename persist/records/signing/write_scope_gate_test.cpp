// The write-path gate, closed sets, skew bound, key checks, envelope readers and text helpers.
#include "persist/records/signing/write_scope_gate.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/key_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::records {
namespace {
namespace write_scope_gate_cases {

// Flattens a gate result into one comparable line: "ok", or the reason token, a space and the
// label. The label is empty for refusals that carry no text, which is why many expected rows end
// in a blank; trimming those rows would break them.
std::string gate(const WriterMemberships& w, std::string_view kind, std::optional<std::string> target) {
  auto r = write_scope_gate(w, kind, target);
  return r ? "ok" : std::string(r.error().reason_token()) + " " + r.error().label();
}

// `expected` is the complete line built by `gate`. It is compared with a `std::string`, so the
// characters are compared and not the pointers.
struct KindsTargetsAndMembershipsCase {
  const char* kind;
  std::optional<std::string> target;
  const char* expected;
};

// The table is a function-local static, built on first use, and the suite below reads it twice:
// once for the parameters and once for the row names. Both therefore come from the same rows in
// the same order.
const std::vector<KindsTargetsAndMembershipsCase>& kinds_targets_and_memberships_cases() {
  static const std::vector<KindsTargetsAndMembershipsCase> cases = {
      {"species", "anyone", "ok"},
      {"biosphere", std::nullopt, "ok"},
      {"federation", "x", "ok"},
      {"affiliations", "x", "ok"},
      {"self", "me", "ok"},
      {"self", "occ", "ok"},
      {"self", std::nullopt, "ok"},
      // Another identity's private scope is refused (it would be shown to that identity as its own).
      {"self", "someone-else", "scope_wrong_identity "},
      {"family", "f1", "ok"},
      {"family", "f3", "scope_no_family_membership "},
      {"family", std::nullopt, "scope_no_family_membership "},
      {"family", "c1", "scope_no_family_membership "},
      {"community", "c1", "ok"},
      {"community", "f1", "scope_no_community_membership "},
      {"community", std::nullopt, "scope_no_community_membership "},
      {"", std::nullopt, "scope_invalid_cohort_scope "},
      {"Family", "f1", "scope_invalid_cohort_scope Family"},
      {"public", std::nullopt, "scope_invalid_cohort_scope public"},
  };
  return cases;
}

class WriteScopeGateRows : public ::testing::TestWithParam<KindsTargetsAndMembershipsCase> {};

TEST_P(WriteScopeGateRows, KindsTargetsAndMemberships) {
  // Occurrence and identity ids differ so that both accepted self targets are exercised. Families
  // and communities share no id, so the rows "family" with c1 and "community" with f1 would pass
  // only if the gate mixed up the two sets.
  const WriterMemberships w("occ", "me", {"f2", "f1"}, {"c1"});
  const KindsTargetsAndMembershipsCase& c = GetParam();
  EXPECT_EQ(gate(w, c.kind, c.target), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteScopeGateRows, ::testing::ValuesIn(kinds_targets_and_memberships_cases()),
                         morva::test::row_names(kinds_targets_and_memberships_cases(),
                                                [](const KindsTargetsAndMembershipsCase& c) {
                                                  // Several rows share a kind, so the target is part
                                                  // of the name; an absent target is written out to
                                                  // keep such a row distinct from the others of its
                                                  // kind.
                                                  return std::string(c.kind) + " -> " +
                                                         c.target.value_or("<none>");
                                                }));

// The constructor takes vectors, but the fields are sets: the second "b" disappears, and iteration
// is ascending, so "y" comes first although "z" was given first.
TEST(WriteScopeGate, MembershipSetsAreOrderedAndUnique) {
  const WriterMemberships w("o", "i", {"b", "a", "b"}, {"z", "y"});
  EXPECT_EQ(std::vector<std::string>(w.family_key_ids.begin(), w.family_key_ids.end()),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*w.community_key_ids.begin(), "y");
}

// The record form keeps the groups' key ids only, sorted and once each, whatever the lists' order.
TEST(WriteScopeGate, MembershipsFromGroupRecords) {
  // Name and members are filled in to show that they have no influence: f2 is passed twice under
  // different names and still counts once.
  auto family = [](std::string key, std::string name) {
    Family f;
    f.family_key_id = std::move(key);
    f.family_name = std::move(name);
    f.members = {FamilyMember{"i", Timestamp{}, "founder"}};
    return f;
  };
  auto community = [](std::string key) {
    Community c;
    c.community_key_id = std::move(key);
    return c;
  };
  const WriterMemberships from_records = WriterMemberships::from_groups(
      "occ", "ident", {family("f2", "two"), family("f1", "one"), family("f2", "again")},
      {community("c9"), community("c1")});
  // The defaulted comparison covers both ids as well as both sets, so swapped occurrence and
  // identity arguments would fail here too.
  EXPECT_EQ(from_records, WriterMemberships("occ", "ident", {"f1", "f2"}, {"c1", "c9"}));
  // An identity without groups is valid and gives empty sets; here the occurrence key also stands
  // as its own identity.
  EXPECT_EQ(WriterMemberships::from_groups("o", "o", {}, {}), WriterMemberships("o", "o", {}, {}));
  // A family key id admits only a family write, never a community one.
  EXPECT_EQ(gate(from_records, "family", "f1"), "ok");
  EXPECT_EQ(gate(from_records, "community", "f1"), "scope_no_community_membership ");
}

// Counterpart of `gate` for federation errors: kind token, colon, full message. A row thus pins
// the error variant and its wording together.
std::string outcome(const std::expected<void, federation::Error>& r) {
  return r ? "ok" : std::string(r.error().kind_token()) + ": " + r.error().message();
}

// The row holds a finished result rather than an input, so rows can come from different validators
// while the test body stays a single comparison.
struct ClosedSetCase {
  const char* name;
  std::expected<void, federation::Error> result;
  const char* expected;
};

// The refusal texts list the allowed values in their own order, which differs from the arrays in
// the code (phone, laptop, server here against phone, agent, laptop there). The lists are
// separate, so a value added to a set must be added to the text as well.
const std::vector<ClosedSetCase>& closed_set_cases() {
  static const std::vector<ClosedSetCase> cases = {
      {"region in the set", validate_observed_region("apac"), "ok"},
      {"region in capitals", validate_observed_region("US"),
       "federation_region_rejected: observed_region \"US\" is not in the closed set {us, eu, apac}"},
      {"empty region", validate_observed_region(""),
       "federation_region_rejected: observed_region \"\" is not in the closed set {us, eu, apac}"},
      {"device class in the set", validate_device_class("embedded"), "ok"},
      {"device class with a blank", validate_device_class("phone "),
       "federation_device_class_rejected: device_class \"phone \" is not in the closed set {phone, laptop, "
       "server, "
       "embedded, agent, service}"},
      {"cohort scope in the set", validate_cohort_scope_kind("affiliations"), "ok"},
      {"cohort scope in capitals", validate_cohort_scope_kind("Self"),
       "federation_cohort_scope_rejected: cohort_scope \"Self\" is not in the closed set {self, family, "
       "community, "
       "affiliations, species, biosphere, federation}"},
  };
  return cases;
}

class ClosedSetRefusals : public ::testing::TestWithParam<ClosedSetCase> {};

TEST_P(ClosedSetRefusals, RefusalsQuoteTheTextAsGiven) {
  const ClosedSetCase& c = GetParam();
  EXPECT_EQ(outcome(c.result), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClosedSetRefusals, ::testing::ValuesIn(closed_set_cases()),
                         morva::test::row_names(closed_set_cases(), &ClosedSetCase::name));

TEST(ClosedSets, ConsentStances) {
  EXPECT_TRUE(is_consent_stance("expired"));
  EXPECT_FALSE(is_consent_stance("Granted"));
}

TEST(ClockSkew, ThreeHundredSecondsAheadIsTheLimit) {
  // This is 22:13:20 UTC on 14 November 2023, so the limit of 300 seconds falls on 22:18:20.
  const Timestamp now = *Timestamp::from_unix(1'700'000'000, 0);
  EXPECT_TRUE(check_not_future_dated(*Timestamp::from_unix(1'700'000'300, 0), now));
  // There is no lower bound: a time more than three years in the past passes.
  EXPECT_TRUE(check_not_future_dated(*Timestamp::from_unix(1'600'000'000, 0), now));
  // One nanosecond beyond the limit is enough for a refusal, so the bound is not rounded to whole
  // seconds. The fraction is printed only for the time that has one.
  EXPECT_EQ(outcome(check_not_future_dated(*Timestamp::from_unix(1'700'000'300, 1), now)),
            "federation_clock_skew_violation: clock-skew violation: asserted_at "
            "2023-11-14T22:18:20.000000001+00:00 "
            "is more than 5 minutes past now 2023-11-14T22:13:20+00:00 (§0.7)");
}

// The parse result is dereferenced unchecked, so every text given here must be valid JSON.
json::Value parse(std::string_view text) { return *json::parse_text(text); }

TEST(EnvelopeReaders, MembersOfEveryKind) {
  EXPECT_EQ(envelope_dimension(parse(R"({"dimension":"q:v1"})")), "q:v1");
  EXPECT_EQ(envelope_dimension(parse(R"({"dimension":3})")), std::nullopt);
  // An array that merely holds the word "dimension" has no members, so the reader finds nothing.
  EXPECT_EQ(envelope_dimension(parse(R"(["dimension"])")), std::nullopt);

  // The 7 is skipped without spoiling the rest, and the repeated scope collapses in the set.
  EXPECT_EQ(delegation_scope_from_envelope(parse(R"({"scope":["infra:a",7,"infra:a"]})")),
            (std::set<std::string>{"infra:a"}));
  EXPECT_EQ(delegation_scope_from_envelope(parse(R"({"scope":"x"})")), (std::set<std::string>{"x"}));
  // An object as scope gives an empty set, not an error; `all_infra_scopes` then answers false for
  // it, as the next check shows.
  EXPECT_TRUE(delegation_scope_from_envelope(parse(R"({"scope":{"a":1}})")).empty());
  EXPECT_FALSE(all_infra_scopes({}));
  EXPECT_TRUE(all_infra_scopes({"infra:a", "infra:b"}));
  EXPECT_FALSE(all_infra_scopes({"infra:a", "chat"}));

  EXPECT_TRUE(envelope_scope_contains(parse(R"({"scope":["a",1,"b"]})"), "b"));
  EXPECT_TRUE(envelope_scope_contains(parse(R"({"scope":"b"})"), "b"));
  EXPECT_FALSE(envelope_scope_contains(parse(R"({"scope":"ab"})"), "b"));

  EXPECT_TRUE(envelope_sub_delegation(parse(R"({"sub_delegation":true})")));
  EXPECT_FALSE(envelope_sub_delegation(parse(R"({"sub_delegation":"true"})")));

  EXPECT_EQ(json_member_as_text_list(parse(R"({"scope":["a",2,"b"]})"), "scope"), "a,b");
  // An array with no strings gives nothing at all, which callers can tell from an empty text.
  EXPECT_EQ(json_member_as_text_list(parse(R"({"scope":[1,2]})"), "scope"), std::nullopt);
  // A string is passed through with its blank; only array elements are joined.
  EXPECT_EQ(json_member_as_text_list(parse(R"({"scope":"a, b"})"), "scope"), "a, b");
  EXPECT_EQ(json_member_as_text_list(parse(R"({"scope":null})"), "scope"), std::nullopt);
}

TEST(TextHelpers, WhitespaceAndCommaLists) {
  EXPECT_EQ(collapse_whitespace("  a \t\n b  "), "a b");
  EXPECT_EQ(collapse_whitespace(""), "");
  EXPECT_EQ(collapse_whitespace(" \t "), "");
  // The bytes C2 A0 are a UTF-8 no-break space and 01 is a control character. Neither is ASCII
  // white space, so both stay, and only the plain blank is subject to collapsing.
  EXPECT_EQ(collapse_whitespace("a\xC2\xA0\x01 b"), "a\xC2\xA0\x01 b");
  EXPECT_TRUE(csv_contains("agent,user", "user"));
  // The second segment is " user" with its blank, which is not byte-equal to "user".
  EXPECT_FALSE(csv_contains("agent, user", "user"));
  EXPECT_TRUE(csv_contains("", ""));
  EXPECT_EQ(split_commas("node"), (std::vector<std::string>{"node"}));
  EXPECT_EQ(split_commas(",a,,"), (std::vector<std::string>{"", "a", "", ""}));
}

}  // namespace write_scope_gate_cases
}  // namespace
}  // namespace morva::persist::records
