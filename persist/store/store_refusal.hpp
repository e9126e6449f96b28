// Closing a store for good while others still hold its backend: once the engine that opened it
// has closed, every later statement on it fails with the closing reason, whoever holds the
// backend (an edge started on the engine, a capsule the engine handed out). Work under way
// finishes: a statement already running, a connection already lent, the COMMIT or ROLLBACK of a
// transaction already open. Nothing reopens a refused store; a new engine opens a new one.
// Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace morva::persist::store {

class SqliteBackend;
class PostgresBackend;

// SQLite: `prepare`, `cached` and a script begun outside a transaction fail with SQLITE_MISUSE and
// `reason` as the message. Waits for the connection lock.
void refuse_new_work(const SqliteBackend& backend, std::string reason);
// Postgres: pool_get and pool_get_once fail at once with `reason`.
void refuse_new_work(const PostgresBackend& backend, std::string reason);

// The refusals by the address of what is refused (a connection handle, a backend): the one table
// both backends keep them in. An owner forgets its key before its address can be reused.
namespace refusal {
void refuse(const void* key, std::string reason);
[[nodiscard]] std::optional<std::string> reason_of(const void* key);
void forget(const void* key);
}  // namespace refusal

}  // namespace morva::persist::store
