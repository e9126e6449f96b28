// Shared-instance leases (slots 96-99) on both backends: the election of one holder per instance
// name, its heartbeats, lookup and release.
//
// Invariants: two callers racing for one name cannot both win, because the loser's conflict
// update sees the winner's fresh heartbeat and changes nothing (Postgres serialises the two
// statements on the row, SQLite's connection lock and file write lock serialise them). The row a
// call returns comes from the statement that wrote it (RETURNING), so no other writer can slip
// between the write and the read. None of the four opens a transaction: each is one statement.
// Not here: the stale interval and cutoff rules (federation/shared_instance.hpp).
#include "persist/store/directory/directory_shared_instance.hpp"

#include "base/try.hpp"
#include "persist/federation/shared_instance.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace morva::persist::store {
namespace {

using records::SharedInstanceLease;

// Both backends use the same labels, so a failed statement starts with the same method name on
// either one.
constexpr std::string_view ACQUIRE_LABEL = "try_acquire_shared_instance";
constexpr std::string_view HEARTBEAT_LABEL = "heartbeat_shared_instance";
constexpr std::string_view LEASE_LOOKUP_LABEL = "lookup_shared_instance_lease";
constexpr std::string_view RELEASE_LABEL = "release_shared_instance_lease";
constexpr std::string_view LEASES_TABLE = "shared_instance_leases";

// 1 name, 2 pid, 3 host, 4 now (both times), 5 cutoff.
constexpr std::string_view SQLITE_ACQUIRE_SQL =
    "INSERT INTO shared_instance_leases "
    "(instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version) "
    "VALUES (?1, ?2, ?3, ?4, ?4, 1) ON CONFLICT (instance_name) DO UPDATE SET "
    "owner_pid = excluded.owner_pid, owner_hostname = excluded.owner_hostname, "
    "acquired_at = excluded.acquired_at, last_heartbeat_at = excluded.last_heartbeat_at, "
    "lease_version = shared_instance_leases.lease_version + 1 "
    "WHERE shared_instance_leases.last_heartbeat_at < ?5 "
    "RETURNING instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version";
// The alias l hides the table's own name, so the stored row is reached as l and the proposed one
// as EXCLUDED. A first acquire writes version 1; a takeover of version 4 writes 5, which cuts off
// the old holder. The heartbeat test is strict: with a cutoff of 12:00:00, a heartbeat of 11:59:59
// is taken over and one of 12:00:00 is kept. If it is kept, RETURNING gives no row.
constexpr std::string_view PG_ACQUIRE_SQL =
    "INSERT INTO morvalens.shared_instance_leases AS l "
    "(instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version) "
    "VALUES ($1, $2, $3, $4, $4, 1) ON CONFLICT (instance_name) DO UPDATE SET "
    "owner_pid = EXCLUDED.owner_pid, owner_hostname = EXCLUDED.owner_hostname, "
    "acquired_at = EXCLUDED.acquired_at, last_heartbeat_at = EXCLUDED.last_heartbeat_at, "
    "lease_version = l.lease_version + 1 "
    "WHERE l.last_heartbeat_at < $5 "
    "RETURNING instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version";

// 1 now, 2 name, 3 version, 4 pid.
constexpr std::string_view SQLITE_HEARTBEAT_SQL =
    "UPDATE shared_instance_leases SET last_heartbeat_at = ?1 "
    "WHERE instance_name = ?2 AND lease_version = ?3 AND owner_pid = ?4 "
    "RETURNING instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version";
// The version and pid must both still match, so a holder that was replaced changes nothing.
// Staleness is not tested: a late holder whose lease nobody has taken renews it under the same
// version. The acquired_at time stays as it was.
constexpr std::string_view PG_HEARTBEAT_SQL =
    "UPDATE morvalens.shared_instance_leases SET last_heartbeat_at = $1 "
    "WHERE instance_name = $2 AND lease_version = $3 AND owner_pid = $4 "
    "RETURNING instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version";

// There is no heartbeat condition, so a stale lease is found too; judging its age is left to the
// caller.
constexpr std::string_view SQLITE_LEASE_LOOKUP_SQL =
    "SELECT instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version "
    "FROM shared_instance_leases WHERE instance_name = ?1";
constexpr std::string_view PG_LEASE_LOOKUP_SQL =
    "SELECT instance_name, owner_pid, owner_hostname, acquired_at, last_heartbeat_at, lease_version "
    "FROM morvalens.shared_instance_leases WHERE instance_name = $1";

// 1 name, 2 version, 3 pid.
constexpr std::string_view SQLITE_RELEASE_SQL =
    "DELETE FROM shared_instance_leases WHERE instance_name = ?1 AND lease_version = ?2 AND owner_pid = ?3";
// Matching the version and pid keeps a former holder from deleting its successor's lease. Deleting
// the row also drops its version count, so the next acquire of that name inserts version 1 again.
constexpr std::string_view PG_RELEASE_SQL =
    "DELETE FROM morvalens.shared_instance_leases "
    "WHERE instance_name = $1 AND lease_version = $2 AND owner_pid = $3";

// These are zero-based positions in the column list that the acquire, heartbeat and lookup
// statements share. They serve only the error text, since values are read by name, but they must
// move if that list is reordered.
constexpr int ACQUIRED_AT_POSITION = 3;
constexpr int LAST_HEARTBEAT_AT_POSITION = 4;

// Reads one stored time as text and parses it strictly. A column that cannot be read returns the
// read's own error, while text that is not a time becomes a conversion error carrying the
// position, with the table and column passed to the parser for its wording.
std::expected<Timestamp, SqliteError> sqlite_lease_time(const SqliteStatement& row, std::string_view column,
                                                        int position) {
  auto text = sqlite_read<std::string_view>(row, column);
  MORVA_TRY(text);
  auto t = sqlite_parse_stored_time(*text, LEASES_TABLE, column, Rfc3339Reading::strict);
  if (!t) return std::unexpected(sqlite_conversion_error(position, t.error().message));
  return *t;
}

// The one row a RETURNING statement gave, or none.
template <class Record>
std::optional<Record> only_row(std::vector<Record> rows) {
  // More than one row cannot occur, because instance_name is the conflict target of the acquire
  // and so must be unique. No row is an ordinary answer here, not an error.
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

// An empty result means the statement matched or changed nothing: for an acquire, another lease is
// still fresh; for a heartbeat, the lease is no longer the caller's.
federation::Result<std::optional<SharedInstanceLease>> pg_returned_lease(const PostgresBackend& backend,
                                                                         std::string_view sql,
                                                                         std::span<const PgParam> params,
                                                                         std::string_view label) {
  auto rows = pg_select_rows(backend, sql, params, label, pg_row_to_shared_instance_lease);
  MORVA_TRY(rows);
  return only_row(std::move(*rows));
}

federation::Result<std::optional<SharedInstanceLease>> sqlite_returned_lease(
    const SqliteBackend& backend, std::string_view sql, std::span<const SqliteValue> params,
    std::string_view label) {
  // This steps the statement until its rows are done, which also lets SQLite finish the write's
  // implicit transaction. Stopping at the first RETURNING row would leave that to a later reset of
  // the statement.
  auto rows = sqlite_select_rows(backend, sql, params, label, sqlite_row_to_shared_instance_lease);
  MORVA_TRY(rows);
  return only_row(std::move(*rows));
}

}  // namespace

// SQLite compares these times as strings in the acquire's cutoff test, so every stored time and
// cutoff must have the same shape. With mixed shapes, 12:00:00.5Z would sort before 12:00:00Z,
// because a full stop comes before Z, and a later time would look older.
std::string lease_time_text(Timestamp t) { return to_rfc3339(t, Rfc3339Form::utc_z_micros); }

// ---- row readers --------------------------------------------------------------------------------

federation::Result<SharedInstanceLease> pg_row_to_shared_instance_lease(PgRow row) {
  // Columns are read by name in the statement's order, and the first that fails ends the read. A
  // row damaged in both the pid and acquired_at therefore reports the pid here, while the SQLite
  // reader reports acquired_at.
  SharedInstanceLease lease;
  auto name = pg_dir_get<std::string>(row, "instance_name");
  MORVA_TRY(name);
  lease.instance_name = std::move(*name);
  auto pid = pg_dir_get<std::int32_t>(row, "owner_pid");
  MORVA_TRY(pid);
  lease.owner_pid = *pid;
  auto host = pg_dir_get<std::string>(row, "owner_hostname");
  MORVA_TRY(host);
  lease.owner_hostname = std::move(*host);
  auto acquired = pg_dir_get<Timestamp>(row, "acquired_at");
  MORVA_TRY(acquired);
  lease.acquired_at = *acquired;
  auto heartbeat = pg_dir_get<Timestamp>(row, "last_heartbeat_at");
  MORVA_TRY(heartbeat);
  lease.last_heartbeat_at = *heartbeat;
  auto version = pg_dir_get<std::int64_t>(row, "lease_version");
  MORVA_TRY(version);
  lease.lease_version = *version;
  return lease;
}

// The two times first, then the name, the pid and the host, then the version: a row damaged in
// several columns reports the first of them in that order.
std::expected<SharedInstanceLease, SqliteError> sqlite_row_to_shared_instance_lease(
    const SqliteStatement& row) {
  SharedInstanceLease lease;
  auto acquired = sqlite_lease_time(row, "acquired_at", ACQUIRED_AT_POSITION);
  MORVA_TRY(acquired);
  lease.acquired_at = *acquired;
  auto heartbeat = sqlite_lease_time(row, "last_heartbeat_at", LAST_HEARTBEAT_AT_POSITION);
  MORVA_TRY(heartbeat);
  lease.last_heartbeat_at = *heartbeat;
  auto name = sqlite_read<std::string>(row, "instance_name");
  MORVA_TRY(name);
  lease.instance_name = std::move(*name);
  auto pid = sqlite_read<std::int32_t>(row, "owner_pid");
  MORVA_TRY(pid);
  lease.owner_pid = *pid;
  auto host = sqlite_read<std::string>(row, "owner_hostname");
  MORVA_TRY(host);
  lease.owner_hostname = std::move(*host);
  auto version = sqlite_read<std::int64_t>(row, "lease_version");
  MORVA_TRY(version);
  lease.lease_version = *version;
  return lease;
}

// Takes a connection whose lock the caller already holds, so the lookup can run beside other work
// under the same hold. One step is enough, as the name is unique.
federation::Result<std::optional<SharedInstanceLease>> sqlite_query_shared_instance_lease(
    SqliteDb& db, std::string_view instance_name, std::string_view label) {
  const SqliteValue params[] = {std::string(instance_name)};
  auto stmt = sqlite_bound_statement(db, SQLITE_LEASE_LOOKUP_SQL, params, label);
  MORVA_TRY(stmt);
  return sqlite_next_row(*stmt, label, sqlite_row_to_shared_instance_lease);
}

// ---- steps --------------------------------------------------------------------------------------

federation::Result<std::optional<SharedInstanceLease>> sqlite_try_acquire_shared_instance_at(
    const SqliteBackend& backend, std::string_view instance_name, std::uint32_t owner_pid,
    std::string_view owner_hostname, std::optional<Duration> stale_after, Timestamp now) {
  // A pid that is refused returns here, before any statement runs, so nothing is written.
  auto pid = federation::lease_owner_pid(owner_pid);
  MORVA_TRY(pid);
  // The cutoff and the new heartbeat come from the same now, so one call judges the old lease and
  // stamps the new one by a single clock reading.
  const Timestamp cutoff = federation::lease_cutoff(now, federation::lease_stale_interval(stale_after));
  // The order must follow ?1 to ?5. The fourth value is bound once and used twice, so a newly won
  // lease has equal acquired_at and last_heartbeat_at.
  const SqliteValue params[] = {std::string(instance_name), std::int64_t{*pid}, std::string(owner_hostname),
                                lease_time_text(federation::lease_time(now)), lease_time_text(cutoff)};
  return sqlite_returned_lease(backend, SQLITE_ACQUIRE_SQL, params, ACQUIRE_LABEL);
}

federation::Result<std::optional<SharedInstanceLease>> pg_try_acquire_shared_instance_at(
    const PostgresBackend& backend, std::string_view instance_name, std::uint32_t owner_pid,
    std::string_view owner_hostname, std::optional<Duration> stale_after, Timestamp now) {
  auto pid = federation::lease_owner_pid(owner_pid);
  MORVA_TRY(pid);
  const Timestamp cutoff = federation::lease_cutoff(now, federation::lease_stale_interval(stale_after));
  // The pid travels as decimal text and the times in Postgres's own text form, not through
  // lease_time_text: the server compares them as timestamps, so their spelling does not decide the
  // order.
  const PgParam params[] = {PgParam::text(instance_name), PgParam::text(std::to_string(*pid)),
                            PgParam::text(owner_hostname),
                            PgParam::text(pg_timestamp_text(federation::lease_time(now))),
                            PgParam::text(pg_timestamp_text(cutoff))};
  return pg_returned_lease(backend, PG_ACQUIRE_SQL, params, ACQUIRE_LABEL);
}

federation::Result<std::optional<SharedInstanceLease>> sqlite_heartbeat_shared_instance_at(
    const SqliteBackend& backend, const SharedInstanceLease& lease, Timestamp now) {
  // Here the time comes first and the name second, unlike in the acquire. The version and pid are
  // those of the lease the caller was given, so it must pass on the latest lease it holds.
  const SqliteValue params[] = {lease_time_text(federation::lease_time(now)), lease.instance_name,
                                lease.lease_version, std::int64_t{lease.owner_pid}};
  return sqlite_returned_lease(backend, SQLITE_HEARTBEAT_SQL, params, HEARTBEAT_LABEL);
}

federation::Result<std::optional<SharedInstanceLease>> pg_heartbeat_shared_instance_at(
    const PostgresBackend& backend, const SharedInstanceLease& lease, Timestamp now) {
  const PgParam params[] = {
      PgParam::text(pg_timestamp_text(federation::lease_time(now))), PgParam::text(lease.instance_name),
      PgParam::text(std::to_string(lease.lease_version)), PgParam::text(std::to_string(lease.owner_pid))};
  return pg_returned_lease(backend, PG_HEARTBEAT_SQL, params, HEARTBEAT_LABEL);
}

// ---- SQLite -------------------------------------------------------------------------------------

auto SqliteBackend::try_acquire_shared_instance(std::string_view instance_name, std::uint32_t owner_pid,
                                                std::string_view owner_hostname,
                                                std::optional<Duration> stale_after) const
    -> federation::Result<std::optional<SharedInstanceLease>> {
  // The clock is read before the connection lock is waited for, so the stored heartbeat is the
  // moment of the call, not of the write.
  return sqlite_try_acquire_shared_instance_at(*this, instance_name, owner_pid, owner_hostname, stale_after,
                                               Timestamp::now());
}

auto SqliteBackend::heartbeat_shared_instance(const SharedInstanceLease& lease) const
    -> federation::Result<std::optional<SharedInstanceLease>> {
  return sqlite_heartbeat_shared_instance_at(*this, lease, Timestamp::now());
}

auto SqliteBackend::lookup_shared_instance_lease(std::string_view instance_name) const
    -> federation::Result<std::optional<SharedInstanceLease>> {
  // The lock lives to the end of the function, so it covers the prepare, the step and the decoding
  // of the row.
  auto conn = lock();
  return sqlite_query_shared_instance_lease(*conn, instance_name, LEASE_LOOKUP_LABEL);
}

auto SqliteBackend::release_shared_instance_lease(const SharedInstanceLease& lease) const
    -> federation::Result<void> {
  const SqliteValue params[] = {lease.instance_name, lease.lease_version, std::int64_t{lease.owner_pid}};
  auto done = sqlite_execute(*this, SQLITE_RELEASE_SQL, params, RELEASE_LABEL);
  // Only a failed statement is an error. The count of deleted rows is dropped, so releasing a
  // lease that is already gone or taken over succeeds and changes nothing.
  MORVA_TRY(done);
  return {};
}

// ---- Postgres -----------------------------------------------------------------------------------

auto PostgresBackend::try_acquire_shared_instance(std::string_view instance_name, std::uint32_t owner_pid,
                                                  std::string_view owner_hostname,
                                                  std::optional<Duration> stale_after) const
    -> federation::Result<std::optional<SharedInstanceLease>> {
  // The time is this process's clock, not the server's, so a cutoff worked out on one host is
  // compared with heartbeats stamped by another.
  return pg_try_acquire_shared_instance_at(*this, instance_name, owner_pid, owner_hostname, stale_after,
                                           Timestamp::now());
}

auto PostgresBackend::heartbeat_shared_instance(const SharedInstanceLease& lease) const
    -> federation::Result<std::optional<SharedInstanceLease>> {
  return pg_heartbeat_shared_instance_at(*this, lease, Timestamp::now());
}

auto PostgresBackend::lookup_shared_instance_lease(std::string_view instance_name) const
    -> federation::Result<std::optional<SharedInstanceLease>> {
  auto rows = pg_select_rows(*this, PG_LEASE_LOOKUP_SQL, PgParam::text(instance_name), LEASE_LOOKUP_LABEL,
                             pg_row_to_shared_instance_lease);
  MORVA_TRY(rows);
  // The list holds no row for an unknown name, which becomes an empty optional, the same answer
  // the SQLite lookup gives.
  return only_row(std::move(*rows));
}

auto PostgresBackend::release_shared_instance_lease(const SharedInstanceLease& lease) const
    -> federation::Result<void> {
  const PgParam params[] = {PgParam::text(lease.instance_name),
                            PgParam::text(std::to_string(lease.lease_version)),
                            PgParam::text(std::to_string(lease.owner_pid))};
  // As on SQLite, zero deleted rows counts as success, so a caller cannot tell from the result
  // whether it still held the lease.
  auto done = pg_execute(*this, PG_RELEASE_SQL, params, RELEASE_LABEL);
  MORVA_TRY(done);
  return {};
}

}  // namespace morva::persist::store
