// The exception an edge failure reaches Python as: its class says whether a retry can help
// (morva_edge.EdgeTransient, EdgePermanent, EdgeRefused, EdgeTimeout; morva_persist.EngineClosed
// for a closed engine), its text stays the call's own ("<method>: <edge error text>"), `token`
// names the kind and the note says what to do.
#pragma once

#include "base/python/failure.hpp"
#include "edge/edge_error.hpp"
#include "edge/swarm/blob_swarm.hpp"

#include <string>
#include <string_view>

namespace morva::edge::ffi {

enum class EdgeErrorClass { Transient, Permanent, Refused, Timeout, Closed };

struct ClassifiedEdgeError {
  EdgeErrorClass cls;
  std::string token;  // "unreachable", "timeout", "persist", "transport_io", ...
  std::string note;   // what happened, what to do
  friend bool operator==(const ClassifiedEdgeError&, const ClassifiedEdgeError&) = default;
};

[[nodiscard]] ClassifiedEdgeError classify_edge_error(const EdgeError& error);
[[nodiscard]] ClassifiedEdgeError classify_swarm_error(const SwarmError& error);

// Raised with `text` as its one argument (the call's text, e.g. "<method>: <message>").
[[nodiscard]] python::PyErrorValue edge_error_to_py(std::string text, const EdgeError& error);
[[nodiscard]] python::PyErrorValue swarm_error_to_py(std::string text, const SwarmError& error);

}  // namespace morva::edge::ffi
