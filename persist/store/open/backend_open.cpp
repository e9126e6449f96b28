// The open sequences of both backends. Each stage's error text is prefixed once, here.
#include "persist/store/open/backend_open.hpp"

#include "base/ascii.hpp"
#include "base/fork_pause.hpp"
#include "base/log.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "morva-verify-core/genesis.hpp"
#include "persist/records/attestations/directory_wrappers.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/schema/migration_timing.hpp"
#include "persist/store/sqlite/erasure/sqlite_trace_erasure.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace morva::persist::store {
namespace {

// Postgres keeps microseconds; a built-in nanosecond time comes back rounded to the nearest one.
constexpr std::uint32_t POSTGRES_INSTANT_TOLERANCE_NS = 500;

std::expected<void, StoreError> seed_and_verify(auto& backend, const GenesisAnchors& anchors,
                                                std::uint32_t tolerance_ns) {
  if (auto seeded = seed_genesis_anchors(backend, anchors.seed); !seeded) {
    return std::unexpected(StoreError(StoreError::Open{"genesis seed", seeded.error().message()}));
  }
  const KeyRowLookup lookup = [&backend](std::string_view key_id) { return lookup_key_row(backend, key_id); };
  return verify_seeded_anchors(anchors.seed, anchors.anchor, lookup, tolerance_ns);
}

// Serialises the first open of one database file across threads and processes: two openers
// switching a new file to WAL at once can get "database is locked" without the busy handler being
// asked. An advisory lock on a sibling file is held around the pragmas, migrations and seeding.
// Best effort: where the lock file cannot be made, the open goes on unlocked and reports its own
// error, if any.
class FirstOpenLock {
 public:
  explicit FirstOpenLock(const std::string& database_path) {
    if (database_path.find('\0') != std::string::npos) return;
    const std::string lock_path = database_path + "-open-lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return;
    fork_pause::child_closes(fd_);  // a child forked meanwhile would hold the lock for good
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      fork_pause::child_closes_no_more(fd_);
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  FirstOpenLock(const FirstOpenLock&) = delete;
  FirstOpenLock& operator=(const FirstOpenLock&) = delete;
  ~FirstOpenLock() {
    if (fd_ < 0) return;
    fork_pause::child_closes_no_more(fd_);
    ::close(fd_);  // closing the descriptor releases the lock
  }

 private:
  int fd_ = -1;
};

// Only a plain file path has a sibling for the lock: an empty path is SQLite's private temporary
// database and a "file:" URI carries its own syntax, so neither may leave a lock file behind.
bool names_a_plain_file(const std::string& path) {
  return !path.empty() && path != ":memory:" && !path.starts_with("file:");
}

// `path` as a refusal may show it: what follows a name ending in "password", "key" or "secret"
// and an "=" (a DSN's setting written into the path, "#password=..." or a decoded "%3F") is
// masked to the path's end, since nothing tells where such a value would end.
std::string shown_path(const std::string& path) {
  std::string upper = path;
  for (char& c : upper) c = to_ascii_upper(c);
  for (std::size_t at = upper.find('='); at != std::string::npos; at = upper.find('=', at + 1)) {
    std::size_t name_end = at;
    while (name_end > 0 && (upper[name_end - 1] == ' ' || upper[name_end - 1] == '\t')) --name_end;
    const std::string_view before = std::string_view(upper).substr(0, name_end);
    for (std::string_view name : {"PASSWORD", "KEY", "SECRET"})
      if (before.ends_with(name)) return text::debug_str(path.substr(0, at + 1) + "***");
  }
  return text::debug_str(path);
}

// The file's library says only "unable to open database file" or "file is not a database",
// naming no path: the failure is told with the path and what is wrong with it.
std::string open_failure(const std::string& library_text, const std::string& path) {
  if (!names_a_plain_file(path)) return library_text;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string directory = parent.empty() ? std::string(".") : parent.string();
  std::error_code ignored;
  if (!std::filesystem::is_directory(directory, ignored) || ::access(directory.c_str(), W_OK | X_OK) != 0)
    return fmt::format("{} (path {}: its directory must exist and be writable)", library_text,
                       shown_path(path));
  if (std::filesystem::is_directory(path, ignored))
    return fmt::format("{} (path {} is a directory: name a database file in it)", library_text,
                       shown_path(path));
  return fmt::format("{} (path {}: a SQLite database file, or none yet, is expected there)", library_text,
                     shown_path(path));
}

}  // namespace

namespace {

// The path as the DSN writes it.
std::string_view written_sqlite_path(std::string_view dsn) {
  if (dsn.starts_with("sqlite:///")) return dsn.substr(10);
  if (dsn.starts_with("sqlite://")) return dsn.substr(9);
  return dsn;
}

}  // namespace

std::string sqlite_path_from_dsn(std::string_view dsn) {
  const std::string_view path = written_sqlite_path(dsn);
  // A "?" would start the query the DSN refuses, so a path's own is written %3F. A "file:" URI
  // keeps its escapes: SQLite reads them, and a decoded "?" there would be a query after all.
  if (path.starts_with("file:") || path == dsn) return std::string(path);
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && path[i + 1] == '3' &&
        (path[i + 2] == 'F' || path[i + 2] == 'f')) {
      out.push_back('?');
      i += 2;
      continue;
    }
    out.push_back(path[i]);
  }
  return out;
}

