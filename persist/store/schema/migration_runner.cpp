// The runner's algorithm, shared by both backends: read the history, check it against the sorted
// list (missing, divergent, repeated, malformed checksum), then apply what is left in version
// order. Only the history-table I/O and the transaction handling differ per backend.
#include "persist/store/schema/migration_runner.hpp"

#include "base/fork_pause.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace morva::persist::store {
namespace {

constexpr std::string_view SQLITE_LOG_TARGET = "morva_persist::store::sqlite";

struct HistoryRow {
  std::int32_t version = 0;
  std::string name;
  std::string checksum;
};

std::string two_part(std::string_view context, std::string_view database_message) {
  std::string out = "`";
  out += context;
  out += "`, `";
  out += database_message;
  out += "`";
  return out;
}

MigrationError missing(std::string_view display) {
  return {MigrationError::Kind::Missing,
          "migration " + std::string(display) + " is missing from the filesystem", ""};
}

// applied_on: RFC 3339 UTC with a Z offset, the fixed millisecond form the schema's SQLite time
// defaults also produce.
std::string utc_now_rfc3339() { return to_rfc3339(Timestamp::now(), Rfc3339Form::utc_z_millis); }

// A store whose history holds versions past the last this build has: a later release migrated it.
// Its schema is unknown here, so nothing of it is read or written.
MigrationError written_by_later_release(const std::vector<HistoryRow>& history, const Migration& last_known) {
  const HistoryRow* latest = &history.front();
  for (const HistoryRow& row : history)
    if (row.version > latest->version) latest = &row;
  return {MigrationError::Kind::Missing,
          fmt::format(
              "the store was migrated by a later release of this software: its schema is at migration {}, "
              "and this build's last is {}; open it with that release or a later one (or restore a "
              "copy taken before the upgrade): this build does not know the later schema and leaves "
              "the store untouched",
              display_migration('V', latest->version, latest->name), last_known.display()),
          ""};
}

// Steps 2 to 6 of a run: what remains to apply, in version order, or the first problem.
std::expected<std::vector<const Migration*>, MigrationError> plan(const std::vector<Migration>& sorted,
                                                                  const std::vector<HistoryRow>& history) {
  std::set<std::int32_t> applied;
  std::int32_t current = -1;
  for (const HistoryRow& row : history) {
    std::uint64_t checksum = 0;
    const char* first = row.checksum.data();
    const char* last = first + row.checksum.size();
    auto [end, ec] = std::from_chars(first, last, checksum);
    if (ec != std::errc{} || end != last || row.checksum.empty()) {
      return std::unexpected(
          MigrationError{MigrationError::Kind::InvalidChecksum, std::string(INVALID_CHECKSUM_TEXT), ""});
    }
    auto listed = std::find_if(sorted.begin(), sorted.end(),
                               [&](const Migration& m) { return m.version == row.version; });
    std::string row_display = display_migration('V', row.version, row.name);
    if (listed == sorted.end() && !sorted.empty() && row.version > sorted.back().version)
      return std::unexpected(written_by_later_release(history, sorted.back()));
    if (listed == sorted.end()) return std::unexpected(missing(row_display));
    if (listed->name != row.name ||
        (listed->checksum != checksum &&
         std::ranges::find(listed->superseded_checksums, checksum) == listed->superseded_checksums.end())) {
      return std::unexpected(MigrationError{
          MigrationError::Kind::Divergent,
          "applied migration " + row_display + " is different than filesystem one " + listed->display(), ""});
    }
    applied.insert(row.version);
    current = std::max(current, row.version);
  }

  std::vector<const Migration*> pending;
  for (const Migration& m : sorted) {
    if (applied.contains(m.version)) continue;
    if (m.version <= current) return std::unexpected(missing(m.display()));
    if (!pending.empty() && pending.back()->version == m.version) {
      return std::unexpected(
          MigrationError{MigrationError::Kind::Repeated,
                         "migration " + m.display() + " is repeated, migration versions must be unique", ""});
    }
    pending.push_back(&m);
  }
  return pending;
}

std::string create_history_sql(const std::string& table) {
  return "CREATE TABLE IF NOT EXISTS " + table +
         " (version INT4 PRIMARY KEY, name VARCHAR(255), applied_on VARCHAR(255), checksum VARCHAR(255))";
}

std::string select_history_sql(const std::string& table) {
  return "SELECT version, name, checksum FROM " + table + " ORDER BY version ASC";
}

// ---- SQLite ----

MigrationError sqlite_failure(MigrationError::Kind kind, std::string_view context, const SqliteError& e) {
  return {kind, two_part(context, e.message), ""};
}

std::expected<std::vector<HistoryRow>, MigrationError> read_sqlite_history(SqliteDb& db,
                                                                           const std::string& table) {
  constexpr std::string_view CONTEXT = "error getting applied migrations";
  auto stmt = db.prepare(select_history_sql(table));
  if (!stmt) return std::unexpected(sqlite_failure(MigrationError::Kind::ReadHistory, CONTEXT, stmt.error()));
  std::vector<HistoryRow> rows;
  while (true) {
    auto has_row = stmt->step();
    if (!has_row)
      return std::unexpected(sqlite_failure(MigrationError::Kind::ReadHistory, CONTEXT, has_row.error()));
    if (!*has_row) break;
    rows.push_back({static_cast<std::int32_t>(stmt->column_int64(0)), std::string(stmt->column_text(1)),
                    std::string(stmt->column_text(2))});
  }
  return rows;
}

std::expected<void, SqliteError> insert_sqlite_history(SqliteDb& db, const std::string& table,
                                                       const Migration& m) {
  auto stmt =
      db.prepare("INSERT INTO " + table + " (version, name, applied_on, checksum) VALUES (?1, ?2, ?3, ?4)");
  MORVA_TRY(stmt);
  std::string checksum = std::to_string(m.checksum);
  std::string applied_on = utc_now_rfc3339();
  if (auto r = stmt->bind_int64(1, m.version); !r) return r;
  if (auto r = stmt->bind_text(2, m.name); !r) return r;
  if (auto r = stmt->bind_text(3, applied_on); !r) return r;
  if (auto r = stmt->bind_text(4, checksum); !r) return r;
  auto done = stmt->step();
  MORVA_TRY(done);
  return {};
}

void rollback_sqlite(SqliteDb& db) { (void)db.execute_script("ROLLBACK"); }

// Every foreign key of the database must hold when a migration commits. Checked here, with
// enforcement switched off while the script runs: a table rebuild drops a table that other
// tables reference, which enforcement would count as violations that no later statement clears.
std::expected<void, SqliteError> check_sqlite_foreign_keys(SqliteDb& db) {
  auto stmt = db.prepare("PRAGMA foreign_key_check");
  MORVA_TRY(stmt);
  auto row = stmt->step();
  MORVA_TRY(row);
  if (!*row) return {};
  return std::unexpected(
      SqliteError{19, 787, "FOREIGN KEY constraint failed (" + std::string(stmt->column_text(0)) + ")"});
}

// Switches foreign-key enforcement off for the run and restores the caller's setting after it.
class ForeignKeysOffForRun {
 public:
  explicit ForeignKeysOffForRun(SqliteDb& db) : db_(db) {
    if (auto stmt = db_.prepare("PRAGMA foreign_keys"); stmt && stmt->step().value_or(false)) {
      was_on_ = stmt->column_int64(0) != 0;
    }
    if (was_on_) (void)db_.execute_script("PRAGMA foreign_keys = OFF");
  }
  ~ForeignKeysOffForRun() {
    if (was_on_) (void)db_.execute_script("PRAGMA foreign_keys = ON");
  }
  ForeignKeysOffForRun(const ForeignKeysOffForRun&) = delete;
  ForeignKeysOffForRun& operator=(const ForeignKeysOffForRun&) = delete;

