// The engine's federation directory behind the capsule "morva_persist::directory_ops_v1":
// another module runs directory operations by sending one `DirectoryOp` as JSON text and
// receiving one `DirectoryOpResult` (directory_op_executor.hpp says what each does).
//
// Invariants: `data` is a cell holding one shared reference to the directory (and to the
// engine's closed flag, when given); `build_op` takes one more of each into the task it returns,
// so a task outlives the capsule and never points into a released backend. A task answers once:
// the result as compact JSON, or the null text when it is dropped unrun (op_capsule.hpp). Once
// the engine is closed a task answers Err "directory op refused: the engine is closed" without
// touching the directory. With MORVA_PERSIST_TRACE set, one op writes the trace lines BUILD_OP,
// EXECUTE, COMPLETE and CALLBACK, each with the op text cut to 90 bytes (directory_trace.hpp).
// Thread safety: `build_op` may run on any thread at once with others; it reads the op text and
// allocates, never blocks and never answers itself.
// Not here: the Python capsule object (capsule_objects.hpp), the consumer side (directory_proxy.hpp).
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/ffi/op_capsule.hpp"

#include <atomic>
#include <memory>

namespace morva::persist::ffi {

// A handle {cell, static table}; freed by release_capsule_handle. `engine_closed` may be null
// (a directory that is never closed under the capsule).
[[nodiscard]] OpCapsuleHandle* new_directory_ops_handle(
    std::shared_ptr<const federation::FederationDirectory> directory,
    std::shared_ptr<const std::atomic<bool>> engine_closed = nullptr) noexcept;

// The static table {DIRECTORY_ABI_VERSION, build_op, drop}.
[[nodiscard]] const OpCapsuleTable& directory_ops_table();

// For a capsule of this library's directory table (`table`), the table whose ops run as their
// record's owner's own hand-over (a key record's from_owner, an attestation's from_signer), over
// the same cell; none for any other table. Only the replication bridge's puts of a record whose
// owner is the peer its transport authenticated take it (directory_proxy.hpp). Hidden: the bridge
// is in this library, and a host that loads it must not reach the table by its symbol.
[[nodiscard]] __attribute__((visibility("hidden"))) const OpCapsuleTable* delivered_ops_table(
    const OpCapsuleTable* table);

}  // namespace morva::persist::ffi
