// The `ReconsiderDosGuard` type: constructor, text form and the two methods. Arguments are
// converted before the guard's mutex is taken, so a refused argument changes nothing; the
// outcome word is checked before the mutex as well.
#include "persist/ffi/reconsider_guard_class.hpp"

#include "base/json/record.hpp"
#include "base/python/declare.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <mutex>

namespace morva::persist::ffi {

// The JSON form of an admission result: `admitted`, then `rejection` only when refused.
struct AdmissionResult {
  // Kept opposite to `rejection`: true goes with an empty rejection, false with a filled one.
  // admission_json is where both are set together.
  bool admitted = false;
  std::optional<verify::FilingRejection> rejection;
};

}  // namespace morva::persist::ffi

// Specialisations of the json templates have to stand in a namespace that encloses them, so
// persist::ffi is closed above and reopened after the last one. The quoted field names are the
// keys a Python caller reads from admit_filing's result; renaming a member leaves them alone,
// changing the text does not.
template <>
struct morva::json::Record<morva::verify::EventRateLimited> {
  using T = morva::verify::EventRateLimited;
  static constexpr std::string_view name = "EventRateLimited";
  static constexpr auto fields = std::tuple{required("event_id", &T::event_id),
                                            required("active", &T::active), required("limit", &T::limit)};
};

template <>
struct morva::json::Record<morva::verify::ActorBudgetExhausted> {
  using T = morva::verify::ActorBudgetExhausted;
  static constexpr std::string_view name = "ActorBudgetExhausted";
  static constexpr auto fields =
      std::tuple{required("requester_id", &T::requester_id), required("used", &T::used),
                 required("budget", &T::budget), required("window_ms", &T::window_ms)};
};

template <>
struct morva::json::Record<morva::verify::HarassmentClusterDetected> {
  using T = morva::verify::HarassmentClusterDetected;
  static constexpr std::string_view name = "HarassmentClusterDetected";
  static constexpr auto fields =
      std::tuple{required("requester_id", &T::requester_id), required("target_id", &T::target_id),
                 required("cluster_score", &T::cluster_score), required("threshold", &T::threshold)};
};

// Lists the alternatives with the key each is written under. An alternative added to
// FilingRejection needs both a Record and an entry here.
template <>
struct morva::json::Enum<morva::verify::FilingRejection> {
  static constexpr std::string_view name = "FilingRejection";
  static constexpr auto variants = std::tuple{
      struct_variant<morva::verify::EventRateLimited>("EventRateLimited"),
      struct_variant<morva::verify::ActorBudgetExhausted>("ActorBudgetExhausted"),
      struct_variant<morva::verify::HarassmentClusterDetected>("HarassmentClusterDetected"),
  };
};

template <>
struct morva::json::Record<morva::persist::ffi::AdmissionResult> {
  using T = morva::persist::ffi::AdmissionResult;
  static constexpr std::string_view name = "AdmissionResult";
  static constexpr auto fields =
      std::tuple{required("admitted", &T::admitted), optional("rejection", &T::rejection)};
};

// The instantiations stand after all the specialisations because they use them: the rejection's
// codec needs the three records, and the result's codec needs the rejection's. A specialisation
// placed below its first use would be ill-formed.
template struct morva::json::Codecs<morva::verify::EventRateLimited>;
template struct morva::json::Codecs<morva::verify::ActorBudgetExhausted>;
template struct morva::json::Codecs<morva::verify::HarassmentClusterDetected>;
template struct morva::json::Codecs<morva::verify::FilingRejection>;
template struct morva::json::Codecs<morva::persist::ffi::AdmissionResult>;

namespace morva::persist::ffi {

// An admitted filing renders as {"admitted":true}. One refused for its rate has the shape
// {"admitted":false,"rejection":{"EventRateLimited":{...}}}, with event_id, active and limit
// inside.
std::string admission_json(const std::expected<void, verify::FilingRejection>& result) {
  AdmissionResult rendered{result.has_value(), std::nullopt};
  // error() may be read only when the result holds no value, hence the test.
  if (!result) rendered.rejection = result.error();
  return json::write_compact(rendered);
}

namespace {

using python::fail;
using python::Failure;
using python::Outcome;
using python::Ref;

// All that belongs to one Python instance, made by new_guard. The mutex covers both other members,
// and the methods reach them only through LockedGuard.
struct GuardState {
  std::mutex mutex;
  bool poisoned = false;             // guarded by mutex
  verify::ReconsiderDosGuard guard;  // guarded by mutex
};

// The native value: the state sits behind a pointer because a mutex cannot move.
using GuardValue = std::unique_ptr<GuardState>;

}  // namespace
}  // namespace morva::persist::ffi

