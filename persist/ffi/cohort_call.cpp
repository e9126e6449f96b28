/*
 * Turns cohort names into record kinds and plain C++ results into Python objects for `run` to
 * return.
 */
#include "persist/ffi/cohort_call.hpp"

#include "base/text_forms.hpp"

namespace morva::persist::ffi::cohort_call {

Decoded<records::CohortKind> cohort(std::string_view text) {
  auto kind = records::cohort_kind_from_text(text);
  if (kind) return *kind;
  return std::unexpected(python::PyErrorValue::value_error(
      fmt::format("unknown cohort {} (expected one of: self | family | community | affiliations)",
                  text::debug_str(text))));
}

python::Outcome as_none() { return python::none(); }

// `Py_True` and `Py_False` are shared singletons, hence `borrow`; `as_u32` steals the new
// reference it creates.
python::Outcome as_bool(bool value) { return python::Ref::borrow(value ? Py_True : Py_False); }

python::Outcome as_str(const std::string& text) { return python::make_str(text); }

python::Outcome as_optional_str(const std::optional<std::string>& text) {
  if (!text) return python::none();
  return python::make_str(*text);
}

python::Outcome as_u32(std::uint32_t value) {
  // Unsigned long has at least 32 bits, so even 4294967295 converts unchanged; null means a Python
  // error is pending.
  PyObject* number = PyLong_FromUnsignedLong(value);
  if (number == nullptr) return python::fail(python::fetch_pending_error());
  return python::Ref::steal(number);
}

}  // namespace morva::persist::ffi::cohort_call
