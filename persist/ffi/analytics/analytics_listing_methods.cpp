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

using call::instant;
using call::JsonRecord;
using call::OptionalJsonRecord;
using call::Outcome;
using call::run_read;

// These prefixes are template arguments of the JSON argument types below, so they must stay
// compile-time constants. Their text is repeated by hand in LISTING_DECODE, which feeds the Python
// documentation; a changed prefix has to be changed there too.
constexpr std::string_view REPOSITORY_FILTER = "RepositoryFilter JSON decode: ";
constexpr std::string_view CORPUS_SHAPE_FILTER = "CorpusShapeFilter JSON decode: ";
// Used by the divergence method only; the scrub statistics take their window as two timestamps
// instead.
constexpr std::string_view TIME_WINDOW = "TimeWindow JSON decode: ";
// The key listing has its prefixes here, whereas those of the attestation and revocation listings
// come from the records namespace.
constexpr std::string_view KEY_FILTER = "FederationKeyFilter JSON decode: ";
constexpr std::string_view KEY_CURSOR = "FederationKeyCursor JSON decode: ";

// ---- what the methods of this file raise ----

constexpr std::string_view LISTING_DECODE =
    "ValueError: \"RepositoryFilter JSON decode: ...\", \"CorpusShapeFilter JSON decode: ...\", "
    "\"TimeWindow JSON decode: ...\", \"FederationKeyFilter JSON decode: ...\", \"FederationKeyCursor JSON "
    "decode: ...\", \"since RFC3339: ...\", \"until RFC3339: ...\"";

// One text serves all the signatures below, so a method's documentation also names refusals of
// arguments it does not take: corpus_shape has no cursor, yet its text lists the
// FederationKeyCursor refusal.
constexpr std::string_view LISTING_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, LISTING_DECODE, call::RAISES_READ_REFUSAL,
                         call::RAISES_READ_BACKEND, call::RAISES_ADMISSION_BACKEND, call::RAISES_STATE>;

// The arguments stand in the order of the parameters that follow the engine in
// repository_statistics: filter, then caller. Reordering one side means reordering the other. The
// caller defaults to None here, so Python code may leave it out.
constexpr python::Signature REPOSITORY_STATISTICS{
    python::Method{
        .class_name = "Engine",
        .name = "get_repository_statistics",
        .returns = "str",
        .summary = "Statistics of the traces in a window (totals, score distributions, conscience, actions, "
                   "fragility,\nper-domain averages). Returns JSON-encoded `RepositoryStatistics`.",
        .raises_doc = LISTING_RAISES},
    python::arg<JsonRecord<records::RepositoryFilter, REPOSITORY_FILTER>>(
        "filter_json", "the repository filter (window and restrictions), JSON object text"),
    call::OPTIONAL_CALLER};
// Unlike the repository statistics, this method takes the caller without a default, so it must be
// passed, although the C++ side still receives an optional.
constexpr python::Signature CORPUS_SHAPE{
    python::Method{
        .class_name = "Engine",
        .name = "corpus_shape",
        .returns = "str",
        .summary =
            "Trace counts of a window by task class, QA language and question, agent, template, region "
            "and\nprimary model. Returns JSON-encoded `CorpusShape`.",
        .raises_doc = LISTING_RAISES},
    python::arg<JsonRecord<records::CorpusShapeFilter, CORPUS_SHAPE_FILTER>>(
        "filter_json", "the corpus-shape filter (window and restrictions), JSON object text"),
    call::CALLER};
// The window is decoded while the arguments are converted, but the metric arrives as plain text
// and is checked in divergence itself, since it is a name and not a JSON record.
constexpr python::Signature DIVERGENCE{
    python::Method{.class_name = "Engine",
                   .name = "cross_agent_divergence",
                   .returns = "str",
                   .summary = "Per-agent z-scores of one metric (csdma_plausibility, dsdma_domain_alignment, "
                              "idma_k_eff,\nidma_correlation_risk, conscience_override_rate) in one domain "
                              "and window, the most "
                              "divergent first.\nReturns a JSON array of `DivergenceRow`.",
                   .raises_doc = LISTING_RAISES},
    python::arg<python::Str>("deployment_domain", "the deployment domain"),
    python::arg<JsonRecord<records::TimeWindow, TIME_WINDOW>>("window_json",
                                                              "the time window, JSON object text"),
    python::arg<python::Str>("metric", "the metric compared, one of those the summary names"), call::CALLER};
