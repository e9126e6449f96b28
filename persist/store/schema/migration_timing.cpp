// Timing of migration runs and the append-only timing log. The log's lock is a process-wide mutex
// used for nothing else and held only around the open and write of one line; nothing inside it
// can fail abnormally, so it never ends up poisoned and every call gets to try its write.
#include "persist/store/schema/migration_timing.hpp"

#include "base/fork_pause.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "base/utf8.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace morva::persist::store {
namespace {

__extension__ using u128 = unsigned __int128;

std::string decimal(u128 value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return digits;
}

std::string log_file_name(std::string_view value, long pid) {
  const std::string pid_text = std::to_string(pid);
  constexpr std::string_view PLACEHOLDER = "{pid}";
  if (value.find(PLACEHOLDER) == std::string_view::npos) return std::string(value) + "." + pid_text;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = value.find(PLACEHOLDER, from)) != std::string_view::npos;
       from = at + PLACEHOLDER.size()) {
    out.append(value.substr(from, at - from));
    out += pid_text;
  }
  out.append(value.substr(from));
  return out;
}

fork_pause::ProcessMutex& timing_log_mutex() {
  static fork_pause::ProcessMutex mutex{fork_pause::ProcessMutex::HELD_FOR_A_MOMENT};
  return mutex;
}

MigrationTiming timing_of(std::string_view label, const std::vector<Migration>& applied,
                          std::chrono::steady_clock::time_point started) {
  MigrationTiming timing;
  for (const Migration& m : applied) {
    if (!timing.applied_versions.empty()) timing.applied_versions += ',';
    timing.applied_versions += std::to_string(m.version);
  }
  timing.elapsed =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
  timing.backend = std::string(label);
  timing.applied_count = applied.size();
  return timing;
}

}  // namespace

std::expected<MigrationTiming, MigrationError> run_sqlite_migrations(std::string_view label, SqliteDb& db) {
  auto started = std::chrono::steady_clock::now();
  MigrationRunner runner = sqlite_migrations_runner();
  auto applied = runner.run(db);
  MORVA_TRY(applied);
  return timing_of(label, *applied, started);
}

namespace {

// The one table the list creates unqualified (the pseudonym map) goes into the engine's secrets
// schema, never into public, where PostgreSQL 15 grants a role with the README's rights no
// CREATE; a database that kept it in public has it moved there (its grants go with it).
constexpr std::string_view POSTGRES_SEARCH_PATH = "SET search_path = morvalens_secrets, public";
constexpr std::string_view POSTGRES_PSEUDONYMS_HOME =
    "DO $$ BEGIN\n"
    "  IF to_regclass('morvalens_secrets.morvalens_pseudonyms') IS NULL\n"
    "      AND to_regclass('public.morvalens_pseudonyms') IS NOT NULL THEN\n"
    "    ALTER TABLE public.morvalens_pseudonyms SET SCHEMA morvalens_secrets;\n"
    "  END IF;\n"
    "END $$";

MigrationError layout_failure(std::string_view step, const PgError& e) {
  return {MigrationError::Kind::Apply, std::string(step) + ": " + e.message, e.sqlstate};
}

}  // namespace

std::expected<MigrationTiming, MigrationError> run_postgres_migrations(std::string_view label, PgConn& conn) {
  auto started = std::chrono::steady_clock::now();
  MigrationRunner runner = postgres_migrations_runner();
  runner.set_table_name(POSTGRES_HISTORY_TABLE);
  runner.set_table_schema(POSTGRES_HISTORY_SCHEMA);
  if (auto set = conn.execute_script(POSTGRES_SEARCH_PATH); !set)
    return std::unexpected(layout_failure("set search_path", set.error()));
  auto applied = runner.run(conn);
  MORVA_TRY(applied);
  // In a transaction of its own: its commit's wait is bounded as a commit's.
  auto moved = conn.execute("BEGIN");
  if (moved) moved = conn.execute_script(POSTGRES_PSEUDONYMS_HOME);
  if (moved) moved = conn.execute("COMMIT");
  if (!moved) {
    (void)conn.execute("ROLLBACK");
    return std::unexpected(layout_failure("move morvalens_pseudonyms", moved.error()));
  }
  return timing_of(label, *applied, started);
}

void log_migration_timing(const MigrationTiming& timing) {
  const char* raw = std::getenv(std::string(MIGRATION_TIMING_LOG_ENV).c_str());
  if (raw == nullptr || !is_valid_utf8(raw)) return;
  std::string path = log_file_name(raw, static_cast<long>(getpid()));

  Timestamp now = Timestamp::now();
  u128 unix_ms = now.unix_seconds() < 0 ? 0 : u128(now.unix_seconds()) * 1000 + now.subsec_nanos() / 1000000;
  auto elapsed_ns = static_cast<u128>(timing.elapsed.count() < 0 ? 0 : timing.elapsed.count());
  u128 total_wall_us = (elapsed_ns / 1000000000) * 1000000 + (elapsed_ns % 1000000000) / 1000;

  // The texts go in unescaped: backend names and version lists hold no quote or backslash.
  std::string line = "{\"unix_ms\":" + decimal(unix_ms) + ",\"backend\":\"" + timing.backend +
                     "\",\"total_wall_us\":" + decimal(total_wall_us) +
                     ",\"applied_count\":" + std::to_string(timing.applied_count) +
                     ",\"applied_versions\":\"" + timing.applied_versions + "\"}\n";

  std::lock_guard lock(timing_log_mutex());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::size_t written = 0;
  while (written < line.size()) {
    ssize_t n = ::write(fd, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace morva::persist::store
