// Record conversions shared by ingest, the directory's group listing, the blob JSON writers and
// the engine bindings.
//
// Invariants: pure; no function fails.
// Not here: the callers' own decisions.
#include "persist/store/record_helpers.hpp"

#include "base/encoding.hpp"

#include <algorithm>
#include <cfloat>

namespace morva::persist::store {

// Judges one level only: [null] and {"a":""} are not empty here, so a recursive caller must strip
// the children before asking.
bool is_empty_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Value::Kind::Null:
      return true;
    case json::Value::Kind::String:
      return v.as_string().empty();
    case json::Value::Kind::Array:
      return v.as_array().empty();
    case json::Value::Kind::Object:
      return v.as_object().empty();
    default:
      return false;
  }
}

json::Value canonical_component_object(const records::TraceComponent& component) {
  json::Object object;
  object.insert_or_assign("component_type", json::to_value(component.component_type));
  object.insert_or_assign("data", component.data.is_object() ? component.data : json::Value(json::Object{}));
  object.insert_or_assign("event_type", json::to_value(component.event_type));
  // Copies the stored text instead of formatting a time value, so an offset such as +00:00 stays
  // as written.
  object.insert_or_assign("timestamp", json::Value(component.timestamp.text));
  return json::Value(std::move(object));
}

void drop_empty_members(json::Object& object) {
  // Names are collected first because erasing inside the loop would disturb the iteration. They
  // are held as strings of their own, independent of the members being removed.
  std::vector<std::string> empty;
  for (const auto& member : object)
    if (is_empty_value(member.value)) empty.push_back(member.name.str());
  for (const auto& name : empty) object.erase(name);
}

// The value passed in is never removed itself: {"a":null} ends as {}, and a scalar is left alone.
void strip_empty_members(json::Value& value) {
  if (value.is_array()) {
    auto& array = value.as_array();
    for (auto& element : array) strip_empty_members(element);
    // Must follow the loop above: in [null,"",[{}],1] the inner [{}] has become [] by now, so only
    // 1 is left.
    array.erase(std::remove_if(array.begin(), array.end(), is_empty_value), array.end());
    return;
  }
  if (!value.is_object()) return;
  for (auto& member : value.as_object()) strip_empty_members(member.value);
  drop_empty_members(value.as_object());
}

// Takes the list by value so the ids can be moved out; a caller that no longer needs its list can
// move it in and avoid copying the records.
std::vector<std::string> family_key_ids(std::vector<records::Family> families) {
  std::vector<std::string> out;
  out.reserve(families.size());
  for (auto& f : families) out.push_back(std::move(f.family_key_id));
  return out;
}

std::vector<std::string> community_key_ids(std::vector<records::Community> communities) {
  std::vector<std::string> out;
  out.reserve(communities.size());
  for (auto& c : communities) out.push_back(std::move(c.community_key_id));
  return out;
}

std::vector<records::GroupRef> group_ref_from_identity(
    const std::optional<records::IdentityOccurrence>& occurrence) {
  if (!occurrence) return {};
  records::GroupRef ref;
  ref.cohort = records::CohortKind::self;
  ref.group_key_id = occurrence->identity_key_id;
  return {std::move(ref)};
}

json::Value chunk_ref_json(const std::array<std::uint8_t, 32>& sha256, std::uint32_t size) {
  return json::Value(json::Object{{"sha", json::Value(hex_encode(sha256))}, {"size", json::Value(size)}});
}

std::uint64_t EvictionSettings::eviction_mark_bytes() const {
  double mark = static_cast<double>(storage_budget_bytes) * steady_state_utilization;
  // Written as a negation so that a NaN utilisation also gives 0, which `mark <= 0.0` would let
  // through.
  if (!(mark > 0.0)) return 0;
  // Must precede the cast, because converting a double beyond the 64-bit range is undefined.
  // Returning the integer budget also avoids rounding. A budget of 1000 at 1.5 gives 1500 and is
  // held to 1000; at 0.92 it gives 920.
  if (mark >= static_cast<double>(storage_budget_bytes)) return storage_budget_bytes;
  return static_cast<std::uint64_t>(mark);
}

double EvictionSettings::freshness_half_life_seconds() const {
  // The floor keeps the result above zero for a zero or negative setting. The default 30 days give
  // 2592000 seconds.
  return std::max(freshness_half_life_days, DBL_EPSILON) * 86400.0;
}

}  // namespace morva::persist::store
