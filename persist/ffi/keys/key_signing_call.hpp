// What the key, signing and verification `Engine` methods share beyond the one call frame
// (engine_call.hpp): the hybrid policy arguments, the verification dict, and the two halves of
// the group's method table.
#pragma once

#include "base/bytes.hpp"
#include "base/python/class_type.hpp"
#include "base/python/failure.hpp"
#include "base/time.hpp"
#include "persist/ffi/bridge.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/records/signing/hybrid_policy.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::persist::ffi::key_signing {

using python::Failure;
using python::Outcome;

// The policy of `policy` with the window (parse_hybrid_policy_args: ValueError with the policy
// reader's message), then the row age read leniently (a negative, NaN or infinite age is none).
struct PolicyArgs {
  records::HybridPolicy policy;
  std::optional<Duration> row_age;
};
[[nodiscard]] std::expected<PolicyArgs, Failure> policy_args(std::string_view policy,
                                                             std::optional<double> window,
                                                             std::optional<double> row_age_seconds);

// `ValueError` with `message`, as the failure of any step.
[[nodiscard]] std::unexpected<Failure> value_error(std::string_view message);

// {"outcome": ..., "row_age_seconds": float or None}.
[[nodiscard]] Outcome verify_outcome_dict(const records::VerifyOutcome& outcome);

// The rows of the identity, signing and key-directory methods, and those of the verification
// methods.
[[nodiscard]] std::vector<PyMethodDef> identity_and_key_methods();  // key_signing_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> verification_methods();      // key_signing_verify_methods.cpp

}  // namespace morva::persist::ffi::key_signing
