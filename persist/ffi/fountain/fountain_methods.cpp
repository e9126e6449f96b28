// The `Engine` methods over fountain content and aggregation: argument binding and conversion,
// the alive check, the JSON and word arguments decoded, then one body of persist/engine/fountain
// on the engine's runtime; a StoreError goes through fountain_error_to_py.
#include "base/json/json.hpp"
#include "base/python/declare.hpp"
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

// Shortens the engine's result type for the signature below. A store result sits inside a second
// wrapper there, so one value can carry two separate kinds of failure.
template <class T>
using StoreResult = fountain_ops::StoreResult<T>;

// Turns a finished engine call into a Python result, and every method of this file ends here. The
// outer layer fails with an error already described for Python, the inner one with a StoreError
// that still needs translating. `convert` sees only the value of a call that succeeded at both
// layers, so the converters below need no error handling.
template <class T, class Convert>
Outcome deliver_store(call::Decoded<StoreResult<T>> result, Convert convert) {
  // The outer layer has to be tested first: `*result` below reads the inner result, which exists
  // only when the outer one holds a value.
  if (!result) return python::fail(std::move(result.error()));
  // `result->error()` is the inner StoreError, not the outer error tested above.
  if (!*result) return python::fail(fountain_error_to_py(result->error()));
  // The branch is chosen at compile time because a void result has no value to move out:
  // `std::move(**result)` would not compile for it. `convert` is then never called, though a
  // caller still has to pass one.
  if constexpr (std::is_void_v<T>) {
    return python::none();
  } else {
    // The first `*` opens the outer layer and the second the store result. The value is moved, so
    // a large read or record list is not copied on its way to the converter.
    return convert(std::move(**result));
  }
}

// A page size that must not be negative, refused before the alive check as any other argument.
using Limit = python::Ranged<std::uint64_t, 0, std::numeric_limits<std::int64_t>::max()>;

// A manifest and its symbols, the first two arguments of both admissions.
struct Content {
  records::FountainManifestV1 manifest;
  std::vector<records::FountainSymbolV1> symbols;
};

// Decodes on the calling side, before any engine work is started, so malformed JSON never reaches
// the store. The manifest goes first: when both texts are bad, the caller hears only about the
// manifest. Both failures become a ValueError carrying the reader's own message. The returned
// content owns its data and keeps no view into the two texts.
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
    "text); Refused \"invalid_argument\" for a negative limit; \"fountain_integrity\" and the admission "
    "refusals "
    "\"fountain_admit_<kind>\"";
constexpr std::string_view FOUNTAIN_FAILURE =
    "RuntimeError: \"not implemented: ...\", \"migration: ...\"; \"backend: ...\", the store failed (also "
    "Transient or Permanent, the note says why)";

// Shared by every signature in this file, so a method's docstring can list refusals that its own
// arguments cannot cause. A new kind of failure in one method belongs in this text.
constexpr std::string_view FOUNTAIN_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, FOUNTAIN_REFUSAL, FOUNTAIN_FAILURE,
                         call::RAISES_STATE>;

// The arguments stand in the order of the C++ function's parameters after `engine`. `python::Str`
// pairs with a `std::string_view` parameter and `python::Text` with an owned `std::string`. Views
// serve for text that is decoded before the engine call; ids are owned because they move into the
// closure that makes it.
constexpr python::Signature PUT_CONTENT{
    python::Method{.class_name = "Engine",
                   .name = "put_fountain_content",
                   .returns = "None",
                   .summary = "Admit a signed manifest with any of its symbols.",
                   .raises_doc = FOUNTAIN_RAISES},
    python::arg<python::Str>("manifest_json", "the publisher-signed fountain manifest, JSON object text"),
    python::arg<python::Str>("symbols_json", "the symbols to store with it, a JSON array (may be empty)")};
// Differs from the plain admission by the last two arguments: the record that ties the composite
// to its sources, and the time of the fold, which the caller supplies.
constexpr python::Signature PUT_AGGREGATED{
    python::Method{.class_name = "Engine",
                   .name = "put_aggregated_tier",
                   .returns = "None",
                   .summary = "Admit an aggregate composite with its aggregation record.",
                   .raises_doc = FOUNTAIN_RAISES},
    python::arg<python::Str>("manifest_json", "the composite's signed fountain manifest, JSON object text"),
    python::arg<python::Str>("symbols_json", "the composite's symbols, a JSON array"),
    python::arg<python::Str>("agg_json", "the aggregation record (level and sources), JSON object text"),
    python::arg<python::I64>("aggregated_at_unix_ms", "time of the fold, milliseconds since the Unix epoch")};

