// The trust-score gate in front of attested directory and blob writes, the two warning events of
// the blob-signing path's perceptual-hash matcher, and the two small readers of referencing
// composers ("recants", "withdraws", "supersedes") that the admission rules share.
//
// Invariants: a gate is an immutable value (a shared scorer handle and two numbers); a write path
// copies it out of its backend's setting and never holds that setting's lock while the scorer
// answers. `admit` asks the scorer once, without caching or retry, and clamps nothing.
// Not here: what a scorer computes; where the gate is installed (the backends' settings).
#pragma once

#include "base/json/json.hpp"
#include "persist/records/federation_error.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace morva::persist::records {
class BlobError;
}

namespace morva::persist::federation {

// The failure of one trust lookup.
class TrustScoringError {
 public:
  struct KeyNotFound {
    std::string key_id;
  };
  struct Backend {
    std::string text;
  };

  TrustScoringError(KeyNotFound e) : payload_(std::move(e)) {}  // NOLINT: a variant is an error
  TrustScoringError(Backend e) : payload_(std::move(e)) {}      // NOLINT

  [[nodiscard]] const std::variant<KeyNotFound, Backend>& payload() const { return payload_; }
  // "key_id not found: {}" or "backend: {}".
  [[nodiscard]] std::string message() const;

 private:
  std::variant<KeyNotFound, Backend> payload_;
};

// A trust scorer, shared by every holder and called concurrently from any thread.
class TrustScoring {
 public:
  virtual ~TrustScoring() = default;
  // The aggregate trust score of the key (normally 0.0 to 1.0).
  [[nodiscard]] virtual std::expected<double, TrustScoringError> trust_score(
      std::string_view key_id, std::uint32_t recursion_depth) const = 0;
};

struct AdmissionGate {
  std::shared_ptr<const TrustScoring> scorer;  // none scores every key 0
  double threshold = 0;
  std::uint32_t recursion_depth = 0;  // handed to the scorer unchanged

  // Nothing when `key_id` may write; TrustBelowThreshold (an unknown key scores 0; a score that
  // is not a number never passes) or Backend "trust_scoring: {scorer error text}". A threshold at
  // or below zero admits without asking the scorer.
  [[nodiscard]] std::expected<void, records::federation::Error> admit(std::string_view key_id) const;
  // The blob store's flavour: the same answers as "blob_trust_below_threshold" and "blob_backend".
  [[nodiscard]] std::expected<void, records::BlobError> admit_blob(std::string_view key_id) const;
};

inline constexpr std::string_view BLOB_MATCHER_LOG_TARGET = "morva_persist::federation::blobs";

// Warn-level events of the perceptual-hash matcher, which only alerts and fails open.
void warn_perceptual_hash_matcher_hit(std::string_view database, double score, double threshold,
                                      std::string_view sha256_prefix);
void warn_perceptual_hash_matcher_unreachable(std::string_view detail, std::string_view sha256_prefix);

// The attestation types and the identity-type role that the admission rules, the delegation walks
// and the engine's emissions name.
inline constexpr std::string_view DELEGATES_TO = "delegates_to";
inline constexpr std::string_view WITHDRAWS = "withdraws";
inline constexpr std::string_view ACCORD_HOLDER = "accord_holder";

// Exactly "recants", "withdraws" or "supersedes", byte for byte.
[[nodiscard]] bool is_referencing_composer(std::string_view attestation_type);

// The top-level string member "references_attestation_id" of an object envelope, as a view into
// the envelope; nothing for any other shape.
[[nodiscard]] std::optional<std::string_view> references_attestation_id_of(const json::Value& envelope);

}  // namespace morva::persist::federation
