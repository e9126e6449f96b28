// The shared pieces of the key, signing and verification methods.
#include "persist/ffi/keys/key_signing_call.hpp"

#include "base/python/args.hpp"
#include "base/text_forms.hpp"
#include "persist/ffi/engine_call.hpp"

namespace morva::persist::ffi::key_signing {

std::unexpected<Failure> value_error(std::string_view message) {
  return python::fail(python::PyErrorValue::value_error(std::string(message)));
}

std::expected<PolicyArgs, Failure> policy_args(std::string_view policy, std::optional<double> window,
                                               std::optional<double> row_age_seconds) {
  // The window is a number of the caller's: a wrong one is the one refusal of a wrong number. The
  // other policies do not read it.
  if (policy == "soft_freshness" && window) {
    // The name goes into both refusals below, so the caller reads which argument was wrong.
    constexpr std::string_view name = "soft_freshness_window_seconds";
    // Finiteness is tested first because NaN < 0 is false: the sign test alone would let NaN
    // through. So -1.0 passes here and is refused by the next test, while 0 is accepted.
    auto finite = python::finite_arg(*window, name);
    MORVA_TRY(finite);
    if (*finite < 0) return python::fail(call::negative_refused(name, text::display_f64(*finite)));
  }
  // The policy is read before the row age, so an unknown policy text is refused whatever the age
  // is.
  auto parsed = records::engine_policy_from_text(policy, window);
  if (!parsed) return python::fail(python::PyErrorValue::value_error(parsed.error().message()));
  std::optional<Duration> row_age;
  if (row_age_seconds) row_age = records::duration_from_seconds(*row_age_seconds);
  return PolicyArgs{std::move(*parsed), row_age};
}

Outcome verify_outcome_dict(const records::VerifyOutcome& outcome) {
  python::Ref dict = python::Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  auto text = python::make_str(records::engine_outcome_text(outcome));
  if (!text) return text;
  // Holds either the new float or an added reference to None, so both cases are released alike.
  python::Ref age;
  if (auto seconds = records::outcome_row_age_seconds(outcome)) {
    age = python::Ref::steal(PyFloat_FromDouble(*seconds));
    if (!age) return python::fail(python::fetch_pending_error());
  } else {
    age = python::Ref::borrow(Py_None);
  }
  // PyDict_SetItemString adds its own reference and steals none. The || stops at the first
  // failure, whose error is then still the pending one.
  if (PyDict_SetItemString(dict.get(), "outcome", text->get()) != 0 ||
      PyDict_SetItemString(dict.get(), "row_age_seconds", age.get()) != 0)
    return python::fail(python::fetch_pending_error());
  return dict;
}

}  // namespace morva::persist::ffi::key_signing
