// The shared pieces of the key, signing and verification `Engine` methods: the Python values they
// build (bytes, the verification dict), the optional float arguments, the blocking run of one
// engine body, and the two halves of the group's method table.
//
// Invariants: every method binds and converts its arguments first, then runs the alive check
// (unless its contract says it has none), then decodes, then runs its body; a body gets copies of
// the engine's handles and owned arguments, never Python objects.
// Not here: the bodies (persist/engine/keys), the error kinds (error_mapping.hpp).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.hpp"
#include "base/python/class_type.hpp"
#include "base/python/failure.hpp"
#include "base/time.hpp"
#include "persist/ffi/bridge.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/records/signing/hybrid_policy.hpp"

namespace morva::persist::ffi::key_signing {

using python::Failure;
using python::Outcome;

[[nodiscard]] Outcome make_bytes(ByteView bytes);

// None (or absent) as none; otherwise the interpreter's float conversion (an int is accepted),
// its TypeError noted with the parameter's name.
[[nodiscard]] std::expected<std::optional<double>, Failure> optional_float(PyObject* object,
                                                                           std::string_view name);

// The policy of `policy` with the window (parse_hybrid_policy_args: ValueError with the policy
// reader's message), then the row age read leniently (a negative, NaN or infinite age is none).
struct PolicyArgs {
  records::HybridPolicy policy;
  std::optional<Duration> row_age;
};
[[nodiscard]] std::expected<PolicyArgs, Failure> policy_args(std::string_view policy,
                                                             std::optional<double> window,
                                                             std::optional<double> row_age_seconds);

// {"outcome": ..., "row_age_seconds": float or None}.
[[nodiscard]] Outcome verify_outcome_dict(const records::VerifyOutcome& outcome);

// Runs `body(handles)` on the engine's runtime with the interpreter lock released; a bridge
// fault is the failure.
template <class Body>
[[nodiscard]] auto bridged(const PyEngine& engine, Body body)
    -> std::expected<std::invoke_result_t<Body&, const engine::EngineHandles&>, Failure> {
  engine::EngineHandles handles = engine.handles;
  std::shared_ptr<Runtime> runtime = handles.runtime;
  auto outcome = run_blocking(std::move(runtime), [&handles, &body] { return body(handles); });
  if (!outcome) return python::fail(std::move(outcome.error()));
  return std::move(*outcome);
}

// The rows of the identity, signing and key-directory methods, and those of the verification
// methods.
[[nodiscard]] std::vector<PyMethodDef> identity_and_key_methods();  // key_signing_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> verification_methods();      // key_signing_verify_methods.cpp

}  // namespace morva::persist::ffi::key_signing
