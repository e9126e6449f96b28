// SQLite retention listing, archive pass and vacuum.
//
// Invariants: the archive's deletes go in short turns over runs of the rowid, each module on its
// own (sqlite_bulk_turns.hpp); expired keys are removed one at a time inside a savepoint, and a
// key whose removal breaks a foreign key is restored and skipped.
// Not here: the Postgres maintenance statements (the engine's own).
#include "persist/store/sqlite/sqlite_retention.hpp"

#include "base/try.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_bulk_turns.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace morva::persist::store {
namespace {

// Prunes expired rows from four modules, lists the stored retention policies and compacts the
// database. archive_expired turns the window into one cutoff per module, sends three modules
// through delete_rows, which works from the backend, and then locks the connection itself for the
// federation keys. The first error ends the pass. Failures take their text from this helper, which
// puts the operation's label before the SQLite message.
MaintenanceError failed(std::string_view label, std::string_view message) {
  return MaintenanceError::backend(fmt::format("{}: {}", label, message));
}

// The rows of `table` matching `condition` (an optional "-{n} seconds" modifier as ?3), in turns
// (sqlite_bulk_turns.hpp); the rows it removed.
std::expected<std::uint64_t, MaintenanceError> delete_rows(const SqliteBackend& backend,
                                                           std::string_view table, std::string_view condition,
                                                           std::optional<std::uint64_t> cutoff_secs,
                                                           std::string_view label) {
  // The conditions name the cutoff ?3 although it is the sole entry of params: the first two
  // parameter numbers are left to sqlite_delete_in_turns. A condition without a cutoff goes with
  // an empty list.
  std::vector<SqliteValue> params;
  // A cutoff of 7776000 becomes "-7776000 seconds", a julianday modifier that moves 'now' back 90
  // days; 0 gives "-0 seconds", which is now itself.
  if (cutoff_secs) params.emplace_back(fmt::format("-{} seconds", *cutoff_secs));
  auto deleted = sqlite_delete_in_turns(backend, table, condition, params);
  if (!deleted) return std::unexpected(failed(label, deleted.error().message));
  return *deleted;
}

// Expired keys one by one: a key still named by other rows stays.
std::expected<std::uint64_t, MaintenanceError> delete_expired_keys(SqliteDb& db, std::uint64_t cutoff_secs) {
  constexpr std::string_view label = "DELETE federation_keys";
  // The ids are gathered in full before the first delete, and the inner block ends the SELECT, so
  // no query is still running on the table when savepoints open and close below.
  std::vector<std::string> candidates;
  {
    auto stmt = db.prepare(
        "SELECT key_id FROM federation_keys WHERE valid_until IS NOT NULL AND julianday(valid_until) < "
        "julianday('now', ?1)");
    if (!stmt) return std::unexpected(failed(label, stmt.error().message));
    if (auto b = stmt->bind_text(1, fmt::format("-{} seconds", cutoff_secs)); !b)
      return std::unexpected(failed(label, b.error().message));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(failed(label, row.error().message));
      if (!*row) break;
      auto id = sqlite_read<std::string>(*stmt, 0);
      if (!id) return std::unexpected(failed(label, id.error().message));
      candidates.push_back(std::move(*id));
    }
  }
  std::uint64_t removed = 0;
  // Each candidate gets one attempt, in whatever order the SELECT gave; a key that is kept is not
  // tried again in this pass.
  for (const auto& key_id : candidates) {
    if (auto s = db.execute_script("SAVEPOINT archive_key"); !s)
      return std::unexpected(failed(label, s.error().message));
    auto stmt = db.prepare("DELETE FROM federation_keys WHERE key_id = ?1");
    // Carries the first failure of prepare, bind or step. The false is a placeholder: a DELETE
    // yields no row, so step gives false as well, and below it matters only whether an error is
    // held.
    std::expected<bool, SqliteError> done =
        stmt ? std::expected<bool, SqliteError>(false)
             : std::expected<bool, SqliteError>(std::unexpected(stmt.error()));
    if (stmt) {
      if (auto b = stmt->bind_text(1, key_id); !b)
        done = std::unexpected(b.error());
      else
        done = stmt->step();
      // The statement object lives until the end of the iteration, so it is reset here to leave
      // nothing running when the savepoint is released or rolled back.
      stmt->reset();
    }
    // Taken before RELEASE but added only after it succeeds: a violation found at commit undoes a
    // DELETE that had already reported its change.
    std::uint64_t changed = static_cast<std::uint64_t>(db.changes());
    // RELEASE of the outermost savepoint commits, which checks the deferred foreign keys.
    auto released = done ? db.execute_script("RELEASE archive_key") : std::expected<void, SqliteError>();
    if (done && released) {
      removed += changed;
      continue;
    }
    // An immediate foreign key fails in step and lands in done, a deferred one fails at RELEASE
    // and lands in released. A failed RELEASE leaves the savepoint open, so ROLLBACK TO brings the
    // row back and the second RELEASE, with nothing left to violate, closes it.
    SqliteError error = done ? released.error() : done.error();
    (void)db.execute_script("ROLLBACK TO archive_key");
    (void)db.execute_script("RELEASE archive_key");
    // Other failures, a full disk for instance, end the loop with an error, while keys already
    // released stay removed.
    if (!error.is_foreign_key_violation()) return std::unexpected(failed(label, error.message));
  }
  return removed;
}

}  // namespace

