// Opening a store backend for the engine, stage by stage: connection (or pool) and backend
// object, migrations, genesis anchor seeding, anchor verification. The first failing stage ends
// the open, nothing of the backend survives, and the error is StoreError::Open, whose text the
// engine raises: the stage's prefix ("sqlite open: " / "connect: ", "migrations: ",
// "genesis seed: ", "genesis anchor: ") before the stage error's own text form.
//
// Invariants: on Postgres the migrations run under the cross-process advisory lock and seeding
// runs after it is released; on SQLite the migration run holds the connection lock, and each
// migration takes the database write lock from its start, so two processes opening one new file
// apply every migration once. A second open of a migrated database applies nothing and inserts
// nothing. Synchronous: the caller blocks until the open is done.
// Not here: routing a DSN by its scheme (the engine constructor), the pragmas (SqliteBackend).
#pragma once

#include "persist/records/keys/key_record.hpp"
#include "persist/store/open/genesis_seed.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morva::persist::store {

// The database path of a "sqlite://" DSN: the text after "sqlite:///" (ten characters), else
// after "sqlite://", else the DSN itself; used as written (sqlite:////var/x.db is absolute) but
// for "%3F" (either case), which is a "?" of the path's own. A "file:" URI is kept as written.
[[nodiscard]] std::string sqlite_path_from_dsn(std::string_view dsn);

// Why a "sqlite://" DSN is refused before anything is opened, or none: a query ("?mode=ro",
// "?password=...", "?key=...") or a user part ("sqlite://user:secret@...") would otherwise be part
// of the file's path. The text names the query's parameters (never their values) and shows no
// user part.
[[nodiscard]] std::optional<std::string> sqlite_dsn_refusal(std::string_view dsn);

// True for exactly "sqlite::memory:", "sqlite://:memory:" and "sqlite:///:memory:".
[[nodiscard]] bool is_sqlite_in_memory_dsn(std::string_view dsn);

// Whether `dsn` is in libpq's key=value form ("host=/run/pg dbname=node ..."): it starts, after
// any blanks, with a setting's name (letters, digits, "_") and "=". Whether the settings are
// ones libpq knows is left to its parser.
[[nodiscard]] bool is_postgres_keyword_dsn(std::string_view dsn);

// The DSN as an error, a note or a log line may show it: every password in it masked, in either
// form (PgConn::mask_dsn).
[[nodiscard]] std::string shown_dsn(std::string_view dsn);

// The trust root an open seeds and proves: the built-in seed document and pinned anchor unless
// a caller (tests) supplies others.
struct GenesisAnchors {
  std::span<const records::SignedKeyRecord> seed;
  std::span<const AnchorKey> anchor;
};

// The built-in seed and anchor; an unreadable built-in seed is Open at stage "genesis seed".
[[nodiscard]] std::expected<GenesisAnchors, StoreError> builtin_genesis_anchors();

[[nodiscard]] std::expected<std::shared_ptr<SqliteBackend>, StoreError> open_sqlite_backend(
    std::string_view dsn, bool in_memory);
[[nodiscard]] std::expected<std::shared_ptr<SqliteBackend>, StoreError> open_sqlite_backend(
    std::string_view dsn, bool in_memory, const GenesisAnchors& anchors);

[[nodiscard]] std::expected<std::shared_ptr<PostgresBackend>, StoreError> open_postgres_backend(
    std::string_view dsn);
[[nodiscard]] std::expected<std::shared_ptr<PostgresBackend>, StoreError> open_postgres_backend(
    std::string_view dsn, const GenesisAnchors& anchors);

}  // namespace morva::persist::store