// A method's body takes `GuardValue&`, borrowed from `self` while it runs.
template <>
struct morva::python::SelfOf<morva::persist::ffi::GuardValue> {
  // Runs before a method's body; if the borrow fails, the error is returned in place of the
  // reference. The borrow is a shared one, so exclusion between concurrent calls comes from the
  // mutex in GuardState, not from here.
  static std::expected<SharedBorrow<morva::persist::ffi::GuardValue>, Failure> get(PyObject* self) {
    return SharedBorrow<morva::persist::ffi::GuardValue>::take(self);
  }
};

namespace morva::persist::ffi {
namespace {

constexpr python::Signature GUARD_NEW{python::Method{
    .class_name = "ReconsiderDosGuard",
    .name = "__new__",
    .returns = "None",
    .summary = "Wraps the reconsideration rate guard. The guard is stateful (per-event rate-limit counters,\n"
               "per-actor rolling-window budget timestamps, per-(requester, target) harassment cluster\n"
               "scores); construct one guard per logical defence domain. The inner guard sits behind a\n"
               "mutex, taken on every call, so one instance is safe to call from several Python threads.",
    .raises_doc = "TypeError: any argument (it takes none)",
    .kind = python::MethodKind::constructor,
}};

// GUARD_POISONED quotes the same words in the docstrings, so the two texts must change together.
constexpr const char* POISONED = "ReconsiderDosGuard mutex poisoned";

// Holds the guard's mutex; marks it poisoned when the scope is left by an exception.
class LockedGuard {
 public:
  // The flag is read after the lock is taken, since another thread may be setting it. On a
  // poisoned state the local lock is released on return. Nothing here resets the flag, so such an
  // instance refuses every later call and the caller has to make a new one.
  [[nodiscard]] static std::expected<LockedGuard, Failure> take(GuardState& state) {
    std::unique_lock lock(state.mutex);
    if (state.poisoned) return fail(python::PyErrorValue::runtime_error(POISONED));
    return LockedGuard(state, std::move(lock));
  }
  // Needed to return the object inside std::expected, as the declared destructor suppresses the
  // implicit move. A moved-from unique_lock owns nothing, so the destructor of the emptied object
  // does nothing.
  LockedGuard(LockedGuard&&) noexcept = default;
  // Compares the exceptions in flight now with the number at construction. Taken at 0 and left by
  // a throw, 1 > 0 poisons the state; taken during another unwinding at 1 and left normally, 1 > 1
  // is false. The body runs before lock_ is destroyed, so the flag is still written under the
  // mutex.
  ~LockedGuard() {
    if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) state_->poisoned = true;
  }
  // The reference must not be kept beyond this object, since the mutex is released with it.
  [[nodiscard]] verify::ReconsiderDosGuard& guard() { return state_->guard; }

