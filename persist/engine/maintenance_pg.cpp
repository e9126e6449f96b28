// The Postgres maintenance statements.
#include "persist/engine/maintenance_pg.hpp"

#include "base/json/json.hpp"
#include "base/try.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_retention_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <optional>
#include <string_view>

namespace morva::persist::engine {
namespace {

using store::MaintenanceError;
using store::PgParam;

// Keeps a failure to get a connection apart from a failed statement: the label names the operation
// whose pool request failed.
MaintenanceError pool_failed(std::string_view label, const store::StoreError& error) {
  return MaintenanceError::backend(fmt::format("{}: {}", label, error.message()));
}

// The statements cast this parameter to float8, the type make_interval takes for seconds. A double
// holds whole seconds exactly up to 2^53; larger values are rounded.
PgParam seconds_param(std::uint64_t seconds) {
  return PgParam::text(json::float_text(static_cast<double>(seconds)));
}

// Runs one DELETE and returns the server's count of affected rows. The seconds must be given
// exactly when the statement contains $1, since the number of parameters sent has to match.
std::expected<std::uint64_t, MaintenanceError> delete_rows(store::PgConn& conn, std::string_view sql,
                                                           std::optional<std::uint64_t> seconds,
                                                           std::string_view label) {
  std::vector<PgParam> params;
  if (seconds) params.push_back(seconds_param(*seconds));
  auto done = conn.execute(sql, params);
  if (!done) return std::unexpected(store::pg_error_with_db_message(done.error(), label));
  return done->affected_rows();
}

// Expired keys one at a time, each DELETE its own statement: a key that a restricting foreign key
// still names is refused by the server and kept; the two tables whose references would cascade
// are checked first, so nothing is deleted along with a key.
std::expected<std::uint64_t, MaintenanceError> delete_expired_keys(store::PgConn& conn,
                                                                   std::uint64_t seconds) {
  constexpr std::string_view label = "DELETE federation_keys";
  const PgParam cutoff[] = {seconds_param(seconds)};
  auto candidates = conn.execute(
      "SELECT k.key_id FROM morvalens.federation_keys k WHERE k.valid_until IS NOT NULL AND k.valid_until < "
      "NOW() - "
      "make_interval(secs => $1::float8) AND NOT EXISTS (SELECT 1 FROM morvalens.identity_canonical_binding "
      "b WHERE "
      "b.federation_key_id = k.key_id) AND NOT EXISTS (SELECT 1 FROM morvalens.federation_peer_metadata p "
      "WHERE "
      "p.key_id = k.key_id) ORDER BY k.key_id",
      cutoff);
  if (!candidates) return std::unexpected(store::pg_error_with_db_message(candidates.error(), label));
  std::uint64_t removed = 0;
  for (int r = 0; r < candidates->rows(); ++r) {
    const PgParam id[] = {PgParam::text(candidates->text(r, 0))};
    // Run outside a transaction, a refused DELETE affects nothing but itself. Inside one, Postgres
    // would reject every later statement until a rollback.
    auto done = conn.execute("DELETE FROM morvalens.federation_keys WHERE key_id = $1", id);
    if (done) {
      removed += done->affected_rows();
      continue;
    }
    // Only a foreign key violation means that the key is still in use. Any other error ends the
    // pass, while the keys already deleted stay deleted and their count is dropped.
    if (!done.error().is_foreign_key_violation())
      return std::unexpected(store::pg_error_with_db_message(done.error(), label));
  }
  return removed;
}

}  // namespace

std::expected<std::vector<records::RetentionPolicyRow>, MaintenanceError> list_retention(
    const store::PostgresBackend& backend) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(pool_failed("retention pool", conn.error()));
  auto rows = (*conn)->execute(
      "SELECT table_name, time_column, min_keep_secs, pressure_trigger_bytes, pressure_target_bytes, "
      "interval_secs "
      "FROM morvalens.retention_policies ORDER BY table_name");
  if (!rows) return std::unexpected(store::pg_error_with_db_message(rows.error(), "list_retention"));
  std::vector<records::RetentionPolicyRow> out;
  out.reserve(static_cast<std::size_t>(rows->rows()));
  for (int r = 0; r < rows->rows(); ++r) {
    // One row that cannot be decoded fails the whole listing, so a caller never gets a partial set
    // of policies that looks complete.
    auto row = store::pg_row_to_retention_policy_row(store::PgRow{&*rows, r});
    MORVA_TRY(row);
    out.push_back(std::move(*row));
  }
  return out;
}

