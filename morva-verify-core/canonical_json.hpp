// RFC 8785 (JCS) canonical bytes of a JSON value: the input of every signature and content
// digest of the trust layer, and the set-order rule for arrays that mean sets.
#pragma once

#include "base/bytes.hpp"
#include "base/json/value.hpp"
#include "morva-verify-core/verify_error.hpp"

#include <expected>
#include <span>
#include <string_view>

namespace morva::verify {

// The canonical UTF-8 bytes of `value`: no whitespace, members ordered by their UTF-16 code
// units, strings escaped minimally, every number written through binary64 in ECMAScript form.
// Fails with Integrity "JCS canonicalization failed: invalid float value" for a number beyond the
// double range. Pure; any thread.
[[nodiscard]] std::expected<Bytes, VerifyError> jcs_canonical_bytes(const json::Value& value);

// The same bytes (and failure) by the plain route the writer above must agree with: every
// string escaped byte by byte, every object's members sorted by their UTF-16 code units, every
// number read as its double and written back. For tests and fuzzing; slow.
[[nodiscard]] std::expected<Bytes, VerifyError> jcs_canonical_bytes_plain(const json::Value& value);

// For each named member of an object value that is an array of strings only, checks that the
// strings are in ascending UTF-8 byte order (duplicates allowed). Members that are absent, not
// arrays, or hold a non-string pass; so does a value that is not an object.
[[nodiscard]] std::expected<void, VerifyError> check_set_semantics_sorted(
    const json::Value& value, std::span<const std::string_view> member_names);

// The ECMAScript Number-to-String form of a finite double ("1e+21", "0.000001", "-5e-324").
[[nodiscard]] std::string ecmascript_number(double value);

}  // namespace morva::verify
