// Blob holders on both backends, the Postgres stream chunk-hash read, and the SQLite row readers
// and step texts of the blob listings. SQLite reads every holds row before it runs the per-row
// withdrawal reads, all under one hold of the connection lock; Postgres does the withdrawal test
// inside its one listing query.
#include "persist/store/blobs/blob_holders.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "persist/federation/blobs.hpp"                // holds_bytes_dimension
#include "persist/store/analytics/analytics_rows.hpp"  // sqlite_collect
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morva::persist::store {
namespace {

using records::BlobError;

constexpr std::string_view WITHDRAWS_TYPE = "withdraws";

// The id a take-back `w` names, in the one form the claim's id column gives (any spelling of it).
constexpr std::string_view PG_NAMED_ID =
    "lower(replace(replace(replace(replace(w.attestation_envelope->>'references_attestation_id', "
    "'urn:uuid:', "
    "''), '{', ''), '}', ''), '-', ''))";
// The holder claim's type a take-back `w` names: its own member, or when it names none, the type
// of its key's claim under the id it names (as sqlite_typed_take_back reads it).
std::string pg_take_back_type() {
  // Looks the type up under the take-back's own key, so a key cannot lean on another's claim. The
  // CASE keeps the uuid cast away from text that is not 32 hex digits, which would otherwise fail
  // the whole query; such an id gives NULL and matches no type. A member that is present but JSON
  // null is not an SQL NULL, so COALESCE keeps it and the lookup is not used. The doubled braces
  // in {{32}} become {32} after formatting.
  return fmt::format(
      "COALESCE(w.attestation_envelope->'references_attestation_type', (SELECT to_jsonb(n.attestation_type) "
      "FROM morvalens.federation_attestations n WHERE n.attesting_key_id = w.attesting_key_id AND "
      "n.attestation_id = (CASE WHEN {0} ~ '^[0-9a-f]{{32}}$' THEN ({0})::uuid END)))",
      PG_NAMED_ID);
}

// `envelope`, a withdraws of `key`'s, with the holder claim's type it names: its own member, or
// when it names none, the type of `key`'s claim under the id it names (in any spelling), so that
// each take-back that ends a claim is one its later receipts are ordered by.
std::expected<void, SqliteError> sqlite_typed_take_back(SqliteDb& db, std::string_view key,
                                                        json::Value& envelope) {
  // A type member already there is left as it is, whatever its value. Below, an envelope without a
  // usable id, or whose id matches no claim of this key, also returns as success with no type
  // added, so the caller must expect the member to be missing.
  if (!envelope.is_object() || envelope.find("references_attestation_type") != nullptr) return {};
  const json::Value* named = envelope.find("references_attestation_id");
  if (named == nullptr || !named->is_string()) return {};
  // Parsed in any spelling but bound in the one form to_string gives, so that the lookup does not
  // depend on how the take-back wrote the id.
  auto id = Uuid::parse_any_form(named->as_string());
  if (!id) return {};
  auto stmt = db.cached(
      "SELECT attestation_type FROM federation_attestations WHERE attestation_id = ?1 AND attesting_key_id = "
      "?2");
  MORVA_TRY(stmt);
  const SqliteValue values[] = {id->to_string(), std::string(key)};
  MORVA_TRY(bind_values(*stmt, values));
  auto row = stmt->step();
  MORVA_TRY(row);
  if (!*row) return {};
  auto type = sqlite_read<std::string>(*stmt, 0);
  MORVA_TRY(type);
  envelope.as_object().insert_or_assign("references_attestation_type", json::Value(std::move(*type)));
  return {};
}

// A holds row names the blob only through the full lower-case digest among its evidence_refs.
bool names_digest(const json::Value& envelope, std::string_view digest_hex) {
  // The attestation type carries just the first 8 hex digits of the digest, so rows for two blobs
  // that share them come back from the same query; comparing the whole digest tells them apart. An
  // envelope whose refs are missing or not an array names nothing.
  const json::Value* refs = envelope.find("evidence_refs");
  if (refs == nullptr || !refs->is_array()) return false;
  return std::ranges::any_of(refs->as_array(), [&](const json::Value& ref) {
    return ref.is_string() && ref.as_string() == digest_hex;
  });
}

// Keeps the order of first appearance. A key with two standing claims on the blob is listed once.
void add_once(std::vector<std::string>& keys, std::string key) {
  if (std::ranges::find(keys, key) == keys.end()) keys.push_back(std::move(key));
}

// Lists the keys with a standing claim on a blob this store has. Candidates are found by type,
// then narrowed by full digest and by take-backs. An empty except_key leaves nobody out. The
// caller holds the connection lock, as the steps are separate statements.
std::expected<std::vector<std::string>, SqliteError> sqlite_holders(SqliteDb& db,
                                                                    const records::BlobAddress& sha256,
                                                                    std::string_view except_key) {
  {
    // Without a row for the blob the answer is an empty list, even when claims on it are stored.
    auto stmt = db.prepare("SELECT 1 FROM federation_blobs WHERE sha256 = ?1");
    MORVA_TRY(stmt);
    MORVA_TRY(stmt->bind_blob(1, sha256));
    auto row = stmt->step();
    MORVA_TRY(row);
    if (!*row) return std::vector<std::string>{};
  }
  std::vector<LocalHolderRow> rows;
  {
    auto stmt = db.prepare(SQLITE_LOCAL_HOLDERS_SQL);
    MORVA_TRY(stmt);
    MORVA_TRY(stmt->bind_text(1, federation::holds_bytes_dimension(sha256)));
    auto collected = sqlite_collect(*stmt, sqlite_local_holder_row);
    MORVA_TRY(collected);
    rows = std::move(*collected);
  }
  const std::string digest_hex = hex_encode(sha256);
  const std::string dimension = federation::holds_bytes_dimension(sha256);
  std::vector<std::string> holders;
  for (auto& row : rows) {
    if (!except_key.empty() && row.attesting_key_id == except_key) continue;
    // Text that does not parse is passed over and is not an error, so one damaged envelope does
    // not hide the other holders.
    auto envelope = json::parse_text(row.attestation_envelope);
    if (!envelope || !names_digest(*envelope, digest_hex)) continue;
    // Asked per claim, not per key: a key that withdrew one claim is still listed if another of
    // its claims stands. A failure here, unlike a bad envelope, ends the listing.
    auto withdrawn = sqlite_taken_back(db, row.attesting_key_id, row.attestation_id, dimension, sha256,
                                       row.scrub_timestamp);
    MORVA_TRY(withdrawn);
    if (!*withdrawn) add_once(holders, std::move(row.attesting_key_id));
  }
  return holders;
}

// Claim and take-back times both pass through here, so that they are compared as instants and not
// as text, and a damaged one is reported under its column name.
std::expected<Timestamp, SqliteError> receipt_time(std::string_view text) {
  auto at = parse_rfc3339(text);
  if (!at)
    return std::unexpected(sqlite_conversion_error(
        -1, fmt::format("federation_attestations.scrub_timestamp does not read: {}", at.error().message())));
  return *at;
}

}  // namespace

// Goes through the withdraws of `key` and returns true at the first that ends the claim.
// claim_received is the claim's receipt time as stored text; order is judged by when the rows were
// taken in.
std::expected<bool, SqliteError> sqlite_taken_back(SqliteDb& db, std::string_view key,
                                                   std::string_view claim_id, std::string_view claim_type,
                                                   const records::BlobAddress& sha256,
                                                   std::string_view claim_received) {
  auto stmt = db.cached(SQLITE_WITHDRAWALS_SQL);
  MORVA_TRY(stmt);
  MORVA_TRY(stmt->bind_text(1, WITHDRAWS_TYPE));
  MORVA_TRY(stmt->bind_text(2, key));
  // Collected in full first, so that the lookup in sqlite_typed_take_back does not run in the
  // middle of this cached statement.
  auto withdrawals = sqlite_collect(
      *stmt, [](const SqliteStatement& s) -> std::expected<std::pair<std::string, std::string>, SqliteError> {
        auto envelope = sqlite_read<std::string>(s, 0);
        MORVA_TRY(envelope);
        auto at = sqlite_read<std::string>(s, 1);
        MORVA_TRY(at);
        return std::pair{std::move(*envelope), std::move(*at)};
      });
  MORVA_TRY(withdrawals);
  // The claim's time is parsed once, at the first take-back that needs it. A claim that meets no
  // such take-back is judged without its time, so a damaged time is no error there.
  std::optional<Timestamp> received;
  for (const auto& [text, taken_back_at] : *withdrawals) {
    auto parsed = json::parse_text(text);
    if (!parsed) continue;
    MORVA_TRY(sqlite_typed_take_back(db, key, *parsed));
    bool taken_in_first = false;
    if (federation::is_holder_take_back_of_either_form(*parsed)) {
      if (!received) {
        auto at = receipt_time(claim_received);
        MORVA_TRY(at);
        received = *at;
      }
      auto at = receipt_time(taken_back_at);
      MORVA_TRY(at);
      // Equal times count as after: a claim and a take-back both received at 12:00:00 give true,
      // matching the >= in pg_taken_back_sql. Had the claim come in at 12:00:01, this would be
      // false, and the earlier take-back could not end it by order.
      taken_in_first = !(*at < *received);
    }
    if (federation::takes_back_claim(*parsed, claim_id, claim_type, sha256, taken_in_first)) return true;
  }
  return false;
}

// Builds a condition for the WHERE of a query over federation_attestations. The two arguments are
// pasted in as SQL, so they must be placeholders such as $2 and $4, not values.
std::string pg_taken_back_sql(std::string_view withdraws, std::string_view digest) {
  // The outer row is addressed by the full table name, so the surrounding query must not give that
  // table an alias.
  constexpr std::string_view CLAIM = "morvalens.federation_attestations";
  // A take-back of this node's order (the type it names is the claim's): taken in at or after the claim.
  const std::string in_order = fmt::format("w.scrub_timestamp >= {}.scrub_timestamp", CLAIM);
  // Hyphens are stripped from the claim's id because PG_NAMED_ID strips them; comparing text also
  // spares a cast that a malformed id would fail. In the condition below, a take-back without
  // evidence_refs passes, and one with an array must hold the digest as a string, in upper or
  // lower case. Another JSON kind is replaced by an empty array, which matches nothing, as
  // jsonb_array_elements raises an error on a non-array.
  const std::string names_id =
      fmt::format("{} = replace({}.attestation_id::text, '-', '')", PG_NAMED_ID, CLAIM);
  // As federation::takes_back_claim: the claim's type named (one that names none ends nothing), its
  // id or an order after it, and when it signs blobs, the claim's among them.
  return fmt::format(
      "EXISTS ( SELECT 1 FROM morvalens.federation_attestations w WHERE w.attestation_type = {0} AND "
      "w.attesting_key_id = {1}.attesting_key_id AND {5} = to_jsonb({1}.attestation_type) AND "
      "({3} OR {4}) AND (w.attestation_envelope->'evidence_refs' IS NULL OR "
      "EXISTS ( SELECT 1 FROM jsonb_array_elements(CASE "
      "jsonb_typeof(w.attestation_envelope->'evidence_refs') WHEN 'array' THEN "
      "w.attestation_envelope->'evidence_refs' ELSE '[]'::jsonb END) r WHERE jsonb_typeof(r) = 'string' AND "
      "lower(r #>> '{{}}') = {2} )) )",
      withdraws, CLAIM, digest, names_id, in_order, pg_take_back_type());
}

std::expected<std::vector<std::string>, BlobError> list_local_holders(const SqliteBackend& backend,
                                                                      const records::BlobAddress& sha256,
                                                                      std::string_view except_key) {
  auto conn = backend.lock();
  auto holders = sqlite_holders(conn.db(), sha256, except_key);
  if (!holders) return std::unexpected(BlobError::backend("list_local_holders: " + holders.error().message));
  return std::move(*holders);
}

std::expected<std::vector<std::string>, BlobError> list_local_holders(const PostgresBackend& backend,
                                                                      const records::BlobAddress& sha256,
                                                                      std::string_view except_key) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  {
    const PgParam params[] = {PgParam::bytes(sha256)};
    auto found = (*conn)->execute("SELECT 1 FROM morvalens.federation_blobs WHERE sha256 = $1", params);
    if (!found)
      return std::unexpected(BlobError::backend("list_local_holders blob lookup: " + found.error().message));
    if (found->rows() == 0) return std::vector<std::string>{};
  }
  const std::string digest_hex = hex_encode(sha256);
  // The order fixes the placeholders: $1 the claim type, $2 the withdraws type, $3 the key left
  // out, $4 the digest in hex. $2 and $4 are also the names passed to pg_taken_back_sql below, so
  // moving one means changing both places.
  const PgParam params[] = {PgParam::text(federation::holds_bytes_dimension(sha256)),
                            PgParam::text(WITHDRAWS_TYPE), PgParam::text(except_key),
                            PgParam::text(digest_hex)};
  // With an empty except_key the test $3 = '' holds for each row and no key is left out. Claims
  // taken back are already gone when the rows arrive; the loop is left with the full digest check
  // and the removal of repeated keys.
  auto result = (*conn)->execute(
      "SELECT attestation_id::text, attesting_key_id, attestation_envelope FROM "
      "morvalens.federation_attestations "
      "WHERE attestation_type = $1 AND tier = 'federation' AND ($3 = '' OR attesting_key_id <> $3) AND NOT " +
          pg_taken_back_sql("$2", "$4"),
      params);
  if (!result)
    return std::unexpected(BlobError::backend("list_local_holders query: " + result.error().message));
  std::vector<std::string> holders;
  for (int i = 0; i < result->rows(); ++i) {
    const PgRow row{&*result, i};
    auto envelope = pg_read<json::Value>(row, "attestation_envelope");
    // An envelope that cannot be read fails the listing here, where sqlite_holders passes over
    // text that does not parse.
    if (!envelope) return std::unexpected(BlobError::backend(std::move(envelope.error().message)));
    if (!names_digest(*envelope, digest_hex)) continue;
    auto key = pg_read<std::string>(row, "attesting_key_id");
    if (!key) return std::unexpected(BlobError::backend(std::move(key.error().message)));
    add_once(holders, std::move(*key));
  }
  return holders;
}

