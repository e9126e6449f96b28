// The in-memory list filters that directory and engine operations apply to fetched records, so
// every operation that names a filter applies exactly the same test. Each works in place, keeps
// the order of the survivors and drops the rest.
// Not here: fetching the lists; the mapping steps that turn one record kind into another.
#pragma once

#include "base/json/value.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/groups/community.hpp"

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {

// Drops null and empty texts, arrays and objects; keeps booleans, numbers and non-empty values.
void prune_empty_values(json::Array& values);

// Keeps attestations whose envelope member "dimension" is a text equal to `dimension`.
void retain_dimension_eq(std::vector<records::Attestation>& list, std::string_view dimension);

void retain_attested_key_eq(std::vector<records::Attestation>& list, std::string_view key_id);

// Keeps attestations whose attestation_type begins with `prefix` ("holds_bytes:sha256:").
void filter_attestations_for_actor(std::vector<records::Attestation>& list, std::string_view prefix);

// Keeps geographic communities (policy "cohort_subkind" "geographic" with a text
// "geographic_constraint"."cell_id") whose H3 cell is `cell` or one of its ancestors; a cell text
// that is not a valid H3 cell, on either side, drops the community.
void filter_communities_in_place(std::vector<records::Community>& list, std::string_view cell);

// Keeps the first "delegates_to" attestation of each attestation_id not yet in `seen`; every
// tested id enters `seen`. Other types are dropped.
void retain_attestations_kind(std::vector<records::Attestation>& list, std::set<std::string>& seen);

// Keeps attestations whose envelope "evidence_refs" array holds a text equal to `reference`.
void filter_by_evidence_ref(std::vector<records::Attestation>& list, std::string_view reference);

// Drops each element whose key (`key_of(element)`) is in `set`.
template <class T, class KeyOf>
void retain_not_in_set(std::vector<T>& list, const std::set<std::string, std::less<>>& set, KeyOf key_of) {
  std::erase_if(list, [&](const T& item) { return set.contains(std::string_view(key_of(item))); });
}

// Drops each text equal to the one kept just before it.
void drop_consecutive_duplicates(std::vector<std::string>& list);

}  // namespace morva::persist::store
