// set_trust_threshold, install_trust_resolver and resolve_default_scope: the run-time overrides of
// the inbound trust short-circuit, and the scope the send paths pick when none is named. None of
// them waits; each runs with the interpreter lock held.
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_class.hpp"
#include "edge/ffi/edge_methods.hpp"
#include "edge/ffi/python_callbacks.hpp"
#include "persist/ffi/engine_call.hpp"

#include <array>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morva::edge::ffi {

namespace {

using python::Outcome;
using python::PyErrorValue;
using python::Ref;
namespace call = persist::ffi::call;

// ---- what the methods of this file raise ----

constexpr std::string_view TRUST_THRESHOLD_REFUSAL =
    "morva_persist.Refused (a ValueError): \"invalid_argument\", \"threshold must be a finite number (got "
    "NaN)\" for a NaN or an infinity";
// The same wording is written out again where `install_trust_resolver` fails; a change to one has
// to be made in the other for the documentation to match the error.
constexpr std::string_view TRUST_RESOLVER_REFUSAL =
    "TypeError: \"install_trust_resolver: callback must be a Python callable\"";
constexpr std::string_view TRUST_THRESHOLD_RAISES =
    python::raises_lines<call::RAISES_TYPE, TRUST_THRESHOLD_REFUSAL>;
constexpr std::string_view TRUST_RESOLVER_RAISES =
    python::raises_lines<call::RAISES_TYPE, TRUST_RESOLVER_REFUSAL>;
constexpr std::string_view TRUST_SCOPE_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_EDGE_DIRECTORY, call::RAISES_EDGE_FORK>;

// The `FiniteFloat` argument type carries the finiteness rule; the body has no check of its own. A
// NaN reaching it would compare false with `< 0.0` and be stored as a threshold.
constexpr python::Signature SET_TRUST_THRESHOLD{
    python::Method{.class_name = "Edge",
                   .name = "set_trust_threshold",
                   .returns = "None",
                   .summary =
                       "Overrides the inbound trust threshold (a negative value gives the configured one "
                       "back); a set threshold switches the trust short-circuit on.",
                   .raises_doc = TRUST_THRESHOLD_RAISES},
    python::arg<python::FiniteFloat>(
        "threshold",
        "the trust score from which an inbound sender is trusted; negative: the configured threshold again")};

// An empty optional and 0.0 mean different things: -1.0 passes on none and so drops the override,
// while 0.0 passes on a set threshold of zero. The explicit `std::optional<double>` is needed
// because `std::nullopt` and a plain double have no common type for the conditional.
Outcome set_trust_threshold(PyEdgeValue& edge, double threshold) {
  // A negative threshold gives the configured one back; -0.0 is not negative and is kept.
  edge.edge->set_trust_threshold(threshold < 0.0 ? std::nullopt : std::optional<double>(threshold));
  return python::none();
}

constexpr python::Signature INSTALL_TRUST_RESOLVER{
    python::Method{.class_name = "Edge",
                   .name = "install_trust_resolver",
                   .returns = "None",
                   .summary =
                       "Scores inbound senders with callback(signing_key_id, recursion_depth) -> float in "
                       "place of the configured resolver; None clears it.",
                   .raises_doc = TRUST_RESOLVER_RAISES},
    python::arg<python::Object>("callback",
                                "called as callback(signing_key_id, recursion_depth) -> float, the sender's "
                                "trust score; None: the configured resolver again")
        .typed("Callable[..., Any] | None")};

// One of three things happens: None clears the resolver, a callable replaces it, and anything else
// raises TypeError before the edge is touched, so the resolver in force stays.
Outcome install_trust_resolver(PyEdgeValue& edge, PyObject* callback) {
  // Has to come before the callable check, since None is not callable and would be refused there.
  if (callback == Py_None) {
    edge.edge->install_trust_resolver(nullptr);
    return python::none();
  }
  // The check sets no Python error, so the failure is built here. It tests only that the object
  // can be called; its parameters and the type it returns are not examined at this point.
  if (PyCallable_Check(callback) == 0)
    return python::fail(
        PyErrorValue::type_error("install_trust_resolver: callback must be a Python callable"));
  // The argument is only borrowed for the length of this call, whereas the resolver is called
  // later. `Ref::borrow` adds a reference of its own, and the `shared_ptr` lets copies of the
  // resolver share it.
  edge.edge->install_trust_resolver(
      make_trust_resolver(std::make_shared<const SharedPyRef>(Ref::borrow(callback))));
  return python::none();
}

// Both arguments have defaults, so a call without any gives {"kind": "self"}.
constexpr python::Signature RESOLVE_DEFAULT_SCOPE{
    python::Method{.class_name = "Edge",
                   .name = "resolve_default_scope",
                   .returns = "dict[str, Any]",
                   .summary = "The cohort scope a send without one is published at, as a dict.",
                   .raises_doc = TRUST_SCOPE_RAISES},
    python::arg<python::OptionalStr>("active_community_id", "the community the host is acting in; None: none",
                                     "None"),
    python::arg<python::Bool>("in_family_context",
                              "True: the host acts within its family (used when no community is given)",
                              "False")};

// Sets `key` of `dict` to a new str; false with the interpreter's error pending.
bool set_text(PyObject* dict, const char* key, std::string_view text) {
  // The length is passed explicitly because a `string_view` need not end in a null byte. Text that
  // is not valid UTF-8 gives a null result with the error pending.
  const Ref value =
      Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  // The `&&` keeps a null value away from the dict call. `PyDict_SetItemString` takes a reference
  // of its own, so `value` still releases the one it holds.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The default audience of a message: the active community, else the family, else only oneself.
// The same rule the send paths apply when no scope is given; "public" is never the default.
Outcome default_scope(const std::optional<std::string_view>& community, bool in_family_context) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  bool made = false;
  // A given community wins over the family flag: "c1" with True gives {"kind": "cohort",
  // "cohort_id": "c1"}. Without one, True gives {"kind": "family"}. The test is for presence, so
  // an empty but present string still counts as a community.
  if (community) {
    // If the first entry fails the second is not tried, so no further Python call runs while an
    // error is pending.
    made = set_text(dict.get(), "kind", "cohort") && set_text(dict.get(), "cohort_id", *community);
  } else {
    made = set_text(dict.get(), "kind", in_family_context ? "family" : "self");
  }
  // One check serves both branches, as a false `made` means the interpreter holds an error to
  // fetch. The partly filled dict is released by `dict` on return.
  if (!made) return python::fail(python::fetch_pending_error());
  return dict;
}

// The edge is not read: the answer depends on the two arguments alone. The community's text is
// copied into a new str, so the returned dict does not rely on the view.
Outcome resolve_default_scope(PyEdgeValue& /*edge*/, std::optional<std::string_view> community,
                              bool in_family_context) {
  return default_scope(community, in_family_context);
}

}  // namespace

// Each row ties a signature to its function at compile time, so a changed parameter list has to be
// changed in both. No closing null row is included here either.
std::vector<PyMethodDef> trust_methods() {
  return {
      python::def<SET_TRUST_THRESHOLD, &set_trust_threshold>(),
      python::def<INSTALL_TRUST_RESOLVER, &install_trust_resolver>(),
      python::def<RESOLVE_DEFAULT_SCOPE, &resolve_default_scope>(),
  };
}

}  // namespace morva::edge::ffi
