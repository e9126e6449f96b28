// A record declared the way production headers declare theirs: the type, and an explicit
// instantiation declaration; its Record<> lives in record_instantiation_test.cpp only.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"

#include <cstdint>
#include <string>

namespace morva::json::testing {

struct WireBallot {
  std::uint8_t quorum_weight = 0;
  Timestamp signed_timestamp;
  std::string canonical_bytes_hash;
  friend bool operator==(const WireBallot&, const WireBallot&) = default;
};

}  // namespace morva::json::testing

extern template struct morva::json::Codecs<morva::json::testing::WireBallot>;
