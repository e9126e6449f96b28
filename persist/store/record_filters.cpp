// The list filters. Envelope members are read with the JSON value accessors; a member that is
// missing or of another JSON type fails the test (the element is dropped).
#include "persist/store/record_filters.hpp"

#include "persist/store/directory/h3_cell.hpp"
#include "persist/store/record_helpers.hpp"

#include <algorithm>

namespace morva::persist::store {
namespace {

// Gives null both for a value that is not an object and for an absent name, so callers make one
// null test; they must still check the JSON type before reading the member.
const json::Value* member(const json::Value& object, std::string_view name) {
  return object.is_object() ? object.find(name) : nullptr;
}

bool in_geographic_cell(const records::Community& community, std::uint64_t requested) {
  if (!community.policy_blob) return false;
  const json::Value* subkind = member(*community.policy_blob, "cohort_subkind");
  if (subkind == nullptr || !subkind->is_string() || subkind->as_string() != "geographic") return false;
  const json::Value* constraint = member(*community.policy_blob, "geographic_constraint");
  // A missing constraint is carried on as a null cell_id, so the single check below covers both
  // absences.
  const json::Value* cell_id = constraint != nullptr ? member(*constraint, "cell_id") : nullptr;
  if (cell_id == nullptr || !cell_id->is_string()) return false;
  auto own = parse_h3_cell(cell_id->as_string());
  // Containment runs one way: a community at resolution 5 matches a request for a resolution 9
  // cell inside it, but not the reverse. An unreadable own cell stops before the dereference.
  return own && h3_cell_contains(*own, requested);
}

}  // namespace

void prune_empty_values(json::Array& values) {
  // Only one level is examined, so [[null], []] becomes [[null]]; strip_empty_members is the
  // recursive form.
  values.erase(std::remove_if(values.begin(), values.end(), is_empty_value), values.end());
}

void retain_dimension_eq(std::vector<records::Attestation>& list, std::string_view dimension) {
  std::erase_if(list, [&](const records::Attestation& a) {
    const json::Value* d = member(a.attestation_envelope, "dimension");
    return d == nullptr || !d->is_string() || d->as_string() != dimension;
  });
}

void retain_attested_key_eq(std::vector<records::Attestation>& list, std::string_view key_id) {
  std::erase_if(list, [&](const records::Attestation& a) { return a.attested_key_id != key_id; });
}

void filter_attestations_for_actor(std::vector<records::Attestation>& list, std::string_view prefix) {
  std::erase_if(list, [&](const records::Attestation& a) { return !a.attestation_type.starts_with(prefix); });
}

void filter_communities_in_place(std::vector<records::Community>& list, std::string_view cell) {
  auto requested = parse_h3_cell(cell);
  // An unreadable request must empty the list, since returning early without clearing would hand
  // back every community unfiltered.
  if (!requested) {
    list.clear();
    return;
  }
  std::erase_if(list, [&](const records::Community& c) { return !in_geographic_cell(c, *requested); });
}

void retain_attestations_kind(std::vector<records::Attestation>& list, std::set<std::string>& seen) {
  std::erase_if(list, [&](const records::Attestation& a) {
    // This test comes before the insert so that ids of other attestation types never enter `seen`.
    if (a.attestation_type != "delegates_to") return true;
    // The insert both tests and records the id. With `seen` {x} and two delegations "d", the first
    // insert succeeds and is kept, the second fails and is erased.
    return !seen.insert(a.attestation_id).second;
  });
}

void filter_by_evidence_ref(std::vector<records::Attestation>& list, std::string_view reference) {
  std::erase_if(list, [&](const records::Attestation& a) {
    const json::Value* refs = member(a.attestation_envelope, "evidence_refs");
    if (refs == nullptr || !refs->is_array()) return true;
    // Entries that are not texts are passed over rather than failing the whole array, so [1,"abc"]
    // still matches "abc".
    return std::none_of(refs->as_array().begin(), refs->as_array().end(),
                        [&](const json::Value& r) { return r.is_string() && r.as_string() == reference; });
  });
}

void drop_consecutive_duplicates(std::vector<std::string>& list) {
  // std::unique compares neighbours only: a, a, b, a becomes a, b, a. Full removal of duplicates
  // would need a sorted list.
  list.erase(std::unique(list.begin(), list.end()), list.end());
}

}  // namespace morva::persist::store
