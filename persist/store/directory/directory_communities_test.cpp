/*
 * Exercises the community helpers and admission rules in three layers, from pure functions up to
 * stored rows. Cells assembled bit by bit feed the H3 helpers first; the same cell strings then
 * become policy constraints and location proofs in an in-memory directory, where the rules run
 * against a fixed clock value. The last layer writes and reads communities through the directory
 * interface on SQLite and PostgreSQL, then plants raw SQL rows that the normal write path is not
 * used for. Each test builds its own directory, and the community builders supply valid defaults
 * that a test changes one field at a time.
 */
#include "persist/store/directory/directory_communities.hpp"

#include "base/test_rows.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/location_proof.hpp"
#include "persist/store/directory/h3_cell.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace morva::persist::store {
namespace {
namespace directory_communities_cases {

using records::Community;
using records::CommunityMember;
using records::LocationProof;
namespace fed = records::federation;

// ---- H3 fixtures: cells built from their bit layout ----

// A cell at `digits.size()` resolution under base cell 20 (not a pentagon).
std::uint64_t make_cell(std::initializer_list<int> digits) {
  // Sets mode 1 at bit 59, the resolution at bit 52 and the base cell at bit 45. Five digits give
  // 0x08 followed by 5, so the printed cell begins "85".
  std::uint64_t cell =
      (std::uint64_t{1} << 59) | (std::uint64_t(digits.size()) << 52) | (std::uint64_t{20} << 45);
  // Digit r occupies three bits at shift (15 - r) * 3: the first lands at bit 42, the fifth at bit
  // 30. Callers must pass at most 15 digits, each 0 to 6, because a sixteenth would make the shift
  // negative and 7 marks an unused position.
  int r = 1;
  for (int d : digits) cell |= std::uint64_t(d) << ((15 - r++) * 3);
  // Continues from the r the first loop left behind, filling each finer position with 7. For a
  // resolution 5 cell that is positions 6 to 15, shifts 27 down to 0; H3 rejects a cell whose
  // unused digits hold anything else.
  for (; r <= 15; ++r) cell |= std::uint64_t{7} << ((15 - r) * 3);
  return cell;
}
// Prints without zero padding, so these cells come out as 15 lowercase digits, and the second
// character is the resolution for values up to 15.
std::string hex(std::uint64_t cell) { return fmt::format("{:x}", cell); }

// The four cells differ only in their digit path. The inside cell repeats all five digits of this
// one and adds two; the neighbour has 6 instead of 5 as its fifth digit, so it leaves the path at
// the last digit that counts; the covering cell stops at four digits and is this cell's parent.
const std::string CELL_R5 = hex(make_cell({1, 2, 3, 4, 5}));
const std::string CELL_R7_INSIDE = hex(make_cell({1, 2, 3, 4, 5, 6, 0}));
const std::string CELL_R7_NEIGHBOUR = hex(make_cell({1, 2, 3, 4, 6, 6, 0}));
const std::string CELL_R4_COVERING = hex(make_cell({1, 2, 3, 4}));

// Containment is a question of digit prefix: the inner cell must be at least as fine as the outer
// one and share its digits up to the outer resolution. A cell therefore contains itself.
TEST(CommunityHelpers, CellContainment) {
  ASSERT_TRUE(parse_h3_cell(CELL_R5));
  ASSERT_TRUE(parse_h3_cell(CELL_R7_INSIDE));
  EXPECT_TRUE(cell_contained_in(CELL_R7_INSIDE, CELL_R5));
  EXPECT_TRUE(cell_contained_in(CELL_R5, CELL_R5));
  EXPECT_FALSE(cell_contained_in(CELL_R7_NEIGHBOUR, CELL_R5));
  EXPECT_FALSE(cell_contained_in(CELL_R4_COVERING, CELL_R5));  // coarser never counts
  // Text that does not parse as a cell, on either side, yields false instead of an error, so a
  // caller cannot tell a bad constraint from a cell that lies elsewhere.
  EXPECT_FALSE(cell_contained_in(CELL_R7_INSIDE, "not-a-cell"));
  EXPECT_FALSE(cell_contained_in("ffffffffffffffff", CELL_R5));
}

TEST(CommunityHelpers, ValidateLocationCell) {
  const std::string r9 = hex(make_cell({1, 2, 3, 4, 5, 6, 0, 1, 2}));
  auto ok = validate_location_cell(r9, 9);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, make_cell({1, 2, 3, 4, 5, 6, 0, 1, 2}));
  // One leading plus sign is accepted by the hex parse, although it is not a hex digit. The sign
  // with no digits after it is refused in the table below.
  EXPECT_TRUE(validate_location_cell("+" + r9, 9).has_value());
}

// One refused input with the complete rendered error, including the "invalid argument: " prefix
// that the error type adds.
struct CellRefusalCase {
  const char* name;
  std::string cell;
  std::uint8_t resolution;
  std::string message;
};

// The rows follow the order of the checks: letter case, hex parse, H3 validity, then resolution.
// "89g" has no capital letter and so gets as far as the parse, and a value too wide for 64 bits is
// also reported as not hex. The function-local statics initialise in order on the first call,
// which matters because the later ones are built from r9.
const std::vector<CellRefusalCase>& cell_refusal_cases() {
  static const std::string r9 = hex(make_cell({1, 2, 3, 4, 5, 6, 0, 1, 2}));
  static const std::string upper = [] {
    std::string u = r9;
    // Overwrites the resolution digit, turning "89..." into "8A...". The capital is reported
    // before the text is interpreted, so the resolution mismatch it would also cause never shows.
    u[1] = 'A';
    return u;
  }();
  static const std::vector<CellRefusalCase> cases = {
      {"empty", "", 9, "invalid argument: location_proof cell_id must be lowercase hex (got )"},
      {"upper case", upper, 9,
       "invalid argument: location_proof cell_id must be lowercase hex (got " + upper + ")"},
      {"not hex", "89g", 9, "invalid argument: location_proof cell_id is not hex: 89g"},
      {"sign alone", "+", 9, "invalid argument: location_proof cell_id is not hex: +"},
      {"too long", "1ffffffffffffffff", 9,
       "invalid argument: location_proof cell_id is not hex: 1ffffffffffffffff"},
      {"not a cell", "ffffffffffffffff", 9,
       "invalid argument: location_proof cell_id is not a valid H3 cell: ffffffffffffffff"},
      {"resolution disagrees", r9, 8,
       "invalid argument: location_proof cell_resolution 8 disagrees with cell_id's encoded resolution 9"},
  };
  return cases;
}

class CommunityHelpersCellRefusal : public ::testing::TestWithParam<CellRefusalCase> {};

// Checks the error type as well as its text, since callers may branch on the type.
TEST_P(CommunityHelpersCellRefusal, ValidateLocationCellRefuses) {
  const CellRefusalCase& c = GetParam();
  auto refused = validate_location_cell(c.cell, c.resolution);
  ASSERT_FALSE(refused.has_value()) << c.cell;
  EXPECT_TRUE(refused.error().is<fed::InvalidArgument>());
  EXPECT_EQ(refused.error().message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(Rows, CommunityHelpersCellRefusal, ::testing::ValuesIn(cell_refusal_cases()),
                         morva::test::row_names(cell_refusal_cases(), &CellRefusalCase::name));

// The subkind only matters for the community and affiliations scopes: "infrastructure" lowers a
// community to Plaintext but leaves a family at InvisibleEncrypted. An unknown or differently
// capitalised scope falls through to Plaintext, the least protected tier.
TEST(CommunityHelpers, CryptoTierAndConstraintCell) {
  EXPECT_EQ(crypto_tier("affiliations", std::nullopt), CryptoTier::CommunityDek);
  EXPECT_EQ(crypto_tier("community", "infrastructure"), CryptoTier::Plaintext);
  EXPECT_EQ(crypto_tier("community", "geographic"), CryptoTier::CommunityDek);
  EXPECT_EQ(crypto_tier("family", "infrastructure"), CryptoTier::InvisibleEncrypted);
  EXPECT_EQ(crypto_tier("self", std::nullopt), CryptoTier::InvisibleEncrypted);
  EXPECT_EQ(crypto_tier("Self", std::nullopt), CryptoTier::Plaintext);
  EXPECT_EQ(crypto_tier("biosphere", std::nullopt), CryptoTier::Plaintext);
  EXPECT_EQ(crypto_tier_name(CryptoTier::CommunityDek), "community_dek");

  // Dereferences the parse result unchecked, so each text passed in has to be valid JSON.
  auto policy = [](const char* text) { return std::optional<json::Value>(*json::parse_text(text)); };
  // The cell text is returned as stored; "85" is not a complete cell, which shows that validity is
  // left to the later containment check.
  EXPECT_EQ(geographic_constraint_cell(
                policy(R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":"85"}})")),
            "85");
  // Each row breaks one condition: the constraint is absent, the subkind differs in case, cell_id
  // is a number, the constraint is a string, or the blob is an array.
  for (const char* none :
       {R"({"cohort_subkind":"geographic"})",
        R"({"cohort_subkind":"Geographic","geographic_constraint":{"cell_id":"85"}})",
        R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":85}})",
        R"({"cohort_subkind":"geographic","geographic_constraint":"85"})", R"(["geographic"])"})
    EXPECT_FALSE(geographic_constraint_cell(policy(none))) << none;
  EXPECT_FALSE(geographic_constraint_cell(std::nullopt));
}

// ---- admission rules against an in-memory directory ----

class FakeDirectory : public federation::FederationDirectory {
 public:
  // The transparent comparator lets the lookups below search by string_view without building a
  // std::string.
  std::map<std::string, KeyRecord, std::less<>> keys;
  std::map<std::string, std::vector<LocationProof>, std::less<>> proofs;
  std::map<std::string, IdentityOccurrence, std::less<>> occurrences;
  // When set, public key lookups fail before the map is consulted; the other reads keep
  // succeeding.
  std::optional<fed::Error> key_read_failure;

  void add_key(const std::string& key_id, const std::string& identity_type) {
    KeyRecord k;
    k.key_id = key_id;
    k.identity_type = identity_type;
    keys[key_id] = k;
  }

  // Three outcomes must stay distinct: a failed read is an error, an unknown key is a success
  // holding an empty optional, and a known key is a success holding a copy.
  Result<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) const override {
    if (key_read_failure) return std::unexpected(*key_read_failure);
    auto it = keys.find(key_id);
    if (it == keys.end()) return std::optional<KeyRecord>();
    return std::optional<KeyRecord>(it->second);
  }
  Result<std::vector<LocationProof>> list_location_proofs_for(std::string_view subject) const override {
    auto it = proofs.find(subject);
    return it == proofs.end() ? std::vector<LocationProof>() : it->second;
  }
  // With both attestation listings empty, the occurrences map is the only place from which this
  // fake can supply a link between a node and an identity.
  Result<std::vector<Attestation>> list_attestations_for(std::string_view) const override { return {}; }
  Result<std::vector<Attestation>> list_attestations_by(std::string_view) const override { return {}; }
  Result<std::optional<IdentityOccurrence>> lookup_identity_for_occurrence(
      std::string_view key_id) const override {
    auto it = occurrences.find(key_id);
    if (it == occurrences.end()) return std::optional<IdentityOccurrence>();
    return std::optional<IdentityOccurrence>(it->second);
  }
};

// Passed explicitly to the rules, so expiry boundaries can be hit exactly.
// check_community_admission takes no such argument and reads the clock itself.
const Timestamp NOW = Timestamp::from_unix_seconds(1'800'000'000);

// Builds a community that passes the protocol check. A null policy leaves policy_blob disengaged,
// which is different from a JSON null; any other text must be valid JSON, as the parse result is
// dereferenced. The fixed key "community-1" is the one the infrastructure exemption looks up.
Community community_of(std::vector<std::string> member_keys, const char* policy = nullptr) {
  Community c;
  c.community_key_id = "community-1";
  c.community_name = "Valley";
  c.founded_at = Timestamp::from_unix_seconds(1'700'000'000);
  c.consensus_protocol = "majority";
  for (auto& k : member_keys) c.members.push_back(CommunityMember{k, c.founded_at, std::nullopt});
  if (policy != nullptr) c.policy_blob = *json::parse_text(policy);
  return c;
}

// Leaves the subject unset; the fake directory attributes a proof to whichever map key it is
// stored under.
LocationProof proof_at(const std::string& cell, std::optional<Timestamp> valid_until = std::nullopt,
                       std::optional<Timestamp> withdrawn_at = std::nullopt) {
  LocationProof p;
  p.cell_id = cell;
  p.valid_until = valid_until;
  p.withdrawn_at = withdrawn_at;
  return p;
}

std::string geographic_policy(const std::string& cell) {
  // Splices the cell in without JSON escaping, so it must not contain quotes or backslashes.
  return R"({"cohort_subkind":"geographic","geographic_constraint":{"cell_id":")" + cell + R"("}})";
}

TEST(CommunityRules, GeographicMembersNeedAnInForceProofInsideTheCell) {
  FakeDirectory dir;
  const std::string policy = geographic_policy(CELL_R5);
  const Timestamp later = *NOW.checked_add(Duration::from_secs(60));
  // The first proof lies outside the constraint and the second inside, so one matching proof is
  // enough whatever its place in the list.
  dir.proofs["inside"] = {proof_at(CELL_R7_NEIGHBOUR), proof_at(CELL_R7_INSIDE)};
  dir.proofs["unbounded"] = {proof_at(CELL_R7_INSIDE, std::nullopt)};
  dir.proofs["future_valid"] = {proof_at(CELL_R7_INSIDE, later)};
  dir.proofs["neighbour"] = {proof_at(CELL_R7_NEIGHBOUR)};
  // valid_until equal to now counts as lapsed, because it has to be strictly later. The entry
  // above it, 60 seconds ahead, still holds.
  dir.proofs["lapses_now"] = {proof_at(CELL_R7_INSIDE, NOW)};
  // A withdrawal time disqualifies the proof as soon as it is present, even when it lies 60
  // seconds in the future.
  dir.proofs["withdrawn_later"] = {proof_at(CELL_R7_INSIDE, std::nullopt, later)};
  dir.proofs["coarser"] = {proof_at(CELL_R4_COVERING)};

  EXPECT_TRUE(
      check_geographic_rule(dir, community_of({"inside", "unbounded", "future_valid"}, policy.c_str()), NOW));
  // The leading "inside" member passes, so the message must name the second member and not simply
  // the head of the roster.
  for (const char* refused : {"neighbour", "lapses_now", "withdrawn_later", "coarser", "no_proofs"}) {
    auto r = check_geographic_rule(dir, community_of({"inside", refused}, policy.c_str()), NOW);
    ASSERT_FALSE(r.has_value()) << refused;
    EXPECT_EQ(r.error().message(),
              fmt::format(
                  "invalid argument: geographic community member {} has no in-force location_proof contained "
                  "in the constraint cell {} (VUQ §8.1.13.2)",
                  refused, CELL_R5));
  }

  // A constraint that is no cell refuses every member, yet an empty roster passes.
  const std::string bad_policy = geographic_policy("zz");
  EXPECT_FALSE(check_geographic_rule(dir, community_of({"inside"}, bad_policy.c_str()), NOW));
  EXPECT_TRUE(check_geographic_rule(dir, community_of({}, bad_policy.c_str()), NOW));
  // The subkind alone names no constraint cell, so the rule does not apply and a member with no
  // proofs passes.
  EXPECT_TRUE(
      check_geographic_rule(dir, community_of({"no_proofs"}, R"({"cohort_subkind":"geographic"})"), NOW));
}

// Keys of every role, one node bound to a steward.
void add_stewardship_keys(FakeDirectory& dir) {
  dir.add_key("human", "user");
  dir.add_key("lone-node", "node");
  // Roles are a comma-separated list with surrounding spaces ignored. A key holding both roles is
  // judged as a node, hence the "node" expected for it below.
  dir.add_key("lone-both", "agent, node");
  dir.add_key("lone-agent", " agent ");
  dir.add_key("bound-node", "node");
  // The occurrence ties the node's key to "human", a user key, and this is what makes bound-node
  // pass where lone-node fails.
  records::IdentityOccurrence occurrence;
  occurrence.identity_key_id = "human";
  occurrence.occurrence_key_id = "bound-node";
  dir.occurrences["bound-node"] = occurrence;
}

// A member expected to be refused, with the role the refusal should report, which is the matched
// role and not the raw identity_type text.
struct UnstewardedCase {
  const char* member;
  const char* role;
};

const UnstewardedCase kUnstewardedCases[] = {
    {"lone-node", "node"}, {"lone-both", "node"}, {"lone-agent", "agent"}};

class CommunityRulesUnstewarded : public ::testing::TestWithParam<UnstewardedCase> {};

TEST_P(CommunityRulesUnstewarded, MemberIsRefused) {
  const UnstewardedCase& c = GetParam();
  FakeDirectory dir;
  add_stewardship_keys(dir);
  // "human" comes first and holds neither role, so it is passed over and the refusal has to come
  // from the member under test.
  auto r = check_stewardship_rule(dir, community_of({"human", c.member}), NOW);
  ASSERT_FALSE(r.has_value());
  const auto* refusal = std::get_if<fed::UnstewardedCommunityMember>(&r.error().payload());
  ASSERT_NE(refusal, nullptr) << r.error().message();
  EXPECT_EQ(refusal->community_key_id, "community-1");
  EXPECT_EQ(refusal->member_key_id, c.member);
  EXPECT_EQ(refusal->member_role, c.role);
}

INSTANTIATE_TEST_SUITE_P(Rows, CommunityRulesUnstewarded, ::testing::ValuesIn(kUnstewardedCases),
                         morva::test::row_names(kUnstewardedCases, &UnstewardedCase::member));

TEST(CommunityRules, NodeAndAgentMembersMustBeStewardBound) {
  FakeDirectory dir;
  add_stewardship_keys(dir);
  // A member without a key record has no roles to judge and is skipped, not refused.
  EXPECT_TRUE(check_stewardship_rule(dir, community_of({"human", "bound-node", "unregistered"}), NOW));

  // Infrastructure is exempt only when the community's own key is a registered substrate key.
  const char* infra = R"({"cohort_subkind":"infrastructure"})";
  // Still refused: the policy claims infrastructure, but "community-1" has no key yet. Registering
  // one whose role list includes substrate_persist is the only change before the next call, which
  // passes.
  EXPECT_FALSE(check_stewardship_rule(dir, community_of({"lone-node"}, infra), NOW));
  dir.add_key("community-1", "node,substrate_persist");
  EXPECT_TRUE(check_stewardship_rule(dir, community_of({"lone-node"}, infra), NOW));

  // A failed read is returned unchanged.
  dir.key_read_failure = fed::backend("lookup_public_key: disk on fire");
  // Comes last because the armed failure affects every later key lookup on this directory.
  auto failed = check_stewardship_rule(dir, community_of({"human"}), NOW);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "backend: lookup_public_key: disk on fire");
}

TEST(CommunityRules, ProtocolIsCheckedBeforeAnyRead) {
  FakeDirectory dir;
  // Arms a failure that a key lookup would surface as a backend error. Receiving the protocol
  // error instead shows that the stewardship rule was not reached.
  dir.key_read_failure = fed::backend("must not be read");
  Community c = community_of({"m"});
  c.consensus_protocol = "quorum";
  auto r = check_community_admission(dir, c);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<fed::ConsensusProtocolMalformed>()) << r.error().message();
}

// ---- both backends ----

class CommunityStoreOn : public testing::EachBackend {
 protected:
  // Hands both backends out as the common interface, so a single test body serves each of them.
  // The PostgreSQL handle is dereferenced, so it must be present when on_postgres() is true.
  [[nodiscard]] const federation::FederationDirectory& directory() {
    if (on_postgres()) return *backends().postgres();
    return backends().sqlite();
  }
};

// Adds the details a round trip could lose: a founded_at fraction of 123456 microseconds, which
// PostgreSQL timestamps can hold exactly, a role on the first member, and a placeholder hash that
// the store must replace. The roster must not be empty, because front() is used.
Community stored_community(std::string key, std::vector<std::string> members, const char* policy = nullptr) {
  Community c = community_of(std::move(members), policy);
  c.community_key_id = std::move(key);
  c.founded_at = *Timestamp::from_unix(1'700'000'000, 123'456'000);
  c.members.front().role = "founder";
  c.persist_row_hash = "caller-supplied";
  return c;
}

TEST_P(CommunityStoreOn, PutLookupAndList) {
  const federation::FederationDirectory& dir = directory();
  // The roster is deliberately not alphabetical, so a store that sorted members would fail the
  // equality check below.
  Community alpha =
      stored_community("c-alpha", {"zed", "amy"}, R"({"cohort_subkind":"mutual_aid","x":[1,2]})");
  Community beta = stored_community("c-beta", {"amy"});
  Community gamma = stored_community("c-gamma", {"bob"});
  for (const Community& c : {gamma, alpha, beta}) {
    auto put = dir.put_community(c);
    ASSERT_TRUE(put.has_value()) << put.error().message();
  }

  auto found = dir.lookup_community("c-alpha");
  ASSERT_TRUE(found.has_value()) << found.error().message();
  ASSERT_TRUE(found->has_value());
  Community expected = alpha;
  // Computes the expected hash with the records function, so the comparison covers the stored hash
  // along with the other fields.
  expected.persist_row_hash = *records::compute_row_hash(alpha);
  EXPECT_EQ(**found, expected);  // roster order, role, fraction and policy kept; hash replaced
  auto beta_found = dir.lookup_community("c-beta");
  ASSERT_TRUE(beta_found.has_value() && beta_found->has_value());
  // A community stored without a policy reads back with none, not with a JSON null.
  EXPECT_FALSE((*beta_found)->policy_blob);

  auto missing = dir.lookup_community("c-none");
  ASSERT_TRUE(missing.has_value()) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  auto for_amy = dir.list_communities_for_member("amy");
  ASSERT_TRUE(for_amy.has_value()) << for_amy.error().message();
  ASSERT_EQ(for_amy->size(), 2u);
  EXPECT_EQ((*for_amy)[0].community_key_id, "c-alpha");
  EXPECT_EQ((*for_amy)[1].community_key_id, "c-beta");
  // "am" is a prefix of "amy"; membership has to match the whole key, not a substring of the
  // stored roster.
  auto for_nobody = dir.list_communities_for_member("am");
  ASSERT_TRUE(for_nobody.has_value());
  EXPECT_TRUE(for_nobody->empty());

  // Putting the same key again is an error, not an update. Only the message prefix is compared,
  // since the rest comes from the database and differs between backends.
  auto again = dir.put_community(beta);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().message().starts_with("backend: insert community: ")) << again.error().message();

  Community malformed = stored_community("c-delta", {"amy"});
  malformed.consensus_protocol = "quorum";
  auto refused = dir.put_community(malformed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is<fed::ConsensusProtocolMalformed>());
  // Confirms that the refusal left no row behind, which holds because admission runs before the
  // insert.
  auto absent = dir.lookup_community("c-delta");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->has_value());
}

INSTANTIATE_TEST_SUITE_P(Backends, CommunityStoreOn, testing::each_backend(), testing::backend_name);

TEST(CommunityStore, SqliteUndecodableRowsFailTheRead) {
  testing::DualBackends b;
  // Raw SQL plants rows that put_community would not write: the first has a JSON object where the
  // member list should be an array, the second a sound roster with policy text that does not
  // decode. The column indexes in the expected errors count from zero, so 2 is members and 5 is
  // policy_blob.
  b.sqlite_exec(
      "INSERT INTO federation_communities (community_key_id, community_name, members, founded_at, "
      "consensus_protocol, "
      "policy_blob, persist_row_hash) VALUES ('bad-members', 'n', '{\"key_id\":\"m\"}', "
      "'2024-01-01T00:00:00+00:00', "
      "'majority', NULL, 'h'), ('bad-policy', 'n', "
      "'[{\"key_id\":\"m\",\"joined_at\":\"2024-01-01T00:00:00Z\"}]', "
      "'2024-01-01T00:00:00+00:00', 'majority', '', 'h')");
  auto members = b.sqlite().lookup_community("bad-members");
  ASSERT_FALSE(members.has_value());
  EXPECT_TRUE(members.error().message().starts_with(
      "backend: lookup_community: Conversion error from type Text at index: 2, "))
      << members.error().message();
  // Once the first row is gone, an error from the listing can only come from the policy of the
  // second, whose roster contains "m".
  b.sqlite_exec("DELETE FROM federation_communities WHERE community_key_id = 'bad-members'");
  auto listed = b.sqlite().list_communities_for_member("m");
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().message().starts_with(
      "backend: list_communities_for_member: Conversion error from type Text at index: 5, "))
      << listed.error().message();
}

