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

constexpr python::Parameter PUT_OCCURRENCE_ARGS[] = {
    {"payload_json", "str", "", "the identity occurrence, JSON object text"}};
constexpr python::Method PUT_OCCURRENCE{.class_name = "Engine",
                                        .name = "put_identity_occurrence_json",
                                        .parameters = PUT_OCCURRENCE_ARGS,
                                        .returns = "None",
                                        .summary = "Store one identity occurrence.",
                                        .raises_doc = RECORD_WRITE_RAISES};
constexpr python::Parameter LIST_OCCURRENCES_ARGS[] = {
    {"identity_key_id", "str", "", "key id of the identity"}};
constexpr python::Method LIST_OCCURRENCES{.class_name = "Engine",
                                          .name = "list_identity_occurrences_for_json",
                                          .parameters = LIST_OCCURRENCES_ARGS,
                                          .returns = "str",
                                          .summary = "The identity's occurrences as a JSON array.",
                                          .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter LOOKUP_OCCURRENCE_ARGS[] = {
    {"occurrence_key_id", "str", "", "key id of the occurrence"}};
constexpr python::Method LOOKUP_OCCURRENCE{.class_name = "Engine",
                                           .name = "lookup_identity_for_occurrence_json",
                                           .parameters = LOOKUP_OCCURRENCE_ARGS,
                                           .returns = "str | None",
                                           .summary = "The occurrence's binding as JSON, or None.",
                                           .raises_doc = COHORT_READ_RAISES};

Outcome put_occurrence_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(PUT_OCCURRENCE, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    auto occurrence = decode<records::IdentityOccurrence>(t["payload_json"], "identity_occurrence decode: ");
    if (!occurrence) return Outcome(python::fail(std::move(occurrence.error())));
    return call::run_on_directory(
        engine,
        [&](const FederationDirectory& d) {
          return cohort_ops::put_identity_occurrence(d, std::move(*occurrence));
        },
        as_none);
  });
}

Outcome list_occurrences_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(LIST_OCCURRENCES, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    return call::run_on_directory(
        engine,
        [&](const FederationDirectory& d) {
          return cohort_ops::list_identity_occurrences_for_json(d, t["identity_key_id"]);
        },
        as_str);
  });
}

Outcome lookup_occurrence_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(
      LOOKUP_OCCURRENCE, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
        return call::run_on_directory(
            engine,
            [&](const FederationDirectory& d) {
              return cohort_ops::lookup_identity_for_occurrence_json(d, t["occurrence_key_id"]);
            },
            as_optional_str);
      });
}

}  // namespace

std::vector<PyMethodDef> occurrence_methods() {
  using python::fastcall_method;
  return {
      fastcall_method<&put_occurrence_body>(PUT_OCCURRENCE),
      fastcall_method<&list_occurrences_body>(LIST_OCCURRENCES),
      fastcall_method<&lookup_occurrence_body>(LOOKUP_OCCURRENCE),
  };
}

}  // namespace morva::persist::ffi::cohort