std::optional<std::string> sqlite_dsn_refusal(std::string_view dsn) {
  if (!dsn.starts_with("sqlite://") || is_sqlite_in_memory_dsn(dsn)) return std::nullopt;
  const std::string_view path = written_sqlite_path(dsn);
  if (const std::size_t query = path.find('?'); query != std::string::npos) {
    std::vector<std::string> names;
    std::string_view rest = path.substr(query + 1);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view part = rest.substr(0, amp);
      names.push_back(text::debug_str(part.substr(0, part.find('='))));
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    }
    return fmt::format(
        "a SQLite DSN is \"sqlite:///<path>\" and takes no query: its parameters ({}) would be part of the "
        "file name; none is read (no read-only mode, no password or key): give the path alone",
        fmt::join(names, ", "));
  }
  if (!dsn.starts_with("sqlite:///")) {
    const std::string_view authority = path.substr(0, path.find('/'));
    if (authority.find('@') != std::string_view::npos)
      return std::string(
          "a SQLite DSN is \"sqlite:///<path>\" and takes no user or password (\"sqlite://<user>@...\"): a "
          "SQLite file has no login, and the text would be part of its path; give the path alone");
  }
  return std::nullopt;
}

bool is_sqlite_in_memory_dsn(std::string_view dsn) {
  return dsn == "sqlite::memory:" || dsn == "sqlite://:memory:" || dsn == "sqlite:///:memory:";
}

bool is_postgres_keyword_dsn(std::string_view dsn) {
  std::size_t i = 0;
  while (i < dsn.size() && (dsn[i] == ' ' || dsn[i] == '\t' || dsn[i] == '\n')) ++i;
  const std::size_t name = i;
  while (i < dsn.size() && (is_ascii_alnum(dsn[i]) || dsn[i] == '_')) ++i;
  if (i == name) return false;
  while (i < dsn.size() && (dsn[i] == ' ' || dsn[i] == '\t')) ++i;
  return i < dsn.size() && dsn[i] == '=';
}

std::string shown_dsn(std::string_view dsn) { return PgConn::mask_dsn(dsn); }

std::expected<GenesisAnchors, StoreError> builtin_genesis_anchors() {
  const auto& seed = records::accord_holder_seed();
  if (!seed) return std::unexpected(StoreError(StoreError::Open{"genesis seed", seed.error().message()}));
  static const std::vector<AnchorKey> anchor = verify::accord_holder_bootstrap_anchor();
  return GenesisAnchors{*seed, anchor};
}

std::expected<std::shared_ptr<SqliteBackend>, StoreError> open_sqlite_backend(std::string_view dsn,
                                                                              bool in_memory) {
  auto anchors = builtin_genesis_anchors();
  MORVA_TRY(anchors);
  return open_sqlite_backend(dsn, in_memory, *anchors);
}

std::expected<std::shared_ptr<SqliteBackend>, StoreError> open_sqlite_backend(std::string_view dsn,
                                                                              bool in_memory,
                                                                              const GenesisAnchors& anchors) {
  const std::string path = sqlite_path_from_dsn(dsn);
  std::optional<FirstOpenLock> first_open;
  if (!in_memory && names_a_plain_file(path)) first_open.emplace(path);
  auto backend = in_memory ? SqliteBackend::open_in_memory() : SqliteBackend::open(path);
  if (!backend)
    return std::unexpected(StoreError(
        StoreError::Open{"sqlite open", in_memory ? backend.error().message()
                                                  : open_failure(backend.error().message(), path)}));
  {
    auto conn = (*backend)->lock();
    // The erased tables' reading views name tables a file part-way through its migrations lacks,
    // and altering a table checks every view: the migrations run without them.
    if (auto dropped = drop_erasure_read_views(*conn); !dropped)
      return std::unexpected(StoreError(StoreError::Open{"sqlite open", dropped.error().message}));
    auto timing = run_sqlite_migrations("sqlite", *conn);
    if (!timing) {
      return std::unexpected(StoreError(StoreError::Open{
          "migrations",
          StoreError(StoreError::Migration{std::nullopt, "sqlite migrations: " + timing.error().message})
              .message()}));
    }
    log_migration_timing(*timing);
    if (auto views = make_erasure_read_views(*conn); !views)
      return std::unexpected(StoreError(StoreError::Open{"sqlite open", views.error().message}));
  }
  MORVA_TRY(seed_and_verify(**backend, anchors, 0));
  // An erasure cut short by a kill is finished beside the store's first callers, whatever its
  // caller saw: its subject reads as gone meanwhile, and its turns leave room to other writers.
  // Not while every other open of the file waits for this one.
  first_open.reset();
  auto marked = [&] {
    auto conn = (*backend)->lock();
    return sqlite_erasure_marked(*conn);
  }();
  if (!marked || *marked) sqlite_finish_erasures_beside_callers(**backend);
  return std::move(*backend);
}

std::expected<std::shared_ptr<PostgresBackend>, StoreError> open_postgres_backend(std::string_view dsn) {
  auto anchors = builtin_genesis_anchors();
  MORVA_TRY(anchors);
  return open_postgres_backend(dsn, *anchors);
}

std::expected<std::shared_ptr<PostgresBackend>, StoreError> open_postgres_backend(
    std::string_view dsn, const GenesisAnchors& anchors) {
  auto settings = postgres_settings_from_env();
  if (!settings) return std::unexpected(StoreError(StoreError::Open{"connect", settings.error()}));
  auto backend = PostgresBackend::connect(dsn, *settings);
  if (!backend) return std::unexpected(StoreError(StoreError::Open{"connect", backend.error().message()}));
  if (auto migrated = (*backend)->run_migrations_locked(); !migrated) {
    return std::unexpected(StoreError(StoreError::Open{"migrations", migrated.error().message()}));
  }
  MORVA_TRY(seed_and_verify(**backend, anchors, POSTGRES_INSTANT_TOLERANCE_NS));
  return std::move(*backend);
}

}  // namespace morva::persist::store
