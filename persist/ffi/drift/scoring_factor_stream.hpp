// `ScoringFactorStream`: a completed scoring-factor stream replayed to Python. The aggregates were
// computed at call time; the object hands them out one JSON text at a time through synchronous
// and asynchronous iteration, which share one cursor, and keeps the closing summary for
// `summary()`. Instantiation from Python is disallowed; `new_scoring_factor_stream_object` is
// the only way to make one.
#pragma once

#include "base/python/class_type.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace morva::persist::ffi {

struct ScoringFactorStreamValue {
  std::vector<std::string> items;  // ScoringFactorAggregate JSON texts, in order
  std::string summary;             // StreamSummary JSON text
  std::size_t cursor = 0;          // items already handed out; only grows
};

// The class's type object (made on first use). Lock held.
[[nodiscard]] std::expected<PyTypeObject*, python::Failure> scoring_factor_stream_type();

// A new stream object over `value`. Lock held.
[[nodiscard]] python::Outcome new_scoring_factor_stream_object(ScoringFactorStreamValue value);

}  // namespace morva::persist::ffi
