// Edge.start_replication: the edge's directory and first transport, the pairs to initiate with,
// the cadence and the optional key publish set, checked in that order, then a new replication
// runtime whose frames the edge hands over, returned as a ReplicationHandle.
//
// The runtime's rounds run on a small worker pool of replication's own: a round step blocks its
// worker while the directory answers, and the engine's directory proxy waits on the engine's
// runtime, so those workers must not be the engine's.
#include "base/log.hpp"
#include "base/python/declare.hpp"
#include "base/runtime.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_errors.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "edge/ffi/replication_handle.hpp"
#include "edge/replication/runtime.hpp"
#include "persist/ffi/engine_call.hpp"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::PyErrorValue;
namespace call = persist::ffi::call;

constexpr std::uint64_t DEFAULT_CADENCE_SECONDS = 30;

// Made on first use and kept for the process: its workers may still be finishing a round of a
// runtime dropped at exit.
std::expected<std::shared_ptr<Runtime>, std::string> replication_workers() {
  static std::mutex mutex;
  static std::shared_ptr<Runtime>* workers = nullptr;
  std::scoped_lock lock(mutex);
  if (workers == nullptr) {
    auto started = Runtime::start({.workers = 2, .thread_name = "morva-repl"});
    if (!started) return std::unexpected(started.error().message());
    workers = new std::shared_ptr<Runtime>(std::move(*started));
  }
  return *workers;
}

// ---- what the methods of this file raise ----

constexpr std::string_view REPLICATION_START_REFUSAL =
    "EdgeInputRefused (a ValueError): \"edge has no federation_directory wired\", \"edge has no transport "
    "wired\" (replication_unavailable), a record kind that is not known (invalid_argument)\n"
    "EdgePermanent (a RuntimeError): \"start_replication: ...\" when its workers cannot start "
    "(replication_start_failed)";
// A round's period: a zero one cannot run (refused rather than spinning), nor one past what a
// millisecond clock holds.
using Cadence = python::Ranged<std::uint64_t, 1,
                               static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000)>;

constexpr std::string_view REPLICATION_START_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, REPLICATION_START_REFUSAL>;

// The pairs: a str is refused with the other conversions, the pairs are read after the edge's
// checks.
struct StartPairs {
  struct value {
    PyObject* object;
    std::string_view name;
    [[nodiscard]] std::expected<std::vector<replication::PeerKey>, python::Failure> read() const {
      return replication_pairs(object, name);
    }
  };
  static constexpr std::string_view stub = PeerPairs::stub;
  static std::expected<value, python::Failure> convert(PyObject* object, std::string_view name) {
    if (PyUnicode_Check(object))
      return std::unexpected(python::annotate_argument_error(
          python::Failure{PyErrorValue::type_error("Can't extract `str` to `Vec`")}, name));
    return value{object, name};
  }
};

constexpr python::Signature START_REPLICATION{
    python::Method{
        .class_name = "Edge",
        .name = "start_replication",
        .returns = "ReplicationHandle",
        .summary =
            "Starts anti-entropy replication of this edge's directory over its first transport with each "
            "(peer_key_id, kind) pair of peers as an Initiator, one round per cadence (30 s by default); "
            "key_publish_set, when given, names the keys whose records are offered. Returns the "
            "ReplicationHandle.",
        .raises_doc = REPLICATION_START_RAISES},
    python::arg<StartPairs>(
        "peers", "(peer_key_id, kind) pairs, kind a record kind such as \"key\" or \"attestation\""),
    python::arg<python::OrNone<Cadence>>("cadence_seconds",
                                         "seconds between two rounds, at least 1; None: 30", "None"),
    python::arg<python::OptionalStrList>(
        "key_publish_set", "key ids whose key records are offered; None: the replicated subjects' keys",
        "None")};

Outcome start_replication(PyEdgeValue& edge, StartPairs::value peers_arg,
                          std::optional<std::uint64_t> cadence_seconds,
                          std::optional<std::vector<std::string>> key_publish_set) {
  const std::uint64_t cadence = cadence_seconds.value_or(DEFAULT_CADENCE_SECONDS);
  const std::shared_ptr<Edge> core = edge.edge;
  if (!core->directory())
    return python::fail(
        edge_call_failure("replication_unavailable", "edge has no federation_directory wired"));
  if (core->transports().empty())
    return python::fail(edge_call_failure("replication_unavailable", "edge has no transport wired"));
  auto peers = peers_arg.read();
  MORVA_TRY(peers);
  auto workers = replication_workers();
  if (!workers)
    return python::fail(
        edge_call_failure("replication_start_failed", "start_replication: " + workers.error()));

  replication::ReplicationSettings settings;
  settings.cadence = std::chrono::milliseconds(cadence * 1000);
  std::shared_ptr<replication::ReplicationRuntime> runtime =
      replication::ReplicationRuntime::start(*workers, core->directory(), core->transports().front(),
                                             std::move(*peers), settings, std::move(key_publish_set));
  replication::attach_replication(*core, *runtime);
  return new_replication_handle(std::move(runtime));
}

}  // namespace

std::vector<PyMethodDef> replication_methods() {
  return {
      python::def<START_REPLICATION, &start_replication>(),
  };
}

}  // namespace morva::edge::ffi