 private:
  LockedGuard(GuardState& state, std::unique_lock<std::mutex> lock)
      : state_(&state), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
  // Not owned: the GuardState belongs to the Python instance, which has to outlive the lock.
  GuardState* state_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_;
};

constexpr std::string_view GUARD_POISONED =
    "RuntimeError: \"ReconsiderDosGuard mutex poisoned\" after a call that failed while holding it";
// The negative now_ms of the example is refused while the arguments are converted to python::U64,
// so the guard never sees it.
constexpr std::string_view GUARD_ADMIT_RAISES =
    "TypeError: an argument of the wrong type\n"
    "morva_persist.Refused (ValueError): \"invalid_argument\", now_ms outside its field (\"now_ms must not "
    "be negative (got -1)\")";
constexpr std::string_view GUARD_OUTCOME_RAISES =
    "TypeError: an argument of the wrong type\n"
    "ValueError: an outcome other than 'successful', 'rejected' or 'withdrawn'";
constexpr std::string_view ADMIT_RAISES = python::raises_lines<GUARD_ADMIT_RAISES, GUARD_POISONED>;
constexpr std::string_view OUTCOME_RAISES = python::raises_lines<GUARD_OUTCOME_RAISES, GUARD_POISONED>;

constexpr python::Signature ADMIT{
    python::Method{
        .class_name = "ReconsiderDosGuard",
        .name = "admit_filing",
        .returns = "str",
        .summary =
            "Admission check of a reconsideration filing: harassment cluster, then actor budget, "
            "then\nper-event "
            "rate. An admitted filing is committed to all three trackers and the JSON result has\n`admitted` "
            "true; a refused one changes nothing and the result has `admitted` false and\n`rejection` keyed "
            "by "
            "EventRateLimited, ActorBudgetExhausted or HarassmentClusterDetected.\n`now_ms` is the caller's "
            "clock in milliseconds since the Unix epoch.",
        .raises_doc = ADMIT_RAISES},
    python::arg<python::Str>("event_id", "id of the moderation event the filing asks to reconsider"),
    python::arg<python::Str>("requester_id", "id of the filer"),
    python::arg<python::Str>("target_id", "id of the one the event was taken against"),
    python::arg<python::U64>("now_ms", "the caller's clock, milliseconds since the Unix epoch")};

constexpr python::Signature OUTCOME{
    python::Method{.class_name = "ReconsiderDosGuard",
                   .name = "record_outcome",
                   .returns = "None",
                   .summary = "Records the outcome of an admitted filing: 'successful' frees the event's "
                              "rate slot and gives\nthe "
                              "requester its budget slot back; 'rejected' and 'withdrawn' free the rate slot "
                              "only. Any\nother text "
                              "raises ValueError. Returns None.",
                   .raises_doc = OUTCOME_RAISES},
    python::arg<python::Str>("event_id", "id of the event of the admitted filing"),
    python::arg<python::Str>("requester_id", "id of its filer"),
    python::arg<python::Str>("outcome", "\"successful\", \"rejected\" or \"withdrawn\"")};

// No parameters, bound all the same, so that any argument is refused with the interpreter's text.
Outcome new_guard(PyTypeObject* subtype) {
  // The state is complete before the instance is created around it. Passing `subtype` on makes a
  // Python subclass produce an object of its own type.
  return python::create_instance(subtype, std::make_unique<GuardState>());
}

// Borrows the value only to report a failed borrow; no state is read. The mutex is not taken, so
// the text form also works on a poisoned guard and does not wait for a running call.
Outcome repr_body(PyObject* self) {
  auto borrowed = python::SharedBorrow<GuardValue>::take(self);
  MORVA_TRY(borrowed);
  return python::make_str("ReconsiderDosGuard()");
}

Outcome admit_filing(GuardValue& state, std::string_view event_id, std::string_view requester_id,
                     std::string_view target_id, std::uint64_t now_ms) {
  // Declared outside the block so that the mutex is released before the Python string is made; a
  // failure in make_str therefore cannot poison the guard.
  std::string json;
  {
    auto locked = LockedGuard::take(*state);
    MORVA_TRY(locked);
    // A refusal is a normal return value here, rendered to JSON, and does not poison the guard.
    // Only an exception does, and that includes one thrown while the JSON is written, as this
    // still happens under the lock.
    json = admission_json(locked->guard().admit_filing(event_id, requester_id, target_id, now_ms));
  }
  return python::make_str(json);
}

Outcome record_outcome(GuardValue& state, std::string_view event_id, std::string_view requester_id,
                       std::string_view word) {
  // Left unset on purpose of the branches below: each one either assigns it or returns.
  verify::FilingOutcome outcome;
  if (word == "successful") {
    // Only this outcome gives the requester the budget slot back. "rejected" and "withdrawn" share
    // one value because the guard treats them alike. The comparison is exact, so "Successful" with
    // a capital is refused.
    outcome = verify::FilingOutcome::Successful;
  } else if (word == "rejected" || word == "withdrawn") {
    outcome = verify::FilingOutcome::Rejected;
  } else {
    return fail(python::PyErrorValue::value_error(
        fmt::format("outcome must be 'successful', 'rejected', or 'withdrawn', got {}", word)));
  }

  // Taken after the word is known to be valid, so a wrong word neither waits for the mutex nor
  // learns whether the guard is poisoned.
  auto locked = LockedGuard::take(*state);
  MORVA_TRY(locked);
  locked->guard().record_outcome(event_id, requester_id, outcome);
  return python::none();
}

// CPython keeps pointers into this table for as long as the type lives, so it must be static and
// not a local of define_guard_class. The null entry marks its end.
PyMethodDef g_guard_methods[] = {
    python::def<ADMIT, &admit_filing>(),
    python::def<OUTCOME, &record_outcome>(),
    {nullptr, nullptr, 0, nullptr},
};

// GuardValue appears in the size, the deallocator and, through new_guard, the constructor. All
// three must name the same type, or the instance would be allocated or destroyed with the wrong
// layout.
python::ClassDefinition define_guard_class() {
  return {
      .qualified_name = "morva_persist.ReconsiderDosGuard",
      .short_name = "ReconsiderDosGuard",
      .doc = python::lasting_docstring(GUARD_NEW.method),
      .basic_size = static_cast<int>(sizeof(python::Instance<GuardValue>)),
      .instantiable = true,
      .slots =
          {
              {Py_tp_new, reinterpret_cast<void*>(&python::constructor_slot<GUARD_NEW, &new_guard>)},
              {Py_tp_dealloc, reinterpret_cast<void*>(&python::dealloc_instance<GuardValue>)},
              {Py_tp_repr, reinterpret_cast<void*>(&python::unary_slot_entry<&repr_body>)},
              {Py_tp_methods, g_guard_methods},
          },
  };
}

python::TypeCell g_guard_type(&define_guard_class);

}  // namespace

// Callers get the failure, not a null pointer, when the type could not be obtained.
std::expected<PyTypeObject*, python::Failure> reconsider_guard_type() { return g_guard_type.get(); }

}  // namespace morva::persist::ffi
