// The cohort directory's group reference and group version rows and the cohort kind they
// carry, with their JSON text forms (members in declaration order, absent optionals left out).
//
// Invariants: cohort kind texts are exactly "self", "family", "community", "affiliations".
// Not here: the cohort directory operations that produce these rows.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/federation_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

enum class CohortKind : std::uint8_t { self, family, community, affiliations };

// The kind named exactly (case-sensitive) by `text`; otherwise the unrecognised text itself, so
// the caller can report it.
[[nodiscard]] std::expected<CohortKind, federation::Error> cohort_kind_from_text(std::string_view text);
[[nodiscard]] std::string_view cohort_kind_text(CohortKind kind);

struct GroupRef {
  CohortKind cohort = CohortKind::family;
  std::string group_key_id;
  std::optional<std::string> name;
  std::optional<std::string> consensus_protocol;
  std::optional<Timestamp> founded_at;
  friend bool operator==(const GroupRef&, const GroupRef&) = default;
};

// One version of a family or community group: the group record as it stood.
struct GroupVersion {
  CohortKind cohort = CohortKind::family;
  std::string group_key_id;
  std::uint32_t version = 0;
  json::Value snapshot;
  std::optional<json::Value> authorization;
  std::optional<Timestamp> superseded_at;
  bool is_current = false;
  friend bool operator==(const GroupVersion&, const GroupVersion&) = default;
};

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::CohortKind>;
extern template struct morva::json::Codecs<morva::persist::records::GroupRef>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::GroupRef>>;
extern template struct morva::json::Codecs<morva::persist::records::GroupVersion>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::GroupVersion>>;
