/*
 * Runs the topology query and the delegation walk against an in-memory fake directory and compares
 * their results as text. Each test lists its attestations in order, since a row's place sets its
 * asserted time and so the times expected in the output. The fake also records its reads, which
 * lets the tests pin how many there are and in what order, and it can be told to fail a named
 * operation. Because the expected strings hold whole JSON documents, a change in member order,
 * sorting or number format shows up here as well as a change in the graph.
 */
#include "persist/federation/topology.hpp"

#include "base/test_rows.hpp"
#include "persist/federation/fake_directory_test_support.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace morva::persist::federation {
namespace {

using records::FederationDirectoryFilter;
using testing::dimension_envelope;
using testing::FakeDirectory;

// A refusal becomes its message and a topology its compact JSON, so one string comparison covers
// either outcome.
std::string topology_text(const FakeDirectory& dir, const FederationDirectoryFilter& filter) {
  auto topology = build_trust_topology(dir, filter);
  if (!topology) return std::string(topology.error().message());
  return json::write_compact(*topology);
}

// Rows asserted at 1_800_000_000 + insertion index (2027-01-15T08:00:00Z onwards).
TEST(TrustTopology, AggregatesScoresIntoClassifiedEdges) {
  FakeDirectory dir;
  dir.add_key("A", "steward");
  // Only A has a key record. B shows how a key without one is rendered: an empty identity_type and
  // no identity_ref.
  dir.keys.back().identity_ref = "a-ref";
  dir.attest("A", "B", "scores", dimension_envelope("quality")).weight = 0.25;  // +0
  dir.attest("A", "B", "scores", dimension_envelope("quality"));                // +1, weight absent: 1.0
  dir.attest("A", "B", "scores", dimension_envelope("speed")).weight = 2.0;     // +2
  dir.attest("A", "C", "scores", dimension_envelope("quality")).weight = 1.0;   // +3
  dir.attest("A", "C", "withdraws");                                            // +4
  dir.attest("A", "C", "recants");    // +5: first in listing order (newest first): the pair's time
  dir.attest("A", "D", "withdraws");  // +6: no scores, no edge
  dir.attest("A", "E", "endorses");   // +7: ignored type

  // The two quality rows merge into one edge of 0.25 + 1.0 = 1.25, dated by the earlier row. C is
  // withdrawn and revoked edges were not asked for, so it has neither an edge nor a node.
  EXPECT_EQ(
      topology_text(dir, {"A", std::nullopt, std::nullopt, false}),
      R"({"nodes":[{"key_id":"A","identity_type":"steward","identity_ref":"a-ref"},{"key_id":"B","identity_type":""}],)"
      R"("edges":[{"from_key":"B","to_key":"A","purpose":"quality","scope":"quality","weight":1.25,"edge_type":"direct",)"
      R"("granted_at":"2027-01-15T08:00:00Z"},)"
      R"({"from_key":"B","to_key":"A","purpose":"speed","scope":"speed","weight":2.0,"edge_type":"direct",)"
      R"("granted_at":"2027-01-15T08:00:02Z"}]})");
  // One listing by A, one about A as the only scorer, then a lookup for each node in key order.
  // This stands before the second query, whose reads would be added to the list.
  EXPECT_EQ(dir.reads, (std::vector<std::string>{"list_attestations_by(A)", "list_attestations_for(A)",
                                                 "lookup_public_key(A)", "lookup_public_key(B)"}));

  // Withdrawn pairs come back as adversarial edges with the first withdrawal's time.
  const std::string with_revoked = topology_text(dir, {"A", std::nullopt, std::nullopt, true});
  // The edge keeps the score's own time (+3) as granted_at and takes revoked_at from the recants
  // row (+5).
  EXPECT_NE(
      with_revoked.find(R"({"from_key":"C","to_key":"A","purpose":"quality","scope":"quality","weight":1.0,)"
                        R"("edge_type":"adversarial","granted_at":"2027-01-15T08:00:03Z",)"
                        R"("revoked_at":"2027-01-15T08:00:05Z"})"),
      std::string::npos)
      << with_revoked;
  EXPECT_EQ(with_revoked.find(R"("from_key":"D")"), std::string::npos);
}

TEST(TrustTopology, FiltersAndDelegatedScorers) {
  FakeDirectory dir;
  dir.attest("A", "B", "scores", dimension_envelope("quality"));
  dir.attest("A", "C", "scores", dimension_envelope("quality"));
  dir.attest("A", "B", "scores", dimension_envelope("speed"));
  // A dimension that is not a string reads as none, so this score forms an edge with an empty
  // purpose.
  dir.attest("A", "B", "scores", json::Value(json::Object{{"dimension", json::Value(7)}}));
  dir.attest("Z", "A", "delegates_to");  // found by the per-scorer read: A's edges are delegated

  const auto edges_of = [&](const FederationDirectoryFilter& f) {
    auto topology = build_trust_topology(dir, f);
    // ASSERT_TRUE cannot be used here: it returns without a value, and this lambda returns a
    // string.
    EXPECT_TRUE(topology.has_value());
    std::string out;
    for (const auto& e : topology->edges)
      out += e.from_key + "<" + e.to_key + ":" + e.purpose + ":" + e.edge_type + " ";
    return out;
  };
  // The empty purpose sorts ahead of "quality", and B's edges come before C's.
  EXPECT_EQ(edges_of({"A", std::nullopt, std::nullopt, false}),
            "B<A::delegated B<A:quality:delegated B<A:speed:delegated C<A:quality:delegated ");
  EXPECT_EQ(edges_of({"A", "B", std::nullopt, false}),
            "B<A::delegated B<A:quality:delegated B<A:speed:delegated ");
  // The row whose dimension is 7 drops out, as it has no string to match the purpose.
  EXPECT_EQ(edges_of({"A", std::nullopt, "quality", false}), "B<A:quality:delegated C<A:quality:delegated ");
  // The listing about C holds no delegation; A's edge is classed as delegated only through the
  // separate read about A.
  EXPECT_EQ(edges_of({std::nullopt, "C", std::nullopt, false}), "C<A:quality:delegated ");

  FakeDirectory plain;
  plain.attest("A", "B", "scores");
  plain.attest("Q", "B", "scores");
  plain.attest("Q", "B", "delegates_to");  // a delegation to the scored key does not make A delegated
  auto grantee = build_trust_topology(plain, {std::nullopt, "B", std::nullopt, false});
  ASSERT_TRUE(grantee.has_value());
  // Stops the test before the indexing below if an edge is missing. Edges to the same scored key
  // sort by scorer, so A's comes before Q's.
  ASSERT_EQ(grantee->edges.size(), 2u);
  EXPECT_EQ(grantee->edges[0].to_key, "A");
  EXPECT_EQ(grantee->edges[0].edge_type, "direct");
}

TEST(TrustTopology, RefusalsAndDirectoryErrors) {
  FakeDirectory dir;
  EXPECT_EQ(
      topology_text(dir, {}),
      "invalid argument: FederationDirectoryFilter must set at least one of granter_key or grantee_key");
  // The refusal has to come before the directory is touched.
  EXPECT_TRUE(dir.reads.empty());
}

// One list supplies both the parameter values and the test names, so the two stay in step. It
// holds the three directory operations the topology query uses.
const std::vector<const char*>& topology_failing_reads() {
  static const std::vector<const char*> operations = {"list_attestations_by", "list_attestations_for",
                                                      "lookup_public_key"};
  return operations;
}

class TrustTopologyFailingRead : public ::testing::TestWithParam<const char*> {};

TEST_P(TrustTopologyFailingRead, RefusalsAndDirectoryErrors) {
  const char* failing = GetParam();
  FakeDirectory broken;
  // The score is what carries the query past its first listing: without it there would be no
  // scorer to read about and no node to look up, and two of the three failures would never be
  // reached.
  broken.attest("A", "B", "scores");
  broken.failing.insert(failing);
  // The directory's error must come through unchanged whichever read fails, even after earlier
  // reads have succeeded.
  EXPECT_EQ(topology_text(broken, {"A", std::nullopt, std::nullopt, false}),
            "backend: " + std::string(failing) + " failed");
}

INSTANTIATE_TEST_SUITE_P(Rows, TrustTopologyFailingRead, ::testing::ValuesIn(topology_failing_reads()),
                         morva::test::row_names(topology_failing_reads(), [](const char* op) { return op; }));

// The counterpart of topology_text for the delegation walk: the error message or the compact JSON.
std::string graph_text(const FakeDirectory& dir, std::string_view root, std::uint64_t depth) {
  auto graph = build_delegation_graph(dir, root, depth);
  if (!graph) return std::string(graph.error().message());
  return json::write_compact(*graph);
}

TEST(DelegationGraph, WalksBreadthFirstWithWithdrawals) {
  FakeDirectory dir;
  // The numbers among the strings are skipped, so the scope becomes "x,y" and the references just
  // "e1".
  dir.attest("A", "B", "delegates_to",
             json::Value(json::Object{
                 {"scope", json::Value(json::Array{json::Value("x"), json::Value(1), json::Value("y")})},
                 {"evidence_refs", json::Value(json::Array{json::Value("e1"), json::Value(2)})}}));
  dir.attest("B", "A", "delegates_to", dimension_envelope("infra"));  // the cycle back to A
  dir.attest("A", "C", "delegates_to", json::Value(json::Object{{"scope", json::Value("solo")}}));
  dir.attest("A", "C", "withdraws");
  dir.attest("A", "C", "recants");  // newest first: this one annotates the edge
  // A scope array with no strings falls back to the dimension, and as there is none either, the
  // edge's scope is empty.
  dir.attest("C", "D", "delegates_to",
             json::Value(json::Object{{"scope", json::Value(json::Array{json::Value(3)})}}));

  // The edge from B back to A is listed at depth 2, yet A is read only once. C's delegation to D
  // is there as well, although A has withdrawn its own to C.
  EXPECT_EQ(
      graph_text(dir, "A", 3),
      R"({"root_key":"A","max_depth":3,"edges":[)"
      R"({"from_key":"A","to_key":"B","scope":"x,y","granted_at":"2027-01-15T08:00:00Z","evidence_refs":["e1"],"depth":1},)"
      R"({"from_key":"A","to_key":"C","scope":"solo","granted_at":"2027-01-15T08:00:02Z","evidence_refs":[],)"
      R"("withdrawn_by":{"key_id":"A","withdrawn_at":"2027-01-15T08:00:04Z","kind":"recants"},"depth":1},)"
      R"({"from_key":"B","to_key":"A","scope":"infra","granted_at":"2027-01-15T08:00:01Z","evidence_refs":[],"depth":2},)"
      R"({"from_key":"C","to_key":"D","scope":"","granted_at":"2027-01-15T08:00:05Z","evidence_refs":[],"depth":2}]})");
  // A's newest delegation (to C) is queued first; D, at depth 2, is still below the bound of 3.
  EXPECT_EQ(dir.reads, (std::vector<std::string>{"list_attestations_by(A)", "list_attestations_by(C)",
                                                 "list_attestations_by(B)", "list_attestations_by(D)"}));

  // With no hops allowed the result is still a graph with its root, not an error.
  EXPECT_EQ(graph_text(dir, "A", 0), R"({"root_key":"A","max_depth":0,"edges":[]})");
  const std::string deep = graph_text(dir, "A", 1000);
  // A request for 1000 hops is cut to the limit, and the graph reports the 16 it used.
  EXPECT_TRUE(deep.starts_with(R"({"root_key":"A","max_depth":16,)")) << deep;
  const std::string one = graph_text(dir, "A", 1);
  // B and C have delegations of their own, so an edge at depth 2 would appear if the bound were
  // not kept.
  EXPECT_EQ(one.find(R"("depth":2)"), std::string::npos) << one;
}

TEST(DelegationGraph, RefusalsAndDirectoryErrors) {
  FakeDirectory dir;
  EXPECT_EQ(graph_text(dir, "", 3), "invalid argument: from_key must be non-empty");
  // Set after the first check, which is refused before any read; the second gets as far as listing
  // the root.
  dir.failing.insert("list_attestations_by");
  EXPECT_EQ(graph_text(dir, "A", 3), "backend: list_attestations_by failed");
}

}  // namespace
}  // namespace morva::persist::federation
