/*
 * Checks which attestation decides a key's age band, by loading a fake directory with rows and
 * calling age_band at a fixed instant. Two tables of cases share one row format and one helper,
 * band_of, which builds a fresh directory for each case: the first table varies order, expiry,
 * tier and spelling, the second the issuer. Further tests pin the sequence of directory reads and
 * the error that a failed read passes on. The tables list rows oldest first while age_band meets
 * the newest first, so the last row of a case is the first one weighed.
 */
#include "persist/federation/age_band.hpp"

#include "base/test_rows.hpp"
#include "persist/federation/fake_directory_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::federation {
namespace {
namespace age_band_cases {

using testing::FakeDirectory;
using testing::TEST_NOW;

// One minute past the instant the tests pass as now. Expiry is compared with <=, so a row at
// TEST_NOW is skipped and one at LATER still counts.
const Timestamp LATER = Timestamp::from_unix_seconds(TEST_NOW.unix_seconds() + 60);

// The defaults make a row given by its type alone a permanent, federation-tier one from the
// designated assurer. The tables fill the fields by position, so reordering them changes what the
// cases mean.
struct AgeRow {
  std::string type;
  std::optional<Timestamp> expires_at = std::nullopt;
  std::string tier = "federation";
  std::string by = "assurer";
};

struct AgeCase {
  const char* name;
  std::vector<AgeRow> oldest_first;
  AgeBand expected;
};

// Rows about "k"; "assurer" is a registered witness key, the other attesters are not assurers.
AgeBand band_of(const std::vector<AgeRow>& oldest_first, const char* name) {
  // "stranger" and "k" get no key row here, so an assurance from either has no registered
  // attester. "two-roles" holds "witness" only as part of its identity type, which a substring
  // match would wrongly accept.
  FakeDirectory dir;
  dir.add_key("assurer", "witness");
  dir.add_key("user-key", "user");
  dir.add_key("two-roles", "witness,user");
  for (const auto& row : oldest_first) {
    // The reference must not become a copy: expiry and tier are set on the stored row after attest
    // has added it.
    auto& a = dir.attest(row.by, "k", row.type);
    a.expires_at = row.expires_at;
    // age_band has no tier test of its own, so the local-tier case holds only as long as the
    // listing leaves such rows out.
    a.tier = row.tier;
  }
  const auto band = age_band(dir, "k", TEST_NOW);
  // ASSERT_TRUE needs a function returning void, so a failed read is recorded here and then falls
  // back to unknown.
  EXPECT_TRUE(band.has_value()) << name;
  return band.value_or(AgeBand::unknown);
}

const std::vector<AgeCase>& newest_usable_cases() {
  // For the bandless case the walk passes "age_assurance:", "adults", "Adult" and "adult:minor",
  // none of which names exactly one band, and reaches the oldest row, whose minor decides.
  static const std::vector<AgeCase> cases = {
      {"no rows", {}, AgeBand::unknown},
      {"newer adult assurance wins", {{"age_assurance:minor"}, {"age_assurance:adult"}}, AgeBand::adult},
      {"newer minor assurance wins", {{"age_assurance:adult"}, {"age_assurance:minor"}}, AgeBand::minor},
      {"assurance outranks newer self-declared minor",
       {{"age_assurance:adult"}, {"age_self_declared:minor"}},
       AgeBand::adult},
      {"self-declared adult proves nothing", {{"age_self_declared:adult"}}, AgeBand::unknown},
      {"self-declared minor lowers", {{"age_self_declared:minor"}}, AgeBand::minor},
      {"assurance expiring now is ignored", {{"age_assurance:adult", TEST_NOW}}, AgeBand::unknown},
      {"assurance expiring later counts", {{"age_assurance:adult", LATER}}, AgeBand::adult},
      {"self-declared minor expiring now is ignored",
       {{"age_self_declared:minor", TEST_NOW}},
       AgeBand::unknown},
      {"bandless assurances are passed over",
       {{"age_assurance:minor"},
        {"age_assurance:adult:minor"},
        {"age_assurance:Adult"},
        {"age_assurance:adults"},
        {"age_assurance:"}},
       AgeBand::minor},
      {"local-tier assurance is not seen",
       {{"age_assurance:adult", std::nullopt, "local"}},
       AgeBand::unknown},
      {"other types ignored",
       {{"age_assurance_adult"}, {"age_self_declared_minor"}, {"scores"}},
       AgeBand::unknown},
  };
  return cases;
}

// Each table has its own empty fixture, since an instantiation runs every TEST_P of its suite and
// would otherwise mix the tables.
class AgeBandNewestUsable : public ::testing::TestWithParam<AgeCase> {};

TEST_P(AgeBandNewestUsable, NewestUsableAssuranceDecidesAndSelfDeclarationOnlyLowers) {
  const AgeCase& c = GetParam();
  EXPECT_EQ(band_of(c.oldest_first, c.name), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, AgeBandNewestUsable, ::testing::ValuesIn(newest_usable_cases()),
                         morva::test::row_names(newest_usable_cases(), &AgeCase::name));

// Only a registered key of the assurer identity type vouches; anyone else's assurance can lower
// a band like a self-declaration, never raise it.
const std::vector<AgeCase>& designated_assurer_cases() {
  // In the last case the stranger's newer minor is only remembered as a claim; the walk goes on to
  // the assurer's adult, which returns at once and overrides it.
  static const std::vector<AgeCase> cases = {
      {"unregistered attester's adult",
       {{"age_assurance:adult", std::nullopt, "federation", "stranger"}},
       AgeBand::unknown},
      {"user key's adult",
       {{"age_assurance:adult", std::nullopt, "federation", "user-key"}},
       AgeBand::unknown},
      {"the whole identity type must match",
       {{"age_assurance:adult", std::nullopt, "federation", "two-roles"}},
       AgeBand::unknown},
      {"the subject's own adult",
       {{"age_assurance:adult", std::nullopt, "federation", "k"}},
       AgeBand::unknown},
      {"a newer stray adult does not override an assurer's minor",
       {{"age_assurance:minor"}, {"age_assurance:adult", std::nullopt, "federation", "stranger"}},
       AgeBand::minor},
      {"a stray minor lowers",
       {{"age_assurance:minor", std::nullopt, "federation", "stranger"}},
       AgeBand::minor},
      {"an older assurer's adult still outranks a stray minor",
       {{"age_assurance:adult"}, {"age_assurance:minor", std::nullopt, "federation", "stranger"}},
       AgeBand::adult},
  };
  return cases;
}

class AgeBandDesignatedAssurers : public ::testing::TestWithParam<AgeCase> {};

TEST_P(AgeBandDesignatedAssurers, OnlyDesignatedAssurersRaise) {
  const AgeCase& c = GetParam();
  EXPECT_EQ(band_of(c.oldest_first, c.name), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, AgeBandDesignatedAssurers, ::testing::ValuesIn(designated_assurer_cases()),
                         morva::test::row_names(designated_assurer_cases(), &AgeCase::name));

TEST(AgeBand, TextForms) {
  EXPECT_EQ(age_band_text(AgeBand::minor), "minor");
  EXPECT_EQ(age_band_text(AgeBand::adult), "adult");
  EXPECT_EQ(age_band_text(AgeBand::unknown), "unknown");
}

// A minor's assurance by a witness, among determinate and other assurances by a stranger.
void add_assured_minor(FakeDirectory& dir) {
  // The assurer's row goes in first, so it is the oldest and the walk has to pass all the
  // stranger's rows before it can decide.
  dir.add_key("assurer", "witness");
  dir.attest("assurer", "k", "age_assurance:minor");
  dir.attest("stranger", "k", "age_assurance:adult");
  dir.attest("stranger", "k", "age_assurance:adult");
  dir.attest("stranger", "k", "age_assurance:Adult");
}

TEST(AgeBand, ReadsAndFailures) {
  FakeDirectory dir;
  add_assured_minor(dir);
  ASSERT_EQ(age_band(dir, "k", TEST_NOW), AgeBand::minor);
  // The second "adult" from the stranger is answered from the remembered result, and "Adult" names
  // no band, so it is dropped before any lookup.
  EXPECT_EQ(dir.reads, (std::vector<std::string>{"list_attestations_for(k)", "lookup_public_key(stranger)",
                                                 "lookup_public_key(assurer)"}))
      << "one lookup per attester of a determinate assurance";
}

const std::vector<const char*>& age_band_failing_reads() {
  static const std::vector<const char*> operations = {"list_attestations_for", "lookup_public_key"};
  return operations;
}

class AgeBandFailingRead : public ::testing::TestWithParam<const char*> {};

TEST_P(AgeBandFailingRead, ReadsAndFailures) {
  const char* operation = GetParam();
  FakeDirectory dir;
  add_assured_minor(dir);
  // With lookup_public_key failing, the listing still succeeds and the error arises in mid-walk;
  // it must end the call, not count as an undesignated attester.
  dir.failing = {operation};
  const auto band = age_band(dir, "k", TEST_NOW);
  ASSERT_FALSE(band.has_value()) << operation;
  EXPECT_EQ(band.error().message(), "backend: " + std::string(operation) + " failed");
}

INSTANTIATE_TEST_SUITE_P(Rows, AgeBandFailingRead, ::testing::ValuesIn(age_band_failing_reads()),
                         morva::test::row_names(age_band_failing_reads(), [](const char* op) { return op; }));

}  // namespace age_band_cases
}  // namespace
}  // namespace morva::persist::federation
