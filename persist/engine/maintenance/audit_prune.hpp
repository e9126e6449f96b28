// Pruning of one tenant's audit chain: the oldest entries recorded before an instant move into
// one archive range, whose anchor (the entry hash of the last archived entry) is what the first
// live entry links to, and leave the live log.
//
// Invariants: only a prefix of the chain is pruned, in sequence order, so the live chain stays
// contiguous; the archive row and the deletion are one transaction, so the entries are either
// archived and gone or untouched. The archive holds every column of every archived entry (binary
// columns in hex) as a JSON array, so the range can still be verified. An entry whose recorded
// time or entry hash does not read fails the prune naming its table and column.
#pragma once

#include "base/time.hpp"
#include "persist/engine/engine_handles.hpp"
#include "persist/engine/maintenance/retention.hpp"
#include "persist/records/analytics/operational_records.hpp"

#include <string>

namespace morva::persist::engine::maintenance {

// `entries_removed` 0 and no anchor when no entry of the tenant is older than `before`. Errors
// (Backend): "prune_audit_chain: {}", "prune_audit_chain pool: {}", the damaged entry's
// "{table}.{column} of entry {sequence}: {}".
[[nodiscard]] MaintenanceResult<records::PruneReport> maintenance_prune_audit_chain(
    const BackendDispatch& backend, const std::string& tenant, Timestamp before);

}  // namespace morva::persist::engine::maintenance
