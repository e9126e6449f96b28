// The one-transaction write of a content unit on both backends.
#include "persist/engine/fountain/content_write.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/saturating.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/admission/fountain_admission.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

namespace morva::persist::engine::fountain {
namespace {

using records::AggregationRecordV1;
using records::FountainManifestV1;
using records::FountainSymbolV1;
using store::StoreError;

// Array order carries meaning: against_stored looks up a symbol's hash by using symbol_id as the
// index, so the list must be written in the manifest's own order. Two hashes "aa" and "bb" become
// ["aa","bb"], which makes "bb" the hash of symbol 1. An empty list is written as [].
std::string hashes_json(const std::vector<std::string>& hashes) {
  json::Array array;
  for (const std::string& hash : hashes) array.emplace_back(hash);
  return json::write_compact(json::Value(std::move(array)));
}

// The stored hash list as text entries; a value that is not an array of strings is damage.
std::expected<std::vector<std::string>, StoreError> stored_hashes(const json::Value& value) {
  // Tested before as_array, because the value comes from a column and need not have the expected
  // shape.
  if (!value.is_array())
    return std::unexpected(StoreError::backend("content_manifest.symbol_hashes is not a JSON array"));
  std::vector<std::string> out;
  for (const json::Value& entry : value.as_array()) {
    // One bad entry fails the whole list. Skipping it would shift every later hash to a lower id:
    // in ["a",7,"c"] the hash of symbol 2 would land at index 1.
    if (!entry.is_string())
      return std::unexpected(StoreError::backend("content_manifest.symbol_hashes holds a non-string"));
    out.emplace_back(entry.as_string());
  }
  return out;
}

// The first supplied symbol whose bytes fail the stored signed hash of its id.
std::optional<StoreError> against_stored(std::span<const FountainSymbolV1> symbols,
                                         const std::vector<std::string>& stored) {
  using E = federation::FountainAdmissionError;
  // Stops at the first failure in the order supplied. An empty span passes, so a call may write a
  // manifest without symbols.
  for (const FountainSymbolV1& symbol : symbols) {
    // Must come before the indexing below. The bound is the stored list, not the list of the
    // manifest passed in: with three stored hashes, ids 0 to 2 go on to the hash check and id 3 is
    // refused here.
    if (symbol.symbol_id >= stored.size())
      return StoreError(StoreError::FountainAdmissionRejected{
          store::wrap_error(E(E::SymbolIdRange{symbol.symbol_id, stored.size()}))});
    // The digest is compared as hex text, so a stored hash matches only in the same letter case
    // that hex_encode produces.
    std::string computed = hex_encode(crypto::sha256(symbol.symbol_bytes));
    if (computed != stored[symbol.symbol_id])
      return StoreError(StoreError::FountainAdmissionRejected{store::wrap_error(
          E(E::SymbolHash{symbol.symbol_id, std::move(computed), stored[symbol.symbol_id]}))});
  }
  return std::nullopt;
}

using Outcome = std::optional<StoreError>;  // a refusal found inside the transaction

// Two kinds of failure leave the lambda by different routes. A failed SQLite call is the error of
// the expected and gets the label as a prefix, while a refusal found in the data travels as a
// filled Outcome inside a successful expected and keeps its own type and text. Both return before
// the commit, so neither keeps any row.
StoreResult<void> write_on(const store::SqliteBackend& backend, const FountainManifestV1& manifest,
                           std::span<const FountainSymbolV1> symbols,
                           const std::optional<AggregationRecordV1>& aggregation) {
  // The label only names the operation in error texts; the same statements run for both kinds,
  // apart from the aggregation insert.
  const std::string label = aggregation ? "put_aggregated_tier" : "put_fountain_content";
  // Takes effect only when the manifest row is new, since a conflict leaves the stored row as it
  // is. The Postgres overload passes no such value.
  const std::string admitted_at = store::sqlite_time_text(Timestamp::now());
  const std::string hashes = hashes_json(manifest.symbol_hashes);
  const std::string envelope = json::write_compact(manifest.envelope);
  // The JSON texts are built before the lock is taken, which keeps that work out of the locked
  // section. The lock is then held to the end of the function, and because tx is declared after
  // conn it is destroyed first, while the connection is still held.
  auto conn = backend.lock();
  store::SqliteDb& db = conn.db();
  store::SqliteTransaction tx(db);
  auto run = [&]() -> std::expected<Outcome, store::SqliteError> {
    MORVA_TRY(tx.begin());
    {
      // On a conflict nothing of the new manifest is stored: its hashes, envelope and signatures
      // are dropped and the first row stays. That is why the hash list has to be read back below
      // instead of being taken from the manifest argument.
      auto stmt = db.cached(
          "INSERT INTO content_manifest (content_id, corpus_kind, manifest_version, n_source, k_repair, "
          "symbol_size, "
          "original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, "
          "signature_ml_dsa_65, "
          "pqc_key_id, admitted_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14) ON CONFLICT "
          "(content_id, corpus_kind) DO NOTHING");
      MORVA_TRY(stmt);
      // The order must follow ?1 to ?14. Brace initialisation compiles only where the field's type
      // always fits a signed 64-bit integer; original_content_length needs a cast, and
      // check_ranges has already refused the values that the cast would change.
      const store::SqliteValue values[] = {manifest.content_id,
                                           manifest.corpus_kind,
                                           std::int64_t{manifest.manifest_version},
                                           std::int64_t{manifest.n_source},
                                           std::int64_t{manifest.k_repair},
                                           std::int64_t{manifest.symbol_size},
                                           static_cast<std::int64_t>(manifest.original_content_length),
                                           std::int64_t{manifest.min_viable_symbols},
                                           hashes,
                                           envelope,
                                           manifest.signature,
                                           manifest.signature_ml_dsa_65,
                                           manifest.pqc_key_id,
                                           admitted_at};
      MORVA_TRY(store::bind_values(*stmt, values));
      MORVA_TRY(stmt->step());
    }
    {
      // Run after the insert and inside the same transaction, so it finds either the row just
      // written or the earlier one that won the conflict.
      auto stmt =
          db.prepare("SELECT symbol_hashes FROM content_manifest WHERE content_id = ?1 AND corpus_kind = ?2");
      MORVA_TRY(stmt);
      const store::SqliteValue values[] = {manifest.content_id, manifest.corpus_kind};
      MORVA_TRY(store::bind_values(*stmt, values));
      auto row = stmt->step();
      MORVA_TRY(row);
      // The insert leaves a row for this key in either case, so an empty result is reported as a
      // database error and not as missing content.
      if (!*row) return std::unexpected(store::sqlite_no_row_error());
      auto text = store::sqlite_read<std::string>(*stmt, 0);
      MORVA_TRY(text);
      auto parsed = json::parse_text(*text);
      // Damaged stored data is returned as an Outcome, so its message reaches the caller without
      // the label prefix.
      if (!parsed) return Outcome(StoreError::backend("content_manifest.symbol_hashes is not JSON"));
      auto stored = stored_hashes(*parsed);
      if (!stored) return Outcome(std::move(stored.error()));
      // Checks the whole set before the first symbol insert. Returning here skips the commit, so a
      // manifest row inserted above is given up together with the symbols.
      if (auto refused = against_stored(symbols, *stored)) return refused;
    }
    {
      // The update leaves symbol_bytes out on purpose of the key: bytes already held stay, and a
      // repeated symbol changes only its priority. If one call carries the same id twice with
      // priorities 1 and 5, the later one wins and 5 is stored.
      auto stmt = db.cached(
          "INSERT INTO content_symbols (content_id, corpus_kind, symbol_id, retention_priority, "
          "symbol_bytes) VALUES "
          "(?1,?2,?3,?4,?5) ON CONFLICT (content_id, corpus_kind, symbol_id) DO UPDATE SET "
          "retention_priority = "
          "excluded.retention_priority");
      MORVA_TRY(stmt);
      for (const FountainSymbolV1& symbol : symbols) {
        // One statement serves every symbol. SQLite rejects new bindings on a statement that has
        // been stepped and not reset, so the reset has to come before bind_values on each pass.
        stmt->reset();
        // The kind is taken from the manifest and the content id from the symbol; together with
        // symbol_id they form the conflict key.
        const store::SqliteValue values[] = {symbol.content_id, manifest.corpus_kind,
                                             std::int64_t{symbol.symbol_id},
                                             std::int64_t{symbol.retention_priority}, symbol.symbol_bytes};
        MORVA_TRY(store::bind_values(*stmt, values));
        MORVA_TRY(stmt->step());
      }
    }
    // Written only for a composite. An aggregation row that already exists for the same
    // aggregate_content_id is kept, so repeating the call neither fails nor alters it.
    if (aggregation) {
      auto stmt = db.prepare(
          "INSERT INTO content_aggregation (aggregate_content_id, source_corpus_kind, aggregation_level, "
          "fan_in, "
          "member_commitment, aggregation_meta, aggregated_at_unix_ms) VALUES (?1,?2,?3,?4,?5,?6,?7) ON "
          "CONFLICT "
          "(aggregate_content_id) DO NOTHING");
      MORVA_TRY(stmt);
      // The casts of aggregation_level and fan_in keep their values because check_ranges has
      // refused anything above the signed 64-bit maximum.
      const store::SqliteValue values[] = {aggregation->aggregate_content_id,
                                           aggregation->source_corpus_kind,
                                           static_cast<std::int64_t>(aggregation->aggregation_level),
                                           static_cast<std::int64_t>(aggregation->fan_in),
                                           aggregation->member_commitment,
                                           aggregation->aggregation_meta,
                                           aggregation->aggregated_at_unix_ms};
      MORVA_TRY(store::bind_values(*stmt, values));
      MORVA_TRY(stmt->step());
    }
    // The last step, so the manifest, symbols and aggregation row become visible together or not
    // at all.
    MORVA_TRY(tx.commit());
    return Outcome{};
  };
  auto done = run();
  // Every SQLite failure shares this one shape, whichever statement caused it: a locked database
  // in a plain put reads "put_fountain_content: database is locked".
  if (!done) return std::unexpected(StoreError::backend(fmt::format("{}: {}", label, done.error().message)));
  // The first star opens the expected and the second the optional, leaving the refusal itself to
  // be moved out.
  if (*done) return std::unexpected(std::move(**done));
  return {};
}

// Follows the same order as the SQLite overload: insert the manifest, read the stored hashes,
// check, write symbols, write the aggregation row, commit. Here each step returns its own error
// directly, so the message names the step that failed instead of the whole operation.
StoreResult<void> write_on(const store::PostgresBackend& backend, const FountainManifestV1& manifest,
                           std::span<const FountainSymbolV1> symbols,
                           const std::optional<AggregationRecordV1>& aggregation) {
  // Selects only the wording of step errors; whether an aggregation row is written depends on the
  // optional itself.
  const bool composite = aggregation.has_value();
  const auto step_error = [](std::string_view step, const store::PgError& error) {
    return std::unexpected(StoreError::backend(fmt::format("{}: {}", step, error.message)));
  };
  // The pooled connection stays held by conn until the function returns, since pg is just a
  // reference into it. The transaction is declared later and so ends before the connection is
  // released.
  auto conn = backend.pool_get();
  MORVA_TRY(conn);
  store::PgConn& pg = **conn;
  store::PgTransaction tx(pg);
  if (auto begun = tx.begin(); !begun)
    return step_error(composite ? "begin aggregation tx" : "begin fountain tx", begun.error());
  {
    // Numbers are sent as decimal text and converted by the casts in the statement: an n_source of
    // 10 goes out as "10" and $4::int8 turns it back into a number. A new numeric column needs
    // both halves.
    const std::string version = std::to_string(manifest.manifest_version),
                      n = std::to_string(manifest.n_source), k = std::to_string(manifest.k_repair),
                      size = std::to_string(manifest.symbol_size),
                      length = std::to_string(manifest.original_content_length),
                      viable = std::to_string(manifest.min_viable_symbols),
                      hashes = hashes_json(manifest.symbol_hashes),
                      envelope = json::write_compact(manifest.envelope);
    const store::PgParam params[] = {store::PgParam::text(manifest.content_id),
                                     store::PgParam::text(manifest.corpus_kind),
                                     store::PgParam::text(version),
                                     store::PgParam::text(n),
                                     store::PgParam::text(k),
                                     store::PgParam::text(size),
                                     store::PgParam::text(length),
                                     store::PgParam::text(viable),
                                     store::PgParam::text(hashes),
                                     store::PgParam::text(envelope),
                                     store::PgParam::text(manifest.signature),
                                     store::PgParam::text(manifest.signature_ml_dsa_65),
                                     store::PgParam::text(manifest.pqc_key_id)};
    // The hash list is stored as jsonb, which keeps the order of array elements, so the index
    // still equals the symbol id when the list is read back.
    auto inserted = pg.execute(
        "INSERT INTO morvalens.content_manifest (content_id, corpus_kind, manifest_version, n_source, "
        "k_repair, "
        "symbol_size, original_content_length, min_viable_symbols, symbol_hashes, envelope, signature, "
        "signature_ml_dsa_65, pqc_key_id) VALUES "
        "($1,$2,$3::int4,$4::int8,$5::int8,$6::int8,$7::int8,$8::int8,"
        "$9::jsonb,$10::jsonb,$11,$12,$13) ON CONFLICT (content_id, corpus_kind) DO NOTHING",
        params);
    if (!inserted)
      return step_error(composite ? "insert composite content_manifest" : "insert content_manifest",
                        inserted.error());
  }
  {
    // The row is ours or the first admission's; locked so the check and the writes see one list.
    const store::PgParam params[] = {store::PgParam::text(manifest.content_id),
                                     store::PgParam::text(manifest.corpus_kind)};
    auto read = pg.execute(
        "SELECT symbol_hashes FROM morvalens.content_manifest WHERE content_id = $1 AND corpus_kind = $2 FOR "
        "UPDATE",
        params);
    if (!read) return step_error("read stored symbol_hashes", read.error());
    // The key pair identifies a single manifest and the insert has made sure one exists, so any
    // other count is treated as a failure of the store.
    if (read->rows() != 1) return std::unexpected(StoreError::backend("read stored symbol_hashes: no row"));
    auto value = store::pg_read<json::Value>(store::PgRow{&*read, 0}, "symbol_hashes");
    if (!value) return std::unexpected(StoreError::backend(value.error().message));
    auto stored = stored_hashes(*value);
    if (!stored) return std::unexpected(std::move(stored.error()));
    // Leaves before any symbol is written and without a commit, so a refused call keeps nothing,
    // not even a manifest it was the first to insert.
    if (auto refused = against_stored(symbols, *stored)) return std::unexpected(std::move(*refused));
  }
  // Each symbol is its own statement, all within the open transaction. The priority is cast to
  // int2, which holds the whole 0 to 255 range that the read side accepts.
  for (const FountainSymbolV1& symbol : symbols) {
    const std::string id = std::to_string(symbol.symbol_id),
                      priority = std::to_string(symbol.retention_priority);
    const store::PgParam params[] = {
        store::PgParam::text(symbol.content_id), store::PgParam::text(manifest.corpus_kind),
        store::PgParam::text(id), store::PgParam::text(priority), store::PgParam::bytes(symbol.symbol_bytes)};
    auto upserted = pg.execute(
        "INSERT INTO morvalens.content_symbols (content_id, corpus_kind, symbol_id, retention_priority, "
        "symbol_bytes) "
        "VALUES ($1,$2,$3::int8,$4::int2,$5) ON CONFLICT (content_id, corpus_kind, symbol_id) DO UPDATE SET "
        "retention_priority = EXCLUDED.retention_priority",
        params);
    // Postgres aborts a transaction once a statement in it fails, so later symbols could not be
    // written anyway; the error is returned at once.
    if (!upserted)
      return step_error(composite ? "insert composite content_symbols" : "insert content_symbols",
                        upserted.error());
  }
  if (aggregation) {
    const std::string level = std::to_string(aggregation->aggregation_level),
                      fan_in = std::to_string(aggregation->fan_in),
                      at = std::to_string(aggregation->aggregated_at_unix_ms);
    const store::PgParam params[] = {store::PgParam::text(aggregation->aggregate_content_id),
                                     store::PgParam::text(aggregation->source_corpus_kind),
                                     store::PgParam::text(level),
                                     store::PgParam::text(fan_in),
                                     store::PgParam::text(aggregation->member_commitment),
                                     store::PgParam::bytes(aggregation->aggregation_meta),
                                     store::PgParam::text(at)};
    auto inserted = pg.execute(
        "INSERT INTO morvalens.content_aggregation (aggregate_content_id, source_corpus_kind, "
        "aggregation_level, "
        "fan_in, member_commitment, aggregation_meta, aggregated_at_unix_ms) VALUES "
        "($1,$2,$3::int8,$4::int8,$5,$6,"
        "$7::int8) ON CONFLICT (aggregate_content_id) DO NOTHING",
        params);
    // Needs no second wording, because only a composite reaches this insert.
    if (!inserted) return step_error("insert content_aggregation", inserted.error());
  }
  if (auto committed = tx.commit(); !committed)
    return step_error(composite ? "commit aggregation tx" : "commit fountain tx", committed.error());
  return {};
}

}  // namespace

// Takes no backend, so it can run before any key lookup or connection. The limit itself is
// allowed: 9223372036854775807 passes and 9223372036854775808 is refused. The error kind tells
// which record is at fault, the manifest or the aggregation.
StoreResult<void> check_ranges(const FountainManifestV1& manifest,
                               const std::optional<AggregationRecordV1>& aggregation) {
  // Numbers the store's signed 64-bit columns cannot hold are the record's fault: no retry helps.
  if (manifest.original_content_length > I64_MAX)
    return std::unexpected(StoreError(StoreError::FountainAdmissionRejected{
        {"original_content_length exceeds i64", "fountain_admit_length_range"}}));
  if (aggregation) {
    if (aggregation->aggregation_level > I64_MAX)
      return std::unexpected(StoreError(StoreError::AggregationMetaRejected{
          {"aggregation_level exceeds i64", "aggregation_meta_invalid"}}));
    if (aggregation->fan_in > I64_MAX)
      return std::unexpected(StoreError(
          StoreError::AggregationMetaRejected{{"fan_in exceeds i64", "aggregation_meta_invalid"}}));
  }
  return {};
}

// Does not verify signatures; callers such as put_fountain_content admit the manifest first. It
// repeats the range check because write_on casts these numbers without looking at them again.
StoreResult<void> write_content_unit(const BackendDispatch& backend, const FountainManifestV1& manifest,
                                     std::span<const FountainSymbolV1> symbols,
                                     const std::optional<AggregationRecordV1>& aggregation) {
  if (auto fits = check_ranges(manifest, aggregation); !fits) return fits;
  // The generic lambda receives the concrete backend, and overload resolution then picks the
  // matching write_on. A further backend type would need its own overload to compile.
  return visit_backend(backend,
                       [&](const auto& held) { return write_on(held, manifest, symbols, aggregation); });
}

}  // namespace morva::persist::engine::fountain
