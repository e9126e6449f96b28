// The trust-score gate in front of directory and blob writes, and the two small readers of
// referencing composers ("recants", "withdraws", "supersedes") that the admission rules share.
//
// Invariants: a gate is a snapshot value (a shared scorer handle and two numbers); a write path
// copies it out of its backend's setting and never holds that setting's lock while the scorer
// answers. `admit` asks the scorer once, without caching or retry.
// Not here: what a scorer computes; where the gate is installed (the backends' settings).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/json.hpp"
#include "persist/records/federation_error.hpp"

namespace morva::persist::federation {

// The failure of one trust lookup.
class TrustScoringError {
 public:
  struct KeyNotFound { std::string key_id; };
  struct Backend { std::string text; };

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
  [[nodiscard]] virtual std::expected<double, TrustScoringError> score(std::string_view key_id,
                                                                     std::uint8_t recursion_depth) const = 0;
};

struct AdmissionGate {
  std::shared_ptr<const TrustScoring> scoring;
  double threshold = 0;
  std::uint8_t recursion_depth = 0;

  // Nothing when `key_id` may write; TrustBelowThreshold (an unknown key scores 0) or Backend
  // "trust_scoring: {scorer error text}". A threshold at or below zero admits without asking.
  [[nodiscard]] std::expected<void, records::federation::Error> admit(std::string_view key_id) const;
};

// Exactly "recants", "withdraws" or "supersedes", byte for byte.
[[nodiscard]] bool is_referencing_composer(std::string_view attestation_type);

// The top-level string member "references_attestation_id" of an object envelope, as a view into
// the envelope; nothing for any other shape.
[[nodiscard]] std::optional<std::string_view> references_attestation_id_of(const json::Value& envelope);

}  // namespace morva::persist::federation
