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
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/records/traces/trace_filters.hpp"

#include <optional>
#include <string>

namespace morva::persist::ffi {
namespace {

using call::decode;
using call::filter_and_caller;
using call::instant;
using call::optional_text;
using call::Outcome;
using call::paged;
using call::run_read;
using call::text;

// ---- what the methods of this file raise ----

constexpr std::string_view LISTING_DECODE =
    "ValueError: \"RepositoryFilter JSON decode: ...\", \"CorpusShapeFilter JSON decode: ...\", "
    "\"TimeWindow JSON decode: ...\", \"FederationKeyFilter JSON decode: ...\", \"FederationKeyCursor JSON "
    "decode: ...\", \"since RFC3339: ...\", \"until RFC3339: ...\"";

constexpr std::string_view LISTING_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, LISTING_DECODE, call::RAISES_READ_REFUSAL,
                         call::RAISES_READ_BACKEND, call::RAISES_ADMISSION_BACKEND, call::RAISES_STATE>;

constexpr python::Parameter REPOSITORY_STATISTICS_ARGS[] = {
    {"filter_json", "str", "", "the repository filter (window and restrictions), JSON object text"},
    {"caller_occurrence_key_id", "str | None", "None",
     "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
     "unauthenticated, public cohorts only"}};
constexpr python::Method REPOSITORY_STATISTICS{
    .class_name = "Engine",
    .name = "get_repository_statistics",
    .parameters = REPOSITORY_STATISTICS_ARGS,
    .returns = "str",
    .summary =
        "Statistics of the traces in a window (totals, score distributions, conscience, actions, "
        "fragility,\nper-domain averages). Returns JSON-encoded `RepositoryStatistics`.",
    .raises_doc = LISTING_RAISES};
constexpr python::Parameter CORPUS_SHAPE_ARGS[] = {
    {"filter_json", "str", "", "the corpus-shape filter (window and restrictions), JSON object text"},
    {"caller_occurrence_key_id", "str", "",
     "occurrence key id the read runs for (the engine's own or bound to it); its scope limits the rows"}};
constexpr python::Method CORPUS_SHAPE{
    .class_name = "Engine",
    .name = "corpus_shape",
    .parameters = CORPUS_SHAPE_ARGS,
    .returns = "str",
    .summary =
        "Trace counts of a window by task class, QA language and question, agent, template, region "
        "and\nprimary model. Returns JSON-encoded `CorpusShape`.",
    .raises_doc = LISTING_RAISES};
constexpr python::Parameter DIVERGENCE_ARGS[] = {
    {"deployment_domain", "str", "", "the deployment domain"},
    {"window_json", "str", "", "the time window, JSON object text"},
    {"metric", "str", "", "the metric compared, one of those the summary names"},
    {"caller_occurrence_key_id", "str", "",
     "occurrence key id the read runs for (the engine's own or bound to it); its scope limits the rows"}};
constexpr python::Method DIVERGENCE{
    .class_name = "Engine",
    .name = "cross_agent_divergence",
    .parameters = DIVERGENCE_ARGS,
    .returns = "str",
    .summary =
        "Per-agent z-scores of one metric (csdma_plausibility, dsdma_domain_alignment, "
        "idma_k_eff,\nidma_correlation_risk, conscience_override_rate) in one domain and window, the most "
        "divergent first.\nReturns a JSON array of `DivergenceRow`.",
    .raises_doc = LISTING_RAISES};
constexpr python::Parameter SCRUB_ARGS[] = {
    {"since_iso8601", "str", "", "start of the window, RFC 3339"},
    {"until_iso8601", "str", "", "end of the window, RFC 3339"},
    {"caller_occurrence_key_id", "str", "",
     "occurrence key id the read runs for (the engine's own or bound to it); its scope limits the rows"}};
constexpr python::Method SCRUB{.class_name = "Engine",
                               .name = "aggregate_scrub_stats",
                               .parameters = SCRUB_ARGS,
                               .returns = "str",
                               .summary =
                                   "Scrub-stats aggregate for a window. Drives privacy dashboards. Returns "
                                   "JSON-encoded `ScrubAggregate`.",
                               .raises_doc = LISTING_RAISES};
constexpr python::Parameter LIST_KEYS_ARGS[] = {
    {"filter_json", "str", "", "the key filter, JSON object text"},
    {"cursor_json", "str | None", "",
     "the cursor of the previous page, JSON object text; None: the first page"},
    {"limit", "int", "", "the page size, 1 to 10000"},
    {"caller_occurrence_key_id", "str", "",
     "occurrence key id the read runs for (the engine's own or bound to it); its scope limits the rows"}};
constexpr python::Method LIST_KEYS{
    .class_name = "Engine",
    .name = "list_federation_keys",
    .parameters = LIST_KEYS_ARGS,
    .returns = "str",
    .summary =
        "Bulk-list `federation_keys`, newest `valid_from` first. Returns JSON-encoded "
        "`FederationKeyListPage`;\ndevice attestation evidence is left out for an unidentified caller.",
    .raises_doc = LISTING_RAISES};
constexpr python::Parameter LIST_ATTESTATIONS_ARGS[] = {
    {"filter_json", "str", "", "the attestation filter, JSON object text"},
    {"cursor_json", "str | None", "",
     "the cursor of the previous page, JSON object text; None: the first page"},
    {"limit", "int", "", "the page size, 1 to 10000"},
    {"caller_occurrence_key_id", "str", "",
     "occurrence key id the read runs for (the engine's own or bound to it); its scope limits the rows"}};
constexpr python::Method LIST_ATTESTATIONS{
    .class_name = "Engine",
    .name = "list_attestations",
    .parameters = LIST_ATTESTATIONS_ARGS,
    .returns = "str",
    .summary =
        "Bulk-list `federation_attestations`, newest first. Returns JSON-encoded `AttestationListPage`.",
    .raises_doc = LISTING_RAISES};
constexpr python::Parameter LIST_ATTESTATIONS_FOR_ARGS[] = {
    {"target_key_id", "str", "", "key id the attestations are about"},
    {"cursor_json", "str | None", "None",
     "the cursor of the previous page, JSON object text; None: the first page"},
    {"limit", "int", "100", "the page size, 1 to 10000"},
    {"caller_occurrence_key_id", "str | None", "None",
     "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
     "unauthenticated, public cohorts only"}};
constexpr python::Method LIST_ATTESTATIONS_FOR{
    .class_name = "Engine",
    .name = "list_attestations_for",
    .parameters = LIST_ATTESTATIONS_FOR_ARGS,
    .returns = "str",
    .summary = "The attestations about one key, newest first. Returns JSON-encoded `AttestationListPage`.",
    .raises_doc = LISTING_RAISES};
constexpr python::Parameter LIST_REVOCATIONS_ARGS[] = {
    {"filter_json", "str", "", "the revocation filter, JSON object text"},
    {"cursor_json", "str | None", "",
     "the cursor of the previous page, JSON object text; None: the first page"},
    {"limit", "int", "", "the page size, 1 to 10000"},
    {"caller_occurrence_key_id", "str", "",
     "occurrence key id the read runs for (the engine's own or bound to it); its scope limits the rows"}};
constexpr python::Method LIST_REVOCATIONS{
    .class_name = "Engine",
    .name = "list_revocations",
    .parameters = LIST_REVOCATIONS_ARGS,
    .returns = "str",
    .summary = "Bulk-list `federation_revocations`, newest first. Returns JSON-encoded `RevocationListPage`.",
    .raises_doc = LISTING_RAISES};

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
  auto bound = python::Arguments::bind(DIVERGENCE, args, nargs, kwnames);
  MORVA_TRY(bound);
  const auto& slot = *bound;
  auto domain = slot.get<&text>("deployment_domain");
  MORVA_TRY(domain);
  auto window_text = slot.get<&text>("window_json");
  MORVA_TRY(window_text);
  auto metric_text = slot.get<&text>("metric");
  MORVA_TRY(metric_text);
  auto caller = slot.get<&optional_text>("caller_occurrence_key_id");
  MORVA_TRY(caller);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto window = decode<records::TimeWindow>(*window_text, "TimeWindow JSON decode: ");
  MORVA_TRY(window);
  auto metric = records::deviation_metric_from_argument(*metric_text);
  if (!metric) return python::fail(python::PyErrorValue::value_error(metric.error().text()));
  return run_read(**engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::cross_agent_divergence(h, *domain, *window, *metric, *caller);
  });
}

Outcome scrub_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(SCRUB, args, nargs, kwnames);
  MORVA_TRY(bound);
  const auto& slot = *bound;
  auto since_text = slot.get<&text>("since_iso8601");
  MORVA_TRY(since_text);
  auto until_text = slot.get<&text>("until_iso8601");
  MORVA_TRY(until_text);
  auto caller = slot.get<&optional_text>("caller_occurrence_key_id");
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
      python::fastcall_method<&repository_statistics>(REPOSITORY_STATISTICS),
      python::fastcall_method<&corpus_shape>(CORPUS_SHAPE),
      python::fastcall_method<&scrub_stats>(SCRUB),
      python::fastcall_method<&divergence>(DIVERGENCE),
      python::fastcall_method<&list_federation_keys>(LIST_KEYS),
      python::fastcall_method<&list_attestations>(LIST_ATTESTATIONS),
      python::fastcall_method<&list_attestations_for>(LIST_ATTESTATIONS_FOR),
      python::fastcall_method<&list_revocations>(LIST_REVOCATIONS),
  };
}

}  // namespace morva::persist::ffi
