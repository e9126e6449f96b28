// The end of an analytics read's Engine method: the read's JSON text (or None), the admission
// failure with its full text (admission_failure_to_py), a read error through read_error_to_py (logged, kind
// token only), and the two argument shapes the trace and listing method groups share (a filter
// with an optional caller; a paged listing).
#pragma once

#include "base/python/args.hpp"
#include "base/try.hpp"
#include "persist/engine/analytics/read_failure.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_class.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace morva::persist::ffi::call {

[[nodiscard]] Outcome deliver_read(engine::analytics::ReadResult<std::string> result);
[[nodiscard]] Outcome deliver_read(engine::analytics::ReadResult<std::optional<std::string>> result);

// The page size: `fallback` when the argument is absent, else a Python int as a signed 64-bit.
[[nodiscard]] Decoded<std::int64_t> page_limit(PyObject* object, std::string_view name,
                                               std::int64_t fallback);

// Runs `body(handles)` with the interpreter lock released, then delivers its read result.
template <class Body>
[[nodiscard]] Outcome run_read(const PyEngine& engine, Body body) {
  auto result = bridged(engine, std::move(body));
  if (!result) return python::fail(std::move(result.error()));
  return deliver_read(std::move(*result));
}

// filter_json, then an optional caller: decoded as `Filter`, then `read(handles, filter, caller)`.
template <class Filter, class Read>
[[nodiscard]] Outcome filter_and_caller(const python::Method& signature, std::string_view prefix,
                                        PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames, Read read) {
  auto bound = python::Arguments::bind(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto filter_text = bound->get<&text>("filter_json");
  MORVA_TRY(filter_text);
  auto caller = bound->get<&optional_text>("caller_occurrence_key_id");
  MORVA_TRY(caller);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  auto filter = decode<Filter>(*filter_text, prefix);
  MORVA_TRY(filter);
  return run_read(**engine, [&](const engine::EngineHandles& h) { return read(h, *filter, *caller); });
}

// The first argument (a filter decoded as `Filter`, or a text when Filter is std::string), an
// optional cursor, the limit (100 when absent) and an optional caller, then
// `read(handles, filter, cursor, limit, caller)`.
template <class Filter, class Cursor, class Read>
[[nodiscard]] Outcome paged(const python::Method& signature, std::string_view filter_prefix,
                            std::string_view cursor_prefix, PyObject* self, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames, Read read) {
  auto bound = python::Arguments::bind(signature, args, nargs, kwnames);
  MORVA_TRY(bound);
  const auto& slot = *bound;
  // The filter (or text) leads, whatever the method names it.
  auto first = slot.get<&text>(signature.parameters.front().name);
  MORVA_TRY(first);
  auto cursor_text = slot.get<&optional_text>("cursor_json");
  MORVA_TRY(cursor_text);
  auto limit = page_limit(slot["limit"], "limit", 100);
  MORVA_TRY(limit);
  auto caller = slot.get<&optional_text>("caller_occurrence_key_id");
  MORVA_TRY(caller);
  auto engine = alive_engine(self);
  MORVA_TRY(engine);
  Filter filter;
  if constexpr (std::is_same_v<Filter, std::string>) {
    filter = std::move(*first);
  } else {
    auto decoded = decode<Filter>(*first, filter_prefix);
    MORVA_TRY(decoded);
    filter = std::move(*decoded);
  }
  std::optional<Cursor> cursor;
  if (*cursor_text) {
    auto decoded = decode<Cursor>(**cursor_text, cursor_prefix);
    MORVA_TRY(decoded);
    cursor = std::move(*decoded);
  }
  return run_read(**engine,
                  [&](const engine::EngineHandles& h) { return read(h, filter, cursor, *limit, *caller); });
}

}  // namespace morva::persist::ffi::call