// The two views are used only by the decoding step. What goes into the closure is the decoded
// content, which it owns, so nothing there depends on the lifetime of the Python strings.
Outcome put_fountain_content(const PyEngine& engine, std::string_view manifest_json,
                             std::string_view symbols_json) {
  auto content = decode_content(manifest_json, symbols_json);
  // Returns the decoding error to the caller at once. Past this line `content` holds a value,
  // which the `*content` in the capture relies on.
  MORVA_TRY(content);
  return deliver_store(call::bridged(engine,
                                     [content = std::move(*content)](const engine::EngineHandles& h) {
                                       // The clock is read when the body runs, not when Python
                                       // makes the call, so any wait before the body starts is not
                                       // counted into the admission time.
                                       return fountain_ops::put_fountain_content(
                                           h.backend, content.manifest, content.symbols, Timestamp::now());
                                     }),
                       call::as_none);
}

// Two times reach the store: `at`, the caller's fold time, passed through without a check here,
// and the current time read inside the body. They are neighbouring arguments, so keep their order
// when editing the call.
Outcome put_aggregated_tier(const PyEngine& engine, std::string_view manifest_json,
                            std::string_view symbols_json, std::string_view agg_json, std::int64_t at) {
  auto content = decode_content(manifest_json, symbols_json);
  MORVA_TRY(content);
  // Decoded after the content, so a bad manifest or symbol list is reported ahead of a bad
  // aggregation record. All three must read before the engine call is made.
  auto meta = records::decode_agg_json(agg_json);
  // This reader's error goes through `payload_refused`, which takes the error itself, while the
  // manifest and symbol errors are reduced to their message text in `decode_content`.
  if (!meta) return call::payload_refused(meta.error());
  return deliver_store(
      call::bridged(
          engine,
          [content = std::move(*content), meta = std::move(*meta), at](const engine::EngineHandles& h) {
            return fountain_ops::put_aggregated_tier(h.backend, content.manifest, content.symbols, meta, at,
                                                     Timestamp::now());
          }),
      call::as_none);
}

// ---- reads ----

constexpr python::Signature GET_CONTENT{
    python::Method{.class_name = "Engine",
                   .name = "get_fountain_content",
                   .returns = "str | None",
                   .summary = "The degraded read JSON, or None.",
                   .raises_doc = FOUNTAIN_RAISES},
    python::arg<python::Text>("content_id", "id of the content"),
    python::arg<python::Text>("corpus_kind", "the corpus the content belongs to")};
constexpr python::Signature LIST_HELD{
    python::Method{.class_name = "Engine",
                   .name = "list_held_fountain_content",
                   .returns = "None",
                   .summary = "The publisher's held units as a JSON array.",
                   .raises_doc = FOUNTAIN_RAISES},
    python::arg<python::Text>("publisher_key_id", "key id of the publisher")};

// Both ids are taken by value so that they can be moved into the closure, leaving it with its own
// strings.
Outcome get_fountain_content(const PyEngine& engine, std::string content_id, std::string corpus_kind) {
  return deliver_store(call::bridged(engine,
                                     [id = std::move(content_id),
                                      kind = std::move(corpus_kind)](const engine::EngineHandles& h) {
                                       return fountain_ops::get_fountain_content(h.backend, id, kind);
                                     }),
                       [](const std::optional<fountain_ops::FountainRead>& read) -> Outcome {
                         // Absent content is a successful read with an empty optional, not a
                         // StoreError, so it comes back as None and raises nothing.
                         if (!read) return python::none();
                         return call::as_str(fountain_ops::fountain_read_json(*read));
                       });
}

Outcome list_held_fountain_content(const PyEngine& engine, std::string publisher_key_id) {
  return deliver_store(call::bridged(engine,
                                     [key = std::move(publisher_key_id)](const engine::EngineHandles& h) {
                                       return fountain_ops::list_held_fountain_content(h.backend, key);
                                     }),
                       [](const std::string& text) { return call::as_str(text); });
}

constexpr python::Signature GET_AGGREGATION{
    python::Method{.class_name = "Engine",
                   .name = "get_aggregation",
                   .returns = "str | None",
                   .summary = "The aggregation record JSON, or None.",
                   .raises_doc = FOUNTAIN_RAISES},
    python::arg<python::Text>("aggregate_content_id", "content id of the composite")};
// `Limit` runs from 0 to the largest signed 64-bit value: 0 is accepted, -1 is refused while the
// arguments are bound. The level has no such range; any signed 64-bit number is passed on.
constexpr python::Signature LIST_AT_LEVEL{
    python::Method{.class_name = "Engine",
                   .name = "list_aggregations_at_level",
                   .returns = "str",
                   .summary = "The records of one level, oldest fold first.",
                   .raises_doc = FOUNTAIN_RAISES},
    python::arg<python::I64>("level", "the aggregation level"),
    python::arg<Limit>("limit", "the most records to return")};