 private:
  SqliteDb& db_;
  bool was_on_ = false;
};

// ---- Postgres ----

MigrationError pg_failure(MigrationError::Kind kind, std::string_view context, const PgError& e) {
  return {kind, two_part(context, e.message), e.sqlstate};
}

std::expected<std::vector<HistoryRow>, MigrationError> read_pg_history(PgConn& conn,
                                                                       const std::string& table) {
  auto result = conn.execute(select_history_sql(table));
  if (!result) {
    return std::unexpected(
        pg_failure(MigrationError::Kind::ReadHistory, "error getting applied migrations", result.error()));
  }
  std::vector<HistoryRow> rows;
  for (int r = 0; r < result->rows(); ++r) {
    std::int32_t version = 0;
    std::string_view text = result->text(r, 0);
    std::from_chars(text.data(), text.data() + text.size(), version);
    rows.push_back({version, std::string(result->text(r, 1)), std::string(result->text(r, 2))});
  }
  return rows;
}

}  // namespace

MigrationRunner::MigrationRunner(std::vector<Migration> migrations) : migrations_(std::move(migrations)) {
  std::stable_sort(migrations_.begin(), migrations_.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
}

namespace {

void require_plain_identifier(std::string_view name) {
  bool valid = !name.empty() && !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) valid = valid && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_');
  if (!valid) {
    std::fprintf(stderr, "migration history table name is not a plain identifier\n");
    std::abort();
  }
}

}  // namespace

