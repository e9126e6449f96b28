// Adoption of a granting authority's re-signed copy of a node's own self-signed key row: the row
// is replaced in place once, so that it can root, and never again.
//
// Invariants: the record passes the registration gate (strict hybrid signature by a registered
// signer in force) before anything else; only a self-signed row is replaced, only by a record
// signed by a granting authority (an accord holder in force, rooted at the pinned anchor), and never with
// another Ed25519 key; an anchored row holding the same record is a harmless repeat; the one write re-checks
// in its WHERE clause the facts the decision rested on (still self-signed, same Ed25519 key) and zero changed
// rows is a Conflict, never retried. Every refusal comes before the write. Not here: the Python conversion.
#pragma once

#include "morva-verify-core/genesis.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/records/keys/key_record.hpp"

#include <span>

namespace morva::persist::engine::keys {

enum class ScrubUpgradeOutcome { Upgraded, AlreadyAdopted };

// "upgraded" / "already_adopted".
[[nodiscard]] std::string_view scrub_upgrade_outcome_text(ScrubUpgradeOutcome outcome);

// Errors: the registration gate's; InvalidArgument "adopt_scrub_upgrade requires a granting-authority
// record (scrub_key_id != key_id)", "adopt_scrub_upgrade {}: signer {} is not a granting authority (an
// accord holder rooted at the pinned anchor)", "adopt_scrub_upgrade: no existing row for {} — use
// register_federation_key"; Conflict "adopt_scrub_upgrade {}: pubkey change refused (different
// identity)", "adopt_scrub_upgrade {}: already anchored to a different record (downgrade/replace
// refused)", "adopt_scrub_upgrade {}: row changed concurrently"; Backend "adopt_scrub_upgrade {}: {}"
// (the database's text), the directory read's and the pool's.
[[nodiscard]] federation::Result<ScrubUpgradeOutcome> adopt_scrub_upgrade(const EngineHandles& handles,
                                                                          records::KeyRecord record);
// The same against a given anchor and instant (the registration gate's and the authority's).
[[nodiscard]] federation::Result<ScrubUpgradeOutcome> adopt_scrub_upgrade(
    const EngineHandles& handles, records::KeyRecord record, std::span<const verify::Ed25519PublicKey> anchor,
    Timestamp now);

}  // namespace morva::persist::engine::keys