// Both bounds are declared as plain strings; scrub_stats parses them, so a malformed timestamp is
// refused there and not during argument conversion.
constexpr python::Signature SCRUB{
    python::Method{.class_name = "Engine",
                   .name = "aggregate_scrub_stats",
                   .returns = "str",
                   .summary = "Scrub-stats aggregate for a window. Drives privacy dashboards. Returns "
                              "JSON-encoded `ScrubAggregate`.",
                   .raises_doc = LISTING_RAISES},
    python::arg<python::Str>("since_iso8601", "start of the window, RFC 3339"),
    python::arg<python::Str>("until_iso8601", "end of the window, RFC 3339"), call::CALLER};
// The cursor and the limit have no defaults: a caller must pass None explicitly to get the first
// page, and must choose a page size.
constexpr python::Signature LIST_KEYS{
    python::Method{
        .class_name = "Engine",
        .name = "list_federation_keys",
        .returns = "str",
        .summary =
            "Bulk-list `federation_keys`, newest `valid_from` first. Returns JSON-encoded "
            "`FederationKeyListPage`;\ndevice attestation evidence is left out for an unidentified caller.",
        .raises_doc = LISTING_RAISES},
    python::arg<JsonRecord<records::FederationKeyFilter, KEY_FILTER>>("filter_json",
                                                                      "the key filter, JSON object text"),
    python::arg<OptionalJsonRecord<records::FederationKeyCursor, KEY_CURSOR>>(
        "cursor_json", "the cursor of the previous page, JSON object text; None: the first page"),
    python::arg<call::PageSize>("limit", "the page size, 1 to 10000"), call::CALLER};
// Same paging contract as the key listing, with a cursor type of its own: the JSON text is decoded
// as an AttestationCursor, so a cursor has to come from an attestation page.
constexpr python::Signature LIST_ATTESTATIONS{
    python::Method{
        .class_name = "Engine",
        .name = "list_attestations",
        .returns = "str",
        .summary =
            "Bulk-list `federation_attestations`, newest first. Returns JSON-encoded `AttestationListPage`.",
        .raises_doc = LISTING_RAISES},
    python::arg<JsonRecord<records::AttestationFilter, records::ATTESTATION_FILTER_DECODE_PREFIX>>(
        "filter_json", "the attestation filter, JSON object text"),
    python::arg<OptionalJsonRecord<records::AttestationCursor, records::ATTESTATION_CURSOR_DECODE_PREFIX>>(
        "cursor_json", "the cursor of the previous page, JSON object text; None: the first page"),
    python::arg<call::PageSize>("limit", "the page size, 1 to 10000"), call::CALLER};
// The one paged listing in this group with defaults: with only the target given, it reads the
// first page of 100 rows for an unidentified caller. It shares the cursor type and the decode
// prefix with list_attestations, so a malformed cursor is reported in the same words by both.
constexpr python::Signature LIST_ATTESTATIONS_FOR{
    python::Method{
        .class_name = "Engine",
        .name = "list_attestations_for",
        .returns = "str",
        .summary =
            "The attestations about one key, newest first. Returns JSON-encoded `AttestationListPage`.",
        .raises_doc = LISTING_RAISES},
    python::arg<python::Text>("target_key_id", "key id the attestations are about"),
    python::arg<OptionalJsonRecord<records::AttestationCursor, records::ATTESTATION_CURSOR_DECODE_PREFIX>>(
        "cursor_json", "the cursor of the previous page, JSON object text; None: the first page", "None"),
    python::arg<call::PageSize>("limit", "the page size, 1 to 10000", "100"), call::OPTIONAL_CALLER};
// Filter and cursor are both revocation records here, each with its own decode prefix, so the
// error text tells which of the two arguments was malformed.
constexpr python::Signature LIST_REVOCATIONS{
    python::Method{
        .class_name = "Engine",
        .name = "list_revocations",
        .returns = "str",
        .summary =
            "Bulk-list `federation_revocations`, newest first. Returns JSON-encoded `RevocationListPage`.",
        .raises_doc = LISTING_RAISES},
    python::arg<JsonRecord<records::RevocationFilter, records::REVOCATION_FILTER_DECODE_PREFIX>>(
        "filter_json", "the revocation filter, JSON object text"),
    python::arg<OptionalJsonRecord<records::RevocationCursor, records::REVOCATION_CURSOR_DECODE_PREFIX>>(
        "cursor_json", "the cursor of the previous page, JSON object text; None: the first page"),
    python::arg<call::PageSize>("limit", "the page size, 1 to 10000"), call::CALLER};

// The lambda captures by reference, which relies on run_read having finished the body before it
// returns. The filter and the caller are by-value parameters, so they live until then; the same
// pattern holds for the other methods here.
Outcome repository_statistics(const PyEngine& engine, records::RepositoryFilter filter,
                              std::optional<std::string> caller) {
  return run_read(engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::get_repository_statistics(h, filter, caller);
  });
}

