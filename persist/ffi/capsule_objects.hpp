// The Python capsule objects over the engine's capsule handles: the executor, signer,
// outbound-queue and directory capsules, one shared destructor, and the consumer's checked look-up of a
// capsule's handle.
//
// A capsule's pointer is a CapsulePayload whose first word is the handle (op_capsule.hpp); the
// capsule owns the payload and the handle, and its destructor releases them exactly once, with
// the interpreter lock let go meanwhile (the last runtime reference joins worker threads, which
// may be waiting for that lock). Lock held for every function here.
#pragma once

#include "base/python/failure.hpp"
#include "base/runtime.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/ffi/op_capsule.hpp"
#include "persist/ffi/signer_capsule.hpp"
#include "persist/store/queue/outbound_queue.hpp"

#include <atomic>
#include <expected>
#include <memory>

namespace morva::persist::ffi {

// "morva_persist::executor_capsule_v1" over one strong reference to `runtime`. Failure: the
// Python error raised while creating it (nothing is left behind).
[[nodiscard]] python::Outcome make_executor_capsule(std::shared_ptr<Runtime> runtime);
// "morva_persist::signer_ops_v1" over the signer parts.
[[nodiscard]] python::Outcome make_signer_ops_capsule(SignerParts parts);
// "morva_persist::outbound_queue_ops_v1" over one reference to the engine's queue.
[[nodiscard]] python::Outcome make_outbound_queue_ops_capsule(std::shared_ptr<store::OutboundQueue> queue);
// "morva_persist::directory_ops_v1" over one more reference to `directory`; a new capsule per
// call. With `engine_closed` (the engine's closed flag), tasks built after the engine closed
// answer Err without touching the directory.
[[nodiscard]] python::Outcome make_directory_ops_capsule(
    std::shared_ptr<const federation::FederationDirectory> directory,
    std::shared_ptr<const std::atomic<bool>> engine_closed = nullptr);
// The same over the engine's open backend.
[[nodiscard]] python::Outcome make_directory_ops_capsule(
    const engine::BackendDispatch& backend, std::shared_ptr<const std::atomic<bool>> engine_closed);

// The destructor of every capsule above: frees the owned name when present, the payload, and
// (when word 0 is set) the handle through its table's drop.
void op_capsule_destructor(PyObject* capsule) noexcept;

// The handle of a capsule named exactly `name`, its table's version checked against `expected`.
// A capsule of another name raises the interpreter's ValueError; another version is ValueError
// "{name}: capsule ABI version mismatch (capsule={}, expected={})".
[[nodiscard]] std::expected<const OpCapsuleHandle*, python::Failure> op_capsule_handle(
    PyObject* capsule, const char* name, std::uint32_t expected);
[[nodiscard]] std::expected<const AsyncExecutor*, python::Failure> executor_capsule_handle(PyObject* capsule);

}  // namespace morva::persist::ffi
