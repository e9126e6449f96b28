// verify_hybrid: the one verification rule for a pair of signatures, one Ed25519 and one
// optional ML-DSA-65, under a HybridPolicy that says how far a hybrid-pending row (no
// post-quantum half yet) may be trusted. HybridVerifyError is its refusal.
//
// Invariants: pure (no clock: the row age is the caller's); checks stop at the first failure,
// in the order pairing, ed25519_sig, ed25519_pubkey, then (with a post-quantum part)
// ml_dsa_65_sig, ml_dsa_65_pubkey; an Ed25519 failure always wins over the policy; the policy and
// row age are consulted only without a post-quantum part.
// Not here: looking keys up in the directory.
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "persist/records/signing/hybrid_policy.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::records {

class HybridVerifyError {
 public:
  enum class Kind { PendingRejected, SoftFreshnessExpired, PqcFieldsMismatch, Base64, InvalidLength, Crypto };

  [[nodiscard]] static HybridVerifyError pending_rejected() {
    return HybridVerifyError(Kind::PendingRejected);
  }
  [[nodiscard]] static HybridVerifyError soft_freshness_expired(std::optional<Duration> row_age,
                                                                Duration window);
  [[nodiscard]] static HybridVerifyError pqc_fields_mismatch() {
    return HybridVerifyError(Kind::PqcFieldsMismatch);
  }
  [[nodiscard]] static HybridVerifyError base64(std::string_view label, std::string decoder_message);
  [[nodiscard]] static HybridVerifyError invalid_length(std::string_view label, std::size_t got,
                                                        std::size_t expected);
  [[nodiscard]] static HybridVerifyError crypto(std::string message);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::optional<Duration>& row_age() const { return row_age_; }
  [[nodiscard]] Duration window() const { return window_; }
  // "ed25519_sig", "ed25519_pubkey", "ml_dsa_65_sig" or "ml_dsa_65_pubkey" (Base64, InvalidLength).
  [[nodiscard]] std::string_view label() const { return label_; }
  [[nodiscard]] std::size_t got() const { return got_; }
  [[nodiscard]] std::size_t expected() const { return expected_; }
  // The decoder's message (Base64) or the crypto message (Crypto).
  [[nodiscard]] const std::string& detail() const { return detail_; }

  // "hybrid-pending row rejected by Strict policy", "crypto: ed25519 signature mismatch", ...
  [[nodiscard]] std::string message() const;
  // "verify_hybrid_pending_rejected", ...: depends only on the kind.
  [[nodiscard]] std::string_view kind_token() const;

 private:
  explicit HybridVerifyError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<Duration> row_age_;
  Duration window_;
  std::string_view label_;
  std::size_t got_ = 0;
  std::size_t expected_ = 0;
  std::string detail_;
};

// Base64 is the strict standard form (padding required, no stray bits). The ML-DSA-65 signature
// and key must be given together or not at all.
[[nodiscard]] std::expected<VerifyOutcome, HybridVerifyError> verify_hybrid(
    ByteView canonical_bytes, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, std::string_view ed25519_pubkey_b64,
    std::optional<std::string_view> ml_dsa_65_pubkey_b64, const HybridPolicy& policy,
    std::optional<Duration> row_age);

// A record's optional base64 text as verify_hybrid takes it.
[[nodiscard]] inline std::optional<std::string_view> optional_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace morva::persist::records
