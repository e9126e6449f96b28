// The shared frame of the attestation, organisation, peer and blackhole `Engine` methods: bind the
// arguments, run the alive check, run one engine body on the runtime with the interpreter lock
// released, and turn its result or federation error into the Python value or exception.
//
// Invariants: the order is fixed by the methods' contract: argument binding and type conversion,
// then the alive check, then the method's own decoding, then the body. A body receives copies of
// the engine's handles and owned arguments, never Python objects.
// Not here: the bodies (persist/engine/attest), the error kinds (error_mapping.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "base/python/args.hpp"
#include "base/python/failure.hpp"
#include "base/time.hpp"
#include "persist/engine/attest/attestation_ops.hpp"
#include "persist/ffi/bridge.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/error_mapping.hpp"

namespace morva::persist::ffi::attest_call {

using python::Failure;
using python::Outcome;

template <class T>
using Result = engine::attest::Result<T>;

// The bound argument slots of one call.
template <std::size_t N>
[[nodiscard]] std::expected<std::array<PyObject*, N>, Failure> bind(const python::Signature& signature,
                                                                    PyObject* const* args, Py_ssize_t nargs,
                                                                    PyObject* kwnames) {
  std::array<PyObject*, N> bound{};
  if (auto r = python::bind_fastcall(signature, args, nargs, kwnames, bound); !r)
    return std::unexpected(std::move(r.error()));
  return bound;
}

// Owned UTF-8 copies of text arguments.
[[nodiscard]] std::expected<std::string, Failure> text(PyObject* object, std::string_view name);
[[nodiscard]] std::expected<std::optional<std::string>, Failure> optional_text(PyObject* object,
                                                                               std::string_view name);

// "{what} JSON decode: {reader text}" and the like: ValueError with the full message.
template <class T>
[[nodiscard]] std::expected<T, Failure> decode(std::string_view json_text, std::string_view prefix) {
  auto value = json::read_text<T>(json_text);
  if (!value)
    return python::fail(python::PyErrorValue::value_error(std::string(prefix) + value.error().text()));
  return std::move(*value);
}

// "<parameter> parse: {}" for a text that is not an RFC 3339 date-time.
[[nodiscard]] std::expected<Timestamp, Failure> instant(std::string_view text, std::string_view parameter,
                                                        Rfc3339Reading reading);

// Python values of the body results.
[[nodiscard]] Outcome deliver(Result<void> result);
[[nodiscard]] Outcome deliver(Result<std::string> result);
[[nodiscard]] Outcome deliver(Result<bool> result);
[[nodiscard]] Outcome deliver(Result<std::uint64_t> result);
[[nodiscard]] Outcome deliver(Result<std::optional<std::string>> result);

// Runs `body(handles)` on the engine's runtime with the lock released, then delivers it.
template <class Body>
[[nodiscard]] Outcome run(const PyEngine& engine, Body body) {
  engine::EngineHandles handles = engine.handles;
  std::shared_ptr<Runtime> runtime = handles.runtime;
  auto outcome = run_blocking(std::move(runtime), [&handles, &body] { return body(handles); });
  if (!outcome) return python::fail(std::move(outcome.error()));
  return deliver(std::move(*outcome));
}

}  // namespace morva::persist::ffi::attest_call

namespace morva::persist::ffi {
// The organisation, partner-record, peer-record and blackhole rows of the attestation group
// (attestation_org_methods.cpp).
[[nodiscard]] std::vector<PyMethodDef> attestation_org_methods();
}  // namespace morva::persist::ffi
