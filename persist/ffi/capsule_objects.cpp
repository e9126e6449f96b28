// Capsule objects: payload allocation, creation under the fixed names, the shared destructor.
#include "persist/ffi/capsule_objects.hpp"

#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "persist/ffi/directory_ops_capsule.hpp"
#include "persist/ffi/executor_capsule.hpp"
#include "persist/ffi/outbound_queue_capsule.hpp"

#include <fmt/format.h>

#include <string>

namespace morva::persist::ffi {

namespace {

// Wraps a handle; on failure the handle is released again and the pending error returned.
python::Outcome wrap_handle(void* handle, const char* name) {
  // The local owner covers the time until the capsule exists: if creation fails, the payload is
  // freed on return, and once it succeeds the release below hands it over, so it is never freed
  // twice.
  auto payload = std::make_unique<CapsulePayload>(CapsulePayload{handle, nullptr, 0});
  // PyCapsule_New stores the name pointer without copying the text, so `name` must outlive the
  // capsule.
  PyObject* capsule = PyCapsule_New(payload.get(), name, &op_capsule_destructor);
  // No capsule means its destructor will never run, so the handle has to be released by hand here.
  if (capsule == nullptr) {
    release_capsule_handle(handle);
    return python::fail(python::fetch_pending_error());
  }
  (void)payload.release();  // the capsule owns it now
  return python::Ref::steal(capsule);
}

}  // namespace

python::Outcome make_executor_capsule(std::shared_ptr<Runtime> runtime) {
  return wrap_handle(new_async_executor(std::move(runtime)), EXECUTOR_CAPSULE_NAME);
}

python::Outcome make_signer_ops_capsule(SignerParts parts) {
  return wrap_handle(new_signer_ops_handle(std::move(parts)), SIGNER_CAPSULE_NAME);
}

python::Outcome make_outbound_queue_ops_capsule(std::shared_ptr<store::OutboundQueue> queue) {
  return wrap_handle(new_outbound_queue_ops_handle(std::move(queue)), OUTBOUND_QUEUE_CAPSULE_NAME);
}

python::Outcome make_directory_ops_capsule(std::shared_ptr<const federation::FederationDirectory> directory,
                                           std::shared_ptr<const std::atomic<bool>> engine_closed) {
  return wrap_handle(new_directory_ops_handle(std::move(directory), std::move(engine_closed)),
                     DIRECTORY_CAPSULE_NAME);
}

// Every alternative the backend can hold must convert to a shared directory pointer, or the visit
// does not compile. The converted copy is one more strong reference, so the capsule can outlive
// the caller's `backend`.
python::Outcome make_directory_ops_capsule(const engine::BackendDispatch& backend,
                                           std::shared_ptr<const std::atomic<bool>> engine_closed) {
  // The backend object is the directory; the reference counts the backend's own block.
  auto directory = std::visit(
      [](const auto& held) -> std::shared_ptr<const federation::FederationDirectory> { return held; },
      backend);
  // The argument is now a shared pointer, so this picks the overload above and does not recurse.
  return make_directory_ops_capsule(std::move(directory), std::move(engine_closed));
}

void op_capsule_destructor(PyObject* capsule) noexcept {
  // Looking the pointer up under the capsule's own name makes the name check pass whatever the
  // capsule is called, which lets one destructor serve all of them.
  auto* payload = static_cast<CapsulePayload*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
  if (payload == nullptr) {
    // A destructor has no caller to report to, so the error set by the failed look-up is dropped
    // here instead of surfacing in unrelated Python code.
    PyErr_Clear();
    return;
  }
  std::unique_ptr<CapsulePayload> owned(payload);
  // Payloads made by wrap_handle carry a null name, for which this owner does nothing.
  std::unique_ptr<char[]> name(owned->owned_name);
  if (owned->handle == nullptr) return;
  // Declared last, so it ends first: the handle is dropped without the interpreter lock, the lock
  // is retaken, and then the name and the payload are freed.
  const python::GilRelease released;
  release_capsule_handle(owned->handle);
}

namespace {

// The result is borrowed: the capsule still owns the handle, so the caller must keep the capsule
// alive while using it.
std::expected<const void*, python::Failure> payload_handle(PyObject* capsule, const char* name) {
  auto* payload = static_cast<const CapsulePayload*>(PyCapsule_GetPointer(capsule, name));
  if (payload == nullptr) return python::fail(python::fetch_pending_error());
  if (payload->handle == nullptr)
    return python::fail(python::PyErrorValue::value_error(std::string(name) + ": capsule holds no handle"));
  return payload->handle;
}

python::PyErrorValue version_mismatch(const char* name, std::uint64_t found, std::uint64_t expected) {
  return python::PyErrorValue::value_error(
      fmt::format("{}: capsule ABI version mismatch (capsule={}, expected={})", name, found, expected));
}

}  // namespace

std::expected<const OpCapsuleHandle*, python::Failure> op_capsule_handle(PyObject* capsule, const char* name,
                                                                         std::uint32_t expected) {
  auto handle = payload_handle(capsule, name);
  MORVA_TRY(handle);
  // The capsule's name is the only evidence of what the untyped pointer refers to, so this cast
  // must stay behind the name check in payload_handle.
  const auto* op = static_cast<const OpCapsuleHandle*>(*handle);
  const std::uint32_t found = announced_abi_version(*op->vtable);
  if (found != expected) return python::fail(version_mismatch(name, found, expected));
  return op;
}

std::expected<const AsyncExecutor*, python::Failure> executor_capsule_handle(PyObject* capsule) {
  auto handle = payload_handle(capsule, EXECUTOR_CAPSULE_NAME);
  MORVA_TRY(handle);
  const auto* executor = static_cast<const AsyncExecutor*>(*handle);
  // The executor's table starts with a 64-bit version, unlike the 32-bit one of the op tables, so
  // it is compared here directly and not through op_capsule_handle.
  if (executor->vtable->abi_version != ASYNC_EXECUTOR_ABI_VERSION)
    return python::fail(
        version_mismatch(EXECUTOR_CAPSULE_NAME, executor->vtable->abi_version, ASYNC_EXECUTOR_ABI_VERSION));
  return executor;
}

}  // namespace morva::persist::ffi
