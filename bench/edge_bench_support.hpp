// What the edge benchmarks share: a software hybrid identity with its directory row, and a free
// loopback port. Benchmark code only.
#pragma once

#include "base/test_ports.hpp"
#include "edge/seeded_identity.hpp"

#include <asio.hpp>

#include <cstdint>

namespace morva::bench {

using EdgeBenchIdentity = edge::SeededIdentity;

using ::morva::test::free_port;

}  // namespace morva::bench
