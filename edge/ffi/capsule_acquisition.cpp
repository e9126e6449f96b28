// Each result is checked as a capsule of the exact expected name before its pointer is read, and
// the executor's ABI version must be this build's: an engine from another build would be read as
// the wrong layout. An optional capsule's refusal is told from a failure by the marker text alone.
#include "edge/ffi/capsule_acquisition.hpp"

#include "base/log.hpp"
#include "base/python/args.hpp"
#include "base/python/ref.hpp"
#include "base/try.hpp"
#include "edge/ffi/edge_settings.hpp"
#include "persist/ffi/directory/directory_proxy.hpp"
#include "persist/ffi/engine_class.hpp"
#include "persist/ffi/op_capsule.hpp"

#include <fmt/format.h>

namespace morva::edge::ffi {

namespace {

using python::fail;
using python::Failure;
using python::PyErrorValue;
using python::Ref;

// Turns a str object into a C++ string and never fails. The buffer Python returns belongs to
// `text`, so it is copied out before the caller drops its reference. A null `text`, as left by a
// PyObject_Str that raised, and a str that has no UTF-8 form (a lone surrogate) both end as
// "<unprintable>".
std::string utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* utf8 = text != nullptr ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  // The pending error is cleared here because the callers are already building an error text and
  // would otherwise carry a second exception along.
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "<unprintable>";
  }
  // The explicit size keeps text with embedded NUL characters whole.
  return {utf8, static_cast<std::size_t>(size)};
}

// Formats an exception already taken from the interpreter: a ValueError holding "bad key" gives
// "ValueError: bad key". A `__str__` that raises leaves `shown` null, which utf8_of accepts.
std::string exception_text(PyObject* value) {
  Ref shown = Ref::steal(PyObject_Str(value));
  return fmt::format("{}: {}", python::type_qualname(value), utf8_of(shown.get()));
}

// Tests only that the attribute exists, not that it can be called. It clears the error indicator,
// so it must not be called while an exception still to be reported is pending.
bool has_method(PyObject* engine, const char* name) {
  const int found = PyObject_HasAttrString(engine, name);  // a raising look-up counts as absent
  PyErr_Clear();
  return found == 1;
}

// The capsule a method returned, checked as a capsule of `expected` name; its pointer.
struct CheckedCapsule {
  // Owns the reference that keeps `pointer` valid: whatever is read through the pointer must be
  // read or copied before this reference goes, unless the capsule is moved to another holder
  // first.
  Ref capsule;
  void* pointer = nullptr;
};

// `prefix` begins the name and pointer refusals ("engine.m()" or "m").
std::expected<CheckedCapsule, Failure> check_capsule(Ref result, std::string_view method,
                                                     std::string_view prefix, std::string_view version,
                                                     const char* expected) {
  // The exact type is asked for before any PyCapsule call. A method that returned the int 5 is
  // refused with "'int' object is not an instance of 'PyCapsule'"; None gets its own wording.
  if (!Py_IS_TYPE(result.get(), &PyCapsule_Type)) {
    const std::string mismatch = result.get() == Py_None
                                     ? std::string("'None' is not an instance of 'PyCapsule'")
                                     : fmt::format("'{}' object is not an instance of 'PyCapsule'",
                                                   python::type_qualname(result.get()));
    return fail(PyErrorValue::type_error(fmt::format(
        "engine.{}() did not return a PyCapsule (got {}); persist {} cohabitation contract violated", method,
        mismatch, version)));
  }
  // A null name is legal for an unnamed capsule, so only a pending exception makes it an error
  // here. An unnamed capsule goes on to the pointer check, which refuses it for not carrying the
  // expected name.
  const char* name = PyCapsule_GetName(result.get());
  if (name == nullptr && PyErr_Occurred() != nullptr)
    return fail(
        PyErrorValue::type_error(fmt::format("{}: capsule name: {}", prefix, take_pending_exception_text())));
  // Python compares the capsule's own name with `expected` and returns null with an exception set
  // when they differ. This comparison is what justifies the later casts, since a capsule's payload
  // is an untyped pointer.
  void* pointer = PyCapsule_GetPointer(result.get(), expected);
  if (pointer == nullptr) {
    std::string why = PyErr_Occurred() != nullptr ? take_pending_exception_text() : "null pointer";
    return fail(PyErrorValue::type_error(fmt::format("{}: pointer_checked: {}", prefix, why)));
  }
  // Moving the reference leaves the capsule object where it is, so the pointer read above stays
  // valid.
  return CheckedCapsule{std::move(result), pointer};
}

