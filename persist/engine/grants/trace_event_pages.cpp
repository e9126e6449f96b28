// The page read on both backends. One statement reads up to the rows still missing after the last
// row seen; rows that do not decode are logged and passed, and the next statement resumes after
// them, until the page is full or the table has no more rows after the cursor.
#include "persist/engine/grants/trace_event_pages.hpp"

#include "base/log.hpp"
#include "base/try.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/pg_trace_rows.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_trace_rows.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace morva::persist::engine::grants {
namespace {

using records::TraceEventRow;
using store::StoreError;

constexpr std::string_view LOG_TARGET = "morva_persist";
// Starts the text of the negative-limit error and of a failed Postgres statement, so callers may
// match on it.
constexpr std::string_view OPERATION = "fetch_trace_events_page";

// The select list is the same on both backends (the store's trace-event column list).
std::string page_sql(std::string_view table, char marker, bool by_agent) {
  // The cursor is always parameter 1, but the limit is 3 with an agent and 2 without, so both
  // batch readers must pass cursor, agent if present, limit, in that order. The table name is
  // pasted into the text and must be a fixed name from this code; the agent is bound as a value.
  if (by_agent)
    return fmt::format(
        "SELECT {} FROM {} WHERE event_id > {}1 AND agent_id_hash = {}2 ORDER BY event_id ASC LIMIT {}3",
        store::SQLITE_TRACE_EVENT_COLUMNS, table, marker, marker, marker);
  return fmt::format("SELECT {} FROM {} WHERE event_id > {}1 ORDER BY event_id ASC LIMIT {}2",
                     store::SQLITE_TRACE_EVENT_COLUMNS, table, marker, marker);
}

void log_skipped(std::int64_t event_id, std::string_view error) {
  log::log_event(LOG_TARGET, log::LogLevel::Warn, "fetch_trace_events_page: undecodable row skipped",
                 {{"table", "trace_events"}, {"event_id", event_id}, {"error", error}});
}

// What one statement gave: the decoded rows, how many rows it read, the last event_id read.
struct Batch {
  // Holds decoded rows only, so it can be shorter than `read`.
  std::vector<TraceEventRow> rows;
  // Counts undecodable rows too; fill_page compares it with the number asked for to tell whether
  // the table has run out.
  std::int64_t read = 0;
  // Stays 0 when nothing was read. fill_page does not use it then, since a read of 0 is below any
  // `want` and ends the loop.
  std::int64_t last_event_id = 0;
};

std::expected<Batch, StoreError> sqlite_batch(const store::SqliteBackend& backend, const std::string& sql,
                                              std::int64_t after, std::int64_t want,
                                              const std::optional<std::string_view>& agent) {
  // Held until the function returns, so for one statement and not for the whole page. It is
  // declared before the statement and therefore outlives it.
  auto conn = backend.lock();
  auto stmt = conn->cached(sql);
  if (!stmt) return std::unexpected(StoreError::backend("prepare: " + stmt.error().message));
  int n = 1;
  auto bound = stmt->bind_int64(n++, after);
  // Each bind runs only if the one before succeeded, so `bound` keeps the first error. `n` moves
  // on only past parameters that exist, which puts the limit at 2 or 3 to match page_sql.
  if (bound && agent) bound = stmt->bind_text(n++, *agent);
  if (bound) bound = stmt->bind_int64(n++, want);
  if (!bound) return std::unexpected(StoreError::backend("query_map: " + bound.error().message));
  Batch batch;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(StoreError::backend("row map: " + row.error().message));
    if (!*row) return batch;
    ++batch.read;
    // Read before decoding, so that an undecodable row still moves the cursor. Column 0 must stay
    // event_id in the shared column list.
    batch.last_event_id = stmt->column_int64(0);
    auto decoded = store::sqlite_row_to_trace_event_row(*stmt);
    if (!decoded) {
      log_skipped(batch.last_event_id, decoded.error().message);
      continue;
    }
    batch.rows.push_back(std::move(*decoded));
  }
}