// The filter has already been decoded when this runs, so the remaining failures are those of
// run_read: the engine call itself, or the read's own result.
Outcome corpus_shape(const PyEngine& engine, records::CorpusShapeFilter filter,
                     std::optional<std::string> caller) {
  return run_read(engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::corpus_shape(h, filter, caller);
  });
}

// Turns the metric's name into its enumerated form before starting the read, so an unknown name
// costs no database work. The domain is only a view, so the text behind it has to stay alive until
// the read has ended.
Outcome divergence(const PyEngine& engine, std::string_view domain, records::TimeWindow window,
                   std::string_view metric_text, std::optional<std::string> caller) {
  auto metric = records::deviation_metric_from_argument(metric_text);
  // Raised as a ValueError with the parser's own text and no "JSON decode" prefix, as the metric
  // is not JSON. The return also guards the dereference of metric in the lambda below.
  if (!metric) return python::fail(python::PyErrorValue::value_error(metric.error().text()));
  return run_read(engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::cross_agent_divergence(h, domain, window, *metric, caller);
  });
}

// Converts in a fixed order, since, until, then the window made of both, and stops at the first
// failure. If both texts are malformed, the error therefore speaks of since.
Outcome scrub_stats(const PyEngine& engine, std::string_view since_text, std::string_view until_text,
                    std::optional<std::string> caller) {
  // The label becomes the start of the error text, "since RFC3339: ...", which LISTING_DECODE
  // documents in the same words.
  auto since = instant(since_text, "since RFC3339", Rfc3339Reading::lenient);
  // Leaves the method with the conversion error; without it, the dereference of since below would
  // touch a result that holds no value.
  MORVA_TRY(since);
  auto until = instant(until_text, "until RFC3339", Rfc3339Reading::lenient);
  MORVA_TRY(until);
  // Two readable timestamps can still be refused as a pair, so the window is a step of its own
  // that may raise before any read begins.
  auto window = time_window_from_bounds_or_raise(*since, *until);
  MORVA_TRY(window);
  return run_read(engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::aggregate_scrub_stats(h, *window, caller);
  });
}

// An empty cursor stands for the first page and is passed on as it is. The limit has been
// converted by the PageSize argument and is not checked again here.
Outcome list_federation_keys(const PyEngine& engine, records::FederationKeyFilter filter,
                             std::optional<records::FederationKeyCursor> cursor, std::int64_t limit,
                             std::optional<std::string> caller) {
  return run_read(engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::list_federation_keys(h, filter, cursor, limit, caller);
  });
}

// The filter comes from Python as one JSON record; list_attestations_for below is the variant that
// takes a single key id in its place.
Outcome list_attestations(const PyEngine& engine, records::AttestationFilter filter,
                          std::optional<records::AttestationCursor> cursor, std::int64_t limit,
                          std::optional<std::string> caller) {
  return run_read(engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::list_attestations(h, filter, cursor, limit, caller);
  });
}

// The target is an owned string, unlike the view that divergence takes for its domain, so it does
// not depend on the Python object while the interpreter lock is released.
Outcome list_attestations_for(const PyEngine& engine, std::string target,
                              std::optional<records::AttestationCursor> cursor, std::int64_t limit,
                              std::optional<std::string> caller) {
  return run_read(engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::list_attestations_for(h, target, cursor, limit, caller);
  });
}

// Follows the same path as the attestation listing: a page failure, be it admission or query, is
// turned into a Python error by deliver_read and not here.
Outcome list_revocations(const PyEngine& engine, records::RevocationFilter filter,
                         std::optional<records::RevocationCursor> cursor, std::int64_t limit,
                         std::optional<std::string> caller) {
  return run_read(engine, [&](const engine::EngineHandles& h) {
    return engine::analytics::list_revocations(h, filter, cursor, limit, caller);
  });
}

}  // namespace

// Each entry ties a signature to its function at compile time, so a new method needs three things:
// the signature, the function with matching parameters, and an entry here. The list holds no
// terminating null entry, which CPython expects at the end of a method table, so it cannot serve
// as a complete table by itself.
std::vector<PyMethodDef> analytics_listing_methods() {
  return {
      python::def<REPOSITORY_STATISTICS, &repository_statistics>(),
      python::def<CORPUS_SHAPE, &corpus_shape>(),
      python::def<SCRUB, &scrub_stats>(),
      python::def<DIVERGENCE, &divergence>(),
      python::def<LIST_KEYS, &list_federation_keys>(),
      python::def<LIST_ATTESTATIONS, &list_attestations>(),
      python::def<LIST_ATTESTATIONS_FOR, &list_attestations_for>(),
      python::def<LIST_REVOCATIONS, &list_revocations>(),
  };
}

}  // namespace morva::persist::ffi