Outcome get_aggregation(const PyEngine& engine, std::string aggregate_content_id) {
  return deliver_store(call::bridged(engine,
                                     [id = std::move(aggregate_content_id)](const engine::EngineHandles& h) {
                                       return fountain_ops::get_aggregation(h.backend, id);
                                     }),
                       [](const std::optional<records::AggregationRecordV1>& record) -> Outcome {
                         // As with content, a composite without a record gives None rather than an
                         // exception.
                         if (!record) return python::none();
                         return call::as_str(json::write_compact(*record));
                       });
}

// Both arguments are plain numbers, captured by copy. No further check is made here, since `Limit`
// has already kept negative limits out.
Outcome list_aggregations_at_level(const PyEngine& engine, std::int64_t level, std::uint64_t limit) {
  return deliver_store(call::bridged(engine,
                                     [level, limit](const engine::EngineHandles& h) {
                                       return fountain_ops::list_aggregations_at_level(h.backend, level,
                                                                                       limit);
                                     }),
                       [](const std::vector<records::AggregationRecordV1>& records) {
                         // The whole list becomes one JSON text. Unlike the single-record read
                         // there is no None branch, so a level without records still gives a
                         // string.
                         return call::as_str(json::write_compact(records));
                       });
}

// ---- evictions ----

constexpr python::Signature EVICT_TO_TIER{
    python::Method{.class_name = "Engine",
                   .name = "evict_fountain_content_to_tier",
                   .returns = "int",
                   .summary = "Keep only the symbols a retention tier allows.",
                   .raises_doc = FOUNTAIN_RAISES},
    python::arg<python::Text>("content_id", "id of the content"),
    python::arg<python::Text>("corpus_kind", "the corpus the content belongs to"),
    python::arg<python::Str>("tier", "the retention tier kept: \"full\", \"t2\", \"t3\", \"t4\" or \"t5\"")};
constexpr python::Signature HARD_DELETE{
    python::Method{.class_name = "Engine",
                   .name = "evict_fountain_content_hard_delete",
                   .returns = "int",
                   .summary = "Delete every symbol of the content.",
                   .raises_doc = FOUNTAIN_RAISES},
    python::arg<python::Text>("content_id", "id of the content"),
    python::arg<python::Text>("corpus_kind", "the corpus the content belongs to")};
constexpr python::Signature EVICT_AGGREGATED{
    python::Method{.class_name = "Engine",
                   .name = "evict_aggregated_tier",
                   .returns = "int",
                   .summary = "Shed one composite's symbols at its level.",
                   .raises_doc = FOUNTAIN_RAISES},
    python::arg<python::Text>("aggregate_content_id", "content id of the composite"),
    python::arg<python::U32>(
        "tier", "the aggregation level the composite must be at; at another level nothing is shed")};

Outcome evict_fountain_content_to_tier(const PyEngine& engine, std::string content_id,
                                       std::string corpus_kind, std::string_view tier_text) {
  // The word is turned into a tier before the engine call, so an unknown word is a ValueError and
  // no symbol is touched. The view is not needed afterwards: the closure captures the decoded
  // tier.
  auto tier = records::fountain_tier_from_python(tier_text);
  if (!tier) return value_error(tier.error().message());
  return deliver_store(call::bridged(engine,
                                     [id = std::move(content_id), kind = std::move(corpus_kind),
                                      tier = *tier](const engine::EngineHandles& h) {
                                       return fountain_ops::evict_fountain_content_to_tier(h.backend, id,
                                                                                           kind, tier);
                                     }),
                       call::as_u64);
}

// Takes no tier word, so nothing is decoded here and the only failures left to this function are
// those `deliver_store` translates.
Outcome evict_fountain_content_hard_delete(const PyEngine& engine, std::string content_id,
                                           std::string corpus_kind) {
  return deliver_store(
      call::bridged(
          engine,
          [id = std::move(content_id), kind = std::move(corpus_kind)](const engine::EngineHandles& h) {
            return fountain_ops::evict_fountain_content_hard_delete(h.backend, id, kind);
          }),
      call::as_u64);
}

// `tier` is a number here, the composite's aggregation level, and not one of the retention words
// that `evict_fountain_content_to_tier` accepts. Being a bound U32 it needs no decoding.
Outcome evict_aggregated_tier(const PyEngine& engine, std::string aggregate_content_id, std::uint32_t tier) {
  return deliver_store(
      call::bridged(engine,
                    [id = std::move(aggregate_content_id), tier](const engine::EngineHandles& h) {
                      return fountain_ops::evict_aggregated_tier(h.backend, id, tier);
                    }),
      call::as_u64);
}

// ---- descent ----