TEST(CommunityStore, PostgresRowsDecodeMembersFirstAndKeepJsonNullPolicy) {
  testing::DualBackends b;
  // Declares pg, or skips the test when no PostgreSQL backend is available.
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  b.pg_exec(
      "INSERT INTO morvalens.federation_communities (community_key_id, community_name, members, founded_at, "
      "consensus_protocol, policy_blob, persist_row_hash) VALUES ('null-policy', 'n', '[]', now(), "
      "'majority', "
      "'null'::jsonb, 'h'), ('bad-members', 'n', '{\"key_id\":\"m\"}', now(), 'majority', NULL, 'h')");
  auto kept = pg->lookup_community("null-policy");
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  ASSERT_TRUE(kept->has_value());
  // The column held the JSON value null, not SQL NULL, so the optional is engaged and contains a
  // null value. Collapsing the two would change the policy on a round trip.
  ASSERT_TRUE((*kept)->policy_blob.has_value());
  EXPECT_TRUE((*kept)->policy_blob->is_null());
  EXPECT_TRUE((*kept)->members.empty());

  // jsonb accepts any JSON, so an object in the members column is only caught on decoding. The
  // error then names members, where SQLite gives a column index.
  auto bad = pg->lookup_community("bad-members");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("backend: members deserialize: ")) << bad.error().message();
}

}  // namespace directory_communities_cases
}  // namespace
}  // namespace morva::persist::store