namespace {

// Brings back the key's withdraws without a filter on the claim type, because a take-back that
// names its claim by id alone gets its type from a lookup in the loop.
constexpr std::string_view SQLITE_TAKE_BACKS_SQL =
    "SELECT scrub_timestamp, attestation_envelope FROM federation_attestations WHERE attesting_key_id = ?1 "
    "AND attestation_type = 'withdraws'";
// max over no rows still yields one row, holding NULL, which is how the absence of a take-back
// reaches the caller. evidence_refs has to be an array or absent. The ::text cast gives the
// parameter a type, which to_jsonb cannot work out by itself.
std::string pg_latest_take_back_sql() {
  return "SELECT max(w.scrub_timestamp) AS latest FROM morvalens.federation_attestations w WHERE "
         "w.attesting_key_id = $1 AND w.attestation_type = 'withdraws' AND "
         "(jsonb_typeof(w.attestation_envelope->'evidence_refs') = 'array' OR "
         "w.attestation_envelope->'evidence_refs' IS NULL) AND " +
         pg_take_back_type() + " = to_jsonb($2::text)";
}

constexpr std::string_view SQLITE_KEPT_FOR_ROWS_SQL =
    "SELECT owner_key_id, provenance FROM federation_blobs_kept_for WHERE sha256 = ?1";
// grant_row is false here so that blob_readers can append its grant rows with true in the same
// column. The appended SELECT has to match this one in number and order of columns.
constexpr std::string_view PG_KEPT_FOR_ROWS_SQL =
    "SELECT owner_key_id, provenance, false AS grant_row FROM morvalens.federation_blobs_kept_for WHERE "
    "sha256 = $1";

std::expected<std::vector<federation::KeptFor>, SqliteError> sqlite_kept_for(
    SqliteDb& db, const records::BlobAddress& sha256) {
  auto stmt = db.cached(SQLITE_KEPT_FOR_ROWS_SQL);
  MORVA_TRY(stmt);
  MORVA_TRY(stmt->bind_blob(1, sha256));
  return sqlite_collect(
      *stmt, [](const SqliteStatement& s) -> std::expected<federation::KeptFor, SqliteError> {
        auto owner = sqlite_read<std::string>(s, 0);
        MORVA_TRY(owner);
        auto because = sqlite_read<std::optional<std::string>>(s, 1);
        MORVA_TRY(because);
        return federation::KeptFor{std::move(*owner), federation::kept_because_of(*because)};
      });
}

std::expected<federation::KeptFor, PgError> pg_kept_for_row(const PgRow& row) {
  auto owner = pg_read<std::string>(row, "owner_key_id");
  MORVA_TRY(owner);
  auto because = pg_read<std::optional<std::string>>(row, "provenance");
  MORVA_TRY(because);
  return federation::KeptFor{std::move(*owner), federation::kept_because_of(*because)};
}

}  // namespace

