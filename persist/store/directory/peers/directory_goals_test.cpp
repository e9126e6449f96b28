// Node goals on both backends: the write-once rule with its conflict, the stored texts and NULLs,
// the foreign key, the listing's filters and order, retirement, and a damaged stored time.
#include "base/test_rows.hpp"
#include "base/uuid.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/goal.hpp"
#include "persist/store/directory/peers/directory_peers_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_goals_cases {

using records::Goal;
using records::GoalsFilter;
using records::M1Dimension;
using records::federation::Conflict;
using records::federation::InvalidArgument;
using testing::BackendUnderTest;

// The 250 ms are there for the retirement test, which reads T0 back and compares it for equality:
// a store that kept only whole seconds would fail it.
const Timestamp T0 = Timestamp::from_unix_millis(1'700'000'000'250);

// Pads n with zeros to the twelve digits of the last UUID group, so id(5) ends in 000000000005.
// The parse result is dereferenced unchecked, so n must not be negative.
Uuid id(int n) { return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n)); }

// A larger n also means a later declared_at: goal(3) is declared at 1'700'000'003 seconds. The
// listing cases rely on this for their order.
Goal goal(int n, records::GoalScope scope = records::goal_scope::Federation{},
          M1Dimension dimension = M1Dimension::justice, std::string declarer = "alice") {
  Goal g;
  g.goal_id = id(n);
  g.declared_by_key_id = std::move(declarer);
  g.declared_at = Timestamp::from_unix_seconds(1'700'000'000 + n);
  g.goal_text = "goal " + std::to_string(n);
  g.scope = std::move(scope);
  g.meta_goal_alignment = {dimension, "why", std::nullopt};
  return g;
}

// Keeps the order of the listing and cuts the 36-character UUID text down to its last four digits,
// so id(3) becomes "0003".
std::vector<std::string> ids_of(const std::vector<Goal>& goals) {
  std::vector<std::string> out;
  for (const Goal& g : goals) out.push_back(g.goal_id.to_string().substr(32));
  return out;
}

class GoalsTest : public testing::PeerGroupTest {};

TEST_F(GoalsTest, PutIsWriteOnceAndStoresTheTextTwice) {
  on_both([](const BackendUnderTest& t) {
    t.register_key("alice");
    auto& dir = t.dir();
    Goal g = goal(1, records::goal_scope::Cohort{"fam-1"});
    // Mixes spaces, tabs, newlines and a vertical tab. In the canonical text each run of the first
    // three becomes one space and the ends are trimmed, while the vertical tab stays as a
    // character of its own.
    g.goal_text = " \tsave\n\n the  rivers \x0b now ";
    g.meta_goal_alignment.deliberation_ref = records::DeliberationRef{"minutes", "m-7"};
    ASSERT_TRUE(dir.put_goal(g).has_value());
    ASSERT_TRUE(dir.put_goal(g).has_value()) << "a repeat succeeds";
    EXPECT_EQ(t.text("SELECT COUNT(*) FROM " + t.table("goals")), "1");
    // Selects the row by scope kind. The blank goal put further down has federation scope, so each
    // of the two WHERE clauses matches a single row.
    const std::string where = " FROM " + t.table("goals") + " WHERE scope_kind = 'cohort'";
    EXPECT_EQ(t.text("SELECT goal_text" + where), g.goal_text);
    EXPECT_EQ(t.text("SELECT goal_text_canonical" + where), "save the rivers \x0b now");
    EXPECT_EQ(t.text("SELECT scope_cohort_id" + where), "fam-1");
    EXPECT_EQ(t.text("SELECT persist_row_hash" + where), *records::compute_row_hash(g));

    auto read = dir.get_goal(g.goal_id);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, g);
    // An unknown id is a successful read that holds no goal, not an error.
    EXPECT_EQ(*dir.get_goal(id(99)), std::nullopt);

    // One added character under the same goal_id is enough to turn the accepted repeat into a
    // Conflict.
    Goal changed = g;
    changed.goal_text += "!";
    auto refused = dir.put_goal(changed);
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(refused.error().is<Conflict>());
    EXPECT_EQ(refused.error().message(),
              "conflicts with existing row: goal_id 00000000-0000-4000-8000-000000000001 already exists with "
              "different content");

    // A text of whitespace alone is accepted, and its canonical form is the empty string, not
    // NULL. The unset cohort id and deliberation, by contrast, are stored as NULL.
    Goal blank = goal(2);
    blank.goal_text = " \t\r\n";
    ASSERT_TRUE(dir.put_goal(blank).has_value());
    const std::string blank_where = " FROM " + t.table("goals") + " WHERE scope_kind = 'federation'";
    EXPECT_EQ(t.text("SELECT goal_text_canonical" + blank_where), "");
    EXPECT_EQ(t.text("SELECT scope_cohort_id" + blank_where), std::nullopt);
    EXPECT_EQ(t.text("SELECT meta_deliberation" + blank_where), std::nullopt);
  });
}