// One row that does not read or is refused fails the whole listing, so a caller never gets a
// partial list.
std::expected<std::vector<records::RetentionPolicyRow>, MaintenanceError> list_retention(
    const SqliteBackend& backend) {
  constexpr std::string_view label = "list_retention";
  auto conn = backend.lock();
  auto stmt = conn->prepare(
      "SELECT table_name, time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, "
      "interval_secs "
      "FROM retention_policies ORDER BY table_name");
  if (!stmt) return std::unexpected(failed(label, stmt.error().message));
  std::vector<records::RetentionPolicyRow> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(failed(label, row.error().message));
    // The only successful way out: step gives false after the last row, and an empty table gives
    // an empty vector.
    if (!*row) return out;
    auto table = sqlite_read<std::string>(*stmt, "table_name");
    if (!table) return std::unexpected(failed(label, table.error().message));
    auto min_keep = sqlite_read<std::int64_t>(*stmt, "min_keep_secs");
    if (!min_keep) return std::unexpected(failed(label, min_keep.error().message));
    auto time_column = sqlite_read<std::string>(*stmt, "time_column");
    if (!time_column) return std::unexpected(failed(label, time_column.error().message));
    // Both pressure columns may be NULL and then come back as empty optionals; a NULL in
    // min_keep_secs or interval_secs is a mismatch error.
    auto trigger = sqlite_read<std::optional<std::int64_t>>(*stmt, "pressure_trigger_bytes");
    if (!trigger) return std::unexpected(failed(label, trigger.error().message));
    auto target = sqlite_read<std::optional<std::int64_t>>(*stmt, "pressure_target_bytes");
    if (!target) return std::unexpected(failed(label, target.error().message));
    auto interval = sqlite_read<std::int64_t>(*stmt, "interval_secs");
    if (!interval) return std::unexpected(failed(label, interval.error().message));
    // The columns are read as signed integers while the policy's fields are unsigned; this call
    // builds the policy and may refuse the row.
    auto policy = records::retention_policy_from_stored(*min_keep, std::move(*time_column), *trigger, *target,
                                                        *interval);
    if (!policy) return std::unexpected(failed(label, policy.error().text));
    out.push_back({std::move(*table), std::move(*policy)});
  }
}

// The modules run in a fixed order with no transaction around the pass, so the report comes back
// only when all four succeed; an error drops the counts of rows already gone.
std::expected<records::ArchiveReport, MaintenanceError> archive_expired(const SqliteBackend& backend,
                                                                        const ArchiveWindow& window) {
  // Null for SubstrateDefault, which is also what a value-initialised ArchiveWindow holds, being
  // the variant's first alternative.
  const auto* custom = std::get_if<ArchiveWindow::Custom>(&window.value);
  auto cutoff = [&](std::uint64_t fallback) { return custom ? custom->seconds : fallback; };
  records::ArchiveReport report;

  // The two windows look at different columns: the default goes by each row's own expires_at and
  // needs no parameter, a custom one measures age from observed_at. A row observed 10 seconds ago
  // that expires in an hour survives the default but goes with Custom{0}.
  auto telemetry =
      custom ? delete_rows(backend, "morvagraph_telemetry_metrics",
                           "julianday(observed_at) < julianday('now', ?3)", custom->seconds,
                           "DELETE telemetry (custom)")
             : delete_rows(backend, "morvagraph_telemetry_metrics",
                           "julianday(expires_at) < julianday('now')", std::nullopt, "DELETE telemetry");
  MORVA_TRY(telemetry);
  report.per_module["telemetry"] = *telemetry;

  // The larger number wins: Custom{3600} is raised to 2592000, Custom{5184000} stays at 60 days,
  // and the default is the floor itself.
  auto access_log = delete_rows(
      backend, "morvalens_secrets_access_log", "julianday(created_at) < julianday('now', ?3)",
      std::max<std::uint64_t>(cutoff(SECRETS_ACCESS_LOG_FLOOR_SECS), SECRETS_ACCESS_LOG_FLOOR_SECS),
      "DELETE secrets access_log");
  MORVA_TRY(access_log);
  report.per_module["secrets_access_log"] = *access_log;

  // Only 'closed' incidents age out, by default 90 days after last_seen_at; a row in another state
  // stays however old it is.
  auto incidents = delete_rows(backend, "morvalens_incident_records",
                               "state = 'closed' AND julianday(last_seen_at) < julianday('now', ?3)",
                               cutoff(7'776'000), "DELETE incidents");
  MORVA_TRY(incidents);
  report.per_module["incidents"] = *incidents;

  // Held until the return, because each key's savepoint spans several statements and another user
  // of the connection must not get in between them.
  auto conn = backend.lock();
  // The default is 180 days past valid_until, so a key that ran out 179 days ago stays.
  auto keys = delete_expired_keys(*conn, cutoff(15'552'000));
  MORVA_TRY(keys);
  report.per_module["federation_keys_expired"] = *keys;

  for (const auto& [module, count] : report.per_module) report.total_removed += count;
  return report;
}

// SQLite refuses VACUUM inside a transaction, so none may be open on the connection when this
// runs. A failure of ANALYZE carries the VACUUM label too.
std::expected<records::VacuumReport, MaintenanceError> vacuum(const SqliteBackend& backend) {
  auto start = std::chrono::steady_clock::now();
  {
    auto conn = backend.lock();
    if (auto done = conn->execute_script("VACUUM; ANALYZE;"); !done)
      return std::unexpected(failed("VACUUM", done.error().message));
  }
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // The time is held between 0 and 4294967295 ms, so a run beyond about 49.7 days would report the
  // maximum and not a wrapped number.
  auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0));
  return records::VacuumReport{"sqlite", static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                             ms, std::numeric_limits<std::uint32_t>::max()))};
}

}  // namespace morva::persist::store