// Gives the latest receipt time among the key's take-backs of claims of claim_type, or nullopt
// when there is none. The rows come in no set order, so the loop walks through them to the end.
std::expected<std::optional<Timestamp>, SqliteError> sqlite_latest_take_back(SqliteDb& db,
                                                                             std::string_view key,
                                                                             std::string_view claim_type) {
  auto stmt = db.cached(SQLITE_TAKE_BACKS_SQL);
  MORVA_TRY(stmt);
  MORVA_TRY(stmt->bind_text(1, key));
  std::optional<Timestamp> latest;
  for (;;) {
    auto row = stmt->step();
    MORVA_TRY(row);
    if (!*row) return latest;
    auto text = sqlite_read<std::string>(*stmt, 1);
    MORVA_TRY(text);
    auto envelope = json::parse_text(*text);
    if (envelope) MORVA_TRY(sqlite_typed_take_back(db, key, *envelope));
    // The order of the tests matters. The last one dereferences what find returns, so it must come
    // after the check that the envelope is a holder take-back. A take-back of another claim type
    // is passed over before its time is parsed, so a damaged time there is no error.
    if (!envelope || !federation::is_holder_take_back_of_either_form(*envelope) ||
        envelope->find("references_attestation_type")->as_string() != claim_type)
      continue;
    auto received = sqlite_read<std::string>(*stmt, 0);
    MORVA_TRY(received);
    auto at = receipt_time(*received);
    MORVA_TRY(at);
    if (!latest || *latest < *at) latest = *at;
  }
}

