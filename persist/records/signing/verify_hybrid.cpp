// The hybrid verification rule and the texts of its refusals.
#include "persist/records/signing/verify_hybrid.hpp"

#include "base/encoding.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "morva-crypto/constants.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/records/signing/hybrid_signature_verify.hpp"

namespace morva::persist::records {
namespace {

// Decoding comes before measuring, so text that is not base64 is reported as Base64 and never as a
// wrong length. The label goes into either error and names the field at fault.
std::expected<Bytes, HybridVerifyError> decode_exact(std::string_view text, std::string_view label,
                                                     std::size_t length) {
  auto bytes = base64_decode(text);
  if (!bytes) return std::unexpected(HybridVerifyError::base64(label, bytes.error().message()));
  // The length counts decoded bytes, not characters. A 64-byte signature is 88 characters of
  // base64; 84 characters decode to 63 bytes and give "got 63, expected 64".
  if (bytes->size() != length)
    return std::unexpected(HybridVerifyError::invalid_length(label, bytes->size(), length));
  return std::move(*bytes);
}

// Call this only once the Ed25519 signature has verified: both accepting outcomes state that it
// has, and nothing here checks it.
std::expected<VerifyOutcome, HybridVerifyError> judge_pending(const HybridPolicy& policy,
                                                              std::optional<Duration> row_age) {
  if (std::holds_alternative<policy::Strict>(policy))
    return std::unexpected(HybridVerifyError::pending_rejected());
  if (std::holds_alternative<policy::Ed25519Fallback>(policy)) return outcome::Ed25519VerifiedFallback{};
  // std::get throws if the policy holds another alternative. A new policy type needs its own
  // branch above this line, because the code would still compile without one.
  const Duration window = std::get<policy::SoftFreshness>(policy).window;
  // The bound is exclusive. With a 60 s window, 59.999999999 s passes and exactly 60 s does not,
  // and a zero window refuses even an age of zero. An unknown age counts as expired, not as fresh.
  if (row_age && *row_age < window) return outcome::Ed25519VerifiedHybridPending{row_age};
  return std::unexpected(HybridVerifyError::soft_freshness_expired(row_age, window));
}

}  // namespace

// Each factory fills just the fields of its own kind, so check kind() before reading row_age() or
// window(). An unknown age is kept as an empty optional, which lets the text tell "None" from
// "Some(60s)".
HybridVerifyError HybridVerifyError::soft_freshness_expired(std::optional<Duration> row_age,
                                                            Duration window) {
  HybridVerifyError e(Kind::SoftFreshnessExpired);
  e.row_age_ = row_age;
  e.window_ = window;
  return e;
}

// The error keeps the label as a view, so its characters must outlive the error. The string
// literals passed by verify_hybrid do; a temporary std::string would not. The decoder's message is
// owned.
HybridVerifyError HybridVerifyError::base64(std::string_view label, std::string decoder_message) {
  HybridVerifyError e(Kind::Base64);
  e.label_ = label;
  e.detail_ = std::move(decoder_message);
  return e;
}

// got and expected have the same type, so swapping them compiles and silently reverses the refusal
// text.
HybridVerifyError HybridVerifyError::invalid_length(std::string_view label, std::size_t got,
                                                    std::size_t expected) {
  HybridVerifyError e(Kind::InvalidLength);
  e.label_ = label;
  e.got_ = got;
  e.expected_ = expected;
  return e;
}

// A primitive that reports an error and a signature that does not match both become this kind;
// only the text separates them.
HybridVerifyError HybridVerifyError::crypto(std::string message) {
  HybridVerifyError e(Kind::Crypto);
  e.detail_ = std::move(message);
  return e;
}

// Reads just the fields that the matching factory has set. The tests compare these texts in full,
// so a change of wording has to be made there too.
std::string HybridVerifyError::message() const {
  switch (kind_) {
    case Kind::PendingRejected:
      return "hybrid-pending row rejected by Strict policy";
    case Kind::SoftFreshnessExpired:
      return "hybrid-pending row rejected by SoftFreshness (row_age " +
             text::debug_optional(row_age_, text::debug_duration) + ", window " +
             text::debug_duration(window_) + ")";
    case Kind::PqcFieldsMismatch:
      return "PQC signature without pubkey (or vice versa) — both required";
    case Kind::Base64:
      return "base64 decode " + std::string(label_) + ": " + detail_;
    case Kind::InvalidLength:
      return "invalid length for " + std::string(label_) + ": got " + std::to_string(got_) + ", expected " +
             std::to_string(expected_);
    case Kind::Crypto:
      return "crypto: " + detail_;
  }
  // Reached only if kind_ holds a value outside the enumerators. With no default case in the
  // switch, a compiler can warn when a new kind is left out.
  return {};
}

// The returned views point at string literals, so a token stays valid after the error is gone.
std::string_view HybridVerifyError::kind_token() const {
  switch (kind_) {
    case Kind::PendingRejected:
      return "verify_hybrid_pending_rejected";
    case Kind::SoftFreshnessExpired:
      return "verify_hybrid_soft_freshness_expired";
    case Kind::PqcFieldsMismatch:
      return "verify_hybrid_pqc_fields_mismatch";
    case Kind::Base64:
      return "verify_hybrid_base64";
    case Kind::InvalidLength:
      return "verify_hybrid_invalid_length";
    case Kind::Crypto:
      return "verify_hybrid_crypto";
  }
  return {};
}

// There are two ways through: without a post-quantum part, Ed25519 is checked here and
// judge_pending decides; with one, both halves go to verify_hybrid_signature in a single call. The
// text arguments run signature, signature, key, key, and exchanging the two Ed25519 texts still
// compiles.
std::expected<VerifyOutcome, HybridVerifyError> verify_hybrid(
    ByteView canonical_bytes, std::string_view ed25519_sig_b64,
    std::optional<std::string_view> ml_dsa_65_sig_b64, std::string_view ed25519_pubkey_b64,
    std::optional<std::string_view> ml_dsa_65_pubkey_b64, const HybridPolicy& policy,
    std::optional<Duration> row_age) {
  // Presence is compared, not content: an empty but present text counts as a post-quantum part and
  // later fails in decode_exact. Once this test has passed, checking one of the two optionals is
  // enough to dereference both.
  if (ml_dsa_65_sig_b64.has_value() != ml_dsa_65_pubkey_b64.has_value()) {
    return std::unexpected(HybridVerifyError::pqc_fields_mismatch());
  }
  auto ed_sig = decode_exact(ed25519_sig_b64, "ed25519_sig", crypto::ED25519_SIGNATURE_LEN);
  MORVA_TRY(ed_sig);
  auto ed_key = decode_exact(ed25519_pubkey_b64, "ed25519_pubkey", crypto::ED25519_PUBLIC_KEY_LEN);
  MORVA_TRY(ed_key);

  if (!ml_dsa_65_sig_b64) {
    // The result has two layers. An error means that the check itself failed, while a false value
    // means that it ran and the signature does not match, so both must be tested before the row
    // can pass.
    const auto verified = crypto::ed25519_verify(*ed_key, canonical_bytes, *ed_sig);
    if (!verified)
      return std::unexpected(HybridVerifyError::crypto("ed25519: " + verified.error().message()));
    if (!*verified) return std::unexpected(HybridVerifyError::crypto("ed25519 signature mismatch"));
    return judge_pending(policy, row_age);
  }

  auto pq_sig = decode_exact(*ml_dsa_65_sig_b64, "ml_dsa_65_sig", crypto::MLDSA65_SIGNATURE_LEN);
  MORVA_TRY(pq_sig);
  auto pq_key = decode_exact(*ml_dsa_65_pubkey_b64, "ml_dsa_65_pubkey", crypto::MLDSA65_PUBLIC_KEY_LEN);
  MORVA_TRY(pq_key);

  crypto::HybridSignature signature;
  signature.crypto_kind = crypto::MORVA_CRYPTO_KIND;
  // The decoded buffers are moved, so ed_sig and ed_key must not be read after this line.
  signature.classical = {crypto::ClassicalAlgorithm::Ed25519, std::move(*ed_sig), std::move(*ed_key)};
  signature.pqc = {crypto::PqcAlgorithm::MlDsa65, std::move(*pq_sig), std::move(*pq_key)};
  signature.mode = crypto::SignatureMode::HybridRequired;
  // On this path there is no separate Ed25519 call, so a failure of either half arrives as the
  // message of this one result.
  const auto checked = verify_hybrid_signature(crypto::MORVA_CRYPTO_KIND, canonical_bytes, signature);
  if (!checked) return std::unexpected(HybridVerifyError::crypto(checked.error().message()));
  // Neither the policy nor the row age has been read here: a row 999 s old passes even under a 60
  // s window.
  return outcome::HybridVerified{};
}

}  // namespace morva::persist::records