void MigrationRunner::set_table_name(std::string_view name) {
  require_plain_identifier(name);
  table_name_ = std::string(name);
}

void MigrationRunner::set_table_schema(std::string_view schema) {
  require_plain_identifier(schema);
  table_schema_ = std::string(schema);
}

std::expected<std::vector<Migration>, MigrationError> MigrationRunner::run(SqliteDb& db) const {
  constexpr std::string_view ASSERT_CONTEXT = "error asserting migrations table";
  ForeignKeysOffForRun foreign_keys_off(db);
  std::vector<Migration> applied;
  // One migration per round; each round re-plans under the write lock, so a concurrent runner
  // on the same file is seen before anything is applied.
  while (true) {
    fork_pause::fork_point();  // between two migrations, outside their transactions
    if (auto begun = db.execute_script("BEGIN IMMEDIATE"); !begun) {
      return std::unexpected(
          sqlite_failure(MigrationError::Kind::AssertTable, ASSERT_CONTEXT, begun.error()));
    }
    if (auto created = db.execute_script(create_history_sql(table_name_)); !created) {
      rollback_sqlite(db);
      return std::unexpected(
          sqlite_failure(MigrationError::Kind::AssertTable, ASSERT_CONTEXT, created.error()));
    }
    auto history = read_sqlite_history(db, table_name_);
    if (!history) {
      rollback_sqlite(db);
      return std::unexpected(std::move(history.error()));
    }
    auto pending = plan(migrations_, *history);
    if (!pending) {
      rollback_sqlite(db);
      return std::unexpected(std::move(pending.error()));
    }
    if (pending->empty()) {
      if (auto committed = db.execute_script("COMMIT"); !committed) {
        rollback_sqlite(db);
        return std::unexpected(
            sqlite_failure(MigrationError::Kind::AssertTable, ASSERT_CONTEXT, committed.error()));
      }
      if (!applied.empty())
        log::log_event(SQLITE_LOG_TARGET, log::LogLevel::Info, "morva-persist: migration phase complete",
                       {{"applied", applied.size()}});
      return applied;
    }

    const Migration& m = *pending->front();
    // A long upgrade (a store of many rows) is seen to start and end, as on PostgreSQL.
    if (applied.empty())
      log::log_event(SQLITE_LOG_TARGET, log::LogLevel::Info, "morva-persist: migration phase begin",
                     {{"first_version", m.version}, {"pending", pending->size()}});
    std::string context = "error applying migration " + m.display();
    auto step = db.execute_script(m.sql);
    if (step) step = check_sqlite_foreign_keys(db);
    if (step) step = insert_sqlite_history(db, table_name_, m);
    if (step) step = db.execute_script("COMMIT");
    if (!step) {
      rollback_sqlite(db);
      return std::unexpected(sqlite_failure(MigrationError::Kind::Apply, context, step.error()));
    }
    applied.push_back(m);
  }
}

