// The selects behind the directory's listings and lookups, and its single-statement writes, on
// both backends, and the wording of their failures.
//
// Invariants: a SQLite select borrows its statement from the connection's cache, binds its
// arguments as ?1, ?2, ... and steps every row (a unique select: the first only) under one hold
// of the connection lock; any SQLite failure (prepare, bind, step or row decode) reads
// "{label}: {message}". A Postgres select runs on one pooled connection; a failed pool get keeps
// the pool's text, a failed query reads "{label}: {message}" and a row decode failure is returned
// unchanged (the decoders word their own).
// Not here: the statements themselves and the row decoders (sqlite_*_rows, pg_*_rows).
#pragma once

#include "base/try.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace morva::persist::store {

// Backend "{label}: {message}".
[[nodiscard]] inline records::federation::Error labelled(std::string_view label, std::string_view message) {
  return records::federation::backend(fmt::format("{}: {}", label, message));
}

// The statement for `sql` from the connection's cache with `params` bound to ?1, ?2, ...
[[nodiscard]] inline federation::Result<CachedStatement> sqlite_bound_statement(
    SqliteDb& db, std::string_view sql, std::span<const SqliteValue> params, std::string_view label) {
  auto stmt = db.cached(sql);
  if (!stmt) return std::unexpected(labelled(label, stmt.error().message));
  if (auto bound = bind_values(*stmt, params); !bound)
    return std::unexpected(labelled(label, bound.error().message));
  return std::move(*stmt);
}

// The next row of `stmt` decoded, or none when the rows are done.
template <class Decode,
          class Record = typename std::invoke_result_t<Decode, const SqliteStatement&>::value_type>
[[nodiscard]] federation::Result<std::optional<Record>> sqlite_next_row(CachedStatement& stmt,
                                                                        std::string_view label,
                                                                        Decode& decode) {
  auto row = stmt.step();
  if (!row) return std::unexpected(labelled(label, row.error().message));
  if (!*row) return std::optional<Record>();
  auto record = decode(stmt);
  if (!record) return std::unexpected(labelled(label, record.error().message));
  return std::optional<Record>(std::move(*record));
}

// The same read in place: `read` (const SqliteStatement&, Record&) -> std::expected<void,
// SqliteError> fills the record `make()` gives for the next row; false when the rows are done.
template <class Read, class Make>
[[nodiscard]] federation::Result<bool> sqlite_read_next_row(CachedStatement& stmt, std::string_view label,
                                                            Read& read, Make make) {
  auto row = stmt.step();
  if (!row) return std::unexpected(labelled(label, row.error().message));
  if (!*row) return false;
  if (auto done = read(stmt, make()); !done) return std::unexpected(labelled(label, done.error().message));
  return true;
}

// `decode`: const SqliteStatement& -> std::expected<Record, SqliteError>. On a connection whose
// lock the caller holds; `params` bind to ?1, ?2, ...
template <class Decode,
          class Record = typename std::invoke_result_t<Decode, const SqliteStatement&>::value_type>
[[nodiscard]] federation::Result<std::vector<Record>> sqlite_select_rows_on(
    SqliteDb& db, std::string_view sql, std::span<const SqliteValue> params, std::string_view label,
    Decode decode) {
  auto stmt = sqlite_bound_statement(db, sql, params, label);
  MORVA_TRY(stmt);
  std::vector<Record> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(labelled(label, row.error().message));
    if (!*row) return out;
    // Straight into the page: a record of many columns moved once, not through an optional too.
    auto record = decode(*stmt);
    if (!record) return std::unexpected(labelled(label, record.error().message));
    out.push_back(std::move(*record));
  }
}

// The one row a select by a unique key can find: it stops after the first step.
template <class Decode,
          class Record = typename std::invoke_result_t<Decode, const SqliteStatement&>::value_type>
[[nodiscard]] federation::Result<std::optional<Record>> sqlite_select_unique(const SqliteBackend& backend,
                                                                             std::string_view sql,
                                                                             std::string_view arg,
                                                                             std::string_view label,
                                                                             Decode decode) {
  auto conn = backend.lock();
  const SqliteValue params[] = {std::string(arg)};
  auto stmt = sqlite_bound_statement(*conn, sql, params, label);
  MORVA_TRY(stmt);
  return sqlite_next_row(*stmt, label, decode);
}

template <class Decode,
          class Record = typename std::invoke_result_t<Decode, const SqliteStatement&>::value_type>
[[nodiscard]] federation::Result<std::vector<Record>> sqlite_select_rows_on(
    SqliteDb& db, std::string_view sql, std::string_view arg, std::string_view label, Decode decode) {
  const SqliteValue params[] = {std::string(arg)};
  return sqlite_select_rows_on(db, sql, std::span<const SqliteValue>(params), label, decode);
}