std::expected<std::optional<Timestamp>, PgError> pg_latest_take_back(PgConn& conn, std::string_view key,
                                                                     std::string_view claim_type) {
  const PgParam params[] = {PgParam::text(key), PgParam::text(claim_type)};
  static const std::string sql = pg_latest_take_back_sql();
  auto result = conn.execute(sql, params);
  MORVA_TRY(result);
  // Row 0 is always there, because the query is an aggregate without GROUP BY.
  return pg_read<std::optional<Timestamp>>(PgRow{&*result, 0}, "latest");
}

// Removes the key's hold on the blob and then, unless bytes_stay keeps them, the bytes too. True
// means that a blob row was deleted; false means that the bytes stay or that there was no row. The
// steps belong together in one transaction, which the caller opens.
std::expected<bool, SqliteError> sqlite_end_keeping(SqliteDb& db, const records::BlobAddress& sha256,
                                                    std::string_view key) {
  // Read before the delete, so the list given to bytes_stay still contains the key's own entry.
  auto kept = sqlite_kept_for(db, sha256);
  MORVA_TRY(kept);
  auto stmt = db.cached("DELETE FROM federation_blobs_kept_for WHERE sha256 = ?1 AND owner_key_id = ?2");
  MORVA_TRY(stmt);
  const SqliteValue values[] = {Bytes(sha256.begin(), sha256.end()), std::string(key)};
  MORVA_TRY(bind_values(*stmt, values));
  MORVA_TRY(stmt->step());
  // The hold is already removed at this point, although the answer is false.
  if (federation::bytes_stay(*kept, key)) return false;
  auto gone = db.cached("DELETE FROM federation_blobs WHERE sha256 = ?1");
  MORVA_TRY(gone);
  MORVA_TRY(gone->bind_blob(1, sha256));
  MORVA_TRY(gone->step());
  return db.changes() != 0;
}