TEST_F(GoalsTest, PutForAnUnregisteredKeyIsRefused) {
  on_both([](const BackendUnderTest& t) {
    auto refused =
        t.dir().put_goal(goal(1, records::goal_scope::Federation{}, M1Dimension::wonder, "nobody"));
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(refused.error().is<InvalidArgument>()) << refused.error().message();
    EXPECT_TRUE(refused.error().message().find("FK constraint violated on put_goal: ") != std::string::npos)
        << refused.error().message();
    // The refused put must leave no row behind.
    EXPECT_EQ(t.text("SELECT COUNT(*) FROM " + t.table("goals")), "0");
  });
}

// The goals the listings read, put out of order: the listing sorts by declared_at, then goal_id.
void put_listed_goals(const BackendUnderTest& t) {
  // Both declarers are registered before the puts, since a goal whose declaring key is unknown is
  // refused.
  t.register_key("alice");
  t.register_key("bob");
  auto& dir = t.dir();
  std::vector<Goal> goals = {
      goal(3, records::goal_scope::Cohort{"c1"}, M1Dimension::justice, "bob"),
      goal(1, records::goal_scope::Federation{}, M1Dimension::justice),
      goal(2, records::goal_scope::Cohort{"c1"}, M1Dimension::wonder),
      goal(4, records::goal_scope::SingleDeclarer{}, M1Dimension::justice),
  };
  // The indexes are positions in the vector, not ids: goals[3] is goal 4 and goals[2] is goal 2.
  // Both are now declared at 1'700'000'002, which gives the full order 1, 2, 4, 3.
  goals[3].declared_at = goals[2].declared_at;  // a tie on declared_at: 2 before 4 by id
  for (const Goal& g : goals) ASSERT_TRUE(dir.put_goal(g).has_value());
  // Goal 1 is the only retired one, so it shows up just in the cases whose last filter member is
  // true.
  ASSERT_TRUE(dir.retire_goal(id(1), T0).has_value());
}

struct GoalListing {
  const char* name;
  // The positional values used below are declarer, dimension, scope kind, cohort id and whether
  // retired goals are included. An empty initializer leaves out the retired ones.
  GoalsFilter filter;
  std::vector<std::string> expected;
};