constexpr python::Signature DESCEND{
    python::Method{.class_name = "Engine",
                   .name = "descend_aggregated_sources",
                   .returns = "int",
                   .summary = "Keep, shed or delete a composite's sources; the symbol rows removed.",
                   .raises_doc = FOUNTAIN_RAISES},
    python::arg<python::Text>("aggregate_content_id", "content id of the composite"),
    python::arg<python::Str>("sources_json", "its sources, a JSON array of [content_id, corpus_kind] pairs"),
    python::arg<python::Str>("consent", "the sources' consent: \"active\", \"withdrawn\" or \"unknown\""),
    python::arg<python::Bool>("under_capacity_pressure",
                              "True: the store is short of space, so sources may be shed"),
    python::arg<python::OptionalStr>(
        "target_tier", "the tier the sources descend to (\"full\", \"t2\" to \"t5\"); None: the floor",
        "None")};

// A JSON array of [content_id, corpus_kind] string pairs.
std::expected<std::vector<fountain_ops::SourcePair>, std::string> decode_sources(std::string_view text) {
  // Errors are returned as plain text, each opening with the argument's name, and the caller makes
  // the ValueError. That keeps this function free of Python types.
  auto value = json::parse_text(text);
  if (!value) return std::unexpected("decode sources_json: " + value.error().text());
  // An object or a bare string is valid JSON but is refused here, before `as_array` is called on
  // it.
  if (!value->is_array())
    return std::unexpected("decode sources_json: expected an array of [content_id, corpus_kind]");
  std::vector<fountain_ops::SourcePair> out;
  // Order and duplicates are kept as given. `[]` skips the loop and yields an empty list, which is
  // not an error at this point.
  for (const json::Value& element : value->as_array()) {
    // The tests run left to right, so the size is known to be 2 before elements 0 and 1 are read.
    // `["c1","k1"]` passes; `["c1"]`, `["c1","k1","x"]` and `["c1",7]` do not. One bad element
    // refuses the whole list, and the pairs collected so far are discarded.
    if (!element.is_array() || element.as_array().size() != 2 || !element.as_array()[0].is_string() ||
        !element.as_array()[1].is_string())
      return std::unexpected("decode sources_json: expected a tuple of 2 strings [content_id, corpus_kind]");
    // Content id first, corpus kind second. Both are strings, so the compiler would not notice if
    // they were swapped.
    out.emplace_back(element.as_array()[0].as_string(), element.as_array()[1].as_string());
  }
  return out;
}

// Three arguments are decoded in turn, sources, consent, then tier, and the first that does not
// read is the one reported. No source is changed unless all three read, because the engine call
// comes last.
Outcome descend_aggregated_sources(const PyEngine& engine, std::string aggregate_content_id,
                                   std::string_view sources_json, std::string_view consent_text,
                                   bool pressure, std::optional<std::string_view> tier_text) {
  auto sources = decode_sources(sources_json);
  if (!sources) return value_error(std::move(sources.error()));
  auto consent = fountain_ops::consent_from_python(consent_text);
  if (!consent) return value_error(consent.error().message());
  // The optional is handed over whole, so a None from Python is resolved by this reader together
  // with the tier words, and `*tier` below is whatever it decided.
  auto tier = records::fountain_target_tier_from_python(tier_text);
  if (!tier) return value_error(tier.error().message());
  return deliver_store(
      call::bridged(engine,
                    [id = std::move(aggregate_content_id), sources = std::move(*sources), consent = *consent,
                     pressure, tier = *tier](const engine::EngineHandles& h) {
                      return fountain_ops::descend_aggregated_sources(h.backend, id, sources, consent,
                                                                      pressure, tier);
                    }),
      call::as_u64);
}

}  // namespace

// Each entry joins a signature to its function. The pairing deserves care: `GET_CONTENT` and
// `HARD_DELETE` describe the same two text arguments, and their functions have the same C++ type,
// so argument types alone would not tell a read from a delete. The list carries no closing null
// entry, which a CPython method table needs at its end, so it is a fragment to be joined into one.
std::vector<PyMethodDef> fountain_methods() {
  return {
      python::def<PUT_CONTENT, &put_fountain_content>(),
      python::def<GET_CONTENT, &get_fountain_content>(),
      python::def<LIST_HELD, &list_held_fountain_content>(),
      python::def<PUT_AGGREGATED, &put_aggregated_tier>(),
      python::def<GET_AGGREGATION, &get_aggregation>(),
      python::def<LIST_AT_LEVEL, &list_aggregations_at_level>(),
      python::def<DESCEND, &descend_aggregated_sources>(),
      python::def<EVICT_AGGREGATED, &evict_aggregated_tier>(),
      python::def<EVICT_TO_TIER, &evict_fountain_content_to_tier>(),
      python::def<HARD_DELETE, &evict_fountain_content_hard_delete>(),
  };
}

}  // namespace morva::persist::ffi
