// What one directory-capsule operation does to the engine's directory: each `DirectoryOp` runs
// one directory call (or one of the three rule walks) and answers one `DirectoryOpResult`.
//
// Invariants: a directory error is the reply Err with the error's display text (its kind is not
// carried); the reachability walk never answers Err (a failed read is SubstrateUnavailable) and
// neither does the hybrid check (its refusal is HybridVerify's own Err). PutPublicKey is a
// registration: the record's signature must pass the same admission as the engine's key
// registration before the row is written; the capsule never writes an unverified key. The walks
// are the federation layer's (admission_checks.hpp, topology.hpp), clamped to 16 levels.
// Thread safety: any number of runs at once; each shares only the directory.
// Not here: reading the op text and carrying the reply (directory_ops_capsule.hpp).
#pragma once

#include "base/time.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/records/capsule_ops.hpp"

namespace morva::persist::ffi {

// Whether a put is its record's owner's own hand-over (KeyRecord::from_owner,
// SignedAttestation::from_signer): only what the replication bridge hands in through the
// capsule's delivered table, never anything the op text says.
enum class Delivery : bool { relayed, by_its_signer };

// Runs `op` against `directory`; `now` is the instant the walks and the hybrid check judge expiry
// and revocations at (a key registration is judged at the current time).
[[nodiscard]] records::DirectoryOpResult execute_directory_op(
    const federation::FederationDirectory& directory, const records::DirectoryOp& op,
    Timestamp now = Timestamp::now(), Delivery delivery = Delivery::relayed);

}  // namespace morva::persist::ffi
