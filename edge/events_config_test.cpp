/*
 * Checks the defaults and mode limits of EdgeConfig, and what the event bus delivers. The mode
 * rows come from one table that feeds a parameterised test and also names its instances. The bus
 * tests publish and read on a single thread through `try_recv`, so their results do not depend on
 * timing, and `text_of` turns each read into a string to compare.
 */
#include "base/test_rows.hpp"
#include "edge/edge_config.hpp"
#include "edge/events.hpp"

#include <gtest/gtest.h>

namespace morva::edge {
namespace {

TEST(EdgeConfig, DefaultsAndAgentModes) {
  const EdgeConfig a = EdgeConfig::make_default();
  const EdgeConfig b = EdgeConfig::make_default();
  // The prefix takes 5 of the 41 characters; the other 36 must differ between two calls, as the
  // comparison with `b` shows.
  EXPECT_EQ(a.node_id.size(), 41u);
  EXPECT_EQ(a.node_id.rfind("edge-", 0), 0u);
  EXPECT_NE(a.node_id, b.node_id);
  EXPECT_EQ(a.max_body_bytes, 8'388'608u);
  EXPECT_EQ(a.agent_mode, AgentMode::Proxy);

  // The refused text in its quoted form.
  EXPECT_EQ(parse_agent_mode("Server").error().kind(), EdgeError::Kind::Config);
  // Modes are matched by case: "Server" is refused although "server" is accepted.
  EXPECT_EQ(parse_agent_mode("Server").error().text(),
            R"(agent_mode must be one of 'client'/'proxy'/'server', got "Server")");
  // The input holds a real quote and a real tab; the raw string expects both as backslash escapes.
  EXPECT_EQ(parse_agent_mode("a\"b\t").error().text(),
            R"(agent_mode must be one of 'client'/'proxy'/'server', got "a\"b\t")");
  EXPECT_EQ(channel_capacity(0), 1u);
}

struct AgentModeCase {
  const char* mode;
  std::uint64_t budget;
  std::uint32_t limit;
  std::uint8_t depth;
  bool flag;
};

// A function-local static is built on first use, so the suite registration below can read it
// during static initialisation. The budgets are 256 GiB and 1 TiB.
const std::vector<AgentModeCase>& agent_mode_cases() {
  static const std::vector<AgentModeCase> cases = {{"client", 0, 256, 0, false},
                                                   {"proxy", 274'877'906'944, 4096, 0, true},
                                                   {"server", 1'099'511'627'776, 65536, 1, true}};
  return cases;
}

class EdgeConfigAgentModes : public ::testing::TestWithParam<AgentModeCase> {};

TEST_P(EdgeConfigAgentModes, DefaultsAndAgentModes) {
  const AgentModeCase& c = GetParam();
  EdgeConfig config = EdgeConfig::make_default();
  // A row's mode must be one that parses, since the result is dereferenced directly.
  config.apply_agent_mode(*parse_agent_mode(c.mode));
  EXPECT_EQ(config.disk_budget_bytes, c.budget);
  EXPECT_EQ(config.role_limit, c.limit);
  EXPECT_EQ(config.trust_recursion_depth, c.depth);
  EXPECT_EQ(config.role_flag, c.flag);
}

INSTANTIATE_TEST_SUITE_P(Rows, EdgeConfigAgentModes, ::testing::ValuesIn(agent_mode_cases()),
                         morva::test::row_names(agent_mode_cases(), &AgentModeCase::mode));

EdgeEvent event(std::string text) {
  return EdgeEvent::make(1, std::move(text), std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0);
}

std::string text_of(const std::optional<Received>& r) {
  if (!r) return "none";
  if (const auto* lag = std::get_if<Lagged>(&*r)) return "lagged " + std::to_string(lag->missed);
  return std::get<EdgeEvent>(*r).message;
}

TEST(EdgeEvents, CategoriesOrderAndLag) {
  EdgeEvents bus(2);
  bus.publish(EdgeEvents::Category::Path, event("unseen"));  // no subscriber yet: dropped
  // Both receivers start at number 0, because the dropped event was never numbered.
  EventReceiver all = bus.subscribe_all();
  EventReceiver path = bus.subscribe(EdgeEvents::Category::Path);
  bus.publish(EdgeEvents::Category::Announce, event("a1"));
  bus.publish(EdgeEvents::Category::Path, event("p1"));
  EXPECT_EQ(text_of(path.try_recv()), "p1");
  EXPECT_EQ(text_of(path.try_recv()), "none");
  EXPECT_EQ(text_of(all.try_recv()), "a1");
  EXPECT_EQ(text_of(all.try_recv()), "p1");

  // `all` has been read up to number 2, and five more sends bring the next number to 7. With 2
  // events held the oldest is 5, so 5 - 2 = 3 are missed and l3 and l4 remain.
  for (int i = 0; i < 5; ++i) bus.publish(EdgeEvents::Category::Link, event("l" + std::to_string(i)));
  EXPECT_EQ(text_of(all.try_recv()), "lagged 3");
  EXPECT_EQ(text_of(all.try_recv()), "l3");
  EXPECT_EQ(text_of(all.try_recv()), "l4");
  EXPECT_EQ(text_of(all.try_recv()), "none");
}

TEST(EdgeEvents, TrustShortCircuitRecord) {
  // 0.25 and 0.5 are exact in binary, so `measurement` can be compared for equality.
  const EdgeEvent e = EdgeEvent::trust_short_circuit("s", 0.25, 0.5);
  EXPECT_EQ(e.kind, 12);
  EXPECT_EQ(e.flag, 1);
  EXPECT_EQ(e.message, "trust short-circuit: sender scored 0.25 below threshold 0.5 (MORVAEdge#48-B)");
  EXPECT_EQ(e.measurement, 0.25);
  EXPECT_EQ(e.peer_key_id, "s");
  EXPECT_EQ(e.resource_kind, "trust_short_circuit");
  EXPECT_EQ(e.unit, "ratio");
}

}  // namespace
}  // namespace morva::edge