// Answers as sqlite_end_keeping does. The row lock taken first lasts until the transaction ends,
// so it holds back a put only if the caller has a transaction open.
std::expected<bool, PgError> pg_end_keeping(PgConn& conn, const records::BlobAddress& sha256,
                                            std::string_view key) {
  const PgParam one[] = {PgParam::bytes(sha256)};
  // Two arrays, because Postgres refuses a statement that is sent more parameters than it uses.
  const PgParam both[] = {PgParam::bytes(sha256), PgParam::text(key)};
  // The blob's row first, so that a put of it waits, and then keeps its bytes or finds them gone.
  MORVA_TRY(conn.execute("SELECT 1 FROM morvalens.federation_blobs WHERE sha256 = $1 FOR UPDATE", one));
  auto rows = conn.execute(PG_KEPT_FOR_ROWS_SQL, one);
  MORVA_TRY(rows);
  std::vector<federation::KeptFor> kept;
  for (int i = 0; i < rows->rows(); ++i) {
    auto row = pg_kept_for_row(PgRow{&*rows, i});
    MORVA_TRY(row);
    kept.push_back(std::move(*row));
  }
  MORVA_TRY(conn.execute(
      "DELETE FROM morvalens.federation_blobs_kept_for WHERE sha256 = $1 AND owner_key_id = $2", both));
  if (federation::bytes_stay(kept, key)) return false;
  auto gone = conn.execute("DELETE FROM morvalens.federation_blobs WHERE sha256 = $1", one);
  MORVA_TRY(gone);
  return gone->affected_rows() != 0;
}

