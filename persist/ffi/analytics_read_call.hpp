// The end of an analytics read's Engine method: the read's JSON text (or None), the admission
// failure as ValueError with its full text, a read error through read_error_to_py (logged, kind
// token only). Used by the trace and listing method groups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/python/args.hpp"
#include "persist/engine/analytics/read_failure.hpp"
#include "persist/ffi/engine_call.hpp"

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

}  // namespace morva::persist::ffi::call