std::expected<Batch, StoreError> pg_batch(const store::PostgresBackend& backend, const std::string& sql,
                                          std::int64_t after, std::int64_t want,
                                          const std::optional<std::string_view>& agent) {
  // A connection is taken for each batch, so a page with skipped rows may use several in turn.
  auto conn = backend.pool_get_once();
  if (!conn) return std::unexpected(StoreError::backend(fmt::format("pool: {}", conn.error().message)));
  std::vector<store::PgParam> params{store::PgParam::text(std::to_string(after))};
  if (agent) params.push_back(store::PgParam::text(*agent));
  params.push_back(store::PgParam::text(std::to_string(want)));
  auto result = (*conn)->execute(sql, params);
  if (!result)
    return std::unexpected(StoreError::backend(fmt::format("{}: {}", OPERATION, result.error().message)));
  Batch batch;
  for (int r = 0; r < result->rows(); ++r) {
    // The row points into `result`, which must stay alive and in place while rows are decoded.
    const store::PgRow row{&*result, r};
    ++batch.read;
    auto id = store::pg_read<std::int64_t>(row, "event_id");
    // An event_id that cannot be read fails the call instead of being skipped: without it there is
    // no cursor to resume from.
    if (!id) return std::unexpected(StoreError::backend(std::move(id.error().message)));
    batch.last_event_id = *id;
    auto decoded = store::pg_row_to_trace_event_row(row);
    if (!decoded) {
      log_skipped(*id, decoded.error().message());
      continue;
    }
    batch.rows.push_back(std::move(*decoded));
  }
  return batch;
}

// Fills a page with as many statements as it takes. With limit 1 after event 2, where event 3 does
// not decode: the first statement reads 1 row and keeps none, the cursor moves to 3, and the
// second returns event 4.
template <class Backend, class ReadBatch>
std::expected<std::vector<TraceEventRow>, StoreError> fill_page(const Backend& backend,
                                                                const std::string& sql, std::int64_t after,
                                                                std::int64_t limit,
                                                                const std::optional<std::string_view>& agent,
                                                                ReadBatch read_batch) {
  std::vector<TraceEventRow> page;
  // A limit of 0 never enters the loop, so no statement is run.
  while (static_cast<std::int64_t>(page.size()) < limit) {
    const std::int64_t want = limit - static_cast<std::int64_t>(page.size());
    auto batch = read_batch(backend, sql, after, want, agent);
    // An error ends the call and drops the rows gathered so far; the caller gets a full result or
    // none.
    MORVA_TRY(batch);
    for (TraceEventRow& row : batch->rows) page.push_back(std::move(row));
    // Tests the rows read, not the rows kept. Otherwise a batch with an undecodable row would look
    // like the end of the table.
    if (batch->read < want) break;  // nothing more after the cursor
    // Must be the last row read. Going on from the last row kept would read the same undecodable
    // rows again without end.
    after = batch->last_event_id;
  }
  return page;
}

}  // namespace

std::expected<std::vector<TraceEventRow>, StoreError> fetch_trace_events_page(
    const BackendDispatch& backend, std::int64_t after_event_id, std::int64_t limit,
    std::optional<std::string_view> agent_id_hash) {
  if (limit < 0)
    return std::unexpected(
        StoreError::backend(fmt::format("{}: LIMIT must not be negative (got {})", OPERATION, limit)));
  // SQLite is read through trace_events_visible because an erasure there deletes in several turns,
  // and a marked subject must be hidden before its last row is gone. Postgres erases in one
  // transaction, so its table can be read directly.
  if (const auto* sqlite = std::get_if<std::shared_ptr<store::SqliteBackend>>(&backend))
    return fill_page(**sqlite, page_sql("trace_events_visible", '?', agent_id_hash.has_value()),
                     after_event_id, limit, agent_id_hash, sqlite_batch);
  const auto& pg = std::get<std::shared_ptr<store::PostgresBackend>>(backend);
  return fill_page(*pg, page_sql("morvalens.trace_events", '$', agent_id_hash.has_value()), after_event_id,
                   limit, agent_id_hash, pg_batch);
}

}  // namespace morva::persist::engine::grants