std::expected<records::ArchiveReport, MaintenanceError> archive_expired(const store::PostgresBackend& backend,
                                                                        const store::ArchiveWindow& window) {
  // Null unless the window is a custom one; the choices below test this pointer.
  const auto* custom = std::get_if<store::ArchiveWindow::Custom>(&window.value);
  // One custom length replaces the defaults of the modules below, which otherwise each pass their
  // own.
  const auto cutoff = [&](std::uint64_t fallback) { return custom ? custom->seconds : fallback; };
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(pool_failed("archive pool", conn.error()));
  records::ArchiveReport report;

  // By default a row goes by its own expires_at. A custom window ignores that column and goes by
  // the age of observed_at, so it can delete rows that have not expired and keep some that have.
  auto telemetry =
      custom ? delete_rows(
                   **conn,
                   "DELETE FROM morvagraph.telemetry_metrics WHERE observed_at < NOW() - make_interval(secs "
                   "=> $1::float8)",
                   custom->seconds, "DELETE telemetry (custom)")
             : delete_rows(**conn, "DELETE FROM morvagraph.telemetry_metrics WHERE expires_at < NOW()",
                           std::nullopt, "DELETE telemetry");
  MORVA_TRY(telemetry);
  report.per_module["telemetry"] = *telemetry;

  // The larger of the window and the floor is used, so a custom window can lengthen how long the
  // access log is kept but never shorten it below the floor.
  auto access_log = delete_rows(
      **conn,
      "DELETE FROM morvalens_secrets.access_log WHERE created_at < NOW() - make_interval(secs => $1::float8)",
      std::max<std::uint64_t>(cutoff(store::SECRETS_ACCESS_LOG_FLOOR_SECS),
                              store::SECRETS_ACCESS_LOG_FLOOR_SECS),
      "DELETE secrets access_log");
  MORVA_TRY(access_log);
  report.per_module["secrets_access_log"] = *access_log;

  // Only closed incidents go, by the time they were last seen; an open one stays however old it
  // is. The default is 90 days (7,776,000 / 86,400).
  auto incidents =
      delete_rows(**conn,
                  "DELETE FROM morvalens.incident_records WHERE state = 'closed' AND last_seen_at < NOW() "
                  "- make_interval(secs => $1::float8)",
                  cutoff(7'776'000), "DELETE incidents");
  MORVA_TRY(incidents);
  report.per_module["incidents"] = *incidents;

  // The default is 180 days past valid_until (15,552,000 / 86,400). Keys that are kept are missing
  // from this count.
  auto keys = delete_expired_keys(**conn, cutoff(15'552'000));
  MORVA_TRY(keys);
  report.per_module["federation_keys_expired"] = *keys;

  // Summed from the map itself, so the total always matches the modules listed; a new module is
  // included once it has its entry.
  for (const auto& [module, count] : report.per_module) report.total_removed += count;
  return report;
}

std::expected<records::VacuumReport, MaintenanceError> vacuum(const store::PostgresBackend& backend) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(pool_failed("vacuum pool", conn.error()));
  const auto start = std::chrono::steady_clock::now();
  // Postgres refuses VACUUM inside a transaction block, so it has to be sent on its own over a
  // connection with no transaction open.
  if (auto done = (*conn)->execute_script("VACUUM ANALYZE"); !done)
    return std::unexpected(store::pg_error_with_db_message(done.error(), "VACUUM ANALYZE"));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // Whole seconds and the remaining nanoseconds are converted apart and then added: 2.5 s gives 2
  // * 1000 + 500,000,000 / 1,000,000 = 2,500 ms. Negative parts count as 0 before the unsigned
  // casts.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs).count();
  const std::uint64_t ms = static_cast<std::uint64_t>(std::max<std::int64_t>(secs.count(), 0)) * 1000 +
                           static_cast<std::uint64_t>(std::max<std::int64_t>(nanos, 0)) / 1'000'000;
  return records::VacuumReport{"postgres", static_cast<std::uint32_t>(std::min<std::uint64_t>(
                                               ms, std::numeric_limits<std::uint32_t>::max()))};
}

}  // namespace morva::persist::engine
