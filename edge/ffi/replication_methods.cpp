// Edge.start_replication: the edge's directory and first transport, the pairs to initiate with,
// the cadence and the optional key publish set, checked in that order, then a new replication
// runtime whose frames the edge hands over, returned as a ReplicationHandle.
//
// The runtime's rounds run on a small worker pool of replication's own: a round step blocks its
// worker while the directory answers, and the engine's directory proxy waits on the engine's
// runtime, so those workers must not be the engine's.
#include "base/log.hpp"
#include "base/python/args.hpp"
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
    "wired\" (replication_unavailable), \"cadence_seconds must be at least 1\", \"cadence_seconds is too "
    "large\" (invalid_cadence), a record kind that is not known (invalid_argument)\n"
    "EdgePermanent (a RuntimeError): \"start_replication: ...\" when its workers cannot start "
    "(replication_start_failed)";
constexpr std::string_view REPLICATION_START_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, REPLICATION_START_REFUSAL>;

constexpr python::Parameter START_SIGNATURE_ARGS[] = {
    {"peers", "Sequence[tuple[str, str]]", "",
     "(peer_key_id, kind) pairs, kind a record kind such as \"key\" or \"attestation\""},
    {"cadence_seconds", "int | None", "None", "seconds between two rounds, at least 1; None: 30"},
    {"key_publish_set", "Sequence[str] | None", "None",
     "key ids whose key records are offered; None: the replicated subjects' keys"}};
constexpr python::Method START_SIGNATURE{
    .class_name = "Edge",
    .name = "start_replication",
    .parameters = START_SIGNATURE_ARGS,
    .returns = "ReplicationHandle",
    .summary =
        "Starts anti-entropy replication of this edge's directory over its first transport with each "
        "(peer_key_id, kind) pair of peers as an Initiator, one round per cadence (30 s by default); "
        "key_publish_set, when given, names the keys whose records are offered. Returns the "
        "ReplicationHandle.",
    .raises_doc = REPLICATION_START_RAISES};

Outcome start_replication_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = python::Arguments::bind(START_SIGNATURE, args, nargs, kwnames);
  MORVA_TRY(a);
  // Types first, in signature order; kinds are judged after the edge's checks.
  PyObject* peers_arg = (*a)["peers"];
  if (PyUnicode_Check(peers_arg))
    return python::fail(python::annotate_argument_error(
        python::Failure{PyErrorValue::type_error("Can't extract `str` to `Vec`")}, "peers"));
  std::uint64_t cadence = DEFAULT_CADENCE_SECONDS;
  if (a->given("cadence_seconds") && (*a)["cadence_seconds"] != Py_None) {
    auto given = a->get<&python::extract_u64_arg>("cadence_seconds");
    MORVA_TRY(given);
    cadence = *given;
  }
  std::optional<std::vector<std::string>> key_publish_set;
  if (a->given("key_publish_set") && (*a)["key_publish_set"] != Py_None) {
    auto given = a->get<&python::extract_vec_arg>("key_publish_set");
    MORVA_TRY(given);
    key_publish_set = std::move(*given);
  }
  auto edge = edge_of(self);
  MORVA_TRY(edge);
  const std::shared_ptr<Edge> core = (*edge)->edge;
  if (!core->directory())
    return python::fail(
        edge_call_failure("replication_unavailable", "edge has no federation_directory wired"));
  if (core->transports().empty())
    return python::fail(edge_call_failure("replication_unavailable", "edge has no transport wired"));
  auto peers = replication_pairs(peers_arg, "peers");
  MORVA_TRY(peers);
  // A zero period cannot run: refused rather than spinning.
  if (cadence == 0)
    return python::fail(edge_call_failure("invalid_cadence", "cadence_seconds must be at least 1"));
  if (cadence > static_cast<std::uint64_t>(std::chrono::milliseconds::max().count() / 1000))
    return python::fail(edge_call_failure("invalid_cadence", "cadence_seconds is too large"));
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
      python::fastcall_method<&start_replication_body>(START_SIGNATURE),
  };
}

}  // namespace morva::edge::ffi