std::expected<bool, BlobError> end_keeping(const SqliteBackend& backend, const records::BlobAddress& sha256,
                                           std::string_view key) {
  auto conn = backend.lock();
  SqliteDb& db = conn.db();
  auto done = [&]() -> std::expected<bool, SqliteError> {
    // IMMEDIATE takes the write lock at once, so no other connection can add a hold between the
    // read of the list and the delete. A failure here returns before a transaction exists, so
    // there is nothing to roll back.
    MORVA_TRY(db.execute_script("BEGIN IMMEDIATE"));
    auto ended = sqlite_end_keeping(db, sha256, key);
    if (ended) {
      // A false answer is committed as well, since the removal of the hold has to last. A failed
      // commit becomes the result and leads to the rollback.
      if (auto committed = db.execute_script("COMMIT"); !committed)
        ended = std::unexpected(committed.error());
    }
    // The rollback's own result is dropped, so the error that caused it is the one reported.
    if (!ended) (void)db.execute_script("ROLLBACK");
    return ended;
  }();
  if (!done) return std::unexpected(BlobError::backend("end keeping: " + done.error().message));
  return *done;
}

std::expected<bool, BlobError> end_keeping(const PostgresBackend& backend, const records::BlobAddress& sha256,
                                           std::string_view key) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  PgConn& pg = **conn;
  const auto failed = [](const PgError& e) {
    return std::unexpected(BlobError::backend("end keeping: " + e.message));
  };
  // Declared after conn, so it is destroyed before the connection goes back to the pool.
  PgTransaction tx(pg);
  if (auto begun = tx.begin("START TRANSACTION"); !begun) return failed(begun.error());
  auto ended = pg_end_keeping(pg, sha256, key);
  if (!ended) return failed(ended.error());
  if (auto committed = tx.commit(); !committed) return failed(committed.error());
  return *ended;
}

std::expected<std::vector<records::BlobAddress>, SqliteError> sqlite_blobs_kept_for(SqliteDb& db,
                                                                                    std::string_view key) {
  auto stmt = db.cached("SELECT sha256 FROM federation_blobs_kept_for WHERE owner_key_id = ?1");
  MORVA_TRY(stmt);
  MORVA_TRY(stmt->bind_text(1, key));
  auto rows = sqlite_collect(*stmt, [](const SqliteStatement& s) { return sqlite_read<Bytes>(s, 0); });
  MORVA_TRY(rows);
  std::vector<records::BlobAddress> out;
  for (const Bytes& bytes : *rows) {
    if (bytes.size() != 32) continue;  // no blob row has such a digest: nothing it keeps
    records::BlobAddress sha{};
    // The length check above keeps this copy inside the 32 bytes of sha.
    std::copy(bytes.begin(), bytes.end(), sha.begin());
    out.push_back(sha);
  }
  return out;
}

std::expected<std::vector<records::BlobAddress>, PgError> pg_blobs_kept_for(PgConn& conn,
                                                                            std::string_view key) {
  const PgParam params[] = {PgParam::text(key)};
  auto rows =
      conn.execute("SELECT sha256 FROM morvalens.federation_blobs_kept_for WHERE owner_key_id = $1", params);
  MORVA_TRY(rows);
  std::vector<records::BlobAddress> out;
  for (int i = 0; i < rows->rows(); ++i) {
    auto bytes = pg_read<Bytes>(PgRow{&*rows, i}, "sha256");
    MORVA_TRY(bytes);
    if (bytes->size() != 32) continue;
    records::BlobAddress sha{};
    std::copy(bytes->begin(), bytes->end(), sha.begin());
    out.push_back(sha);
  }
  return out;
}

