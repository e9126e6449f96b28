// The end of an analytics read's Engine method: the read's JSON text (or None), the admission
// failure with its full text (admission_failure_to_py), a read error through read_error_to_py (logged, kind
// token only); and the caller argument the trace, listing and drift method groups share.
#pragma once

#include "base/python/declare.hpp"
#include "persist/engine/analytics/read_failure.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_class.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace morva::persist::ffi::call {

[[nodiscard]] Outcome deliver_read(engine::analytics::ReadResult<std::string> result);
[[nodiscard]] Outcome deliver_read(engine::analytics::ReadResult<std::optional<std::string>> result);

// Runs `body(handles)` with the interpreter lock released, then delivers its read result.
template <class Body>
[[nodiscard]] Outcome run_read(const PyEngine& engine, Body body) {
  auto result = bridged(engine, std::move(body));
  if (!result) return python::fail(std::move(result.error()));
  return deliver_read(std::move(*result));
}

// The caller a read runs for: optional, or required (although None still reads as no caller).
inline constexpr auto OPTIONAL_CALLER = python::arg<python::OptionalText>(
    "caller_occurrence_key_id",
    "occurrence key id the read runs for (the engine's own or bound to it), widening its scope; None: "
    "unauthenticated, public cohorts only",
    "None");
inline constexpr auto CALLER =
    python::arg<python::OptionalText>(
        "caller_occurrence_key_id",
        "occurrence key id the read runs for (the engine's own or bound to it); its scope limits the rows")
        .typed("str");

}  // namespace morva::persist::ffi::call