// Calls the method without arguments and checks what it returns. A missing method and one that
// raised end in the same TypeError, told apart only by the exception text at its end; callers that
// want a more specific message for a missing method ask has_method first.
std::expected<CheckedCapsule, Failure> acquire_required(PyObject* engine, const char* method,
                                                        const char* expected) {
  Ref result = Ref::steal(PyObject_CallMethod(engine, method, nullptr));
  if (!result)
    return fail(PyErrorValue::type_error(
        fmt::format("engine doesn't expose {} method (persist 2.7.0+ cohabitation surface required): {}",
                    method, take_pending_exception_text())));
  return check_capsule(std::move(result), method, fmt::format("engine.{}()", method), "2.7.0+", expected);
}

// Keeps a capsule object alive for as long as a native holder needs its payload; the last holder
// may go without the interpreter lock, so the reference is handed back through release_later.
std::shared_ptr<const void> keep_alive(Ref capsule) {
  // Ownership passes from the Ref to the shared_ptr. From here the deleter gives back this one
  // reference, once, when the last copy is gone.
  PyObject* held = capsule.release();
  return {held, [](const void* object) {
            python::release_later(static_cast<PyObject*>(const_cast<void*>(object)));
          }};
}

// Reads the payload as a `Box` with no check of its own: the capsule name passed at acquisition
// and the type given here must belong together. The result is a reference into the capsule's
// payload, so callers copy it while the CheckedCapsule is still in scope.
template <class Box>
const Box& box_of(const CheckedCapsule& checked) {
  return *static_cast<const Box*>(checked.pointer);
}

// Absent means the engine has no such method, Unavailable that the method exists but declined with
// its marker. Only Present comes with a filled CheckedCapsule; the other two carry an empty one
// that must not be passed to box_of.
enum class Optional : std::uint8_t { Absent, Unavailable, Present };

// Absent, unavailable or the capsule; a failure ends start-up.
std::expected<std::pair<Optional, CheckedCapsule>, Failure> acquire_optional(PyObject* engine,
                                                                             const char* method,
                                                                             std::string_view marker,
                                                                             std::string_view version,
                                                                             const char* expected) {
  if (!has_method(engine, method)) return std::pair{Optional::Absent, CheckedCapsule{}};
  Ref result = Ref::steal(PyObject_CallMethod(engine, method, nullptr));
  if (!result) {
    // The exception is taken out of the interpreter first, so the comparison below can call back
    // into Python with no error pending.
    const python::TakenError taken = python::take_pending();
    const Ref& owned_value = taken.value;
    // Both conditions must hold: a ValueError (or a subclass of it) and a text equal to the
    // marker. With the marker "trust_scoring_unavailable", a ValueError saying
    // "trust_scoring_unavailable: no key" is a failure, and so is a RuntimeError with the exact
    // text.
    if (owned_value && PyErr_GivenExceptionMatches(owned_value.get(), PyExc_ValueError) != 0) {
      Ref shown = Ref::steal(PyObject_Str(owned_value.get()));
      if (utf8_of(shown.get()) == marker) return std::pair{Optional::Unavailable, CheckedCapsule{}};
    }
    const std::string text = owned_value ? exception_text(owned_value.get()) : std::string("unknown error");
    return fail(PyErrorValue::type_error(fmt::format("engine.{}() raised: {}", method, text)));
  }
  // A method that returned something has made its claim: a wrong type or name is a failure here,
  // not a reason to degrade.
  auto checked = check_capsule(std::move(result), method, method, version, expected);
  MORVA_TRY(checked);
  return std::pair{Optional::Present, std::move(*checked)};
}

}  // namespace

// Takes the exception out of the interpreter, so a second call in a row has nothing left to report
// and gives "unknown error".
std::string take_pending_exception_text() {
  const python::TakenError taken = python::take_pending();
  return taken.value ? exception_text(taken.value.get()) : std::string("unknown error");
}

