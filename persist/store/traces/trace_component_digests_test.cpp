/*
 * Checks the digests that trace_component_digests makes of a batch of traces. JSON texts become
 * components, components become traces, and the digests of a whole batch come back as one flat
 * list, which the test reads by index.
 */
#include "persist/store/traces/trace_component_digests.hpp"

#include <gtest/gtest.h>

namespace morva::persist::store {
namespace {
namespace trace_component_digests_cases {

records::TraceComponent component(std::string_view data_json) {
  records::TraceComponent c;
  c.data = *json::parse_text(data_json);
  return c;
}

records::CompleteTrace trace_of(std::initializer_list<std::string_view> datas) {
  records::CompleteTrace t;
  for (std::string_view d : datas) t.components.push_back(component(d));
  return t;
}

// The digest call can fail, so success is expected here before the list is unwrapped for the
// tests.
std::vector<std::string> digests(const std::vector<records::CompleteTrace>& traces) {
  auto out = trace_component_digests(traces);
  EXPECT_TRUE(out.has_value());
  return *out;
}

TEST(TraceComponentDigests, OneCanonicalFingerprintPerComponentInBatchOrder) {
  // SHA-256 of the two bytes "{}".
  const std::string EMPTY = "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";
  // The middle trace has no components and adds nothing, so indices 0 to 2 belong to the first
  // trace and 3 and 4 to the last.
  auto list = digests({trace_of({"{}", R"({"b":1,"a":[true,null]})", R"({"x":"y"})"}), trace_of({}),
                       trace_of({"{ \"a\" : [ true , null ] , \"b\" : 1 }", "{}"})});
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[0], EMPTY);
  EXPECT_EQ(list[4], EMPTY);    // same data in another trace
  EXPECT_EQ(list[1], list[3]);  // member order and spacing do not count
  EXPECT_NE(list[1], list[2]);
  EXPECT_NE(digests({trace_of({R"({"a":1})"})})[0], digests({trace_of({R"({"a":2})"})})[0]);
  EXPECT_NE(digests({trace_of({R"({"a":1})"})})[0], digests({trace_of({R"({"A":1})"})})[0]);
  for (const std::string& d : list) {
    // "sha256:" is 7 characters and the hex digest 64, together 71.
    EXPECT_EQ(d.size(), 71u);
    EXPECT_EQ(d.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  }
  EXPECT_TRUE(digests({trace_of({}), trace_of({})}).empty());
}

}  // namespace trace_component_digests_cases
}  // namespace
}  // namespace morva::persist::store
