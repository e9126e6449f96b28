// The shared-instance lease election on both backends, as steps that take the current time from
// their caller (the directory operations pass the system clock; tests pass fixed instants), and
// the lease row readers the steps share.
//
// Invariants: an acquisition is one conditional upsert that inserts the row or takes over a row
// whose heartbeat is strictly earlier than the cutoff, and returns the row it wrote in the same
// statement; a heartbeat or release matches instance_name, lease_version and owner_pid together.
// On SQLite both lease times are held as RFC 3339 "YYYY-MM-DDTHH:MM:SS.ffffffZ" (lease_time_text),
// so the staleness test is a text comparison. A stored lease value that does not read is the
// operation's Backend error naming table and column.
// Not here: the clock and argument rules (federation/shared_instance.hpp).
#pragma once

#include "base/time.hpp"
#include "persist/records/keys/shared_instance_lease.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::store {

// The SQLite text of a lease time: six fraction digits (truncated) and "Z".
[[nodiscard]] std::string lease_time_text(Timestamp t);

// One shared_instance_leases row read by column name.
[[nodiscard]] federation::Result<records::SharedInstanceLease> pg_row_to_shared_instance_lease(PgRow row);
[[nodiscard]] std::expected<records::SharedInstanceLease, SqliteError> sqlite_row_to_shared_instance_lease(
    const SqliteStatement& row);

// The lease row of `instance_name` on a connection whose lock the caller holds; none when there
// is no row. Failures read "{label}: {message}".
[[nodiscard]] federation::Result<std::optional<records::SharedInstanceLease>>
sqlite_query_shared_instance_lease(SqliteDb& db, std::string_view instance_name, std::string_view label);

// try_acquire_shared_instance at the instant `now`.
[[nodiscard]] federation::Result<std::optional<records::SharedInstanceLease>>
sqlite_try_acquire_shared_instance_at(const SqliteBackend& backend, std::string_view instance_name,
                                      std::uint32_t owner_pid, std::string_view owner_hostname,
                                      std::optional<Duration> stale_after, Timestamp now);
[[nodiscard]] federation::Result<std::optional<records::SharedInstanceLease>>
pg_try_acquire_shared_instance_at(const PostgresBackend& backend, std::string_view instance_name,
                                  std::uint32_t owner_pid, std::string_view owner_hostname,
                                  std::optional<Duration> stale_after, Timestamp now);

// heartbeat_shared_instance at the instant `now`.
[[nodiscard]] federation::Result<std::optional<records::SharedInstanceLease>>
sqlite_heartbeat_shared_instance_at(const SqliteBackend& backend, const records::SharedInstanceLease& lease,
                                    Timestamp now);
[[nodiscard]] federation::Result<std::optional<records::SharedInstanceLease>> pg_heartbeat_shared_instance_at(
    const PostgresBackend& backend, const records::SharedInstanceLease& lease, Timestamp now);

}  // namespace morva::persist::store
