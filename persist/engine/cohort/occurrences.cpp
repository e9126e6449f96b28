// The three occurrence calls, one directory call each, results as compact JSON.
#include "persist/engine/cohort/occurrences.hpp"

#include "base/try.hpp"
#include "persist/engine/cohort/cohort_json.hpp"

#include <utility>

namespace morva::persist::engine::cohort {

// The record is taken by value and moved on, and the directory's result goes back as it is, so a
// refused insert reaches the caller unaltered.
federation::Result<void> put_identity_occurrence(const federation::FederationDirectory& directory,
                                                 records::IdentityOccurrence occurrence) {
  return directory.put_identity_occurrence(std::move(occurrence));
}

federation::Result<std::string> list_identity_occurrences_for_json(
    const federation::FederationDirectory& directory, std::string_view identity_key_id) {
  auto listed = directory.list_identity_occurrences_for(identity_key_id);
  MORVA_TRY(listed);
  // An identity without bindings is a success whose text is "[]", not an error.
  return json_array_text(*listed);
}

federation::Result<std::optional<std::string>> lookup_identity_for_occurrence_json(
    const federation::FederationDirectory& directory, std::string_view occurrence_key_id) {
  auto found = directory.lookup_identity_for_occurrence(occurrence_key_id);
  MORVA_TRY(found);
  // Two layers are unwrapped here: MORVA_TRY has dealt with a failed read, and the inner optional
  // tells whether the key is bound. An unbound key is thus a successful answer without a value.
  if (!*found) return std::optional<std::string>();
  return std::optional<std::string>(json::write_compact(**found));
}

}  // namespace morva::persist::engine::cohort
