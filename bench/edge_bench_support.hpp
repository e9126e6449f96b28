// What the edge benchmarks share: a software hybrid identity with its directory row, and a free
// loopback port. Benchmark code only.
#pragma once

#include <asio.hpp>

#include <cstdint>

#include "edge/seeded_identity.hpp"

namespace morva::bench {

using EdgeBenchIdentity = edge::SeededIdentity;

// A loopback TCP port nothing listens on at the moment.
inline std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace morva::bench
