// JSON declarations of HybridPolicy and VerifyOutcome, and the host bindings' text names.
//
// Invariants: one JSON form each for writing; reading takes the string and one-member object
// forms, a payload as an object or a one-element array, and durations with carried nanoseconds.
// Not here: the policy check itself.
#include "persist/records/signing/hybrid_policy.hpp"

#include "base/json/record.hpp"
#include "base/text_forms.hpp"

#include <cmath>

namespace rec = morva::persist::records;
using morva::json::null_when_none;
using morva::json::optional;
using morva::json::required;
using morva::json::struct_variant;
using morva::json::unit;

// JSON payload of the SoftFreshness variant. `window` is required, so `{"SoftFreshness": {}}`
// fails with "missing field `window`" instead of falling back to some default window.
template <>
struct morva::json::Record<rec::policy::SoftFreshness> {
  static constexpr auto fields = std::tuple{required("window", &rec::policy::SoftFreshness::window)};
};

// The variant names are the stored form, matched with case: "Strict" reads, "strict" does not. The
// short host spellings further down are a separate vocabulary and are not accepted here.
template <>
struct morva::json::Enum<rec::HybridPolicy> {
  // Shows up in reader messages, for example "expected struct variant HybridPolicy::SoftFreshness
  // with 1 element".
  static constexpr std::string_view name = "HybridPolicy";
  // Listed in the order of the alternatives of HybridPolicy, which is also the order the "unknown
  // variant" message prints.
  static constexpr auto variants = std::tuple{
      unit<rec::policy::Strict>("Strict"),
      struct_variant<rec::policy::SoftFreshness>("SoftFreshness"),
      unit<rec::policy::Ed25519Fallback>("Ed25519Fallback"),
  };
};

// row_age may be absent or null in the object form, but the array form needs its element.
template <>
struct morva::json::Record<rec::outcome::Ed25519VerifiedHybridPending> {
  // With null_when_none an empty age is written as `"row_age":null`; the member is not left out.
  static constexpr auto fields =
      std::tuple{optional("row_age", &rec::outcome::Ed25519VerifiedHybridPending::row_age, null_when_none)};
};

// Only the pending outcome carries a payload. Its bare name is refused, whereas the two unit
// outcomes are written as plain strings.
template <>
struct morva::json::Enum<rec::VerifyOutcome> {
  static constexpr std::string_view name = "VerifyOutcome";
  static constexpr auto variants = std::tuple{
      unit<rec::outcome::HybridVerified>("HybridVerified"),
      struct_variant<rec::outcome::Ed25519VerifiedHybridPending>("Ed25519VerifiedHybridPending"),
      unit<rec::outcome::Ed25519VerifiedFallback>("Ed25519VerifiedFallback"),
  };
};

// The header declares both instantiations extern, so they must be defined here, after the
// specialisations they depend on. Without them, code using the header would fail to link.
template struct morva::json::Codecs<rec::HybridPolicy>;
template struct morva::json::Codecs<rec::VerifyOutcome>;

namespace morva::persist::records {

namespace {

constexpr std::string_view kWindowRequired = "soft_freshness policy requires soft_freshness_window_seconds";
constexpr std::string_view kWindowInvalid =
    "soft_freshness_window_seconds must be a non-negative finite float";

// Shared by both bindings, so they refuse a bad window with the same message. A huge window is no
// error, because the conversion saturates.
std::expected<HybridPolicy, federation::Error> soft_freshness(double window_seconds) {
  const auto window = duration_from_seconds(window_seconds);
  if (!window) return std::unexpected(federation::malformed(std::string(kWindowInvalid)));
  return policy::SoftFreshness{*window};
}

}  // namespace

std::optional<Duration> duration_from_seconds(double seconds) {
  // -0.0 passes, since it does not compare below zero, and becomes a zero duration.
  if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
  // The limit is 2^64, one more than UINT64_MAX. It must be tested before the cast below, which is
  // undefined for a value that does not fit.
  if (seconds >= 18446744073709551616.0) return Duration{UINT64_MAX, 999'999'999};
  const double whole = std::trunc(seconds);
  // The fraction is exact in a double; scaling in long double keeps the nanosecond rounding true.
  const auto nanos =
      static_cast<std::uint64_t>(std::llround(static_cast<long double>(seconds - whole) * 1e9L));
  const auto secs = static_cast<std::uint64_t>(whole);
  // Rounding can yield a full 1'000'000'000 nanoseconds: 1.9999999999 splits into 1 and
  // 999'999'999.9, which rounds up, and from_parts carries it to {2, 0}.
  return Duration::from_parts(secs, nanos).value_or(Duration{UINT64_MAX, 999'999'999});
}

std::expected<HybridPolicy, federation::Error> engine_policy_from_text(
    std::string_view policy, std::optional<double> soft_freshness_window_seconds) {
  if (policy == "strict") return policy::Strict{};
  if (policy == "ed25519_fallback") return policy::Ed25519Fallback{};
  if (policy == "soft_freshness") {
    // The optional keeps an absent window apart from an invalid one, so each gets its own message.
    if (!soft_freshness_window_seconds)
      return std::unexpected(federation::malformed(std::string(kWindowRequired)));
    return soft_freshness(*soft_freshness_window_seconds);
  }
  // debug_str quotes and escapes the caller's text, so a line break in it appears as \n in the
  // message.
  return std::unexpected(federation::malformed("unknown policy " + text::debug_str(policy) +
                                               " (expected strict / ed25519_fallback / soft_freshness)"));
}

// Accepts the JSON variant names and short aliases as well as the engine's spellings, but still
// compares with case: "STRICT" is unknown.
std::expected<HybridPolicy, federation::Error> edge_policy_from_text(std::string_view hybrid_policy,
                                                                     double soft_freshness_window_seconds) {
  if (hybrid_policy == "strict" || hybrid_policy == "Strict") return policy::Strict{};
  if (hybrid_policy == "soft" || hybrid_policy == "soft_freshness" || hybrid_policy == "SoftFreshness") {
    return soft_freshness(soft_freshness_window_seconds);
  }
  if (hybrid_policy == "fallback" || hybrid_policy == "ed25519_fallback" ||
      hybrid_policy == "Ed25519Fallback") {
    return policy::Ed25519Fallback{};
  }
  return std::unexpected(
      federation::malformed("unknown hybrid_policy " + std::string(hybrid_policy) +
                            "; expected one of \"strict\" / \"soft\" / \"ed25519_fallback\""));
}

std::string_view engine_outcome_text(const VerifyOutcome& result) {
  // The numbers are positions in the VerifyOutcome variant. Reordering its alternatives changes
  // the names returned here, and an added one would land in the default branch.
  switch (result.index()) {
    case 0:
      return "hybrid_verified";
    case 1:
      return "ed25519_hybrid_pending";
    default:
      return "ed25519_fallback";
  }
}

std::optional<double> outcome_row_age_seconds(const VerifyOutcome& result) {
  const auto* pending = std::get_if<outcome::Ed25519VerifiedHybridPending>(&result);
  if (pending == nullptr || !pending->row_age) return std::nullopt;
  // {12, 500'000'000} gives 12 + 0.5 = 12.5. Very large second counts lose precision in a double.
  return static_cast<double>(pending->row_age->secs) + static_cast<double>(pending->row_age->nanos) / 1e9;
}

}  // namespace morva::persist::records
