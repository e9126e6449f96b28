// The `Engine` methods over repository statistics, corpus shape, key, attestation and revocation
// listings, divergence: arguments bound and converted, the alive check, the JSON filter decoded
// (a refusal is ValueError "<Record> JSON decode: {}"), then the read on the engine's runtime with
// the interpreter lock released.
#include "base/try.hpp"
#include "persist/engine/analytics/corpus_shape.hpp"
#include "persist/engine/analytics/directory_listings.hpp"
#include "persist/engine/analytics/divergence.hpp"
#include "persist/engine/analytics/repository_statistics.hpp"
#include "persist/engine/analytics/scrub_statistics.hpp"
#include "persist/ffi/analytics/analytics_read_call.hpp"
#include "persist/ffi/analytics/listing_values.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/records/traces/trace_filters.hpp"

#include <optional>
#include <string>

namespace morva::persist::ffi {
namespace {

using call::bind;
using call::decode;
using call::filter_and_caller;
using call::FILTER_CALLER_PARAMS;
using call::instant;
using call::optional_text;
using call::Outcome;
using call::paged;
using call::PAGED_FILTER_PARAMS;
using call::run_read;
using call::text;
using python::Signature;

constexpr std::string_view FOR_PARAMS[] = {"target_key_id", "cursor_json", "limit",
                                           "caller_occurrence_key_id"};

constexpr Signature REPOSITORY_STATISTICS{"Engine", "get_repository_statistics", FILTER_CALLER_PARAMS, 1};
constexpr Signature CORPUS_SHAPE{"Engine", "corpus_shape", FILTER_CALLER_PARAMS, 2};
constexpr std::string_view DIVERGENCE_PARAMS[] = {"deployment_domain", "window_json", "metric",
                                                  "caller_occurrence_key_id"};
constexpr Signature DIVERGENCE{"Engine", "cross_agent_divergence", DIVERGENCE_PARAMS, 4};
constexpr std::string_view SCRUB_PARAMS[] = {"since_iso8601", "until_iso8601", "caller_occurrence_key_id"};
constexpr Signature SCRUB{"Engine", "aggregate_scrub_stats", SCRUB_PARAMS, 3};
constexpr Signature LIST_KEYS{"Engine", "list_federation_keys", PAGED_FILTER_PARAMS, 4};
constexpr Signature LIST_ATTESTATIONS{"Engine", "list_attestations", PAGED_FILTER_PARAMS, 4};
constexpr Signature LIST_ATTESTATIONS_FOR{"Engine", "list_attestations_for", FOR_PARAMS, 1};
constexpr Signature LIST_REVOCATIONS{"Engine", "list_revocations", PAGED_FILTER_PARAMS, 4};

constexpr const char* DIVERGENCE_DOC =
    "cross_agent_divergence($self, deployment_domain, window_json, metric, caller_occurrence_key_id)\n--\n\n"
    "Per-agent z-scores of one metric (csdma_plausibility, dsdma_domain_alignment, idma_k_eff,\n"
    "idma_correlation_risk, conscience_override_rate) in one domain and window, the most divergent first.\n"
    "Returns a JSON array of `DivergenceRow`.";
constexpr const char* SCRUB_DOC =
    "aggregate_scrub_stats($self, since_iso8601, until_iso8601, caller_occurrence_key_id)\n--\n\n"
    "Scrub-stats aggregate for a window. Drives privacy dashboards. Returns JSON-encoded `ScrubAggregate`.";
constexpr const char* LIST_KEYS_DOC =
    "list_federation_keys($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\n"
    "Bulk-list `federation_keys`, newest `valid_from` first. Returns JSON-encoded `FederationKeyListPage`;\n"
    "device attestation evidence is left out for an unidentified caller.";
constexpr const char* LIST_ATTESTATIONS_DOC =
    "list_attestations($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\n"
    "Bulk-list `federation_attestations`, newest first. Returns JSON-encoded `AttestationListPage`.";
constexpr const char* LIST_ATTESTATIONS_FOR_DOC =
    "list_attestations_for($self, target_key_id, cursor_json=None, limit=100, "
    "caller_occurrence_key_id=None)\n--\n\n"
    "The attestations about one key, newest first. Returns JSON-encoded `AttestationListPage`.";
constexpr const char* LIST_REVOCATIONS_DOC =
    "list_revocations($self, filter_json, cursor_json, limit, caller_occurrence_key_id)\n--\n\n"
    "Bulk-list `federation_revocations`, newest first. Returns JSON-encoded `RevocationListPage`.";

constexpr const char* REPOSITORY_STATISTICS_DOC =
    "get_repository_statistics($self, filter_json, caller_occurrence_key_id=None)\n--\n\n"
    "Statistics of the traces in a window (totals, score distributions, conscience, actions, fragility,\n"
    "per-domain averages). Returns JSON-encoded `RepositoryStatistics`.";

constexpr const char* CORPUS_SHAPE_DOC =
    "corpus_shape($self, filter_json, caller_occurrence_key_id)\n--\n\n"
    "Trace counts of a window by task class, QA language and question, agent, template, region and\n"
    "primary model. Returns JSON-encoded `CorpusShape`.";

Outcome repository_statistics(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return filter_and_caller<records::RepositoryFilter>(
      REPOSITORY_STATISTICS, "RepositoryFilter JSON decode: ", self, args, nargs, kwnames,
      [](const auto& h, const auto& filter, const auto& caller) {
        return engine::analytics::get_repository_statistics(h, filter, caller);
      });
}

Outcome corpus_shape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return filter_and_caller<records::CorpusShapeFilter>(
      CORPUS_SHAPE, "CorpusShapeFilter JSON decode: ", self, args, nargs, kwnames,
      [](const auto& h, const auto& filter, const auto& caller) {
        return engine::analytics::corpus_shape(h, filter, caller);
      });
}

Outcome divergence(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<4>(DIVERGENCE, args, nargs, kwnames);
  MORVA_TRY(bound);
  const auto& slot = *bound;
  auto domain = text(slot[0], "deployment_domain");
  MORVA_TRY(domain);
  auto window_text = text(slot[1], "window_json");
  MORVA_TRY(window_text);
  auto metric_text = text(slot[2], "metric");
  MORVA_TRY(metric_text);
  auto caller = optional_text(slot[3], "caller_occurrence_key_id");
  MORVA_TRY(caller);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto window = decode<records::TimeWindow>(*window_text, "TimeWindow JSON decode: ");
  MORVA_TRY(window);
  auto metric = records::deviation_metric_from_argument(*metric_text);
  if (!metric) return python::fail(python::PyErrorValue::value_error(std::move(metric.error())));
  return run_read(**engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::cross_agent_divergence(h, *domain, *window, *metric, *caller);
  });
}