// Gathers two facts about a blob: the keys it is kept for, and whether the viewer has a key grant
// on it. It reports them and takes no decision itself.
std::expected<BlobReaders, BlobError> blob_readers(const SqliteBackend& backend,
                                                   const records::BlobAddress& sha256,
                                                   std::string_view viewer) {
  const auto failed = [](const SqliteError& e) {
    return std::unexpected(BlobError::backend("blob readers: " + e.message));
  };
  BlobReaders readers;
  auto conn = backend.lock();
  {
    auto kept = sqlite_kept_for(conn.db(), sha256);
    if (!kept) return failed(kept.error());
    readers.kept_for = std::move(*kept);
  }
  auto stmt = conn->cached(
      "SELECT 1 FROM federation_blob_key_grants WHERE at_rest_sha256 = ?1 AND recipient_key_id = ?2");
  if (!stmt) return failed(stmt.error());
  const SqliteValue params[] = {Bytes(sha256.begin(), sha256.end()), std::string(viewer)};
  if (auto bound = bind_values(*stmt, params); !bound) return failed(bound.error());
  auto row = stmt->step();
  if (!row) return failed(row.error());
  readers.granted_to_viewer = *row;
  return readers;
}

std::expected<BlobReaders, BlobError> blob_readers(const PostgresBackend& backend,
                                                   const records::BlobAddress& sha256,
                                                   std::string_view viewer) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(BlobError::backend(conn.error().message()));
  const PgParam params[] = {PgParam::bytes(sha256), PgParam::text(viewer)};
  // One statement, so both kinds of row come from the same snapshot. The grant's recipient_key_id
  // lands in the owner_key_id column, with NULL as provenance.
  auto result = (*conn)->execute(
      std::string(PG_KEPT_FOR_ROWS_SQL) +
          " UNION ALL SELECT recipient_key_id, NULL, true FROM morvalens.federation_blob_key_grants WHERE "
          "at_rest_sha256 = $1 AND recipient_key_id = $2",
      params);
  if (!result) return std::unexpected(BlobError::backend("blob readers: " + result.error().message));
  BlobReaders readers;
  for (int i = 0; i < result->rows(); ++i) {
    const PgRow row{&*result, i};
    auto grant = pg_read<bool>(row, "grant_row");
    if (!grant) return std::unexpected(BlobError::backend(std::move(grant.error().message)));
    // Grant rows must be taken out before pg_kept_for_row sees them, or the viewer would be listed
    // among the keys the blob is kept for.
    if (*grant) {
      readers.granted_to_viewer = true;
      continue;
    }
    auto kept = pg_kept_for_row(row);
    if (!kept) return std::unexpected(BlobError::backend(std::move(kept.error().message)));
    readers.kept_for.push_back(std::move(*kept));
  }
  return readers;
}

// The order by seq is part of the result: the hashes stand in the list as the chunks stand in the
// stream. A stream without chunks gives an empty list, not an error. The connection is the
// caller's, so the read can take part in a transaction the caller has open.
std::expected<std::vector<verify::Hash32>, BlobError> stream_chunk_hashes(PgConn& conn,
                                                                          std::string_view stream_id) {
  const PgParam params[] = {PgParam::text(stream_id)};
  auto result = conn.execute(
      "SELECT chunk_sha FROM morvalens.federation_stream_chunks WHERE stream_id = $1 ORDER BY seq ASC",
      params);
  if (!result)
    return std::unexpected(BlobError::backend("load stream chunk hashes: " + result.error().message));
  std::vector<verify::Hash32> hashes;
  hashes.reserve(static_cast<std::size_t>(result->rows()));
  for (int i = 0; i < result->rows(); ++i) {
    auto bytes = pg_read<Bytes>(PgRow{&*result, i}, "chunk_sha");
    if (!bytes) return std::unexpected(BlobError::backend(std::move(bytes.error().message)));
    // The error here is a BlobError already and is passed on without the prefix used above. One
    // bad row fails the whole list.
    auto hash = records::sth_root_from_column(*bytes);
    MORVA_TRY(hash);
    hashes.push_back(*hash);
  }
  return hashes;
}

std::expected<std::vector<verify::Hash32>, BlobError> sqlite_load_stream_chunk_hashes(
    const SqliteBackend& backend, std::string_view stream_id) {
  // The bytes are copied out under the lock and converted after it is released, so other users of
  // the connection do not wait for the conversion.
  std::vector<Bytes> stored;
  {
    auto conn = backend.lock();
    auto stmt =
        conn->prepare("SELECT chunk_sha FROM federation_stream_chunks WHERE stream_id = ?1 ORDER BY seq ASC");
    if (!stmt)
      return std::unexpected(BlobError::backend("load stream chunk hashes: " + stmt.error().message));
    if (auto bound = stmt->bind_text(1, stream_id); !bound)
      return std::unexpected(BlobError::backend("load stream chunk hashes: " + bound.error().message));
    auto rows = sqlite_collect(*stmt, [](const SqliteStatement& s) { return sqlite_read<Bytes>(s, 0); });
    if (!rows)
      return std::unexpected(BlobError::backend("load stream chunk hashes: " + rows.error().message));
    stored = std::move(*rows);
  }
  std::vector<verify::Hash32> hashes;
  hashes.reserve(stored.size());
  for (const Bytes& bytes : stored) {
    auto hash = records::sth_root_from_column(bytes);
    MORVA_TRY(hash);
    hashes.push_back(*hash);
  }
  return hashes;
}

