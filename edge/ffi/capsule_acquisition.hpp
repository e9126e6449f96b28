// Taking the engine's capsules at start-up: the five required ones (runtime, executor, directory
// operations, store backend, keyring signer) and the two optional ones (trust scoring, local
// signer). Required capsules never degrade: a missing method, a raising method, a result that is
// not exactly a capsule or a capsule of another name ends start-up. The optional ones degrade only
// for a missing method and for ValueError with the exact marker text.
//
// What is kept holds the engine's runtime, backend and signers alive; the executor and directory
// proxy keep their capsule objects alive (released later without the interpreter lock).
// Lock held for everything here; nothing blocks on the runtime.
#pragma once

#include "base/python/failure.hpp"
#include "base/runtime.hpp"
#include "edge/ffi/edge_startup.hpp"
#include "edge/ffi/run_async.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/federation/admission_gate.hpp"
#include "persist/ffi/boxed_capsules.hpp"
#include "persist/store/directory/local_signer.hpp"

#include <expected>
#include <memory>
#include <string>

namespace morva::edge::ffi {

// The required capsules and the optional trust-scoring hook, in the fixed order.
[[nodiscard]] std::expected<EngineCapsules, python::Failure> acquire_engine_capsules(PyObject* engine);

// The optional local signer: null when the engine lacks the method or says it is unavailable
// (each with its WARN event); the failure otherwise.
[[nodiscard]] std::expected<std::shared_ptr<const persist::store::LocalSigner>, python::Failure>
acquire_local_signer(PyObject* engine);

// The pending Python exception as "TypeName: message" (cleared). Lock held.
[[nodiscard]] std::string take_pending_exception_text();

}  // namespace morva::edge::ffi