// Fills the result step by step and returns at the first failure, which drops whatever was
// gathered so far. The executor has to come before the directory, whose proxy is built on it.
std::expected<EngineCapsules, Failure> acquire_engine_capsules(PyObject* engine) {
  EngineCapsules out;

  // An object with none of the engine's capsule methods is no engine at all (a path, a DSN).
  if (!has_method(engine, "runtime_handle_capsule") && !has_method(engine, "executor_capsule") &&
      !has_method(engine, "directory_ops_capsule")) {
    // One of the three methods is enough to get past this point, so that an engine lacking only
    // some of them gets the message about the one it lacks.
    return fail(PyErrorValue::type_error(fmt::format(
        "init_edge_runtime(): expected a morva_persist.Engine for 'engine', got a '{}' object; open one "
        "with morva_persist.Engine(dsn, signing_key_id, ...) and pass it",
        python::type_qualname(engine))));
  }
  // A closed engine (or one inherited across fork) says so, not that it lacks a capsule.
  if (auto type = persist::ffi::engine_type(); type && PyObject_TypeCheck(engine, *type) != 0) {
    // Asked only of instances of the engine class itself. Another object that offers the capsule
    // methods skips this and is judged by its capsules.
    auto alive = persist::ffi::alive_engine(engine);
    if (!alive) return std::unexpected(std::move(alive.error()));
  }
  if (!has_method(engine, "runtime_handle_capsule"))
    return fail(PyErrorValue::runtime_error(
        "persist v2.8.0+ required: the engine does not expose runtime_handle_capsule(); pass the "
        "morva_persist.Engine of this same morva installation (the edge runs inside the engine's library)"));
  auto runtime =
      acquire_required(engine, "runtime_handle_capsule", persist::ffi::RUNTIME_HANDLE_CAPSULE_NAME);
  MORVA_TRY(runtime);
  // Copies the shared_ptr out of the capsule's payload, so the runtime stays alive after the
  // capsule reference is dropped at the end of this function.
  out.runtime = box_of<std::shared_ptr<Runtime>>(*runtime);

  if (!has_method(engine, "executor_capsule"))
    return fail(PyErrorValue::runtime_error(
        "persist v3.13.0+ required for ABI-stable async cohabitation: the engine does not expose "
        "executor_capsule(); pass the morva_persist.Engine of this same morva installation"));
  auto executor = acquire_required(engine, "executor_capsule", persist::ffi::EXECUTOR_CAPSULE_NAME);
  MORVA_TRY(executor);
  {
    // Unlike the runtime's box, this capsule points to a CapsulePayload, whose `handle` in turn
    // points to the executor.
    const auto* payload = static_cast<const persist::ffi::CapsulePayload*>(executor->pointer);
    const auto* handle = static_cast<const persist::ffi::AsyncExecutor*>(payload->handle);
    // Both pointers are tested before the version is read, because the version itself sits behind
    // the vtable.
    if (handle == nullptr || handle->vtable == nullptr)
      return fail(PyErrorValue::runtime_error("persist executor_capsule carries no executor"));
    // Only equality passes. For an edge built for version 5, capsules reporting 4 and 6 are both
    // refused, before the executor is copied or used.
    if (handle->vtable->abi_version != persist::ffi::ASYNC_EXECUTOR_ABI_VERSION)
      return fail(PyErrorValue::runtime_error(
          fmt::format("persist executor_capsule ABI version mismatch — capsule v{}, edge expects v{}; "
                      "the engine comes from another morva build: import morva_persist and morva_edge "
                      "from the same installation",
                      handle->vtable->abi_version, persist::ffi::ASYNC_EXECUTOR_ABI_VERSION)));
    // The capsule moves into `keep` before `*handle` is copied below; `handle` remains readable
    // because `keep` now owns the same object.
    auto keep = keep_alive(std::move(executor->capsule));
    // The executor struct is copied, but its vtable pointer still leads into what the engine
    // supplied. Pairing the copy with the capsule's owner gives both one lifetime.
    auto copy = std::make_shared<const std::pair<std::shared_ptr<const void>, persist::ffi::AsyncExecutor>>(
        std::move(keep), *handle);
    // An aliasing shared_ptr: it points at the executor but counts references on the whole pair,
    // so each holder of the executor also keeps the capsule alive.
    out.executor = SharedExecutor(copy, &copy->second);
  }

  if (!has_method(engine, "directory_ops_capsule"))
    return fail(PyErrorValue::runtime_error(
        "persist v11.8.2+ required for the ABI-stable directory ops proxy: the engine does not expose "
        "directory_ops_capsule(); pass the morva_persist.Engine of this same morva installation"));
  auto directory = acquire_required(engine, "directory_ops_capsule", persist::ffi::DIRECTORY_CAPSULE_NAME);
  MORVA_TRY(directory);
  {
    const auto* payload = static_cast<const persist::ffi::CapsulePayload*>(directory->pointer);
    const auto* handle = static_cast<const persist::ffi::OpCapsuleHandle*>(payload->handle);
    if (handle == nullptr || handle->vtable == nullptr)
      return fail(
          PyErrorValue::runtime_error("init_edge_runtime: build_ops_directory (directory_ops_capsule) "
                                      "failed: capsule carries no handle"));
    persist::ffi::DirectoryProxyOptions options;
    // The proxy is given the raw data and vtable pointers from this capsule, so the capsule's
    // reference travels with it in the options.
    options.capsule_keepalive = keep_alive(std::move(directory->capsule));
    auto proxy =
        persist::ffi::make_directory_proxy(out.executor, handle->data, handle->vtable, std::move(options));
    if (!proxy)
      return fail(PyErrorValue::runtime_error(
          fmt::format("init_edge_runtime: build_ops_directory (directory_ops_capsule) failed: {}",
                      proxy.error().message())));
    out.directory = std::move(*proxy);
  }

  // No has_method check precedes this one or the keyring's: a missing method is reported by
  // acquire_required as a TypeError.
  auto backend = acquire_required(engine, "outbound_queue_capsule", persist::ffi::BACKEND_CAPSULE_NAME);
  MORVA_TRY(backend);
  out.backend = box_of<persist::engine::BackendDispatch>(*backend);

  auto keyring =
      acquire_required(engine, "keyring_signer_capsule", persist::ffi::KEYRING_SIGNER_CAPSULE_NAME);
  MORVA_TRY(keyring);
  out.keyring = box_of<persist::ffi::KeyringSignerHandle>(*keyring);

  // The version here goes only into the refusal text for a result that is no capsule; nothing
  // compares it with the engine's version.
  auto scoring = acquire_optional(engine, "trust_scoring_capsule", "trust_scoring_unavailable", "3.5.1",
                                  persist::ffi::TRUST_SCORING_CAPSULE_NAME);
  MORVA_TRY(scoring);
  // Only Present sets `trust_scoring`. The other two outcomes leave the field at its default and
  // start-up goes on, with a log event as the visible trace.
  switch (scoring->first) {
    case Optional::Absent:
      log::log_event(
          PY_LOG_TARGET, log::LogLevel::Warn,
          "morva_persist.Engine does not expose trust_scoring_capsule() (persist < 3.5.1); falling back "
          "to None posture for dispatch_inbound trust short-circuit. This edge build expects persist "
          "3.6.3 or later.");
      break;
    case Optional::Unavailable:
      log::log_event(PY_LOG_TARGET, log::LogLevel::Info,
                     "inbound envelopes are not gated by a trust score: the engine has no trust-scoring hook "
                     "(the default; set_trust_threshold and install_trust_resolver gate them)");
      break;
    case Optional::Present:
      out.trust_scoring = box_of<std::shared_ptr<const persist::federation::TrustScoring>>(scoring->second);
      break;
  }
  return out;
}