// Columns are read by position, so a SELECT that feeds this must list subscriber, epoch, k, chunk
// root and signature in that order.
std::expected<DeliveryReceiptRow, SqliteError> sqlite_delivery_receipt_row(const SqliteStatement& stmt) {
  DeliveryReceiptRow row;
  auto subscriber = sqlite_read<std::string>(stmt, 0);
  MORVA_TRY(subscriber);
  row.subscriber_key_id = std::move(*subscriber);
  auto epoch = sqlite_read<std::int64_t>(stmt, 1);
  MORVA_TRY(epoch);
  row.epoch = *epoch;
  auto k = sqlite_read<std::int64_t>(stmt, 2);
  MORVA_TRY(k);
  row.k = *k;
  auto root = sqlite_read<Bytes>(stmt, 3);
  MORVA_TRY(root);
  row.chunk_root = std::move(*root);
  auto signature = sqlite_read<Bytes>(stmt, 4);
  MORVA_TRY(signature);
  row.signature_blob = std::move(*signature);
  return row;
}

namespace {

// Reads the named text columns, in order, into `fields`; the first failure stops.
std::expected<void, SqliteError> read_texts(
    const SqliteStatement& stmt, std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Looks columns up by name, so their order in the SELECT is free. When one fails, the fields
  // before it are already filled; the row readers below return the error and drop the row.
  for (const auto& [name, field] : fields) {
    auto value = sqlite_read<std::string>(stmt, name);
    MORVA_TRY(value);
    *field = std::move(*value);
  }
  return {};
}

}  // namespace

// The two times stay text here, so one that does not parse does not fail the reading of the row.
std::expected<HeldByRow, SqliteError> sqlite_held_by_row(const SqliteStatement& stmt) {
  HeldByRow row;
  auto read = read_texts(stmt, {{"attestation_id", &row.attestation_id},
                                {"attestation_envelope", &row.attestation_envelope},
                                {"asserted_at", &row.asserted_at},
                                {"scrub_timestamp", &row.scrub_timestamp}});
  MORVA_TRY(read);
  return row;
}

std::expected<HolderRow, SqliteError> sqlite_holder_row(const SqliteStatement& stmt) {
  HolderRow row;
  auto read = read_texts(stmt, {{"attestation_id", &row.attestation_id},
                                {"attesting_key_id", &row.attesting_key_id},
                                {"attestation_envelope", &row.attestation_envelope},
                                {"asserted_at", &row.asserted_at},
                                {"scrub_timestamp", &row.scrub_timestamp}});
  MORVA_TRY(read);
  return row;
}

// scrub_timestamp is the receipt time that sqlite_holders hands on to sqlite_taken_back.
std::expected<LocalHolderRow, SqliteError> sqlite_local_holder_row(const SqliteStatement& stmt) {
  LocalHolderRow row;
  auto read = read_texts(stmt, {{"attestation_id", &row.attestation_id},
                                {"attesting_key_id", &row.attesting_key_id},
                                {"attestation_envelope", &row.attestation_envelope},
                                {"scrub_timestamp", &row.scrub_timestamp}});
  MORVA_TRY(read);
  return row;
}

BlobError sqlite_stream_step_error(SqliteStreamStep step, const SqliteError& error) {
  std::string_view label;
  // There is no default case: a new SqliteStreamStep needs its label here, as otherwise the label
  // stays empty and the message opens with a bare colon.
  switch (step) {
    case SqliteStreamStep::seal_manifest_insert:
      label = "seal_stream manifest insert";
      break;
    case SqliteStreamStep::seal_sealed_at:
      label = "seal_stream sealed_at";
      break;
    case SqliteStreamStep::seal_commit:
      label = "seal_stream commit";
      break;
    case SqliteStreamStep::receipt_conflict_reread:
      label = "put_delivery_receipt conflict re-read";
      break;
  }
  return BlobError::backend(std::string(label) + ": " + error.message);
}

}  // namespace morva::persist::store
