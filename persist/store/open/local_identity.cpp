// The local-identity binding on both backends: insert-or-nothing, then read back what the key id
// holds, so two opens racing on a new database agree on one key.
#include "persist/store/open/local_identity.hpp"

#include "base/log.hpp"
#include "base/try.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

namespace morva::persist::store {
namespace {

constexpr std::string_view LOG_TARGET = "morva_persist::signing";

// A conflict on the pair of node key and key id leaves the row as it stands, even when its public
// key differs from ?3, and still counts as success. The insert's result therefore does not say
// which key is held; the SELECT after it does.
constexpr std::string_view SQLITE_INSERT =
    "INSERT INTO local_identity_bindings (node_public_key_b64, key_id, public_key_b64, bound_at) "
    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (node_public_key_b64, key_id) DO NOTHING";
constexpr std::string_view SQLITE_SELECT =
    "SELECT public_key_b64 FROM local_identity_bindings WHERE node_public_key_b64 = ?1 AND key_id = ?2";
// The parameter numbers match those of SQLITE_INSERT, so one array of four values binds to both
// statements. Renumbering one of them means changing the other as well.
constexpr std::string_view SQLITE_ROTATE =
    "UPDATE local_identity_bindings SET public_key_b64 = ?3, bound_at = ?4 WHERE node_public_key_b64 = ?1 "
    "AND key_id = ?2";
// bound_at is not named here, so the table supplies it. The key is read back by a separate SELECT
// because RETURNING gives no row when DO NOTHING applies.
constexpr std::string_view PG_INSERT =
    "INSERT INTO morvalens.local_identity_bindings (node_public_key_b64, key_id, public_key_b64) "
    "VALUES ($1, $2, $3) ON CONFLICT (node_public_key_b64, key_id) DO NOTHING";
constexpr std::string_view PG_SELECT =
    "SELECT public_key_b64 FROM morvalens.local_identity_bindings WHERE node_public_key_b64 = $1 AND "
    "key_id = $2";
constexpr std::string_view PG_ROTATE =
    "UPDATE morvalens.local_identity_bindings SET public_key_b64 = $3, bound_at = NOW() WHERE "
    "node_public_key_b64 = $1 AND key_id = $2";

// Callers pass the bare driver text; the prefix is added here alone, so both backends report
// failures in one form.
LocalIdentityError backend_error(std::string_view message) {
  return {LocalIdentityError::Kind::Backend, fmt::format("local identity binding: {}", message)};
}

// What to do about a key whose stored binding reads `stored`: nothing, a rotation, or a refusal.
std::expected<bool, LocalIdentityError> needs_rotation(const LocalIdentityKey& key, const std::string& stored,
                                                       bool rotate) {
  // The comparison is of the base64 text, not the decoded bytes, so both sides must come from the
  // same encoding.
  if (stored == key.public_key_b64) return false;
  if (!rotate) {
    return std::unexpected(LocalIdentityError{
        LocalIdentityError::Kind::Changed,
        fmt::format(
            "local key {} is bound in this database to public key {}, but its seed now gives {}; open "
            "it with the seed it was created with, or set {}=1 to rotate the node's identity",
            key.key_id, stored, key.public_key_b64, ROTATE_LOCAL_IDENTITY_ENV)});
  }
  log::log_event(
      LOG_TARGET, log::LogLevel::Warn, "morva-persist: local identity rotated",
      {{"key_id", key.key_id}, {"previous_public_key", stored}, {"public_key", key.public_key_b64}});
  // True only asks for the rotation: the caller still has to run its own backend's UPDATE, since
  // no database is reached from here.
  return true;
}

// One step is enough because the INSERT and UPDATE passed here return no rows; the flag that step
// yields is dropped and only its error matters.
std::expected<void, SqliteError> run(SqliteDb& db, std::string_view sql,
                                     std::span<const SqliteValue> values) {
  auto stmt = db.cached(sql);
  MORVA_TRY(stmt);
  MORVA_TRY(bind_values(*stmt, values));
  auto done = stmt->step();
  MORVA_TRY(done);
  return {};
}

}  // namespace

std::expected<void, LocalIdentityError> bind_local_identity(const SqliteBackend& backend,
                                                            std::string_view node_public_key_b64,
                                                            std::span<const LocalIdentityKey> keys,
                                                            bool rotate) {
  // conn has to live until the function ends, since db is a reference obtained through it.
  auto conn = backend.lock();
  SqliteDb& db = conn.db();
  // The first error ends the loop, so later keys are neither inserted nor compared. An empty span
  // succeeds without running a statement.
  for (const LocalIdentityKey& key : keys) {
    const std::string now = sqlite_time_text(Timestamp::now());
    // The order follows ?1 to ?4 of both the insert and the rotation, so a rotated row takes this
    // pass's time as its bound_at.
    const SqliteValue row[] = {std::string(node_public_key_b64), key.key_id, key.public_key_b64, now};
    if (auto inserted = run(db, SQLITE_INSERT, row); !inserted)
      return std::unexpected(backend_error(inserted.error().message));
    // Say the row holds K1 and the seed now gives K2. The insert does nothing and this reads K1;
    // without rotate the result is Changed, with it the row becomes K2 and the next open finds
    // equal keys. The lambda also ends the SELECT handle's scope before the UPDATE runs.
    auto held = [&]() -> std::expected<std::string, LocalIdentityError> {
      auto stmt = db.cached(SQLITE_SELECT);
      if (!stmt) return std::unexpected(backend_error(stmt.error().message));
      const SqliteValue id[] = {std::string(node_public_key_b64), key.key_id};
      if (auto bound = bind_values(*stmt, id); !bound)
        return std::unexpected(backend_error(bound.error().message));
      auto found = stmt->step();
      if (!found) return std::unexpected(backend_error(found.error().message));
      // After an insert that succeeded or met a conflict a row is expected, so its absence is an
      // error and is not taken for a new binding.
      if (!*found) return std::unexpected(backend_error("row neither inserted nor found"));
      auto stored = sqlite_read<std::string>(*stmt, 0);
      if (!stored) return std::unexpected(backend_error(stored.error().message));
      return std::move(*stored);
    }();
    MORVA_TRY(held);
    auto rotation = needs_rotation(key, *held, rotate);
    MORVA_TRY(rotation);
    if (*rotation) {
      if (auto rotated = run(db, SQLITE_ROTATE, row); !rotated)
        return std::unexpected(backend_error(rotated.error().message));
    }
  }
  return {};
}

std::expected<void, LocalIdentityError> bind_local_identity(const PostgresBackend& backend,
                                                            std::string_view node_public_key_b64,
                                                            std::span<const LocalIdentityKey> keys,
                                                            bool rotate) {
  // One pooled connection serves every key, and failing to get one is reported as a Backend error
  // before any key is touched.
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(backend_error(conn.error().message()));
  for (const LocalIdentityKey& key : keys) {
    // Three values fill $1 to $3 of both PG_INSERT and PG_ROTATE; no time is passed because the
    // rotation uses NOW().
    const PgParam row[] = {PgParam::text(node_public_key_b64), PgParam::text(key.key_id),
                           PgParam::text(key.public_key_b64)};
    if (auto inserted = (*conn)->execute(PG_INSERT, row); !inserted)
      return std::unexpected(backend_error(inserted.error().message));
    const PgParam id[] = {PgParam::text(node_public_key_b64), PgParam::text(key.key_id)};
    auto found = (*conn)->execute(PG_SELECT, id);
    if (!found) return std::unexpected(backend_error(found.error().message));
    // The count is checked before text(0, 0), which reads the first row and so needs one to exist.
    if (found->rows() != 1) return std::unexpected(backend_error("row neither inserted nor found"));
    auto rotation = needs_rotation(key, std::string(found->text(0, 0)), rotate);
    MORVA_TRY(rotation);
    if (*rotation) {
      if (auto rotated = (*conn)->execute(PG_ROTATE, row); !rotated)
        return std::unexpected(backend_error(rotated.error().message));
    }
  }
  return {};
}

}  // namespace morva::persist::store