// Success has two forms: a signer, or null when the engine has none to offer. The caller must test
// for null and use the keyring signer then; an error is returned only for real failures.
std::expected<std::shared_ptr<const persist::store::LocalSigner>, Failure> acquire_local_signer(
    PyObject* engine) {
  constexpr std::string_view FALLBACK =
      "falling back to keyring_signer for Mesh transport identity. Under keyring_storage_kind = "
      "hardware_hsm_only "
      "this fallback will fail when the mesh transport starts, with 'federation Ed25519 pubkey must be 32 "
      "bytes, got "
      "65'.";
  auto local = acquire_optional(engine, "local_signer_capsule", "local_signer_unavailable", "3.1.1",
                                persist::ffi::LOCAL_SIGNER_CAPSULE_NAME);
  MORVA_TRY(local);
  // Both degraded outcomes warn, whereas an unavailable trust-scoring hook is only logged at info
  // level: here each of them changes which key the transport identity rests on.
  switch (local->first) {
    case Optional::Absent:
      log::log_event(
          PY_LOG_TARGET, log::LogLevel::Warn,
          fmt::format("morva_persist.Engine does not expose local_signer_capsule() (persist < 3.1.1); {} "
                      "This edge build expects persist 3.2.0 or later.",
                      FALLBACK));
      return nullptr;
    case Optional::Unavailable:
      log::log_event(
          PY_LOG_TARGET, log::LogLevel::Warn,
          fmt::format("morva_persist.Engine raised local_signer_unavailable from local_signer_capsule(); "
                      "{} Upgrade the agent's cohab-init path to construct morva_persist.Engine with "
                      "local_key_id + local_key_path (Engine.from_shared_with_local, persist v2.12.0+ / "
                      "#112).",
                      FALLBACK));
      return nullptr;
    case Optional::Present:
      break;
  }
  // The shared_ptr is copied into the result before `local` and its capsule reference are
  // destroyed.
  return box_of<std::shared_ptr<const persist::store::LocalSigner>>(local->second);
}

}  // namespace morva::edge::ffi
