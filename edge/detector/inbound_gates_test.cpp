/*
 * Runs the inbound gates through tables of cases: the sender's cohort scope, the trust short
 * circuit and the delegation gate, then the expiry of store-and-forward entries. Each table is a
 * struct of inputs with the expected result, a function that holds the rows, and a parameterized
 * test that builds its own fakes for one row. The fakes take the place of the directory and the
 * trust scorer and can be told to fail, so refusals caused by a broken backend are checked next to
 * ordinary ones. No state passes from one row to the next.
 */
#include "edge/detector/inbound_gates.hpp"

#include "base/test_rows.hpp"
#include "edge/detector/store_forward_expiry.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/records/keys/peer_metadata.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <vector>

namespace morva::edge {
namespace {

namespace ft = persist::federation::testing;
namespace rec = persist::records;
using Sub = wire::DelegationRefusalSubReason;

// Answers metadata lookups from memory with three outcomes: an error, a successful answer without
// a row, and a row that carries a policy.
class PolicyDirectory final : public ft::FakeDirectory {
 public:
  // std::less<> makes the comparison transparent, so find takes the string_view key without
  // building a std::string.
  std::map<std::string, json::Value, std::less<>> policies;
  Result<std::optional<rec::PeerMetadataRow>> peer_metadata_for(std::string_view key_id) const override {
    if (failing.contains("peer_metadata_for"))
      return std::unexpected(persist::federation::not_implemented("x"));
    auto it = policies.find(key_id);
    // An unregistered key is a successful, empty answer and not an error.
    if (it == policies.end()) return std::optional<rec::PeerMetadataRow>{};
    rec::PeerMetadataRow row;
    row.policy_blob = it->second;
    return std::optional<rec::PeerMetadataRow>{row};
  }
};

// An empty claimed means the envelope carries no scope, and an empty mode means enforcement is
// off. With with_directory false the gate gets a null pointer. goes_on is the expected return
// value and also decides how many events the test expects.
struct ScopeDecisionCase {
  const char* name;
  std::string sender;
  std::optional<wire::CohortScope> claimed;
  std::optional<CohortEnforcement> mode;
  bool with_directory;
  bool goes_on;
};

// The rows sit in a function-local static because the suite calls this twice, for the values and
// for the names, and both must see the same rows in the same order.
const std::vector<ScopeDecisionCase>& scope_decision_cases() {
  using CS = wire::CohortScope;
  const auto strict = std::optional<CohortEnforcement>(CohortEnforcement::Strict);
  const auto warn = std::optional<CohortEnforcement>(CohortEnforcement::WarnOnly);
  // The last two rows repeat the mismatch of "family against self", so the mode alone turns that
  // refusal into a pass. A public claim passes under Strict without a directory, while a self
  // claim without one is refused. "c1" against "C1" pins that cohort ids are compared
  // case-sensitively.
  static const std::vector<ScopeDecisionCase> cases = {
      {"no claim", "nobody", std::nullopt, strict, true, true},
      {"public claim", "nobody", CS{wire::cohort_scope::Public{}}, strict, false, true},
      {"self matches self", "self", CS{wire::cohort_scope::SelfOnly{}}, strict, true, true},
      {"family against self", "self", CS{wire::cohort_scope::Family{}}, strict, true, false},
      {"same cohort id", "c1", CS{wire::cohort_scope::Cohort{"c1"}}, strict, true, true},
      {"cohort id in other case", "c1", CS{wire::cohort_scope::Cohort{"C1"}}, strict, true, false},
      {"unknown kind registered", "odd", CS{wire::cohort_scope::Family{}}, strict, true, false},
      {"policy not an object", "not-object", CS{wire::cohort_scope::Family{}}, strict, true, false},
      {"no directory refuses", "self", CS{wire::cohort_scope::SelfOnly{}}, strict, false, false},
      {"warn only lets it on", "self", CS{wire::cohort_scope::Family{}}, warn, true, true},
      {"off lets it on", "self", CS{wire::cohort_scope::Family{}}, std::nullopt, true, true},
  };
  return cases;
}

class CohortScopeGateDecisions : public ::testing::TestWithParam<ScopeDecisionCase> {};

TEST_P(CohortScopeGateDecisions, DecisionTable) {
  const ScopeDecisionCase& c = GetParam();
  PolicyDirectory directory;
  // The same four policies are registered for each row and c.sender picks one; "nobody" has none.
  // The parse result is dereferenced directly, so these texts must be valid JSON.
  directory.policies["self"] = *json::parse_text(R"({"cohort_scope":{"kind":"self"}})");
  directory.policies["c1"] = *json::parse_text(R"({"cohort_scope":{"kind":"cohort","cohort_id":"c1"}})");
  directory.policies["odd"] = *json::parse_text(R"({"cohort_scope":{"kind":"galaxy"}})");
  directory.policies["not-object"] = *json::parse_text(R"([1])");
  EdgeEvents events(16);
  // Subscribed before the gate runs, so that an event published during the call has a receiver.
  auto resource = events.subscribe(EdgeEvents::Category::Resource);
  wire::EdgeEnvelope env;
  env.signing_key_id = c.sender;
  env.cohort_scope = c.claimed;
  EXPECT_EQ(check_sender_cohort_scope(env, c.with_directory ? &directory : nullptr, c.mode, &events),
            c.goes_on)
      << c.name;
  // Every Strict refusal publishes one cohort_scope_violation event; nothing else publishes any.
  int refusals = 0;
  // Drains the receiver until it comes back empty, so a second event for one refusal would be
  // counted too.
  while (auto got = resource.try_recv()) {
    const auto& e = std::get<EdgeEvent>(*got);
    EXPECT_EQ(e.resource_kind, "cohort_scope_violation");
    EXPECT_EQ(e.message, "cohort_scope violation (MORVAEdge#48-A)");  // subscribers match this text
    ++refusals;
  }
  EXPECT_EQ(refusals, c.goes_on ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Rows, CohortScopeGateDecisions, ::testing::ValuesIn(scope_decision_cases()),
                         morva::test::row_names(scope_decision_cases(), &ScopeDecisionCase::name));

// Gives a preset answer and counts how often it was asked, which tells a gate that passed without
// asking from one that asked and then passed. calls is mutable because trust_score is const.
class FixedScorer final : public persist::federation::TrustScoring {
 public:
  std::optional<double> score;
  bool backend_fails = false;
  mutable int calls = 0;
  std::expected<double, persist::federation::TrustScoringError> trust_score(std::string_view key,
                                                                            std::uint32_t) const override {
    ++calls;
    // The failure flag wins over a preset score; with neither set, the key counts as unknown.
    if (backend_fails) return std::unexpected(persist::federation::TrustScoringError::Backend{"down"});
    if (!score) return std::unexpected(persist::federation::TrustScoringError::KeyNotFound{std::string(key)});
    return *score;
  }
};

// dropped_at is the score reported when the gate drops the envelope, and empty when it lets it
// through. The optional keeps a drop at 0.0 apart from a pass.
struct ShortCircuitCase {
  const char* name;
  std::optional<double> score;
  bool backend_fails;
  double threshold;
  bool enabled;
  bool with_scorer;
  std::optional<double> dropped_at;
  int calls;
};

const std::vector<ShortCircuitCase>& short_circuit_cases() {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // At threshold 0.5 a score of 0.5 passes, while 0.4999 is dropped and reported unchanged. An
  // unknown key, a failing scorer and a NaN score are each reported as 0.0, which lies below 0.5.
  // The first four rows expect a pass without a single call.
  static const std::vector<ShortCircuitCase> cases = {
      {"defaults never ask", 0.1, false, 0.0, true, true, std::nullopt, 0},
      {"disabled", 0.1, false, 0.5, false, true, std::nullopt, 0},
      {"no scorer", std::nullopt, false, 0.5, true, false, std::nullopt, 0},
      {"threshold not a number", 0.1, false, nan, true, true, std::nullopt, 0},
      {"equal passes", 0.5, false, 0.5, true, true, std::nullopt, 1},
      {"just below", 0.4999, false, 0.5, true, true, 0.4999, 1},
      {"unknown key is 0", std::nullopt, false, 0.5, true, true, 0.0, 1},
      {"scorer failure is 0", std::nullopt, true, 0.5, true, true, 0.0, 1},
      {"score not a number is 0", nan, false, 0.5, true, true, 0.0, 1},
  };
  return cases;
}

class TrustShortCircuitRows : public ::testing::TestWithParam<ShortCircuitCase> {};

TEST_P(TrustShortCircuitRows, DropsBelowTheThresholdAndFailsClosed) {
  const ShortCircuitCase& c = GetParam();
  FixedScorer scorer;
  scorer.score = c.score;
  scorer.backend_fails = c.backend_fails;
  const TrustGate gate{c.with_scorer ? &scorer : nullptr, c.threshold, c.enabled, 3};
  EXPECT_EQ(trust_short_circuit_score("k", gate), c.dropped_at) << c.name;
  EXPECT_EQ(scorer.calls, c.calls) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, TrustShortCircuitRows, ::testing::ValuesIn(short_circuit_cases()),
                         morva::test::row_names(short_circuit_cases(), &ShortCircuitCase::name));

// Roots that delegate to "signer" in each way the gate tells apart.
void add_delegations(ft::FakeDirectory& directory) {
  // root-retracted is granted the right scope and then withdrawn, so the withdrawal is its one
  // difference from root-ok. root-other does issue a delegation, but to another key.
  directory.delegate("root-ok", "signer", {"message_io"});
  directory.delegate("root-narrow", "signer", {"read_only"});
  directory.delegate("root-retracted", "signer", {"message_io"});
  directory.attest("root-retracted", "signer", "withdraws");
  directory.delegate("root-other", "someone", {"message_io"});
}

// An empty expected means the signer was reached; otherwise it is the sub-reason of the refusal.
struct DelegationReasonCase {
  const char* name;
  std::vector<std::string> roots;
  std::uint64_t depth;
  std::optional<Sub> expected;
};

const std::vector<DelegationReasonCase>& delegation_reason_cases() {
  // "depth 0" reuses the root that succeeds at depth 4, and root-silent has no delegation at all.
  // The order in the two-root rows matters: root-narrow comes before root-ok, so a success must
  // override an earlier missing scope, and root-retracted comes before root-narrow, so the first
  // reason found is not simply kept.
  static const std::vector<DelegationReasonCase> cases = {
      {"reached", {"root-ok"}, 4, std::nullopt},
      {"one root reaches", {"root-narrow", "root-ok"}, 4, std::nullopt},
      {"no roots", {}, 4, Sub::NoTrustRoots},
      {"depth 0", {"root-ok"}, 0, Sub::SignerUnreached},
      {"root that issued nothing", {"root-silent"}, 4, Sub::SignerUnreached},
      {"delegation elsewhere", {"root-other"}, 4, Sub::SignerUnreached},
      {"missing scope", {"root-narrow"}, 4, Sub::MissingScope},
      {"retracted", {"root-retracted"}, 4, Sub::RetractedAtRoot},
      {"missing scope outranks retraction across roots",
       {"root-retracted", "root-narrow"},
       4,
       Sub::MissingScope},
  };
  return cases;
}

class DelegationGateReasons : public ::testing::TestWithParam<DelegationReasonCase> {};

TEST_P(DelegationGateReasons, SubReasonsAcrossRoots) {
  const DelegationReasonCase& c = GetParam();
  ft::FakeDirectory directory;
  add_delegations(directory);
  EXPECT_EQ(delegation_gate(&directory, c.roots, "signer", c.depth), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, DelegationGateReasons, ::testing::ValuesIn(delegation_reason_cases()),
                         morva::test::row_names(delegation_reason_cases(), &DelegationReasonCase::name));

TEST(DelegationGate, AnUnreadableOrMissingDirectoryIsUnavailable) {
  ft::FakeDirectory directory;
  add_delegations(directory);
  // The same call without this failure is the "reached" row, so the refusal comes from the
  // unreadable directory alone.
  directory.failing.insert("list_attestations_by");
  EXPECT_EQ(delegation_gate(&directory, {"root-ok"}, "signer", 4), Sub::SubstrateUnavailable);
  // Switched on without a directory: refused, not waved through.
  EXPECT_EQ(delegation_gate(nullptr, {"root-ok"}, "signer", 4), Sub::SubstrateUnavailable);
}

// Lifetimes are in seconds and stamps in milliseconds: 1'000'000 - 10 * 1000 puts the cutoff at
// 990'000. The entry at 989'999 goes and the one at 990'000 stays. The walk stops there, so the
// entry stamped 100 behind it survives although it is older.
TEST(StoreAndForwardExpiry, RemovesOnlyFrontEntriesPastTheLifetime) {
  auto entry = [](std::string dest, std::size_t size, std::uint64_t at) {
    return StoreAndForwardEntry{std::move(dest), Bytes(size, 1), at};
  };
  StoreAndForwardState state;
  state.ttl_seconds = 10;
  state.queues["a"] = {entry("a", 3, 989'999), entry("a", 5, 990'000), entry("a", 7, 100)};
  state.queues["b"] = {entry("b", 11, 1)};
  // 3 + 5 + 7 + 11 bytes; expiry takes off 3 and 11, which leaves 12.
  state.total_bytes = 26;
  expire_store_and_forward(state, 1'000'000);
  ASSERT_EQ(state.queues.size(), 1u);                           // b emptied and gone
  ASSERT_EQ(state.queues["a"].size(), 2u);                      // the entry at the cutoff stays, and the
  EXPECT_EQ(state.queues["a"].front().queued_at_ms, 990'000u);  // older one behind it too
  EXPECT_EQ(state.total_bytes, 12u);

  // ttl_seconds keeps its default here, and an entry stamped 0 still survives.
  StoreAndForwardState forever;
  forever.queues["a"] = {entry("a", 1, 0)};
  forever.total_bytes = 1;
  expire_store_and_forward(forever, 1'000'000'000);
  EXPECT_EQ(forever.queues.size(), 1u);
  // Without saturation, the maximum times 1000 would wrap to 2^64 - 1000. The cutoff would then be
  // 999, and the entry stamped 0 would be removed.
  forever.ttl_seconds = std::numeric_limits<std::uint64_t>::max();  // saturates: nothing expires
  expire_store_and_forward(forever, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(forever.queues.size(), 1u);
  // The entry holds one byte while the counter says zero, so its removal takes off more than is
  // there. A lifetime of 1 s puts the cutoff at 999'000, past the entry's stamp of 0.
  forever.total_bytes = 0;  // a sum that would go below zero stops at zero
  forever.ttl_seconds = 1;
  expire_store_and_forward(forever, 1'000'000);
  EXPECT_TRUE(forever.queues.empty());
  EXPECT_EQ(forever.total_bytes, 0u);
}

}  // namespace
}  // namespace morva::edge
