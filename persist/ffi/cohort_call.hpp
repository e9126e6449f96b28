// The call frame of the cohort, family, community, accord and stewardship methods of `Engine`:
// bind the arguments, run the alive check, decode the JSON arguments, then run one engine
// operation against the engine's directory on its runtime with the interpreter lock released,
// and turn its result into the Python value.
//
// Invariants: every step before the run happens with the lock held and nothing is read or
// written before it succeeds; a directory error becomes its Python exception through
// federation_error_to_py (the kind token alone); the engine's backend is held for the call.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json/json.hpp"
#include "base/python/args.hpp"
#include "base/python/failure.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/ffi/bridge.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/error_mapping.hpp"
#include "persist/records/groups/cohort_group.hpp"

namespace morva::persist::ffi::cohort_call {

template <class T>
using Decoded = std::expected<T, python::Failure>;

// The parameters bound to their slots (null for an omitted optional one).
template <std::size_t N>
[[nodiscard]] Decoded<std::array<PyObject*, N>> bind(const python::Signature& signature,
                                                     PyObject* const* args, Py_ssize_t nargs,
                                                     PyObject* kwnames) {
  std::array<PyObject*, N> slots{};
  if (auto bound = python::bind_fastcall(signature, args, nargs, kwnames, slots); !bound)
    return std::unexpected(std::move(bound.error()));
  return slots;
}

// The first N parameters as texts, in order.
template <std::size_t N, std::size_t M>
[[nodiscard]] Decoded<std::array<std::string_view, N>> texts(const python::Signature& signature,
                                                             const std::array<PyObject*, M>& slots) {
  static_assert(N <= M);
  std::array<std::string_view, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto text = python::extract_string_arg(slots[i], signature.parameters[i]);
    if (!text) return std::unexpected(std::move(text.error()));
    out[i] = *text;
  }
  return out;
}

// `ValueError` "{prefix}: {reader's text}".
[[nodiscard]] inline python::Failure decode_error(std::string_view prefix, const json::ReadError& error) {
  return python::PyErrorValue::value_error(fmt::format("{}: {}", prefix, error.text()));
}

// One record of type T from the whole text (only white space after it).
template <class T>
[[nodiscard]] Decoded<T> decode(std::string_view text, std::string_view prefix) {
  auto read = json::read_text<T>(text);
  if (!read) return std::unexpected(decode_error(prefix, read.error()));
  return std::move(*read);
}

// Any JSON value.
[[nodiscard]] inline Decoded<json::Value> decode_value(std::string_view text, std::string_view prefix) {
  auto read = json::parse_text(text);
  if (!read) return std::unexpected(decode_error(prefix, read.error()));
  return std::move(*read);
}

// `ValueError` "unknown cohort {quoted} (expected one of: self | family | community | affiliations)".
[[nodiscard]] Decoded<records::CohortKind> cohort(std::string_view text);

// Runs `op(directory)` on the engine's runtime with the lock released. A directory error becomes
// its exception; a success goes through `convert` (none for an operation without a value).
template <class Op, class Convert>
[[nodiscard]] python::Outcome run(const PyEngine& engine, Op&& op, Convert&& convert) {
  const engine::BackendDispatch backend = engine.handles.backend;
  auto outcome = run_blocking(engine.handles.runtime,
                              [&] { return std::forward<Op>(op)(engine::directory_of(backend)); });
  if (!outcome) return python::fail(std::move(outcome.error()));
  auto& result = *outcome;
  if (!result) return python::fail(federation_error_to_py(result.error()));
  if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(result)>::value_type>) {
    return python::none();
  } else {
    return std::forward<Convert>(convert)(std::move(*result));
  }
}

// Converters of a success.
[[nodiscard]] python::Outcome as_none();
[[nodiscard]] python::Outcome as_bool(bool value);
[[nodiscard]] python::Outcome as_str(const std::string& text);
[[nodiscard]] python::Outcome as_optional_str(const std::optional<std::string>& text);
[[nodiscard]] python::Outcome as_u32(std::uint32_t value);

}  // namespace morva::persist::ffi::cohort_call
