// Accord public-key registration on both backends.
#include "persist/engine/keys/accord_keys.hpp"

#include "base/encoding.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/traces/key_lookup.hpp"

#include <fmt/format.h>

#include <utility>

namespace morva::persist::engine::keys {
namespace {

using store::StoreError;
using Outcome = RegisterPublicKeyOutcome;

// A taken key id makes this insert succeed with zero rows changed instead of failing, and run
// tells a new registration from a repeat by that count. The column order has to match the params
// array in run.
constexpr const char* SQLITE_INSERT_SQL =
    "INSERT INTO accord_public_keys (key_id, public_key_base64, algorithm, description, expires_at, "
    "added_by) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT (key_id) DO NOTHING";
constexpr const char* SQLITE_READ_SQL = "SELECT public_key_base64 FROM accord_public_keys WHERE key_id = ?1";
constexpr const char* PG_INSERT_SQL =
    "INSERT INTO morvalens.accord_public_keys (key_id, public_key_base64, algorithm, description, "
    "expires_at, "
    "added_by) VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (key_id) DO NOTHING";
constexpr const char* PG_READ_SQL =
    "SELECT public_key_base64 FROM morvalens.accord_public_keys WHERE key_id = $1";

// What the read-back found: no row, a NULL key, or the stored text.
struct Stored {
  bool row = false;
  std::optional<std::string> key;
};

// Reached only after the insert added nothing. The missing row is ruled out first, since its empty
// key would otherwise pass the next test as a match.
std::expected<Outcome, StoreError> classify(const AccordKeyRegistration& input, const Stored& stored) {
  if (!stored.row) {
    return std::unexpected(StoreError::backend(fmt::format(
        "register read: key_id {} was removed between the insert and the read-back", input.key_id)));
  }
  // Texts are compared, not decoded keys, and the other details are ignored: the same key with a
  // new description or expiry is AlreadyRegistered and the stored row keeps its first details.
  if (!stored.key || *stored.key == input.public_key_base64)
    return Outcome{Outcome::Status::AlreadyRegistered, {}};
  // Hashes the base64 characters as stored, 44 for a padded 32-byte key, so a digest of the
  // decoded key will not match it.
  return Outcome{Outcome::Status::RotationCollision,
                 hex_encode(crypto::sha256(Bytes(stored.key->begin(), stored.key->end())))};
}

std::expected<Outcome, StoreError> run(const store::SqliteBackend& backend,
                                       const AccordKeyRegistration& input) {
  const auto failed = [](const store::SqliteError& e) {
    return std::unexpected(StoreError::backend("register_accord_public_key: " + e.message));
  };
  // Position decides the placeholder: the first entry binds ?1, the last ?6. Expiry is written as
  // UTC text, so 2030-01-01T02:00:00+02:00 is stored as 2030-01-01T00:00:00+00:00.
  const store::SqliteValue params[] = {
      input.key_id,
      input.public_key_base64,
      input.algorithm,
      input.description ? store::SqliteValue(*input.description) : store::SqliteValue(),
      input.expires_at ? store::SqliteValue(store::sqlite_time_text(*input.expires_at))
                       : store::SqliteValue(),
      input.added_by ? store::SqliteValue(*input.added_by) : store::SqliteValue(),
  };
  // Held until return. changes() reports on the connection's latest write, so another caller's
  // write between the insert and that check would give a wrong count.
  auto conn = backend.lock();
  {
    auto insert = conn->cached(SQLITE_INSERT_SQL);
    if (!insert) return failed(insert.error());
    if (auto bound = store::bind_values(*insert, params); !bound) return failed(bound.error());
    if (auto done = insert->step(); !done) return failed(done.error());
  }
  if (conn->changes() == 1) return Outcome{Outcome::Status::Registered, {}};
  auto read = conn->cached(SQLITE_READ_SQL);
  if (!read) return failed(read.error());
  if (auto bound = read->bind_text(1, input.key_id); !bound) return failed(bound.error());
  auto row = read->step();
  // Two layers: the outer value fails when the step did, the inner bool says whether a row came
  // back. No row leaves stored at its defaults for classify to report.
  if (!row) return failed(row.error());
  Stored stored;
  if (*row) {
    stored.row = true;
    if (!read->column_is_null(0)) stored.key = std::string(read->column_text(0));
  }
  return classify(input, stored);
}

std::expected<Outcome, StoreError> run(const store::PostgresBackend& backend,
                                       const AccordKeyRegistration& input) {
  // No transaction is opened here, so another session can delete the row between the two
  // statements; classify then returns the error.
  auto conn = backend.pool_get();
  MORVA_TRY(conn);
  const store::PgParam params[] = {
      store::PgParam::text(input.key_id),        store::PgParam::text(input.public_key_base64),
      store::PgParam::text(input.algorithm),     store::pg_optional_text(input.description),
      store::pg_optional_time(input.expires_at), store::pg_optional_text(input.added_by),
  };
  auto inserted = (*conn)->execute(PG_INSERT_SQL, params);
  if (!inserted) return std::unexpected(StoreError::backend("register insert: " + inserted.error().message));
  if (inserted->affected_rows() == 1) return Outcome{Outcome::Status::Registered, {}};
  const store::PgParam key[] = {store::PgParam::text(input.key_id)};
  auto read = (*conn)->execute(PG_READ_SQL, key);
  if (!read) return std::unexpected(StoreError::backend("register read: " + read.error().message));
  Stored stored;
  if (read->rows() > 0) {
    stored.row = true;
    if (!read->is_null(0, 0)) stored.key = std::string(read->text(0, 0));
  }
  return classify(input, stored);
}

}  // namespace

std::string_view register_status_text(RegisterPublicKeyOutcome::Status status) {
  // No default case, so a compiler that checks enum coverage can point at a new status left
  // without a name.
  switch (status) {
    case RegisterPublicKeyOutcome::Status::Registered:
      return "registered";
    case RegisterPublicKeyOutcome::Status::AlreadyRegistered:
      return "already_registered";
    case RegisterPublicKeyOutcome::Status::RotationCollision:
      return "rotation_collision";
  }
  return "registered";
}

// The decode serves as a check only; its result is dropped and the caller's text is what gets
// stored.
std::expected<RegisterPublicKeyOutcome, store::StoreError> register_public_key(
    const EngineHandles& handles, const AccordKeyRegistration& input) {
  // The traces of this key id verify under this text, and a row is never overwritten: a text
  // that is no Ed25519 key would hold the key id for good and verify nothing.
  MORVA_TRY(store::decode_ed25519_public_key_b64(input.public_key_base64));
  // The concrete backend type picks the run overload at compile time, so a new backend needs its
  // own.
  return visit_backend(handles.backend, [&](const auto& backend) { return run(backend, input); });
}

}  // namespace morva::persist::engine::keys
