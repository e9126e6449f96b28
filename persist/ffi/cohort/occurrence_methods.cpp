// The `Engine` methods over identity occurrences (persist/engine/cohort/occurrences.hpp).
#include "base/try.hpp"
#include "persist/engine/cohort/occurrences.hpp"
#include "persist/ffi/cohort/cohort_call.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/records/keys/identity_occurrence.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::ffi::cohort {

namespace cohort_ops = engine::cohort;
namespace {

// Publishes to Python the storing of an identity occurrence, the listing of an identity's
// occurrences and the lookup from an occurrence back to its identity. The write decodes its JSON
// text first and then runs on the engine's directory, while the two reads pass their key id
// straight through `on_directory`.
constexpr python::Signature PUT_OCCURRENCE{
    python::Method{.class_name = "Engine",
                   .name = "put_identity_occurrence_json",
                   .returns = "None",
                   .summary = "Store one identity occurrence.",
                   .raises_doc = RECORD_WRITE_RAISES},
    python::arg<python::Str>("payload_json", "the identity occurrence, JSON object text")};
constexpr python::Signature LIST_OCCURRENCES{
    python::Method{.class_name = "Engine",
                   .name = "list_identity_occurrences_for_json",
                   .returns = "str",
                   .summary = "The identity's occurrences as a JSON array.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("identity_key_id", "key id of the identity")};
// Goes the opposite way to `list_identity_occurrences_for_json`: the key id is the occurrence's,
// not the identity's. None says that no binding was found; a failed read raises.
constexpr python::Signature LOOKUP_OCCURRENCE{
    python::Method{.class_name = "Engine",
                   .name = "lookup_identity_for_occurrence_json",
                   .returns = "str | None",
                   .summary = "The occurrence's binding as JSON, or None.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("occurrence_key_id", "key id of the occurrence")};

// A text that does not decode is refused before the directory is reached, so it cannot leave a
// partial write.
Outcome put_occurrence(const PyEngine& engine, std::string_view payload_json) {
  auto occurrence = decode<records::IdentityOccurrence>(payload_json, "identity_occurrence decode: ");
  if (!occurrence) return python::fail(std::move(occurrence.error()));
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) {
        // Moves the record out of the enclosing function's local, so the lambda is good for one
        // run only.
        return cohort_ops::put_identity_occurrence(d, std::move(*occurrence));
      },
      as_none);
}

}  // namespace

// The only function here visible outside the file. A new method needs both a signature above and
// an entry in this list; without the entry Python never sees it.
std::vector<PyMethodDef> occurrence_methods() {
  return {
      python::def<PUT_OCCURRENCE, &put_occurrence>(),
      python::def<LIST_OCCURRENCES, on_directory<&cohort_ops::list_identity_occurrences_for_json, &as_str>>(),
      python::def<LOOKUP_OCCURRENCE,
                  on_directory<&cohort_ops::lookup_identity_for_occurrence_json, &as_optional_str>>(),
  };
}

}  // namespace morva::persist::ffi::cohort
