// How a hybrid-pending row is judged (`HybridPolicy`) and which acceptance a successful hybrid
// check produced (`VerifyOutcome`), with their JSON forms and the text names the host bindings
// use.
//
// Invariants: durations are held normalised (nanos below one second); the JSON writer gives
// "Strict", {"SoftFreshness":{"window":{"secs":..,"nanos":..}}}, "Ed25519Fallback",
// "HybridVerified", {"Ed25519VerifiedHybridPending":{"row_age":duration or null}} and
// "Ed25519VerifiedFallback".
// Not here: applying a policy to a pair of signatures (verify_hybrid and its errors).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/federation_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace morva::persist::records {

namespace policy {
// Only a full hybrid verification is accepted.
struct Strict {
  friend bool operator==(const Strict&, const Strict&) = default;
};
// A hybrid-pending row is accepted while its known age is strictly below `window`.
struct SoftFreshness {
  Duration window;
  friend bool operator==(const SoftFreshness&, const SoftFreshness&) = default;
};
// A hybrid-pending row is accepted on its Ed25519 signature alone.
struct Ed25519Fallback {
  friend bool operator==(const Ed25519Fallback&, const Ed25519Fallback&) = default;
};
}  // namespace policy

struct HybridPolicy : std::variant<policy::Strict, policy::SoftFreshness, policy::Ed25519Fallback> {
  using variant::variant;
};

namespace outcome {
// Both halves were given and both verified.
struct HybridVerified {
  friend bool operator==(const HybridVerified&, const HybridVerified&) = default;
};
// Only the Ed25519 half was given; SoftFreshness accepted the row at `row_age`.
struct Ed25519VerifiedHybridPending {
  std::optional<Duration> row_age;  // always set by the check; none reads from older peers
  friend bool operator==(const Ed25519VerifiedHybridPending&, const Ed25519VerifiedHybridPending&) = default;
};
// Only the Ed25519 half was given; Ed25519Fallback accepted it.
struct Ed25519VerifiedFallback {
  friend bool operator==(const Ed25519VerifiedFallback&, const Ed25519VerifiedFallback&) = default;
};
}  // namespace outcome

struct VerifyOutcome : std::variant<outcome::HybridVerified, outcome::Ed25519VerifiedHybridPending,
                                    outcome::Ed25519VerifiedFallback> {
  using variant::variant;
};

// --- host text forms ------------------------------------------------------------------------

// The window the edge binding uses when none is given.
inline constexpr double EDGE_DEFAULT_SOFT_FRESHNESS_WINDOW_SECONDS = 60.0;

// The engine binding's `policy` text: "strict", "ed25519_fallback", or "soft_freshness" with the
// window (seconds) required. Errors are the binding's messages: "unknown policy {} (expected
// strict / ed25519_fallback / soft_freshness)" with the text quoted, "soft_freshness policy requires
// soft_freshness_window_seconds", "soft_freshness_window_seconds must be a non-negative finite
// float". The window is ignored by the other policies.
[[nodiscard]] std::expected<HybridPolicy, federation::Error> engine_policy_from_text(
    std::string_view policy, std::optional<double> soft_freshness_window_seconds);

// The edge binding's `hybrid_policy` text: "strict"/"Strict", "soft"/"soft_freshness"/
// "SoftFreshness" (with the window), "fallback"/"ed25519_fallback"/"Ed25519Fallback". Errors:
// "unknown hybrid_policy {}; expected one of \"strict\" / \"soft\" / \"ed25519_fallback\"", and for
// a soft policy a window that is negative or not finite is refused like the engine's.
[[nodiscard]] std::expected<HybridPolicy, federation::Error> edge_policy_from_text(
    std::string_view hybrid_policy,
    double soft_freshness_window_seconds = EDGE_DEFAULT_SOFT_FRESHNESS_WINDOW_SECONDS);

// The engine binding's outcome name: "hybrid_verified", "ed25519_hybrid_pending",
// "ed25519_fallback".
[[nodiscard]] std::string_view engine_outcome_text(const VerifyOutcome& result);
// The row age in seconds of a pending outcome that carries one; none otherwise.
[[nodiscard]] std::optional<double> outcome_row_age_seconds(const VerifyOutcome& result);

// A non-negative finite number of seconds as a duration, rounded to the nearest nanosecond;
// saturates beyond the largest duration. None for a negative, NaN or infinite input.
[[nodiscard]] std::optional<Duration> duration_from_seconds(double seconds);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::HybridPolicy>;
extern template struct morva::json::Codecs<morva::persist::records::VerifyOutcome>;