std::expected<std::vector<Migration>, MigrationError> MigrationRunner::run(PgConn& conn) const {
  constexpr std::string_view ASSERT_CONTEXT = "error asserting migrations table";
  std::string table = table_name_;
  if (!table_schema_.empty()) table = table_schema_ + "." + table_name_;
  // The history table is asserted inside the first migration's transaction (or one of its own
  // when nothing is pending): a write outside one commits by itself, and its wait for a
  // synchronous standby would run the statement's time-out before the commit's.
  auto assert_failed = [&](const PgError& e) {
    (void)conn.execute("ROLLBACK");
    return std::unexpected(pg_failure(MigrationError::Kind::AssertTable, ASSERT_CONTEXT, e));
  };
  fork_pause::fork_point();
  if (auto begun = conn.execute("BEGIN"); !begun) return assert_failed(begun.error());
  if (!table_schema_.empty()) {
    // Both names are plain identifiers checked when set; the move runs once, on the first open
    // after the table was kept in the search path's schema.
    const std::string prepare = fmt::format(
        "CREATE SCHEMA IF NOT EXISTS {0};\n"
        "DO $$ DECLARE old_schema text; BEGIN\n"
        "  IF to_regclass('{0}.{1}') IS NULL THEN\n"
        "    SELECT n.nspname INTO old_schema FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace\n"
        "      WHERE c.relname = '{1}' AND c.relkind = 'r' ORDER BY n.nspname = 'public' DESC, n.nspname "
        "LIMIT 1;\n"
        "    IF old_schema IS NOT NULL THEN\n"
        "      EXECUTE format('ALTER TABLE %I.{1} SET SCHEMA {0}', old_schema);\n"
        "    END IF;\n"
        "  END IF;\n"
        "END $$;",
        table_schema_, table_name_);
    if (auto prepared = conn.execute_script(prepare); !prepared) return assert_failed(prepared.error());
  }
  if (auto created = conn.execute(create_history_sql(table)); !created) return assert_failed(created.error());
  auto history = read_pg_history(conn, table);
  if (!history) {
    (void)conn.execute("ROLLBACK");
    return std::unexpected(std::move(history.error()));
  }
  auto pending = plan(migrations_, *history);
  if (!pending) {
    (void)conn.execute("ROLLBACK");
    return std::unexpected(std::move(pending.error()));
  }
  std::vector<Migration> applied;
  if (pending->empty()) {
    if (auto committed = conn.execute("COMMIT"); !committed) return assert_failed(committed.error());
    return applied;
  }

  const std::string insert =
      "INSERT INTO " + table + " (version, name, applied_on, checksum) VALUES ($1, $2, $3, $4)";
  bool in_transaction = true;  // the first one's, begun above
  for (const Migration* m : *pending) {
    if (!in_transaction) fork_pause::fork_point();
    std::string context = "error applying migration " + m->display();
    auto fail = [&](const PgError& e) {
      (void)conn.execute("ROLLBACK");
      return std::unexpected(pg_failure(MigrationError::Kind::Apply, context, e));
    };
    if (!in_transaction)
      if (auto begun = conn.execute("BEGIN"); !begun) return fail(begun.error());
    in_transaction = false;
    if (auto script = conn.execute_script(m->sql); !script) return fail(script.error());
    const PgParam params[] = {PgParam::text(std::to_string(m->version)), PgParam::text(m->name),
                              PgParam::text(utc_now_rfc3339()), PgParam::text(std::to_string(m->checksum))};
    if (auto row = conn.execute(insert, params); !row) return fail(row.error());
    if (auto committed = conn.execute("COMMIT"); !committed) return fail(committed.error());
    applied.push_back(*m);
  }
  return applied;
}

}  // namespace morva::persist::store