Outcome scrub_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind<3>(SCRUB, args, nargs, kwnames);
  MORVA_TRY(bound);
  const auto& slot = *bound;
  auto since_text = text(slot[0], "since_iso8601");
  MORVA_TRY(since_text);
  auto until_text = text(slot[1], "until_iso8601");
  MORVA_TRY(until_text);
  auto caller = optional_text(slot[2], "caller_occurrence_key_id");
  MORVA_TRY(caller);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto since = instant(*since_text, "since RFC3339", Rfc3339Reading::lenient);
  MORVA_TRY(since);
  auto until = instant(*until_text, "until RFC3339", Rfc3339Reading::lenient);
  MORVA_TRY(until);
  auto window = time_window_from_bounds_or_raise(*since, *until);
  MORVA_TRY(window);
  return run_read(**engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::aggregate_scrub_stats(h, *window, *caller);
  });
}

Outcome list_federation_keys(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return paged<records::FederationKeyFilter, records::FederationKeyCursor>(
      LIST_KEYS, "FederationKeyFilter JSON decode: ", "FederationKeyCursor JSON decode: ", self, args, nargs,
      kwnames, [](const auto& h, const auto& f, const auto& c, std::int64_t l, const auto& who) {
        return engine::analytics::list_federation_keys(h, f, c, l, who);
      });
}

Outcome list_attestations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return paged<records::AttestationFilter, records::AttestationCursor>(
      LIST_ATTESTATIONS, records::ATTESTATION_FILTER_DECODE_PREFIX, records::ATTESTATION_CURSOR_DECODE_PREFIX,
      self, args, nargs, kwnames,
      [](const auto& h, const auto& f, const auto& c, std::int64_t l, const auto& who) {
        return engine::analytics::list_attestations(h, f, c, l, who);
      });
}

Outcome list_attestations_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return paged<std::string, records::AttestationCursor>(
      LIST_ATTESTATIONS_FOR, "", records::ATTESTATION_CURSOR_DECODE_PREFIX, self, args, nargs, kwnames,
      [](const auto& h, const auto& target, const auto& c, std::int64_t l, const auto& who) {
        return engine::analytics::list_attestations_for(h, target, c, l, who);
      });
}

Outcome list_revocations(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return paged<records::RevocationFilter, records::RevocationCursor>(
      LIST_REVOCATIONS, records::REVOCATION_FILTER_DECODE_PREFIX, records::REVOCATION_CURSOR_DECODE_PREFIX,
      self, args, nargs, kwnames,
      [](const auto& h, const auto& f, const auto& c, std::int64_t l, const auto& who) {
        return engine::analytics::list_revocations(h, f, c, l, who);
      });
}

}  // namespace

std::vector<PyMethodDef> analytics_listing_methods() {
  return {
      python::fastcall_method<&repository_statistics>("get_repository_statistics", REPOSITORY_STATISTICS_DOC),
      python::fastcall_method<&corpus_shape>("corpus_shape", CORPUS_SHAPE_DOC),
      python::fastcall_method<&scrub_stats>("aggregate_scrub_stats", SCRUB_DOC),
      python::fastcall_method<&divergence>("cross_agent_divergence", DIVERGENCE_DOC),
      python::fastcall_method<&list_federation_keys>("list_federation_keys", LIST_KEYS_DOC),
      python::fastcall_method<&list_attestations>("list_attestations", LIST_ATTESTATIONS_DOC),
      python::fastcall_method<&list_attestations_for>("list_attestations_for", LIST_ATTESTATIONS_FOR_DOC),
      python::fastcall_method<&list_revocations>("list_revocations", LIST_REVOCATIONS_DOC),
  };
}

}  // namespace morva::persist::ffi
