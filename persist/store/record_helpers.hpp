// Small record conversions several engine parts share: the canonical object of a trace
// component, the empty-member strip, key-id lists of groups, the self-kind group reference, the
// JSON of a stored chunk reference and the engine's default eviction settings. Plain functions;
// none touches a database or fails.
//
// Invariants: outputs keep input order; the strip removes null, "", [] and {} only (false and 0
// stay), children first, so a container emptied by the strip goes too.
// Not here: the registries of the Python engine, the directory capsule's reply channel.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/traces/complete_trace.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace morva::persist::store {

// {component_type, data, event_type, timestamp}: the component in the nine-member canonical trace
// form; `agent_id_hash` is left out, a non-object `data` becomes {}.
[[nodiscard]] json::Value canonical_component_object(const records::TraceComponent& component);

// The value is null, "", [] or {}: what the strip removes (false and 0 are not empty).
[[nodiscard]] bool is_empty_value(const json::Value& v);
// Removes the members of `object` whose value is null, "", [] or {}.
void drop_empty_members(json::Object& object);
// The recursive strip: every element and member is stripped first, then the empty ones removed.
void strip_empty_members(json::Value& value);

[[nodiscard]] std::vector<std::string> family_key_ids(std::vector<records::Family> families);
[[nodiscard]] std::vector<std::string> community_key_ids(std::vector<records::Community> communities);

// The self-kind reference of a member key: its identity, when it has one.
[[nodiscard]] std::vector<records::GroupRef> group_ref_from_identity(
    const std::optional<records::IdentityOccurrence>& occurrence);

// {"sha": 64 lowercase hex digits, "size": n}.
[[nodiscard]] json::Value chunk_ref_json(const std::array<std::uint8_t, 32>& sha256, std::uint32_t size);

// The engine's blob-cache eviction settings.
struct EvictionSettings {
  Duration time_to_live = Duration::from_secs(60);
  std::uint64_t storage_budget_bytes = UINT64_MAX;  // all ones: unbounded, the sweeper stays idle
  double steady_state_utilization = 0.92;
  double freshness_half_life_days = 30.0;
  std::unordered_map<std::string, std::uint64_t> map;
  std::uint64_t count = 0;
  bool flag = false;

  [[nodiscard]] static EvictionSettings defaults() { return {}; }
  // The byte mark eviction frees down to: budget x utilisation, clamped to 0 .. budget.
  [[nodiscard]] std::uint64_t eviction_mark_bytes() const;
  // max(half-life, DBL_EPSILON) days in seconds.
  [[nodiscard]] double freshness_half_life_seconds() const;
};

}  // namespace morva::persist::store
