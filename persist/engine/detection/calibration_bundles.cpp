// The bundle's put and reads in both dialects. The put checks the signature, then that the carried
// bytes are the bundle's own members, then the signature lengths, and only then writes.
#include "persist/engine/detection/calibration_bundles.hpp"

#include "base/try.hpp"
#include "persist/engine/detection/detection_writes.hpp"
#include "persist/store/postgres/pg_calibration_bundle_rows.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/sqlite/sqlite_detection_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

namespace morva::persist::engine::detection {
namespace {

using records::CalibrationBundle;
using store::DerivedError;
using store::PgParam;
using store::SqliteValue;

// Stores signed calibration bundles under their version number and reads them back, by version or
// as the current one, in SQLite or Postgres. A put goes through the checks in
// put_calibration_bundle and then to the writer for its backend, where the lookup, the clearing of
// the old current flag and the insert share one transaction. A version is written once: repeating
// it with the same bytes succeeds without writing, and other bytes are a conflict. Reads treat a
// missing row as an empty result, not as an error.
constexpr std::string_view BUNDLE_SQLITE_INSERT =
    "INSERT INTO morvalens_derived_calibration_bundles (ratchet_calibration_version, projection_version, "
    "calibrated_at, calibration_corpus_sha256, calibration_corpus_n, sample_size_gate, "
    "manifold_threshold_global, "
    "projection_metadata, cohort_centroids, is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, "
    "signing_key_id, inserted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15) "
    "ON CONFLICT (ratchet_calibration_version) DO NOTHING";
// Has to run before the insert of a new current bundle, because the index that allows one current
// row would refuse a second. It touches no row when none is current.
constexpr std::string_view BUNDLE_SQLITE_CLEAR =
    "UPDATE morvalens_derived_calibration_bundles SET is_current = 0 WHERE is_current = 1";
// Numbers, times and JSON arrive as text and are cast in the statement, while the byte columns are
// bound as they are. The placeholders follow the column list, so a new column means changing both
// here and in the parameter array of put_bundle_postgres.
constexpr std::string_view BUNDLE_PG_INSERT =
    "INSERT INTO morvalens_derived.calibration_bundles (ratchet_calibration_version, projection_version, "
    "calibrated_at, calibration_corpus_sha256, calibration_corpus_n, sample_size_gate, "
    "manifold_threshold_global, "
    "projection_metadata, cohort_centroids, is_current, canonical_bytes, ed25519_sig, ml_dsa_65_sig, "
    "signing_key_id, inserted_at) VALUES ($1::integer, $2, $3::timestamptz, $4, $5::integer, $6::integer, "
    "$7::real, $8::jsonb, $9::jsonb, $10::boolean, $11, $12, $13, $14, $15::timestamptz) ON CONFLICT "
    "(ratchet_calibration_version) DO NOTHING";
constexpr std::string_view BUNDLE_PG_CLEAR =
    "UPDATE morvalens_derived.calibration_bundles SET is_current = FALSE WHERE is_current";
// FOR UPDATE locks the row found until the transaction ends. When there is no row there is nothing
// to lock, so another put can still insert the same version after this query; the insert's row
// count catches that.
constexpr std::string_view BUNDLE_PG_STORED =
    "SELECT canonical_bytes FROM morvalens_derived.calibration_bundles WHERE ratchet_calibration_version = "
    "$1::integer FOR UPDATE";

// Both signature schemes produce a fixed length, so any other size can't be a whole signature. The
// first mismatch is reported with the actual size, for example "ed25519_sig must be 64 bytes (got
// 63)".
DerivedResult<void> guard_bundle_lengths(const CalibrationBundle& b) {
  auto invalid = [](std::string text) {
    return std::unexpected(DerivedError(DerivedError::InvalidArgument{std::move(text)}));
  };
  if (b.ed25519_sig.size() != 64)
    return invalid(fmt::format("ed25519_sig must be 64 bytes (got {})", b.ed25519_sig.size()));
  if (b.ml_dsa_65_sig.size() != 3309)
    return invalid(fmt::format("ml_dsa_65_sig must be 3309 bytes (got {})", b.ml_dsa_65_sig.size()));
  return {};
}

// Decides a repeated put. Only canonical_bytes are compared, byte for byte, so a bundle with the
// same bytes but newly made signatures counts as already stored, and the row keeps the signatures
// it has.
DerivedResult<void> compare_stored_bundle(const CalibrationBundle& b, ByteView stored) {
  if (std::ranges::equal(stored, b.canonical_bytes)) return {};
  return std::unexpected(DerivedError(DerivedError::Conflict{
      fmt::format("ratchet_calibration_version {} already exists with different canonical_bytes",
                  b.ratchet_calibration_version)}));
}

// The stored version is looked at first: present, it decides alone (nothing is cleared or
// inserted); absent, the prior current row gives up its flag only when this one is current.
DerivedResult<void> put_bundle_sqlite(const store::SqliteBackend& backend, const CalibrationBundle& b) {
  // Both JSON members are stored as compact text; the canonical bytes are bound separately and are
  // not rebuilt from these columns.
  const std::string metadata = json::write_compact(b.projection_metadata);
  const std::string centroids = json::write_compact(b.cohort_centroids);
  // The order must match ?1 to ?15 of the insert. SQLite has no boolean type, so the current flag
  // goes in as 1 or 0.
  const SqliteValue params[] = {std::int64_t{b.ratchet_calibration_version},
                                b.projection_version,
                                to_rfc3339(b.calibrated_at, Rfc3339Form::utc_offset),
                                b.calibration_corpus_sha256,
                                std::int64_t{b.calibration_corpus_n},
                                std::int64_t{b.sample_size_gate},
                                static_cast<double>(b.manifold_threshold_global),
                                metadata,
                                centroids,
                                std::int64_t{b.is_current ? 1 : 0},
                                b.canonical_bytes,
                                b.ed25519_sig,
                                b.ml_dsa_65_sig,
                                b.signing_key_id,
                                to_rfc3339(b.inserted_at, Rfc3339Form::utc_offset)};
  // The connection stays locked for the whole put. The transaction is declared after it and so is
  // destroyed first, which means an early return ends the transaction while the lock is still
  // held.
  auto conn = backend.lock();
  store::SqliteTransaction tx(*conn);
  // The write lock is taken at the start, so a put from another connection waits its turn in the
  // busy handler: a read transaction that later needs to write is refused at once instead.
  if (auto begun = tx.begin("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(backend_error("begin tx", begun.error().message));
  {
    // The block ends the lookup statement before anything is written. A row found here settles the
    // put by comparison alone, so a repeat of an older version can't take the current flag away
    // from a newer one.
    auto check = conn->prepare(store::SQLITE_CALIBRATION_CANONICAL_BYTES_SQL);
    if (!check) return std::unexpected(backend_error("bundle conflict check", check.error().message));
    auto stored = store::sqlite_query_calibration_canonical_bytes(*check, b.ratchet_calibration_version);
    if (!stored) return std::unexpected(backend_error("bundle conflict check", stored.error().message));
    if (*stored)
      return compare_stored_bundle(b, **stored);  // nothing written: the transaction ends unchanged
  }
  // With version 7 current, putting version 8 as current clears the flag on 7 and then inserts 8.
  // Putting 8 as not current skips this, and 7 stays current.
  if (b.is_current) {
    auto clear = conn->prepare(BUNDLE_SQLITE_CLEAR);
    if (!clear) return std::unexpected(backend_error("clear prior current", clear.error().message));
    if (auto done = clear->step(); !done)
      return std::unexpected(backend_error("clear prior current", done.error().message));
  }
  // The lookup found no such version and the write lock has kept other writers out since, so the
  // conflict clause has no row to meet. This is why no row count is checked here, unlike in the
  // Postgres put.
  auto insert = conn->prepare(BUNDLE_SQLITE_INSERT);
  if (!insert) return std::unexpected(backend_error("insert calibration_bundles", insert.error().message));
  if (auto bound = store::bind_values(*insert, params); !bound)
    return std::unexpected(backend_error("insert calibration_bundles", bound.error().message));
  if (auto done = insert->step(); !done)
    return std::unexpected(backend_error("insert calibration_bundles", done.error().message));
  // Until this succeeds neither the cleared flag nor the new row is permanent. A failure in any
  // step above therefore leaves the former current bundle in place.
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(backend_error("commit tx", committed.error().message));
  return {};
}

DerivedResult<void> put_bundle_postgres(const store::PostgresBackend& backend, const CalibrationBundle& b) {
  // Failing to get a connection keeps the store's own error, whereas failures of single statements
  // below are wrapped with the name of the step.
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(DerivedError::from_store(conn.error()));
  // The texts are held in named locals that live until the function returns, so they outlast the
  // parameter array and both statements that use them.
  const std::string version = std::to_string(b.ratchet_calibration_version);
  const std::string calibrated = store::pg_timestamp_text(b.calibrated_at);
  const std::string corpus_n = std::to_string(b.calibration_corpus_n);
  const std::string gate = std::to_string(b.sample_size_gate);
  // The "{}" format writes the shortest text that reads back as the same number, so 0.5 is sent as
  // "0.5" and the threshold loses nothing on its way into the cast.
  const std::string threshold = fmt::format("{}", b.manifold_threshold_global);
  const std::string metadata = json::write_compact(b.projection_metadata);
  const std::string centroids = json::write_compact(b.cohort_centroids);
  const std::string inserted_at = store::pg_timestamp_text(b.inserted_at);
  // Position decides the meaning: entry 1 is $1, and so on to $15. The three byte members go in
  // binary form, the rest as text for the casts.
  const PgParam params[] = {PgParam::text(version),
                            PgParam::text(b.projection_version),
                            PgParam::text(calibrated),
                            PgParam::text(b.calibration_corpus_sha256),
                            PgParam::text(corpus_n),
                            PgParam::text(gate),
                            PgParam::text(threshold),
                            PgParam::text(metadata),
                            PgParam::text(centroids),
                            PgParam::text(b.is_current ? "true" : "false"),
                            PgParam::bytes(b.canonical_bytes),
                            PgParam::bytes(b.ed25519_sig),
                            PgParam::bytes(b.ml_dsa_65_sig),
                            PgParam::text(b.signing_key_id),
                            PgParam::text(inserted_at)};
  // Declared after the connection, so that it is destroyed first and an unfinished transaction is
  // rolled back before the connection is given up.
  store::PgTransaction tx(**conn);
  if (auto begun = tx.begin(); !begun)
    return std::unexpected(backend_error("begin tx", begun.error().message));
  const PgParam key[] = {PgParam::text(version)};
  // Used twice, before the insert and again when the insert met a conflict. Under the default
  // Postgres isolation each statement sees what was committed before it began, so the second call
  // can find a row the first one missed. An error and an absent row are kept apart: the first is
  // unexpected, the second an empty optional.
  auto stored_bytes = [&]() -> DerivedResult<std::optional<Bytes>> {
    auto found = (*conn)->execute(BUNDLE_PG_STORED, key);
    if (!found) return std::unexpected(backend_error("conflict check", found.error().message));
    if (found->rows() == 0) return std::optional<Bytes>();
    // The bytes are decoded through the detection family's getter, and a value it can't decode
    // comes back as an error instead of passing for an absent row.
    auto bytes = store::pg_family_get<store::PgDetectFamily, Bytes>(store::PgRow{&*found, 0}, 0);
    MORVA_TRY(bytes);
    return std::optional<Bytes>(std::move(*bytes));
  };
  auto stored = stored_bytes();
  MORVA_TRY(stored);
  if (*stored) return compare_stored_bundle(b, **stored);  // rolled back unchanged
  // The update also locks the current row, so a second put that wants to clear the same row waits
  // until this transaction ends.
  if (b.is_current) {
    if (auto cleared = (*conn)->execute(BUNDLE_PG_CLEAR); !cleared)
      return std::unexpected(backend_error("clear prior current", cleared.error().message));
  }
  // When another transaction has inserted the same version but not yet committed, Postgres makes
  // this statement wait for it. If the other commits, no row is written here; if it rolls back,
  // this insert goes ahead.
  auto inserted = (*conn)->execute(BUNDLE_PG_INSERT, params);
  if (!inserted)
    return std::unexpected(backend_error("insert calibration_bundles", inserted.error().message));
  // The conflict clause turns a duplicate key into zero affected rows instead of an error, so the
  // count is the only sign of it. Suppose two puts of version 8 both find nothing: one inserts,
  // the other gets 0 here and is then judged by comparing its bytes with the committed ones.
  if (inserted->affected_rows() == 0) {
    // Another put of this version committed meanwhile: it decides, and this transaction (with
    // its clearing) is rolled back.
    auto raced = stored_bytes();
    MORVA_TRY(raced);
    if (*raced) return compare_stored_bundle(b, **raced);
    return {};
  }
  // Reached only when this transaction inserted the row itself. The cleared flag and the new
  // current bundle become visible to other connections together.
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(backend_error("commit tx", committed.error().message));
  return {};
}

// SQLite reads: one row at most (the key and the one-current index keep it so).
template <class Query>
DerivedResult<std::optional<CalibrationBundle>> read_bundle_sqlite(const store::SqliteBackend& backend,
                                                                   std::string_view sql,
                                                                   std::string_view operation, Query query) {
  // The raw row is kept outside the block so that the lock can be released before decoding.
  // Turning it into a bundle then doesn't hold up other users of the connection.
  std::optional<store::CalibrationRowRaw> raw;
  {
    auto conn = backend.lock();
    auto stmt = conn->prepare(sql);
    if (!stmt) return std::unexpected(backend_error(operation, stmt.error().message));
    // The callable receives the prepared statement and gives back an optional raw row, which lets
    // one function serve both the current and the by-version read.
    auto row = query(*stmt);
    if (!row) return std::unexpected(backend_error(operation, row.error().message));
    raw = std::move(*row);
  }
  // No row is an ordinary answer here, for example before the first current bundle has been
  // stored. A row that can't be decoded is an error.
  if (!raw) return std::optional<CalibrationBundle>();
  auto bundle = store::calibration_bundle_from_sqlite_raw(std::move(*raw));
  MORVA_TRY(bundle);
  return std::optional<CalibrationBundle>(std::move(*bundle));
}

// The condition is placed in the SQL text as it stands, so callers must pass fixed text and hand
// over values through params, as the by-version read does with $1.
DerivedResult<std::optional<CalibrationBundle>> read_bundle_postgres(const store::PostgresBackend& backend,
                                                                     std::string_view condition,
                                                                     std::span<const PgParam> params,
                                                                     std::string_view context) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(DerivedError::from_store(conn.error()));
  // The shared column list keeps the select in step with the row decoder, which relies on the
  // order of the columns.
  const std::string sql = fmt::format("SELECT {} FROM morvalens_derived.calibration_bundles WHERE {}",
                                      store::CALIBRATION_BUNDLE_COLUMNS, condition);
  auto result = (*conn)->execute(sql, params);
  if (!result) return std::unexpected(backend_error(context, result.error().message));
  if (result->rows() == 0) return std::optional<CalibrationBundle>();
  // Picking one of several rows would hide a broken uniqueness rule, so this fails instead. Two
  // rows marked current would give "2 rows where one at most may be".
  if (result->rows() > 1)
    return std::unexpected(
        backend_error(context, fmt::format("{} rows where one at most may be", result->rows())));
  auto bundle = store::pg_row_to_calibration_bundle(store::PgRow{&*result, 0});
  MORVA_TRY(bundle);
  return std::optional<CalibrationBundle>(std::move(*bundle));
}

}  // namespace

// Rebuilds the form a signature covers from the bundle's members. The three named members are left
// out because neither the bytes nor their signatures can be part of what they are made from. The
// put uses the same function for its comparison, so signing and checking can't drift apart.
DerivedResult<Bytes> calibration_bundle_signed_form(const CalibrationBundle& bundle) {
  return signed_form(json::to_value(bundle), {"canonical_bytes", "ed25519_sig", "ml_dsa_65_sig"},
                     "calibration bundle");
}

// Nothing reaches the database until all three checks have passed, and the first failure ends the
// call. The time passed in is used only by the signature check.
SignedPutResult<void> put_calibration_bundle(const BackendDispatch& backend, const CalibrationBundle& bundle,
                                             Timestamp now) {
  // This shows that the named key signed canonical_bytes. It says nothing yet about the other
  // members of the bundle, which are what the columns are filled from.
  if (auto verified = verify_strict(directory_of(backend), bundle.canonical_bytes, bundle.signing_key_id,
                                    bundle.ed25519_sig, bundle.ml_dsa_65_sig, now);
      !verified)
    return std::unexpected(SignedPutError(std::move(verified.error())));
  auto form = calibration_bundle_signed_form(bundle);
  if (!form) return std::unexpected(SignedPutError(std::move(form.error())));
  // Ties those members to the signed bytes. If the threshold was altered after signing, the
  // signature still holds over the old bytes, but the form rebuilt from the members differs and
  // the put stops here.
  if (auto bound = check_bound(bundle.canonical_bytes, *form, "calibration bundle"); !bound)
    return std::unexpected(SignedPutError(std::move(bound.error())));
  // Lengths come after the signature and binding checks, so a bundle that fails several of them is
  // reported with the earlier error.
  if (auto sized = guard_bundle_lengths(bundle); !sized)
    return std::unexpected(SignedPutError(std::move(sized.error())));
  // The branch is chosen at compile time because each writer accepts only its own backend type.
  // The return type is spelled out so that the visitor gives the same type for both.
  auto stored = visit_backend(backend, [&bundle](auto& held) -> DerivedResult<void> {
    if constexpr (std::is_same_v<std::decay_t<decltype(held)>, store::SqliteBackend>) {
      return put_bundle_sqlite(held, bundle);
    } else {
      return put_bundle_postgres(held, bundle);
    }
  });
  // Failures from the storage step are wrapped in the same error type as those of the checks, so
  // callers handle one type.
  if (!stored) return std::unexpected(SignedPutError(std::move(stored.error())));
  return {};
}

// Gives an empty optional when no bundle carries the current flag, which happens when those stored
// so far were all put as not current.
DerivedResult<std::optional<CalibrationBundle>> get_current_calibration_bundle(
    const BackendDispatch& backend) {
  return visit_backend(backend, [](auto& held) -> DerivedResult<std::optional<CalibrationBundle>> {
    if constexpr (std::is_same_v<std::decay_t<decltype(held)>, store::SqliteBackend>) {
      return read_bundle_sqlite(
          held, store::SQLITE_CURRENT_CALIBRATION_SQL, "get_current_calibration_bundle",
          [](store::SqliteStatement& s) { return store::sqlite_query_current_calibration_bundle(s); });
    } else {
      // The boolean column serves as the whole condition, so there are no parameters to pass.
      return read_bundle_postgres(held, "is_current", {}, "select current bundle");
    }
  });
}

// Finds a bundle whether or not it is still the current one, since putting a newer one clears only
// the flag and keeps the older row.
DerivedResult<std::optional<CalibrationBundle>> get_calibration_bundle_by_version(
    const BackendDispatch& backend, std::int32_t version) {
  return visit_backend(backend, [version](auto& held) -> DerivedResult<std::optional<CalibrationBundle>> {
    if constexpr (std::is_same_v<std::decay_t<decltype(held)>, store::SqliteBackend>) {
      return read_bundle_sqlite(held, store::SQLITE_CALIBRATION_BY_VERSION_SQL,
                                "get_calibration_bundle_by_version", [version](store::SqliteStatement& s) {
                                  return store::sqlite_query_calibration_bundle(s, version);
                                });
    } else {
      // The number goes over as text and is cast to integer in the condition. The local string
      // lives until the read has returned.
      const std::string text = std::to_string(version);
      const PgParam params[] = {PgParam::text(text)};
      return read_bundle_postgres(held, "ratchet_calibration_version = $1::integer", params,
                                  "select bundle by version");
    }
  });
}

}  // namespace morva::persist::engine::detection
