// The edge's FederationDirectory over the engine's directory capsule
// ("morva_persist::directory_ops_v1"): 28 operations cross the capsule as one DirectoryOp message
// and one DirectoryOpResult reply each (and the hybrid verification, below), 53 fail at once as Unsupported
// naming themselves, and the other 47 run the interface's default bodies over the proxy's own operations (the
// fifteen "not implemented" defaults among them answer Backend at once).
//
// Invariants: the proxy holds the executor handle, the capsule's data pointer and its table, and
// optionally a reference that keeps the capsule (and so `data`) alive, fixed for its life: no
// cache, no counters, no lock. A forwarded call makes exactly one request and waits once, at most
// the reply time-out, with no retry; refused and not-implemented calls never touch the capsule. A
// reply `Err` becomes Backend with its text unchanged; any variant but the expected one is
// Backend "directory ops proxy: unexpected result variant". Dropping the proxy releases its
// executor reference and its keep-alive; the capsule's own release is never called by it.
// Thread safety: any number of calls at once from any thread that is not one of the engine
// runtime's workers (a call waits for a task on that runtime).
// Not here: the serving side of the capsule, the message and reply records (capsule_ops.hpp).
#pragma once

#include "persist/federation/federation_directory.hpp"
#include "persist/federation/verify_hybrid_via_directory.hpp"
#include "persist/ffi/directory/directory_trace.hpp"
#include "persist/ffi/op_capsule.hpp"
#include "persist/records/capsule_ops.hpp"
#include "persist/records/signing/verify_hybrid.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::ffi {

struct DirectoryProxyOptions {
  // How long one call waits for its reply before it fails.
  std::chrono::milliseconds reply_timeout = DEFAULT_OP_REPLY_TIMEOUT;
  // Held for the proxy's life: whatever keeps the capsule's `data` valid (the capsule object's
  // owner). Released without the interpreter lock, so it must not be a bare Python reference.
  std::shared_ptr<const void> capsule_keepalive;
};

// The proxy over a directory capsule's `data` and `table`, spawning through `executor`. Backend
// "directory ops proxy: directory capsule ABI version mismatch (capsule={}, expected=1) — pin
// floor too low" when the table announces another version (read as 32 bits).
[[nodiscard]] federation::Result<std::shared_ptr<federation::FederationDirectory>> make_directory_proxy(
    std::shared_ptr<const AsyncExecutor> executor, void* data, const OpCapsuleTable* table,
    DirectoryProxyOptions options = {});

// The hybrid verification of an envelope or record for a proxy's caller: one
// `VerifyHybridViaDirectory` round trip, so the engine applies the key's validity window and its
// revocations (the proxy carries no revocation listing). A failed round trip is the crypto error
// "federation directory lookup: {}"; the engine's own error comes back as a crypto error with its
// text. nullopt when `directory` is not a proxy.
[[nodiscard]] std::optional<federation::DirectoryVerification> verify_hybrid_through_proxy(
    const federation::FederationDirectory& directory, ByteView canonical_bytes, std::string_view key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    const records::HybridPolicy& policy, std::optional<Duration> row_age);

// The same round trip without waiting, for a caller whose thread must go on meanwhile: `answered`
// runs once, on the engine's thread, with what the call above would give. Gives the proxy's reply
// time-out, for the caller to wait no longer (and then to answer `unanswered_verification`), or
// nullopt when `directory` is not a proxy (nothing is sent, `answered` never runs).
[[nodiscard]] std::optional<std::chrono::milliseconds> verify_hybrid_through_proxy_then(
    const federation::FederationDirectory& directory, ByteView canonical_bytes, std::string_view key_id,
    std::string_view ed25519_sig_b64, std::optional<std::string_view> ml_dsa_65_sig_b64,
    const records::HybridPolicy& policy, std::optional<Duration> row_age,
    std::move_only_function<void(federation::DirectoryVerification)> answered);

// What the verification above gives when its reply did not come within `timeout`, and when its
// answer was dropped unsent.
[[nodiscard]] federation::DirectoryVerification unanswered_verification(std::chrono::milliseconds timeout);
[[nodiscard]] federation::DirectoryVerification dropped_verification();

// A forwarded call writes its request as compact JSON, traces it ("SEND") when
// MORVA_PERSIST_TRACE is set (read once per process), waits for the one reply, traces the
// request again ("RECV") and reads the reply. Backend "directory ops proxy: directory op producer
// dropped without responding" when the task answers as dropped, "directory ops proxy: no reply
// within {} ms" after the time-out, "directory ops proxy: result deserialize failure: {}" when
// the reply does not read.

}  // namespace morva::persist::ffi
