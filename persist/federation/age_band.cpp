// The age band: one listing, designated assurers looked up once each per call.
#include "persist/federation/age_band.hpp"

#include "base/try.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/records/attestations/scores_dimension.hpp"
#include "persist/records/keys/key_record.hpp"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace morva::persist::federation {
namespace {

constexpr std::string_view ASSURANCE_PREFIX = "age_assurance:";
constexpr std::string_view SELF_DECLARED_PREFIX = "age_self_declared:";

// The identity types that admission lets emit assurances; the same table, the same whole-value
// comparison, so a row counts here exactly when its attester could have been admitted to write it.
std::vector<std::string> assurer_identity_types() {
  for (records::ReservedNamespace& ns : records::reserved_dimension_namespaces())
    if (ns.prefix == ASSURANCE_PREFIX) return std::move(ns.required);
  return {};
}

class AssurerCheck {
 public:
  explicit AssurerCheck(const FederationDirectory& directory) : directory_(directory) {}

  Result<bool> is_designated(const std::string& key_id) {
    if (auto known = seen_.find(key_id); known != seen_.end()) return known->second;
    auto key = directory_.lookup_public_key(key_id);
    MORVA_TRY(key);
    if (types_.empty()) types_ = assurer_identity_types();
    const bool designated =
        key->has_value() && std::find(types_.begin(), types_.end(), (*key)->identity_type) != types_.end();
    seen_.emplace(key_id, designated);
    return designated;
  }

 private:
  const FederationDirectory& directory_;
  std::vector<std::string> types_;
  std::map<std::string, bool, std::less<>> seen_;
};

}  // namespace

std::string_view age_band_text(AgeBand band) {
  switch (band) {
    case AgeBand::minor:
      return "minor";
    case AgeBand::adult:
      return "adult";
    case AgeBand::unknown:
      break;
  }
  return "unknown";
}

Result<AgeBand> age_band(const FederationDirectory& directory, std::string_view key_id, Timestamp now) {
  auto rows = directory.list_attestations_for(key_id);
  MORVA_TRY(rows);

  AssurerCheck assurers(directory);
  bool minor_claimed = false;
  for (const records::Attestation& row : *rows) {
    if (row.expires_at && *row.expires_at <= now) continue;
    const std::string_view type = row.attestation_type;
    const bool assurance = type.starts_with(ASSURANCE_PREFIX);
    if (!assurance && !type.starts_with(SELF_DECLARED_PREFIX)) continue;
    const auto band = records::age_band_flags(type);
    if (!band) continue;  // naming no band, or both, never decides
    if (assurance) {
      auto designated = assurers.is_designated(row.attesting_key_id);
      MORVA_TRY(designated);
      if (*designated) return *band == records::AgeBand::minor ? AgeBand::minor : AgeBand::adult;
    }
    // A claim without an assurer behind it only ratchets down: a declared adult proves nothing.
    if (*band == records::AgeBand::minor) minor_claimed = true;
  }
  return minor_claimed ? AgeBand::minor : AgeBand::unknown;
}

}  // namespace morva::persist::federation
