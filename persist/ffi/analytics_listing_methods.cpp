// The `Engine` methods over repository statistics, corpus shape, key, attestation and revocation
// listings, divergence: arguments bound and converted, the alive check, the JSON filter decoded
// (a refusal is ValueError "<Record> JSON decode: {}"), then the read on the engine's runtime with
// the interpreter lock released.
#include <optional>
#include <string>

#include "persist/engine/analytics/repository_statistics.hpp"
#include "persist/ffi/analytics_read_call.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {
namespace {

using namespace call;  // NOLINT: the call frame's vocabulary
using python::Signature;

constexpr std::string_view FILTER_CALLER_PARAMS[] = {"filter_json", "caller_occurrence_key_id"};

constexpr Signature REPOSITORY_STATISTICS{"Engine", "get_repository_statistics", FILTER_CALLER_PARAMS, 1};

constexpr const char* REPOSITORY_STATISTICS_DOC =
    "get_repository_statistics($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
    "Statistics of the traces in a window (totals, score distributions, conscience, actions, fragility,\n"
    "per-domain averages). Returns JSON-encoded `RepositoryStatistics`.";

// filter_json, then an optional caller: decoded as `Filter`, then `read(handles, filter, caller)`.
template <class Filter, class Read>
Outcome filter_and_caller(const Signature& signature, std::string_view prefix, PyObject* self,
                          PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Read read) {
  auto bound = bind<2>(signature, args, nargs, kwnames);
  if (!bound) return std::unexpected(std::move(bound.error()));
  auto filter_text = text((*bound)[0], "filter_json");
  if (!filter_text) return std::unexpected(std::move(filter_text.error()));
  auto caller = optional_text((*bound)[1], "caller_occurrence_key_id");
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto engine = alive_engine(self);
  if (!engine) return std::unexpected(std::move(engine.error()));
  auto filter = decode<Filter>(*filter_text, prefix);
  if (!filter) return std::unexpected(std::move(filter.error()));
  return run_read(**engine, [&](const engine::EngineHandles& h) { return read(h, *filter, *caller); });
}

Outcome repository_statistics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return filter_and_caller<records::RepositoryFilter>(
      REPOSITORY_STATISTICS, "RepositoryFilter JSON decode: ", self, args, nargs, kwnames,
      [](const auto& h, const auto& filter, const auto& caller) {
        return engine::analytics::get_repository_statistics(h, filter, caller);
      });
}

}  // namespace

std::vector<PyMethodDef> analytics_listing_methods() {
  return {
      python::fastcall_method<&repository_statistics>("get_repository_statistics", REPOSITORY_STATISTICS_DOC),
  };
}

}  // namespace morva::persist::ffi
