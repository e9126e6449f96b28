// The edge's FederationDirectory over the engine's directory capsule
// ("morva_persist::directory_ops_v1"): 27 operations cross the capsule as one DirectoryOp message
// and one DirectoryOpResult reply each, 53 fail at once as Unsupported naming themselves, and the
// other 47 run the interface's default bodies over the proxy's own operations (the fifteen
// "not implemented" defaults among them answer Backend at once).
//
// Invariants: the proxy holds only the executor handle, the capsule's data pointer and its table,
// fixed for its life: no cache, no counters, no lock. A forwarded call makes exactly one request
// and waits exactly once, with no retry and no time limit; refused and not-implemented calls
// never touch the capsule. A reply `Err` becomes Backend with its text unchanged; any variant but
// the expected one is Backend "directory ops proxy: unexpected result variant". Dropping the proxy
// releases its executor reference; the capsule's own release is never called (the capsule must
// outlive the proxy).
// Thread safety: any number of calls at once from any thread that is not one of the engine
// runtime's workers (a call waits for a task on that runtime).
// Not here: the serving side of the capsule, the message and reply records (capsule_ops.hpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "persist/federation/federation_directory.hpp"
#include "persist/ffi/op_capsule.hpp"
#include "persist/records/capsule_ops.hpp"

namespace morva::persist::ffi {

// The proxy over a directory capsule's `data` and `table`, spawning through `executor`. Backend
// "directory ops proxy: directory capsule ABI version mismatch (capsule={}, expected=1) — pin
// floor too low" when the table announces another version (read as 32 bits).
[[nodiscard]] federation::Result<std::shared_ptr<federation::FederationDirectory>> make_directory_proxy(
    std::shared_ptr<const AsyncExecutor> executor, void* data, const OpCapsuleTable* table);

// A forwarded call writes its request as compact JSON, traces it ("SEND") when
// MORVA_PERSIST_TRACE is set (read once per process), waits for the one reply, traces it
// ("RECV") and reads it. Backend "directory ops proxy: directory op producer dropped without
// responding" when the task answers as dropped, "directory ops proxy: result deserialize failure:
// {}" when the reply does not read.

// "[morva_persist directory_op] {phase} {text}" with at most the first 90 bytes of `text`, cut
// back to a whole UTF-8 character.
[[nodiscard]] std::string directory_trace_line(std::string_view phase, std::string_view text);

}  // namespace morva::persist::ffi
