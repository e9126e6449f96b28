// `ReplicationHandle`: what `Edge.start_replication` returns, the Python side of one replication
// runtime. All references to one handle share the runtime; the first `stop` ends it for all.
// Dropping the last reference stops it too (waiting for its tasks with the interpreter lock
// released).
#pragma once

#include "base/python/failure.hpp"
#include "edge/replication/runtime.hpp"

#include <Python.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace morva::edge::ffi {

// A new handle holding `runtime`. Lock held.
[[nodiscard]] python::Outcome new_replication_handle(
    std::shared_ptr<replication::ReplicationRuntime> runtime);

// A replication pair's kind token (only the first ten kinds): ValueError with the unknown-kind
// text otherwise. Lock held.
[[nodiscard]] std::expected<wire::EnvelopeKind, python::Failure> replication_kind(std::string_view token);

// A sequence (not a str) of (peer_key_id, kind) 2-tuples of str, every kind parsed in order.
// Lock held.
[[nodiscard]] std::expected<std::vector<replication::PeerKey>, python::Failure> replication_pairs(
    PyObject* object, std::string_view name);

// The kind of a parameter read by `replication_pairs`.
struct PeerPairs {
  using value = std::vector<replication::PeerKey>;
  static constexpr std::string_view stub = "Sequence[tuple[str, str]]";
  static std::expected<value, python::Failure> convert(PyObject* object, std::string_view name) {
    return replication_pairs(object, name);
  }
};

}  // namespace morva::edge::ffi
