// The `Engine` methods over fountain content and aggregation: argument binding and conversion,
// the alive check, the JSON and word arguments decoded, then one body of persist/engine/fountain
// on the engine's runtime; a StoreError goes through fountain_error_to_py.
#include "base/json/json.hpp"
#include "base/python/args.hpp"
#include "base/python/class_type.hpp"
#include "base/try.hpp"
#include "persist/engine/fountain/aggregation_tiers.hpp"
#include "persist/engine/fountain/fountain_content.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_methods.hpp"
#include "persist/records/blobs/aggregation.hpp"
#include "persist/records/blobs/fountain_records.hpp"

#include <Python.h>
#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::ffi {
namespace {

namespace fountain_ops = engine::fountain;
using call::value_error;
using python::Failure;
using python::Outcome;
using python::PyErrorValue;

template <class T>
using StoreResult = fountain_ops::StoreResult<T>;

template <class T, class Convert>
Outcome deliver_store(call::Decoded<StoreResult<T>> result, Convert convert) {
  if (!result) return python::fail(std::move(result.error()));
  if (!*result) return python::fail(fountain_error_to_py(result->error()));
  if constexpr (std::is_void_v<T>) {
    return python::none();
  } else {
    return convert(std::move(**result));
  }
}

// The frame's first steps for a method whose arguments are all texts: bind, the texts, then the
// alive check.
struct TextCall {
  const PyEngine* engine;
  call::Texts texts;
};

call::Decoded<TextCall> text_call(const python::Method& signature, PyObject* self, PyObject* const* args,
                                  Py_ssize_t nargs, PyObject* kwnames) {
  auto texts = call::Texts::bind(signature, args, nargs, kwnames);
  MORVA_TRY(texts);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return TextCall{*engine, *texts};
}

// A manifest and its symbols, the first two arguments of both admissions.
struct Content {
  records::FountainManifestV1 manifest;
  std::vector<records::FountainSymbolV1> symbols;
};

call::Decoded<Content> decode_content(std::string_view manifest_json, std::string_view symbols_json) {
  auto manifest = records::decode_manifest_json(manifest_json);
  if (!manifest) return python::fail(PyErrorValue::value_error(manifest.error().message()));
  auto symbols = records::decode_symbols_json(symbols_json);
  if (!symbols) return python::fail(PyErrorValue::value_error(symbols.error().message()));
  return Content{std::move(*manifest), std::move(*symbols)};
}

// ---- admission ----

// ---- what the methods of this file raise ----

constexpr std::string_view FOUNTAIN_REFUSAL =
    "ValueError: a manifest, symbol list, tier, consent or aggregation meta that does not read (the reader's "
    "text), \"limit must not be negative (got ...)\"; \"fountain_integrity\" and the admission refusals "
    "\"fountain_admit_<kind>\"";
constexpr std::string_view FOUNTAIN_FAILURE =
    "RuntimeError: \"not implemented: ...\", \"migration: ...\"; \"backend: ...\", the store failed (also "
    "Transient or Permanent, the note says why)";

constexpr std::string_view FOUNTAIN_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, FOUNTAIN_REFUSAL, FOUNTAIN_FAILURE,
                         call::RAISES_STATE>;

constexpr python::Parameter PUT_CONTENT_ARGS[] = {
    {"manifest_json", "str", "", "the publisher-signed fountain manifest, JSON object text"},
    {"symbols_json", "str", "", "the symbols to store with it, a JSON array (may be empty)"}};
constexpr python::Method PUT_CONTENT{.class_name = "Engine",
                                     .name = "put_fountain_content",
                                     .parameters = PUT_CONTENT_ARGS,
                                     .returns = "None",
                                     .summary = "Admit a signed manifest with any of its symbols.",
                                     .raises_doc = FOUNTAIN_RAISES};
constexpr python::Parameter PUT_AGGREGATED_ARGS[] = {
    {"manifest_json", "str", "", "the composite's signed fountain manifest, JSON object text"},
    {"symbols_json", "str", "", "the composite's symbols, a JSON array"},
    {"agg_json", "str", "", "the aggregation record (level and sources), JSON object text"},
    {"aggregated_at_unix_ms", "int", "", "time of the fold, milliseconds since the Unix epoch"}};
constexpr python::Method PUT_AGGREGATED{
    .class_name = "Engine",
    .name = "put_aggregated_tier",
    .parameters = PUT_AGGREGATED_ARGS,
    .returns = "None",
    .summary = "Admit an aggregate composite with its aggregation record.",
    .raises_doc = FOUNTAIN_RAISES};

Outcome put_fountain_content(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto in = text_call(PUT_CONTENT, self, args, nargs, kwnames);
  MORVA_TRY(in);
  auto content = decode_content(in->texts["manifest_json"], in->texts["symbols_json"]);
  MORVA_TRY(content);
  return deliver_store(call::bridged(*in->engine,
                                     [content = std::move(*content)](const engine::EngineHandles& h) {
                                       return fountain_ops::put_fountain_content(
                                           h.backend, content.manifest, content.symbols, Timestamp::now());
                                     }),
                       call::as_none);
}

Outcome put_aggregated_tier(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto texts = call::Texts::bind(PUT_AGGREGATED, args, nargs, kwnames);
  MORVA_TRY(texts);
  auto at = texts->get<&python::extract_i64_arg>("aggregated_at_unix_ms");
  MORVA_TRY(at);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto content = decode_content((*texts)["manifest_json"], (*texts)["symbols_json"]);
  MORVA_TRY(content);
  auto meta = records::decode_agg_json((*texts)["agg_json"]);
  if (!meta) return value_error(meta.error().message());
  return deliver_store(
      call::bridged(
          **engine,
          [content = std::move(*content), meta = std::move(*meta), at = *at](const engine::EngineHandles& h) {
            return fountain_ops::put_aggregated_tier(h.backend, content.manifest, content.symbols, meta, at,
                                                     Timestamp::now());
          }),
      call::as_none);
}

// ---- reads ----

constexpr python::Parameter GET_CONTENT_ARGS[] = {
    {"content_id", "str", "", "id of the content"},
    {"corpus_kind", "str", "", "the corpus the content belongs to"}};
constexpr python::Method GET_CONTENT{.class_name = "Engine",
                                     .name = "get_fountain_content",
                                     .parameters = GET_CONTENT_ARGS,
                                     .returns = "str | None",
                                     .summary = "The degraded read JSON, or None.",
                                     .raises_doc = FOUNTAIN_RAISES};
constexpr python::Parameter LIST_HELD_ARGS[] = {{"publisher_key_id", "str", "", "key id of the publisher"}};
constexpr python::Method LIST_HELD{.class_name = "Engine",
                                   .name = "list_held_fountain_content",
                                   .parameters = LIST_HELD_ARGS,
                                   .returns = "None",
                                   .summary = "The publisher's held units as a JSON array.",
                                   .raises_doc = FOUNTAIN_RAISES};

Outcome get_fountain_content(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto in = text_call(GET_CONTENT, self, args, nargs, kwnames);
  MORVA_TRY(in);
  return deliver_store(
      call::bridged(*in->engine,
                    [id = std::string(in->texts["content_id"]),
                     kind = std::string(in->texts["corpus_kind"])](const engine::EngineHandles& h) {
                      return fountain_ops::get_fountain_content(h.backend, id, kind);
                    }),
      [](const std::optional<fountain_ops::FountainRead>& read) -> Outcome {
        if (!read) return python::none();
        return call::as_str(fountain_ops::fountain_read_json(*read));
      });
}

Outcome list_held_fountain_content(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  auto in = text_call(LIST_HELD, self, args, nargs, kwnames);
  MORVA_TRY(in);
  return deliver_store(
      call::bridged(*in->engine,
                    [key = std::string(in->texts["publisher_key_id"])](const engine::EngineHandles& h) {
                      return fountain_ops::list_held_fountain_content(h.backend, key);
                    }),
      [](const std::string& text) { return call::as_str(text); });
}

constexpr python::Parameter GET_AGGREGATION_ARGS[] = {
    {"aggregate_content_id", "str", "", "content id of the composite"}};
constexpr python::Method GET_AGGREGATION{.class_name = "Engine",
                                         .name = "get_aggregation",
                                         .parameters = GET_AGGREGATION_ARGS,
                                         .returns = "str | None",
                                         .summary = "The aggregation record JSON, or None.",
                                         .raises_doc = FOUNTAIN_RAISES};
constexpr python::Parameter LIST_AT_LEVEL_ARGS[] = {{"level", "int", "", "the aggregation level"},
                                                    {"limit", "int", "", "the most records to return"}};
constexpr python::Method LIST_AT_LEVEL{.class_name = "Engine",
                                       .name = "list_aggregations_at_level",
                                       .parameters = LIST_AT_LEVEL_ARGS,
                                       .returns = "str",
                                       .summary = "The records of one level, oldest fold first.",
                                       .raises_doc = FOUNTAIN_RAISES};

Outcome get_aggregation(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto in = text_call(GET_AGGREGATION, self, args, nargs, kwnames);
  MORVA_TRY(in);
  return deliver_store(
      call::bridged(*in->engine,
                    [id = std::string(in->texts["aggregate_content_id"])](const engine::EngineHandles& h) {
                      return fountain_ops::get_aggregation(h.backend, id);
                    }),
      [](const std::optional<records::AggregationRecordV1>& record) -> Outcome {
        if (!record) return python::none();
        return call::as_str(json::write_compact(*record));
      });
}

Outcome list_aggregations_at_level(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  auto bound = python::Arguments::bind(LIST_AT_LEVEL, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto level = bound->get<&python::extract_i64_arg>("level");
  MORVA_TRY(level);
  auto limit = bound->get<&python::extract_i64_arg>("limit");
  MORVA_TRY(limit);
  if (*limit < 0) {
    return std::unexpected(
        python::PyErrorValue::value_error(fmt::format("limit must not be negative (got {})", *limit)));
  }
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return deliver_store(
      call::bridged(
          **engine,
          [level = *level, limit = static_cast<std::uint64_t>(*limit)](const engine::EngineHandles& h) {
            return fountain_ops::list_aggregations_at_level(h.backend, level, limit);
          }),
      [](const std::vector<records::AggregationRecordV1>& records) {
        return call::as_str(json::write_compact(records));
      });
}

// ---- evictions ----

constexpr python::Parameter EVICT_TO_TIER_ARGS[] = {
    {"content_id", "str", "", "id of the content"},
    {"corpus_kind", "str", "", "the corpus the content belongs to"},
    {"tier", "str", "", "the retention tier kept: \"full\", \"t2\", \"t3\", \"t4\" or \"t5\""}};
constexpr python::Method EVICT_TO_TIER{.class_name = "Engine",
                                       .name = "evict_fountain_content_to_tier",
                                       .parameters = EVICT_TO_TIER_ARGS,
                                       .returns = "int",
                                       .summary = "Keep only the symbols a retention tier allows.",
                                       .raises_doc = FOUNTAIN_RAISES};
constexpr python::Parameter HARD_DELETE_ARGS[] = {
    {"content_id", "str", "", "id of the content"},
    {"corpus_kind", "str", "", "the corpus the content belongs to"}};
constexpr python::Method HARD_DELETE{.class_name = "Engine",
                                     .name = "evict_fountain_content_hard_delete",
                                     .parameters = HARD_DELETE_ARGS,
                                     .returns = "int",
                                     .summary = "Delete every symbol of the content.",
                                     .raises_doc = FOUNTAIN_RAISES};
constexpr python::Parameter EVICT_AGGREGATED_ARGS[] = {
    {"aggregate_content_id", "str", "", "content id of the composite"},
    {"tier", "int", "", "the aggregation level the composite must be at; at another level nothing is shed"}};
constexpr python::Method EVICT_AGGREGATED{.class_name = "Engine",
                                          .name = "evict_aggregated_tier",
                                          .parameters = EVICT_AGGREGATED_ARGS,
                                          .returns = "int",
                                          .summary = "Shed one composite's symbols at its level.",
                                          .raises_doc = FOUNTAIN_RAISES};

Outcome evict_fountain_content_to_tier(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  auto in = text_call(EVICT_TO_TIER, self, args, nargs, kwnames);
  MORVA_TRY(in);
  auto tier = records::fountain_tier_from_python(in->texts["tier"]);
  if (!tier) return value_error(tier.error().message());
  return deliver_store(
      call::bridged(*in->engine,
                    [id = std::string(in->texts["content_id"]), kind = std::string(in->texts["corpus_kind"]),
                     tier = *tier](const engine::EngineHandles& h) {
                      return fountain_ops::evict_fountain_content_to_tier(h.backend, id, kind, tier);
                    }),
      call::as_u64);
}

Outcome evict_fountain_content_hard_delete(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames) {
  auto in = text_call(HARD_DELETE, self, args, nargs, kwnames);
  MORVA_TRY(in);
  return deliver_store(
      call::bridged(*in->engine,
                    [id = std::string(in->texts["content_id"]),
                     kind = std::string(in->texts["corpus_kind"])](const engine::EngineHandles& h) {
                      return fountain_ops::evict_fountain_content_hard_delete(h.backend, id, kind);
                    }),
      call::as_u64);
}

Outcome evict_aggregated_tier(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(EVICT_AGGREGATED, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto id = bound->get<&call::text>("aggregate_content_id");
  MORVA_TRY(id);
  auto tier = bound->get<&python::extract_u32_arg>("tier");
  MORVA_TRY(tier);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  return deliver_store(call::bridged(**engine,
                                     [id = std::move(*id), tier = *tier](const engine::EngineHandles& h) {
                                       return fountain_ops::evict_aggregated_tier(h.backend, id, tier);
                                     }),
                       call::as_u64);
}

// ---- descent ----

constexpr python::Parameter DESCEND_ARGS[] = {
    {"aggregate_content_id", "str", "", "content id of the composite"},
    {"sources_json", "str", "", "its sources, a JSON array of [content_id, corpus_kind] pairs"},
    {"consent", "str", "", "the sources' consent: \"active\", \"withdrawn\" or \"unknown\""},
    {"under_capacity_pressure", "bool", "", "True: the store is short of space, so sources may be shed"},
    {"target_tier", "str | None", "None",
     "the tier the sources descend to (\"full\", \"t2\" to \"t5\"); None: the floor"}};
constexpr python::Method DESCEND{
    .class_name = "Engine",
    .name = "descend_aggregated_sources",
    .parameters = DESCEND_ARGS,
    .returns = "int",
    .summary = "Keep, shed or delete a composite's sources; the symbol rows removed.",
    .raises_doc = FOUNTAIN_RAISES};

// A JSON array of [content_id, corpus_kind] string pairs.
std::expected<std::vector<fountain_ops::SourcePair>, std::string> decode_sources(std::string_view text) {
  auto value = json::parse_text(text);
  if (!value) return std::unexpected("decode sources_json: " + value.error().text());
  if (!value->is_array())
    return std::unexpected("decode sources_json: expected an array of [content_id, corpus_kind]");
  std::vector<fountain_ops::SourcePair> out;
  for (const json::Value& element : value->as_array()) {
    if (!element.is_array() || element.as_array().size() != 2 || !element.as_array()[0].is_string() ||
        !element.as_array()[1].is_string())
      return std::unexpected("decode sources_json: expected a tuple of 2 strings [content_id, corpus_kind]");
    out.emplace_back(element.as_array()[0].as_string(), element.as_array()[1].as_string());
  }
  return out;
}

Outcome descend_aggregated_sources(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  auto texts = call::Texts::bind(DESCEND, args, nargs, kwnames);
  MORVA_TRY(texts);
  auto pressure = texts->get<&python::extract_bool_arg>("under_capacity_pressure");
  MORVA_TRY(pressure);
  auto tier_text = texts->get<&python::extract_optional_string_arg>("target_tier");
  MORVA_TRY(tier_text);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto sources = decode_sources((*texts)["sources_json"]);
  if (!sources) return value_error(std::move(sources.error()));
  auto consent = fountain_ops::consent_from_python((*texts)["consent"]);
  if (!consent) return value_error(consent.error().message());
  auto tier = records::fountain_target_tier_from_python(*tier_text);
  if (!tier) return value_error(tier.error().message());
  return deliver_store(
      call::bridged(**engine,
                    [id = std::string((*texts)["aggregate_content_id"]), sources = std::move(*sources),
                     consent = *consent, pressure = *pressure, tier = *tier](const engine::EngineHandles& h) {
                      return fountain_ops::descend_aggregated_sources(h.backend, id, sources, consent,
                                                                      pressure, tier);
                    }),
      call::as_u64);
}

}  // namespace

std::vector<PyMethodDef> fountain_methods() {
  return {
      python::fastcall_method<&put_fountain_content>(PUT_CONTENT),
      python::fastcall_method<&get_fountain_content>(GET_CONTENT),
      python::fastcall_method<&list_held_fountain_content>(LIST_HELD),
      python::fastcall_method<&put_aggregated_tier>(PUT_AGGREGATED),
      python::fastcall_method<&get_aggregation>(GET_AGGREGATION),
      python::fastcall_method<&list_aggregations_at_level>(LIST_AT_LEVEL),
      python::fastcall_method<&descend_aggregated_sources>(DESCEND),
      python::fastcall_method<&evict_aggregated_tier>(EVICT_AGGREGATED),
      python::fastcall_method<&evict_fountain_content_to_tier>(EVICT_TO_TIER),
      python::fastcall_method<&evict_fountain_content_hard_delete>(HARD_DELETE),
  };
}

}  // namespace morva::persist::ffi
