// The write-path cohort-scope gate over the in-memory directory: which scopes read the
// directory, the active memberships a family or community row needs, the refusal's log event.
#include "base/log.hpp"
#include "base/test_rows.hpp"
#include "persist/federation/fake_directory_test_support.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <vector>

namespace morva::persist::federation {
namespace {
namespace write_scope_defaults_cases {

using testing::FakeDirectory;

// The exact order of reads for a family or community check. "phone" appears only in the first; the
// later ones use "person", the identity it resolved to. Each membership list is followed by the
// removals of the group it returned, which is how a roster becomes the active one.
const std::vector<std::string> MEMBERSHIP_READS = {
    "lookup_identity_for_occurrence(phone)", "list_families_for_member(person)",
    "list_family_membership_revocations_for(fam)", "list_communities_for_member(person)",
    "list_community_membership_revocations_for(club)"};

// The scope check takes no time argument, so removals are placed far on either side of the present
// rather than near a boundary.
const Timestamp PAST = Timestamp::from_unix_seconds(1'000'000'000);
const Timestamp FAR_FUTURE = Timestamp::from_unix_seconds(4'000'000'000);

// A writer key "phone" that is an occurrence of the identity "person", member of one family and
// one community.
void add_writer(FakeDirectory& dir) {
  dir.add_occurrence("phone", "person");
  // The writer is listed by identity, next to a second member whose removal one case uses to show
  // that removals are matched per member.
  dir.add_family("fam", {"someone", "person"});
  dir.add_community("club", "majority", {{"person", "member"}});
  dir.add_community("other-club", "majority", {{"phone", "member"}});  // names the key, not the identity
}

std::string outcome(const Result<void>& r) { return r ? "ok" : std::string(r.error().message()); }

TEST(WriteScopeCheck, PublicScopesAndUnknownTextsNeedNoRead) {
  FakeDirectory dir;
  // The writer key isn't registered anywhere, and these scopes still pass without a target.
  for (const char* scope : {"self", "species", "biosphere", "federation", "affiliations"})
    EXPECT_EQ(outcome(dir.check_write_scope("unregistered", "put_attestation", scope, std::nullopt)), "ok")
        << scope;
  EXPECT_EQ(outcome(dir.check_write_scope("k", "put_attestation", "federation", "anything")), "ok");

  // The offending scope text is appended to this, so the empty scope leaves a message that ends
  // right after the colon and space.
  const std::string refused =
      "write-path cohort_scope refused: cohort_scope label is not in the closed VUQ vocabulary: ";
  // Scope texts are compared exactly, so a change of case makes a known name unknown.
  for (const char* scope : {"Family", "FEDERATION", ""}) {
    const auto r = dir.check_write_scope("k", "put_attestation", scope, std::nullopt);
    ASSERT_FALSE(r.has_value()) << scope;
    EXPECT_EQ(r.error().message(), refused + scope);
    EXPECT_EQ(r.error().kind_token(), "federation_write_scope_refused");
  }
  // Stands after all the calls above, so it covers the admitted and the refused scopes alike.
  EXPECT_TRUE(dir.reads.empty());
}

struct MembershipCase {
  const char* scope;
  std::optional<std::string_view> target;
  std::string expected;
};

const std::vector<MembershipCase>& write_scope_membership_cases() {
  const std::string no_family =
      "write-path cohort_scope refused: caller's identity is not a member of any family containing the "
      "emitter's identity";
  const std::string no_community =
      "write-path cohort_scope refused: caller's identity is not a member of any community containing the "
      "emitter's "
      "identity";
  // A target must name a group of the kind the scope asks for: "club" fails as a family and "fam"
  // as a community, although the writer belongs to both. "other-club" lists the key "phone", but
  // membership is judged for "person", so it's refused. Without a target there is no group to
  // match, which is a refusal too.
  static const std::vector<MembershipCase> cases = {
      {"family", "fam", "ok"},
      {"family", std::nullopt, no_family},
      {"family", "club", no_family},
      {"community", "club", "ok"},
      {"community", std::nullopt, no_community},
      {"community", "other-club", no_community},
      {"community", "fam", no_community},
  };
  return cases;
}

class WriteScopeMembership : public ::testing::TestWithParam<MembershipCase> {};

TEST_P(WriteScopeMembership, FamilyAndCommunityNeedTheIdentitysMembership) {
  const MembershipCase& c = GetParam();
  FakeDirectory dir;
  add_writer(dir);
  EXPECT_EQ(outcome(dir.check_write_scope("phone", "put_attestation", c.scope, c.target)), c.expected)
      << c.scope << " " << c.target.value_or("(none)");
  // Holds for the refused rows as well, since the memberships are gathered before the verdict.
  EXPECT_EQ(dir.reads, MEMBERSHIP_READS) << "both lists are read for either scope";
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteScopeMembership, ::testing::ValuesIn(write_scope_membership_cases()),
                         morva::test::row_names(write_scope_membership_cases(), [](const MembershipCase& c) {
                           // Scopes repeat between rows, so the target is added to keep the test
                           // names distinct.
                           return std::string(c.scope) + " " + std::string(c.target.value_or("none"));
                         }));

struct RemovalCase {
  const char* name;
  const char* scope;
  const char* target;
  // Applied after the writer and the groups exist, so the stored roster still lists the member and
  // only the removal changes the outcome.
  std::function<void(FakeDirectory&)> revoke;
  std::string expected;
};

const std::vector<RemovalCase>& removal_cases() {
  const std::string no_family =
      "write-path cohort_scope refused: caller's identity is not a member of any family containing the "
      "emitter's identity";
  const std::string no_community =
      "write-path cohort_scope refused: caller's identity is not a member of any community containing the "
      "emitter's identity";
  // A removal counts once its time has passed, for the named member, in the named group. The other
  // rows vary one of these conditions each and stay admitted.
  static const std::vector<RemovalCase> cases = {
      {"family removal in effect", "family", "fam",
       [](FakeDirectory& d) { d.revoke_in_family("fam", "person", PAST); }, no_family},
      {"family removal not yet in effect", "family", "fam",
       [](FakeDirectory& d) { d.revoke_in_family("fam", "person", FAR_FUTURE); }, "ok"},
      {"another member's removal", "family", "fam",
       [](FakeDirectory& d) { d.revoke_in_family("fam", "someone", PAST); }, "ok"},
      {"community removal in effect", "community", "club",
       [](FakeDirectory& d) { d.revoke_in_community("club", "person", PAST); }, no_community},
      {"removal from another group", "community", "club",
       [](FakeDirectory& d) { d.revoke_in_family("fam", "person", PAST); }, "ok"},
  };
  return cases;
}

class WriteScopeRemovals : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(WriteScopeRemovals, AMemberWhoseRemovalTookEffectNoLongerWritesIntoTheGroup) {
  const RemovalCase& c = GetParam();
  FakeDirectory dir;
  add_writer(dir);
  c.revoke(dir);
  EXPECT_EQ(outcome(dir.check_write_scope("phone", "put_attestation", c.scope, c.target)), c.expected)
      << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteScopeRemovals, ::testing::ValuesIn(removal_cases()),
                         morva::test::row_names(removal_cases(), &RemovalCase::name));

TEST(WriteScopeCheck, SelfRowMayNameTheWritersIdentity) {
  FakeDirectory dir;
  add_writer(dir);
  // "person" passes only because the key's identity is looked up for a self row that has a target;
  // the key itself passes in the next call, and an unrelated name is refused.
  EXPECT_EQ(outcome(dir.check_write_scope("phone", "put_attestation", "self", "person")), "ok");
  EXPECT_EQ(outcome(dir.check_write_scope("phone", "put_attestation", "self", "phone")), "ok");
  EXPECT_NE(outcome(dir.check_write_scope("phone", "put_attestation", "self", "stranger")), "ok");
}

TEST(WriteScopeCheck, FailedMembershipReadIsReturnedUnchanged) {
  // The row written is a family one, yet failures of the two community reads also end the check,
  // because both lists are loaded for either scope.
  for (const char* operation : {"lookup_identity_for_occurrence", "list_families_for_member",
                                "list_family_membership_revocations_for", "list_communities_for_member",
                                "list_community_membership_revocations_for"}) {
    // A new directory on each turn keeps exactly one operation failing at a time.
    FakeDirectory dir;
    add_writer(dir);
    dir.failing.insert(operation);
    EXPECT_EQ(outcome(dir.check_write_scope("phone", "put_attestation", "family", "fam")),
              "backend: " + std::string(operation) + " failed");
  }
}

// Collects the lines logged under the federation target while it lives.
class FederationLog {
 public:
  // The members are initialised in declaration order, so `logger_` is set before its level is
  // read, and `sink_` exists by the time the body attaches it.
  FederationLog() : logger_(log::target_logger("morva_persist::federation")), level_(logger_->level()) {
    logger_->sinks().push_back(sink_);
    // Lowers the logger's threshold so that a line of any level is captured; otherwise the checks
    // for no output could pass merely because a line was filtered.
    logger_->set_level(spdlog::level::trace);
  }
  // A copy would share the sink, and the first destructor to run would detach it from the logger
  // while the other object was still in use.
  FederationLog(const FederationLog&) = delete;
  FederationLog& operator=(const FederationLog&) = delete;
  // The logger is obtained by name and can outlive this object, so the sink is removed and the
  // level put back. Otherwise later tests would go on writing into it.
  ~FederationLog() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(level_);
  }
  [[nodiscard]] std::vector<std::pair<spdlog::level::level_enum, std::string>> lines() const {
    // Returns a copy taken under the lock, so a caller can go through the lines while logging
    // continues.
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    // Separate from the mutex that the base class holds around `sink_it_`; this one protects the
    // list when `lines` reads it from outside the sink.
    std::mutex lines_mutex;
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      // Stores the raw payload without the sink's formatting, so no timestamp gets into the
      // comparison. The payload is a view into the message being logged, hence the copy into a
      // string.
      lines.emplace_back(msg.level, std::string(msg.payload.begin(), msg.payload.end()));
    }
    void flush_() override {}
  };
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

struct RefusalLogCase {
  const char* scope;
  std::optional<std::string_view> target;
  // Starts with a space because it's appended directly to the message text.
  std::string fields;
};

const std::vector<RefusalLogCase>& write_scope_refusal_log_cases() {
  // One row for each refusal reason reached here: no family, no community and an unknown scope.
  // The scope is logged as the caller wrote it, as "Self" shows, and a missing target is logged as
  // "none".
  static const std::vector<RefusalLogCase> cases = {
      {"family", std::nullopt,
       " metric=persist_refused_write_scope_total write_path=put_attestation scope=family "
       "reason=scope_no_family_membership target=none"},
      {"community", "fam",
       " metric=persist_refused_write_scope_total write_path=put_attestation scope=community "
       "reason=scope_no_community_membership target=fam"},
      {"Self", "x",
       " metric=persist_refused_write_scope_total write_path=put_attestation scope=Self "
       "reason=scope_invalid_cohort_scope target=x"},
  };
  return cases;
}

class WriteScopeRefusalLog : public ::testing::TestWithParam<RefusalLogCase> {};

TEST_P(WriteScopeRefusalLog, EachRefusalLogsOneWarningWithItsFields) {
  const RefusalLogCase& c = GetParam();
  const std::string message = "morva-persist: write-path cohort_scope refused";
  FakeDirectory dir;
  add_writer(dir);
  // Created after the setup, so only what the check itself logs is captured.
  FederationLog log;
  ASSERT_FALSE(dir.check_write_scope("phone", "put_attestation", c.scope, c.target).has_value()) << c.scope;
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << c.scope;
  EXPECT_EQ(lines[0].first, spdlog::level::warn);
  EXPECT_EQ(lines[0].second, message + c.fields);
}

INSTANTIATE_TEST_SUITE_P(Rows, WriteScopeRefusalLog, ::testing::ValuesIn(write_scope_refusal_log_cases()),
                         morva::test::row_names(write_scope_refusal_log_cases(), [](const RefusalLogCase& c) {
                           return std::string(c.scope) + " " + std::string(c.target.value_or("none"));
                         }));

TEST(WriteScopeCheck, AdmissionsAndFailedReadsLogNothing) {
  FakeDirectory dir;
  add_writer(dir);
  FederationLog log;
  ASSERT_TRUE(dir.check_write_scope("phone", "put_attestation", "family", "fam").has_value());
  // The directory is the same as for the admitted call; only this read now fails, so the second
  // call returns an error, not a refusal. The log below covers both calls.
  dir.failing.insert("list_families_for_member");
  ASSERT_FALSE(dir.check_write_scope("phone", "put_attestation", "family", "fam").has_value());
  EXPECT_TRUE(log.lines().empty()) << "admissions and failed reads log nothing";
}

}  // namespace write_scope_defaults_cases
}  // namespace
}  // namespace morva::persist::federation