template <class Decode,
          class Record = typename std::invoke_result_t<Decode, const SqliteStatement&>::value_type>
[[nodiscard]] federation::Result<std::vector<Record>> sqlite_select_rows(const SqliteBackend& backend,
                                                                         std::string_view sql,
                                                                         std::span<const SqliteValue> params,
                                                                         std::string_view label,
                                                                         Decode decode) {
  auto conn = backend.lock();
  return sqlite_select_rows_on(*conn, sql, params, label, decode);
}

template <class Decode,
          class Record = typename std::invoke_result_t<Decode, const SqliteStatement&>::value_type>
[[nodiscard]] federation::Result<std::vector<Record>> sqlite_select_rows(const SqliteBackend& backend,
                                                                         std::string_view sql,
                                                                         std::string_view arg,
                                                                         std::string_view label,
                                                                         Decode decode) {
  auto conn = backend.lock();
  return sqlite_select_rows_on(*conn, sql, arg, label, decode);
}

// `decode`: PgRow -> std::expected<Record, records::federation::Error>. On a connection the
// caller took from the pool; `params` bind to $1, $2, ...
template <class Decode, class Record = typename std::invoke_result_t<Decode, PgRow>::value_type>
[[nodiscard]] federation::Result<std::vector<Record>> pg_select_rows_on(PgConn& db, std::string_view sql,
                                                                        std::span<const PgParam> params,
                                                                        std::string_view label,
                                                                        Decode decode) {
  // Each row decoded as it arrives: a page is never held as the whole result beside its records.
  std::vector<Record> out;
  std::optional<typename std::invoke_result_t<Decode, PgRow>::error_type> undecoded;
  auto done = db.execute_rows(sql, params, [&](const PgResult& result, int r) {
    auto record = decode(PgRow{&result, r});
    if (!record) {
      undecoded = std::move(record.error());
      return false;
    }
    out.push_back(std::move(*record));
    return true;
  });
  // The statement's own failure first, as when its rows were decoded only once all had come.
  if (!done) return std::unexpected(labelled(label, done.error().message));
  if (undecoded) return std::unexpected(std::move(*undecoded));
  return out;
}

template <class Decode, class Record = typename std::invoke_result_t<Decode, PgRow>::value_type>
[[nodiscard]] federation::Result<std::vector<Record>> pg_select_rows_on(PgConn& db, std::string_view sql,
                                                                        const PgParam& param,
                                                                        std::string_view label,
                                                                        Decode decode) {
  const PgParam params[] = {param};
  return pg_select_rows_on(db, sql, std::span<const PgParam>(params), label, decode);
}

template <class Decode, class Record = typename std::invoke_result_t<Decode, PgRow>::value_type>
[[nodiscard]] federation::Result<std::vector<Record>> pg_select_rows(const PostgresBackend& backend,
                                                                     std::string_view sql,
                                                                     std::span<const PgParam> params,
                                                                     std::string_view label, Decode decode) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  return pg_select_rows_on(**conn, sql, params, label, decode);
}

template <class Decode, class Record = typename std::invoke_result_t<Decode, PgRow>::value_type>
[[nodiscard]] federation::Result<std::vector<Record>> pg_select_rows(const PostgresBackend& backend,
                                                                     std::string_view sql,
                                                                     const PgParam& param,
                                                                     std::string_view label, Decode decode) {
  const PgParam params[] = {param};
  return pg_select_rows(backend, sql, std::span<const PgParam>(params), label, decode);
}

// One write statement (INSERT, UPDATE or DELETE without RETURNING) on the backend's locked
// connection, `params` bound to ?1, ?2, ...; the rows it changed.
[[nodiscard]] inline federation::Result<std::int64_t> sqlite_execute(const SqliteBackend& backend,
                                                                     std::string_view sql,
                                                                     std::span<const SqliteValue> params,
                                                                     std::string_view label) {
  auto conn = backend.lock();
  auto stmt = sqlite_bound_statement(*conn, sql, params, label);
  MORVA_TRY(stmt);
  if (auto done = stmt->step(); !done) return std::unexpected(labelled(label, done.error().message));
  return conn->changes();
}

// One write statement on a pooled connection, `params` bound to $1, $2, ...; the rows it changed.
[[nodiscard]] inline federation::Result<std::uint64_t> pg_execute(const PostgresBackend& backend,
                                                                  std::string_view sql,
                                                                  std::span<const PgParam> params,
                                                                  std::string_view label) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  auto done = (*conn)->execute(sql, params);
  if (!done) return std::unexpected(labelled(label, done.error().message));
  return done->affected_rows();
}

}  // namespace morva::persist::store