// The table is a function-local static, so it is built on first use, which the suite's
// registration below needs during static initialization. In "by dimension", goals 1, 3 and 4 have
// justice, and goal 1 drops out as retired, leaving 4 and then 3.
const std::vector<GoalListing>& goal_listings() {
  static const std::vector<GoalListing> cases = {
      {"everything",
       {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
       {"0001", "0002", "0004", "0003"}},
      {"live only", {}, {"0002", "0004", "0003"}},
      {"by declarer", {"alice", std::nullopt, std::nullopt, std::nullopt, true}, {"0001", "0002", "0004"}},
      {"by dimension",
       {std::nullopt, M1Dimension::justice, std::nullopt, std::nullopt, false},
       {"0004", "0003"}},
      {"by scope kind", {std::nullopt, std::nullopt, "cohort", std::nullopt, false}, {"0002", "0003"}},
      {"unknown scope kind", {std::nullopt, std::nullopt, "galaxy", std::nullopt, true}, {}},
      {"every filter", {"bob", M1Dimension::justice, "cohort", "c1", false}, {"0003"}},
      {"cohort id only", {std::nullopt, std::nullopt, std::nullopt, "c2", true}, {}},
  };
  return cases;
}

// One set of backends for the table, the goals put once on each.
class GoalsListings : public testing::PeerGroupRows<GoalListing> {};

TEST_P(GoalsListings, ListFiltersAndOrders) {
  const GoalListing& c = GetParam();
  on_both([&](const BackendUnderTest& t) {
    // The cases only read, so the goals can be shared and the cases may run in any order.
    if (first_use(&t.dir())) put_listed_goals(t);
    auto listed = t.dir().list_goals(c.filter);
    ASSERT_TRUE(listed.has_value()) << c.name << ": " << listed.error().message();
    EXPECT_EQ(ids_of(*listed), c.expected) << c.name;
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, GoalsListings, ::testing::ValuesIn(goal_listings()),
                         morva::test::row_names(goal_listings(), &GoalListing::name));

TEST_F(GoalsTest, RetireKeepsTheFirstTimeAndTheHashOfThePut) {
  on_both([](const BackendUnderTest& t) {
    t.register_key("alice");
    auto& dir = t.dir();
    // Runs before the put below, while id(5) is still unknown: retiring a missing goal is an error
    // and not a silent success.
    auto absent = dir.retire_goal(id(5), T0);
    ASSERT_FALSE(absent.has_value());
    ASSERT_TRUE(absent.error().is<InvalidArgument>());
    EXPECT_EQ(absent.error().message(),
              "invalid argument: goal_id 00000000-0000-4000-8000-000000000005 does not exist");

    const Goal g = goal(5);
    ASSERT_TRUE(dir.put_goal(g).has_value());
    ASSERT_TRUE(dir.retire_goal(g.goal_id, T0).has_value());
    // A second retirement with a later time succeeds but changes nothing, so the read below still
    // finds T0.
    ASSERT_TRUE(dir.retire_goal(g.goal_id, Timestamp::from_unix_seconds(1'800'000'000)).has_value());
    auto read = dir.get_goal(g.goal_id);
    // The outer value says that the read succeeded, the inner one that the goal was found. Both
    // are needed before the double dereference.
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ((*read)->retired_at, T0);

    EXPECT_TRUE(dir.put_goal(g).has_value()) << "the stored hash is still that of the first put";
    // Refused even though the stored row now carries this very retired_at: a put is compared with
    // the hash of the first put, not with the row as it stands after retirement.
    Goal retired = g;
    retired.retired_at = T0;
    auto refused = dir.put_goal(retired);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<Conflict>());
  });
}

TEST_F(GoalsTest, SqliteDamagedTimeIsAnErrorNamingTheColumn) {
  testing::DualBackends b;
  testing::insert_fixture_key(b.sqlite(), "alice");
  ASSERT_TRUE(b.sqlite().put_goal(goal(1)).has_value());
  // Writes the text past the store's own methods. No WHERE is needed, as there is a single goal.
  b.sqlite_exec("UPDATE goals SET declared_at = 'yesterday'");
  auto read = b.sqlite().get_goal(id(1));
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message().starts_with("backend: get_goal: ")) << read.error().message();
  EXPECT_TRUE(read.error().message().find("goals.declared_at \"yesterday\" does not read as RFC 3339") !=
              std::string::npos)
      << read.error().message();
  // One unreadable row fails the whole listing; it is not skipped.
  auto listed = b.sqlite().list_goals({});
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().message().starts_with("backend: list_goals: ")) << listed.error().message();
}

}  // namespace directory_goals_cases
}  // namespace
}  // namespace morva::persist::store
