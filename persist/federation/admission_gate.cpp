// The gate's decision: a threshold at or below zero admits everything; a key the scorer does not
// know scores 0, a scorer backend failure fails the write, and a NaN score never passes.
#include "persist/federation/admission_gate.hpp"

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "base/text_forms.hpp"
#include "persist/records/blobs/stream_merkle.hpp"

namespace morva::persist::federation {

namespace fed = records::federation;

// The visit must handle every alternative, so adding a new kind of failure will not compile until
// it has a text here.
std::string TrustScoringError::message() const {
  return std::visit(Overloaded{[](const KeyNotFound& e) { return "key_id not found: " + e.key_id; },
                               [](const Backend& e) { return "backend: " + e.text; }},
                    payload_);
}

std::expected<void, fed::Error> AdmissionGate::admit(std::string_view key_id) const {
  // A NaN threshold is not caught here, since the comparison is false; it goes on and is refused
  // at the final comparison.
  if (threshold <= 0.0) return {};
  double score = 0.0;
  // With no scorer the score stays 0, which is below any threshold that gets this far, so every
  // key is refused.
  if (scorer) {
    auto answer = scorer->trust_score(key_id, recursion_depth);
    if (answer) {
      score = *answer;
    } else if (std::holds_alternative<TrustScoringError::Backend>(answer.error().payload())) {
      // Only a backend failure stops here. KeyNotFound falls through with score 0 and is reported
      // as below the threshold.
      return std::unexpected(fed::backend("trust_scoring: " + answer.error().message()));
    }
  }
  // Equality admits: 0.5 passes a threshold of 0.5. Turning this into a refusal on score <
  // threshold would let NaN through.
  if (score >= threshold) return {};  // false for NaN on either side
  return std::unexpected(fed::Error(fed::TrustBelowThreshold{std::string(key_id), score, threshold}));
}

// Delegates the decision to admit and only translates the error, so both kinds of write follow one
// rule.
std::expected<void, records::BlobError> AdmissionGate::admit_blob(std::string_view key_id) const {
  auto admitted = admit(key_id);
  if (admitted) return {};
  if (const auto* low = std::get_if<fed::TrustBelowThreshold>(&admitted.error().payload()))
    return std::unexpected(
        records::BlobError::trust_below_threshold(low->score, low->key_id, low->threshold));
  // admit fails otherwise only with Backend, whose text is the scorer's
  const auto* failed = std::get_if<fed::Backend>(&admitted.error().payload());
  // The raw text is passed on because the blob error adds its own "backend: " prefix; using
  // message() for a Backend failure would double it.
  return std::unexpected(
      records::BlobError::backend(failed != nullptr ? failed->text : admitted.error().message()));
}

void warn_perceptual_hash_matcher_hit(std::string_view database, double score, double threshold,
                                      std::string_view sha256_prefix) {
  log::log_event(BLOB_MATCHER_LOG_TARGET, log::LogLevel::Warn,
                 "morva-persist v3.6.0 perceptual_hash matcher hit (alert-only)",
                 {{"database", database},
                  {"score", text::display_f64(score)},
                  {"threshold", text::display_f64(threshold)},
                  {"sha256_prefix", sha256_prefix}});
}

void warn_perceptual_hash_matcher_unreachable(std::string_view detail, std::string_view sha256_prefix) {
  log::log_event(BLOB_MATCHER_LOG_TARGET, log::LogLevel::Warn,
                 "morva-persist v3.6.0 perceptual_hash matcher unreachable (fail-open)",
                 {{"detail", detail}, {"sha256_prefix", sha256_prefix}});
}

bool is_referencing_composer(std::string_view attestation_type) {
  return attestation_type == "recants" || attestation_type == "withdraws" || attestation_type == "supersedes";
}

// The result points into the envelope, so it must not outlive it. A missing member and one that is
// not a string give the same empty answer.
std::optional<std::string_view> references_attestation_id_of(const json::Value& envelope) {
  const json::Value* member = envelope.find("references_attestation_id");  // none unless an object
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->as_string());
}

}  // namespace morva::persist::federation
