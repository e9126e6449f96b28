#include "persist/federation/admission_gate.hpp"

#include "base/overloaded.hpp"

namespace morva::persist::federation {

namespace fed = records::federation;

std::string TrustScoringError::message() const {
  return std::visit(Overloaded{[](const KeyNotFound& e) { return "key_id not found: " + e.key_id; },
                               [](const Backend& e) { return "backend: " + e.text; }},
                    payload_);
}

std::expected<void, fed::Error> AdmissionGate::admit(std::string_view key_id) const {
  if (threshold <= 0.0) return {};
  double score = 0.0;
  if (scoring) {
    auto answer = scoring->score(key_id, recursion_depth);
    if (answer) {
      score = *answer;
    } else if (std::holds_alternative<TrustScoringError::Backend>(answer.error().payload())) {
      return std::unexpected(fed::backend("trust_scoring: " + answer.error().message()));
    }
  }
  if (score >= threshold) return {};  // false for NaN on either side
  return std::unexpected(fed::Error(fed::TrustBelowThreshold{std::string(key_id), score, threshold}));
}

bool is_referencing_composer(std::string_view attestation_type) {
  return attestation_type == "recants" || attestation_type == "withdraws" || attestation_type == "supersedes";
}

std::optional<std::string_view> references_attestation_id_of(const json::Value& envelope) {
  const json::Value* member = envelope.find("references_attestation_id");  // none unless an object
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string_view(member->as_string());
}

}  // namespace morva::persist::federation
