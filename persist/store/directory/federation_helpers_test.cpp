/*
 * Runs the directory's federation helpers on small hand-built rows and pins down how they treat
 * ties, exact instants, unparsable values and absent fields. The consent cases share one builder
 * for dated rows and one driver that chains two passes over a single cursor, so the second pass
 * depends on where the first one stopped. The envelope checks for a superseding roster are table
 * driven, with one list of rows feeding both the test parameters and their names. The other cases
 * call a helper directly with values at or just past its limits.
 */
#include "persist/store/directory/federation_helpers.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::store {
namespace {
namespace federation_helpers_cases {

using records::Attestation;

// A whole second, so that the cases can step one nanosecond past it and test a limit exactly.
constexpr Timestamp T0 = Timestamp::from_unix_seconds(1'700'000'000);

// The asserted time goes in twice, as RFC 3339 text in the envelope and as the typed field, so the
// two agree in every row built here. Without `expires` the row carries no expiry.
Attestation consent(std::string holder, std::string dimension, Timestamp asserted,
                    std::optional<Timestamp> expires = std::nullopt) {
  Attestation a;
  a.attesting_key_id = std::move(holder);
  // The time is signed, as this build emits it; an unsigned one orders nothing.
  a.attestation_envelope = json::Value(json::Object{{"asserted_at", json::Value(to_rfc3339(asserted))},
                                                    {"dimension", json::Value(std::move(dimension))}});
  a.asserted_at = asserted;
  a.expires_at = expires;
  return a;
}

std::string winner_dimension(std::vector<Attestation> list, Timestamp at) {
  AttestationCursor cursor{std::move(list)};
  auto first = filter_by_dimension(cursor, "holder", at);
  if (!first) return "<none>";
  Timestamp asserted = first->asserted_at;
  auto pick = filter_consent_state(cursor, ConsentPick{asserted, std::move(*first)}, "holder", at);
  // The text is copied into a string because `pick` ends with this function.
  return std::string(pick.attestation.attestation_envelope.find("dimension")->as_string());
}

TEST(ConsentPick, LatestAssertedWinsAndTiesGoToTheLaterOne) {
  // Both rows are asserted at T0, so only their place in the list decides, and the second one
  // wins.
  EXPECT_EQ(winner_dimension({consent("holder", "consent:state:granted", T0),
                              consent("holder", "consent:state:revoked", T0)},
                             T0),
            "consent:state:revoked");
  // Here the later row is the older one, one second after the epoch against T0, and it must not
  // replace the first: list order counts only between equal times.
  EXPECT_EQ(winner_dimension({consent("holder", "consent:state:revoked", T0),
                              consent("holder", "consent:state:granted", Timestamp::from_unix_seconds(1))},
                             T0),
            "consent:state:revoked");
  // Another holder, a malformed prefix and an expiry exactly at `at` never pass.
  EXPECT_EQ(winner_dimension(
                {consent("other", "consent:state:granted", T0), consent("holder", "consent:stategranted", T0),
                 consent("holder", "consent:state:granted", T0, T0)},
                T0),
            "<none>");
  // With the refused row above that expires at T0 itself, this brackets the limit: a row passes
  // while `at` is strictly before its expiry, even by one nanosecond.
  auto one_ns_later = T0.checked_add(Duration::from_nanos(1));
  EXPECT_EQ(winner_dimension({consent("holder", "consent:state:granted", T0, one_ns_later)}, T0),
            "consent:state:granted");
  // The state word is not held to granted or revoked; another word passes through unchanged.
  EXPECT_EQ(winner_dimension({consent("holder", "consent:state:paused", T0)}, T0), "consent:state:paused");
}

TEST(ConsentPick, FilterByDimensionResumesAfterTheFirstPass) {
  AttestationCursor cursor{{consent("x", "consent:state:granted", T0),
                            consent("holder", "consent:state:a", T0),
                            consent("holder", "consent:state:b", T0)}};
  auto first = filter_by_dimension(cursor, "holder", T0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->attestation_envelope.find("dimension")->as_string(), "consent:state:a");
  // The match sits at index 1, so the cursor stands at 2, one past it. A second pass then begins
  // with row "b", neither meeting "a" again nor missing "b".
  EXPECT_EQ(cursor.position, 2u);
}

TEST(DeletionSla, FoldKeepsTheLatestParsableSla) {
  std::vector<Attestation> list = {
      consent("h", "consent:deletion_sla:30", Timestamp::from_unix_seconds(10)),
      consent("h", "consent:deletion_sla:word:7", Timestamp::from_unix_seconds(20)),
      consent("h", "consent:deletion_sla:-7", Timestamp::from_unix_seconds(30)),
      consent("h", "consent:deletion_sla:4294967296", Timestamp::from_unix_seconds(40)),
  };
  // The fold starts from 1 day at second 0. The row at 10 s makes it 30, and the one at 20 s makes
  // it 7 despite the extra word before the number. The rows at 30 s and 40 s are newer but do not
  // parse (a negative number, and 2^32, one past the 32-bit range), so they change nothing.
  auto pick = fold_deletion_sla(list, DeletionSlaPick{Timestamp::from_unix_seconds(0), 1});
  EXPECT_EQ(pick.days, 7u);
  // The time moves only together with the days: a skipped row must not leave its own time behind,
  // or it would shut out a valid row asserted before it.
  EXPECT_EQ(pick.asserted_at, Timestamp::from_unix_seconds(20));
}

// The helper is instantiated with this local type, so it relies on the shape of the row and not on
// a record class.
struct MemberRevocation {
  std::string removed_identity_key_id;
  Timestamp effective_at;
};
// A second shape, whose key field has another name than the one above.
struct OccurrenceRevocation {
  std::string occurrence_key_id;
  Timestamp effective_at;
};

TEST(Revocations, AtOrBeforeCountsTheExactInstant) {
  // "a" takes effect at the very instant asked about and counts; "b" does so one nanosecond later
  // and does not.
  std::vector<MemberRevocation> revs = {{"a", T0}, {"b", T0.checked_add(Duration::from_nanos(1)).value()}};
  auto set = revoked_key_set(std::span<const MemberRevocation>(revs), T0);
  EXPECT_TRUE(set.contains("a"));
  EXPECT_FALSE(set.contains("b"));

  std::vector<OccurrenceRevocation> occ = {{"k", T0}};
  EXPECT_TRUE(any_key_at_or_before(std::span<const OccurrenceRevocation>(occ), "k", T0));
  // The right key, but asked about a time before its revocation took effect.
  EXPECT_FALSE(
      any_key_at_or_before(std::span<const OccurrenceRevocation>(occ), "k", Timestamp::from_unix_seconds(0)));
  EXPECT_FALSE(any_key_at_or_before(std::span<const OccurrenceRevocation>(occ), "j", T0));
}

TEST(Groups, FindByVersionTakesTheFirstMatch) {
  std::vector<records::GroupVersion> versions(3);
  versions[0].version = 1;
  versions[1].version = 2;
  versions[1].group_key_id = "first";
  versions[2].version = 2;
  versions[2].group_key_id = "second";
  // Two entries carry version 2, and list order decides between them.
  EXPECT_EQ(find_by_version(versions, 2)->group_key_id, "first");
  EXPECT_FALSE(find_by_version(versions, 3));
}

TEST(Groups, RosterRoleDefaultsToMember) {
  // Only an absent role becomes "member"; an empty one is kept as it stands. Comparing the written
  // text also pins the field names and the order of entries.
  auto roster = collect_roster_in_place({{"k1", std::nullopt}, {"k2", std::string()}, {"k3", "founder"}});
  ASSERT_EQ(roster.size(), 3u);
  EXPECT_EQ(json::write_compact(roster[0]), R"({"key_id":"k1","role":"member"})");
  EXPECT_EQ(json::write_compact(roster[1]), R"({"key_id":"k2","role":""})");
  EXPECT_EQ(json::write_compact(roster[2]), R"({"key_id":"k3","role":"founder"})");
}

struct SupersedeEnvelopeCase {
  const char* name;
  const char* envelope;
  // The superseding row's side of the comparison; the envelope's members are held against it.
  std::vector<federation::RosterEntry> roster;
  const char* error;  // nullptr: accepted
};

// The accepted rows show how members are read: order and exact repeats do not matter, an entry
// that is no object (the 7) is passed over, and an absent role equals "member" on either side. A
// key listed under two roles is no repeat and fails. Being a function-local static, the table is
// built on first use, whichever caller comes first.
const std::vector<SupersedeEnvelopeCase>& supersede_envelope_cases() {
  // Every roster difference gives this one text, whether an id or a role is at fault. The group
  // and protocol errors quote the value found instead, and a group that is not a string is quoted
  // as empty, hence the two spaces in that row.
  constexpr const char* MISMATCH = "supersede: change_envelope roster does not match the superseding roster";
  static const std::vector<SupersedeEnvelopeCase> cases = {
      {"same ids in another order, one twice",
       R"({"family_key_id":"g","consensus_protocol":"p","members":[{"key_id":"b"},{"key_id":"a"},{"key_id":"a"},7]})",
       {{"a", std::nullopt}, {"b", "member"}},
       nullptr},
      {"no members matches an empty roster",
       R"({"family_key_id":"g","consensus_protocol":"p"})",
       {},
       nullptr},
      {"no members against a roster",
       R"({"family_key_id":"g","consensus_protocol":"p"})",
       {{"a", std::nullopt}},
       MISMATCH},
      {"wrong group",
       R"({"family_key_id":"h","consensus_protocol":"p"})",
       {},
       "supersede: change_envelope family_key_id h != group g"},
      {"group not a string",
       R"({"family_key_id":1,"consensus_protocol":"p"})",
       {},
       "supersede: change_envelope family_key_id  != group g"},
      {"wrong protocol",
       R"({"family_key_id":"g","consensus_protocol":"q"})",
       {},
       "supersede: change_envelope consensus_protocol q != superseding row p"},
      // The signers consented to who holds which role.
      {"the roles it names",
       R"({"family_key_id":"g","consensus_protocol":"p","members":[{"key_id":"a","role":"member"},{"key_id":"b","role":"founder"}]})",
       {{"a", "member"}, {"b", "founder"}},
       nullptr},
      {"a founder the envelope names is a member in the row",
       R"({"family_key_id":"g","consensus_protocol":"p","members":[{"key_id":"a","role":"founder"},{"key_id":"b","role":"founder"}]})",
       {{"a", "member"}, {"b", "founder"}},
       MISMATCH},
      {"a member the envelope names is a steward in the row",
       R"({"family_key_id":"g","consensus_protocol":"p","members":[{"key_id":"a","role":"member"}]})",
       {{"a", "steward"}},
       MISMATCH},
      {"one key under two roles",
       R"({"family_key_id":"g","consensus_protocol":"p","members":[{"key_id":"a","role":"founder"},{"key_id":"a","role":"member"}]})",
       {{"a", "founder"}},
       MISMATCH},
      {"a role that is not a text",
       R"({"family_key_id":"g","consensus_protocol":"p","members":[{"key_id":"a","role":1}]})",
       {{"a", "member"}},
       MISMATCH},
      {"an empty role is no member's",
       R"({"family_key_id":"g","consensus_protocol":"p","members":[{"key_id":"a","role":""}]})",
       {{"a", std::nullopt}},
       MISMATCH},
  };
  return cases;
}

class GroupsSupersedeEnvelopes : public ::testing::TestWithParam<SupersedeEnvelopeCase> {};

TEST_P(GroupsSupersedeEnvelopes, SupersedeEnvelopeChecks) {
  const SupersedeEnvelopeCase& c = GetParam();
  auto envelope = json::parse_text(c.envelope);
  ASSERT_TRUE(envelope) << c.name;
  auto result = check_supersede_envelope("g", c.roster, "p", *envelope);
  // An accepted row stops here, since a successful result has no error to read.
  if (c.error == nullptr) {
    EXPECT_TRUE(result) << c.name;
    return;
  }
  ASSERT_FALSE(result) << c.name;
  // The prefix is added here so that the table holds only the helper's own words. The whole
  // message is compared, so a change of wording must be made in the table too.
  EXPECT_EQ(result.error().message(), std::string("invalid argument: ") + c.error) << c.name;
  EXPECT_EQ(result.error().kind_token(), "federation_invalid_argument") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, GroupsSupersedeEnvelopes, ::testing::ValuesIn(supersede_envelope_cases()),
                         morva::test::row_names(supersede_envelope_cases(), &SupersedeEnvelopeCase::name));

TEST(Admission, RecantOrWithdrawIsExactAndPrefixRuleIsFirstInOrder) {
  std::vector<Attestation> list(3);
  list[0].attestation_type = "Recants";
  list[0].attested_key_id = "k";
  list[1].attestation_type = "withdrawsx";
  list[1].attested_key_id = "k";
  list[2].attestation_type = "withdraws";
  list[2].attested_key_id = "j";
  // Key "k" has only near misses, a capital letter and a trailing "x", so neither counts.
  EXPECT_FALSE(any_recant_or_withdraw_for(list, "k"));
  EXPECT_TRUE(any_recant_or_withdraw_for(list, "j"));

  struct Rule {
    std::string prefix;
    int id;
  };
  // Rule 3 has the longer matching prefix, yet rule 1 comes first and wins, so a specific rule
  // must stand before a general one.
  EXPECT_EQ(find_prefix_rule<Rule>({{"consent:", 1}, {"", 2}, {"consent:state:", 3}}, "consent:state:x")->id,
            1);
  // An empty prefix matches any text, which makes it a catch-all when placed last.
  EXPECT_EQ(find_prefix_rule<Rule>({{"consent:", 1}, {"", 2}}, "other")->id, 2);
  // The text is shorter than the prefix: a partial match is none.
  EXPECT_FALSE(find_prefix_rule<Rule>({{"consent:", 1}}, "consen"));
}

TEST(TextHelpers, SplitsTrimsAndQuotes) {
  // The blank middle piece is dropped, and trimming also removes the no-break space and the
  // ideographic space, not just ASCII blanks.
  EXPECT_EQ(split_trim_nonempty("  user ,   ,\u00a0node\u3000"),
            (std::vector<std::string_view>{"user", "node"}));
  // Unlike the comma split, empty parts are kept: four dots give five parts.
  EXPECT_EQ(split_dotted(".a..b."), (std::vector<std::string_view>{"", "a", "", "b", ""}));
  EXPECT_EQ(split_dotted("schema.table"), (std::vector<std::string_view>{"schema", "table"}));
  std::vector<std::string> texts = {"federation", "it's"};
  // A quote inside the text is doubled, as an SQL string literal requires.
  EXPECT_EQ(sql_quote_each(texts), (std::vector<std::string>{"'federation'", "'it''s'"}));

  json::Array values = {json::Value("a"), json::Value(1), json::Value(), json::Value("b"),
                        json::Value(json::Object{})};
  // The number, the null and the object are skipped without leaving gaps.
  EXPECT_EQ(json_strings_of_array(values), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(json_str_refs_of_array(values), (std::vector<std::string_view>{"a", "b"}));
}

}  // namespace federation_helpers_cases
}  // namespace
}  // namespace morva::persist::store
