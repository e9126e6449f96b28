// The wholeness-witness corpus (slots 105-107) on both backends: each peer's newest eight
// admitted witnesses, their listing and the peer's highest epoch.
//
// Invariants: nothing reaches the table before the hybrid admission gate and the width check
// have passed, so every stored row is a verified one. A put is one transaction: the insert
// (ignored when the peer, epoch and observation instant are stored already, whatever the root)
// and the prune of the peer to its eight newest rows commit together or not at all; the prune
// runs on every put. Newest means greatest observed_at_unix_ms, then greatest epoch_id. Stored
// integers wider than their fields are refused on both backends alike (directory_rows.hpp), and a
// failing read is an error on both, never an absent answer.
// Not here: the equivocation check (a default operation over the listing), the row mappers.
#include "base/json/json.hpp"
#include "base/saturating.hpp"
#include "base/try.hpp"
#include "morva-verify-core/wholeness_witness.hpp"
#include "persist/records/signing/wholeness_witness_checks.hpp"
#include "persist/store/directory/directory_rows.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using records::WitnessCorpusRow;

// These labels start the error messages, so a failure names the operation it came from.
constexpr std::string_view WITNESS_PUT_LABEL = "put_wholeness_witness";
constexpr std::string_view WITNESS_LIST_LABEL = "list_wholeness_witnesses_for_peer";
constexpr std::string_view WITNESS_LAST_LABEL = "last_witness_epoch_for_peer";
// Enforced by the prune statement alone; the listing has no limit of its own.
constexpr int WITNESS_RETENTION = 8;

// One column list serves the inserts and the listings of both backends. Its order is also the
// order of the bound insert parameters, so a change here must be made in both parameter arrays and
// in the placeholder lists.
constexpr std::string_view WITNESS_COLUMNS =
    "peer_id, epoch_id, observed_at_unix_ms, claim_namespaces, merkle_root, leaf_count, witness_version, "
    "signature, "
    "signature_ml_dsa_65, pqc_key_id";
// Used both to rank rows for the prune and to sort the listing, so the rows kept are exactly those
// at the head of the list. Within a peer the two columns are unique together, so there are no ties
// and the order is fully determined.
constexpr std::string_view NEWEST_FIRST = "ORDER BY observed_at_unix_ms DESC, epoch_id DESC";

// admitted_at is bound as the eleventh value, after the shared columns. On a conflict the stored
// row stays as it is, and the statement still counts as a success.
const std::string SQLITE_WITNESS_INSERT_SQL = fmt::format(
    "INSERT INTO wholeness_witness_corpus ({}, admitted_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
    "?11) "
    "ON CONFLICT (peer_id, epoch_id, observed_at_unix_ms) DO NOTHING",
    WITNESS_COLUMNS);
// Parameters are sent as text, so claim_namespaces is cast to jsonb explicitly. Unlike the SQLite
// statement this one does not name admitted_at.
const std::string PG_WITNESS_INSERT_SQL = fmt::format(
    "INSERT INTO morvalens.wholeness_witness_corpus ({}) VALUES ($1, $2, $3, $4::jsonb, $5, $6, $7, $8, $9, "
    "$10) "
    "ON CONFLICT (peer_id, epoch_id, observed_at_unix_ms) DO NOTHING",
    WITNESS_COLUMNS);

// Every row of the peer ranked past the retention, identified within the peer by its key.
std::string prune_sql(std::string_view table, std::string_view peer) {
  // ROW_NUMBER cannot be used directly in a WHERE clause, so the ranking sits in a subquery and
  // the filter outside it. With ten rows for a peer, ranks 9 and 10 are deleted. The peer
  // placeholder appears twice but is one numbered parameter, bound once. Both conditions on
  // peer_id matter: without the outer one, a row of another peer with the same epoch and instant
  // would be deleted too.
  return fmt::format(
      "DELETE FROM {0} WHERE peer_id = {1} AND (epoch_id, observed_at_unix_ms) IN (SELECT epoch_id, "
      "observed_at_unix_ms FROM (SELECT epoch_id, observed_at_unix_ms, ROW_NUMBER() OVER ({2}) AS "
      "witness_rank "
      "FROM {0} WHERE peer_id = {1}) AS ranked WHERE witness_rank > {3})",
      table, peer, NEWEST_FIRST, WITNESS_RETENTION);
}
const std::string SQLITE_WITNESS_PRUNE_SQL = prune_sql("wholeness_witness_corpus", "?1");
const std::string PG_WITNESS_PRUNE_SQL = prune_sql("morvalens.wholeness_witness_corpus", "$1");

// Unlimited by design of the put, which leaves a peer at most eight rows.
const std::string SQLITE_WITNESS_LIST_SQL = fmt::format(
    "SELECT {} FROM wholeness_witness_corpus WHERE peer_id = ?1 {}", WITNESS_COLUMNS, NEWEST_FIRST);
const std::string PG_WITNESS_LIST_SQL = fmt::format(
    "SELECT {} FROM morvalens.wholeness_witness_corpus WHERE peer_id = $1 {}", WITNESS_COLUMNS, NEWEST_FIRST);

// An aggregate without GROUP BY yields one row even for an unknown peer, with NULL as the maximum.
// It covers the rows still kept, so an epoch whose row has been pruned no longer counts.
constexpr std::string_view SQLITE_WITNESS_LAST_SQL =
    "SELECT MAX(epoch_id) AS max_epoch FROM wholeness_witness_corpus WHERE peer_id = ?1";
constexpr std::string_view PG_WITNESS_LAST_SQL =
    "SELECT MAX(epoch_id) AS max_epoch FROM morvalens.wholeness_witness_corpus WHERE peer_id = $1";

// Copies the text for the gate's parameters and keeps an absent value absent instead of turning it
// into an empty string.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  return text ? std::optional<std::string>(std::string(*text)) : std::nullopt;
}

// The gate, then the width of the two signed 64-bit key columns; the row to store.
federation::Result<WitnessCorpusRow> admit_witness(
    const verify::WholenessWitness& witness, std::string_view signature,
    std::optional<std::string_view> signature_ml_dsa_65, std::string_view pqc_key_id,
    std::string_view ed25519_public_key, std::optional<std::string_view> ml_dsa_65_public_key,
    const std::optional<std::vector<std::string>>& disclosed_leaves) {
  // Only a view of the caller's vector, used for the duration of the gate call. Absent leaves stay
  // absent, and an empty list is passed on as an empty span, so the gate can tell the two apart.
  std::optional<std::span<const std::string>> leaves;
  if (disclosed_leaves) leaves = std::span<const std::string>(*disclosed_leaves);
  auto row = records::verify_hybrid_b64(witness, signature, owned(signature_ml_dsa_65), pqc_key_id,
                                        ed25519_public_key, owned(ml_dsa_65_public_key), leaves);
  // A refusal by the gate keeps its own error kind with the reason inside, while the width checks
  // below report backend errors. Running the gate first means a witness that fails both is
  // reported as not admitted.
  if (!row) return std::unexpected(fed::Error(fed::WitnessAdmit{std::move(row.error())}));
  // The largest value that fits is 9223372036854775807. One more would turn into the most negative
  // number in the cast to signed, and the row would then sort as the oldest and be read back as
  // damaged.
  if (row->epoch_id > I64_MAX) return std::unexpected(fed::backend("witness epoch_id exceeds i64"));
  if (row->observed_at_unix_ms > I64_MAX)
    return std::unexpected(fed::backend("witness observed_at_unix_ms exceeds i64"));
  return std::move(*row);
}

// Writes the namespaces as one JSON array in the order the row holds them; both backends bind this
// same text.
std::string namespaces_json(const WitnessCorpusRow& row) {
  json::Array names(row.claim_namespaces.begin(), row.claim_namespaces.end());
  return json::write_compact(json::Value(std::move(names)));
}

// Relies on admit_witness having refused anything above I64_MAX; call it only on those two checked
// fields.
std::int64_t as_i64(std::uint64_t checked) { return static_cast<std::int64_t>(checked); }

// A maximum the caller reads: none for a peer without rows; a negative one is a damaged row.
federation::Result<std::optional<std::uint64_t>> epoch_of(std::optional<std::int64_t> max_epoch) {
  // NULL from MAX means the peer has no rows, which is an answer and not an error.
  if (!max_epoch) return std::optional<std::uint64_t>();
  // Cast without this check, -1 would come out as 18446744073709551615 and pass for a huge epoch.
  if (*max_epoch < 0) return std::unexpected(fed::backend("witness epoch_id out of u64 range"));
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*max_epoch));
}

}  // namespace

// ---- SQLite -------------------------------------------------------------------------------------

auto SqliteBackend::put_wholeness_witness(WholenessWitness witness, std::string_view signature,
                                          std::optional<std::string_view> signature_ml_dsa_65,
                                          std::string_view pqc_key_id,
                                          std::string_view producer_pubkey_ed25519_base64,
                                          std::optional<std::string_view> producer_pubkey_ml_dsa_65_base64,
                                          std::optional<std::vector<std::string>> disclosed_leaves) const
    -> federation::Result<void> {
  // Admission runs before the lock is taken, so signature checks do not hold up other users of the
  // connection and a refused witness never touches it.
  auto row =
      admit_witness(witness, signature, signature_ml_dsa_65, pqc_key_id, producer_pubkey_ed25519_base64,
                    producer_pubkey_ml_dsa_65_base64, disclosed_leaves);
  MORVA_TRY(row);
  // Same order as WITNESS_COLUMNS, then the admission time. The brace conversions of leaf_count
  // and witness_version compile only if the value cannot be narrowed, so those two need no check
  // at run time.
  const SqliteValue insert_params[] = {row->peer_id,
                                       as_i64(row->epoch_id),
                                       as_i64(row->observed_at_unix_ms),
                                       namespaces_json(*row),
                                       row->merkle_root,
                                       std::int64_t{row->leaf_count},
                                       std::int64_t{row->witness_version},
                                       row->signature,
                                       row->signature_ml_dsa_65,
                                       row->pqc_key_id,
                                       sqlite_time_text(Timestamp::now())};
  const SqliteValue prune_params[] = {row->peer_id};

  // Held until the function returns, which covers the whole transaction.
  auto conn = lock();
  // Declared after the lock, so it is destroyed first and any rollback happens while the
  // connection is still locked.
  SqliteTransaction tx(*conn);  // rolls back whatever a failure leaves open
  // A deferred transaction takes no write lock yet; that happens at the insert, so a busy database
  // can show up as a failure of the step below.
  if (auto begun = tx.begin("BEGIN DEFERRED"); !begun)
    return std::unexpected(labelled(WITNESS_PUT_LABEL, begun.error().message));
  // The insert must come first, so the prune counts the new row; the other way round a peer could
  // be left with nine. A witness older than the eight already kept is inserted and deleted again
  // in the same transaction, and the put still succeeds.
  for (auto [sql, params] :
       {std::pair{std::string_view(SQLITE_WITNESS_INSERT_SQL), std::span<const SqliteValue>(insert_params)},
        std::pair{std::string_view(SQLITE_WITNESS_PRUNE_SQL), std::span<const SqliteValue>(prune_params)}}) {
    auto stmt = sqlite_bound_statement(*conn, sql, params, WITNESS_PUT_LABEL);
    MORVA_TRY(stmt);
    // One step runs an insert or delete to its end, as neither returns rows. An early return here
    // leaves the transaction to be rolled back by its destructor.
    if (auto done = stmt->step(); !done)
      return std::unexpected(labelled(WITNESS_PUT_LABEL, done.error().message));
  }
  // Both statements are destroyed at the end of their loop pass, so none is still open at the
  // commit.
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(labelled(WITNESS_PUT_LABEL, committed.error().message));
  return {};
}

auto SqliteBackend::list_wholeness_witnesses_for_peer(std::string_view peer_id) const
    -> federation::Result<std::vector<WitnessCorpusRow>> {
  // The lock outlives the reading of the rows, since the statement steps through them on this
  // connection.
  auto conn = lock();
  const SqliteValue params[] = {std::string(peer_id)};
  auto stmt = sqlite_bound_statement(*conn, SQLITE_WITNESS_LIST_SQL, params, WITNESS_LIST_LABEL);
  MORVA_TRY(stmt);
  return sqlite_witness_rows(*stmt, WITNESS_LIST_LABEL);
}

auto SqliteBackend::last_witness_epoch_for_peer(std::string_view peer_id) const
    -> federation::Result<std::optional<std::uint64_t>> {
  // Reads the column as optional because the maximum is NULL when the peer has no rows.
  auto read_max = [](const SqliteStatement& stmt) {
    return sqlite_read<std::optional<std::int64_t>>(stmt, 0);
  };
  auto found = sqlite_select_unique(*this, SQLITE_WITNESS_LAST_SQL, peer_id, WITNESS_LAST_LABEL, read_max);
  MORVA_TRY(found);
  // `found` has two levels of absence: no row at all, or a row whose maximum is NULL. Both
  // collapse to none before the sign check.
  return epoch_of(found->value_or(std::nullopt));
}

// ---- Postgres -----------------------------------------------------------------------------------

auto PostgresBackend::put_wholeness_witness(WholenessWitness witness, std::string_view signature,
                                            std::optional<std::string_view> signature_ml_dsa_65,
                                            std::string_view pqc_key_id,
                                            std::string_view producer_pubkey_ed25519_base64,
                                            std::optional<std::string_view> producer_pubkey_ml_dsa_65_base64,
                                            std::optional<std::vector<std::string>> disclosed_leaves) const
    -> federation::Result<void> {
  // As on SQLite, admission comes first, so a refused witness does not take a connection from the
  // pool.
  auto row =
      admit_witness(witness, signature, signature_ml_dsa_65, pqc_key_id, producer_pubkey_ed25519_base64,
                    producer_pubkey_ml_dsa_65_base64, disclosed_leaves);
  MORVA_TRY(row);
  // Numbers travel as decimal text and the server converts them to the column types. The order
  // must match the placeholders $1 to $10.
  const PgParam insert_params[] = {PgParam::text(row->peer_id),
                                   PgParam::text(std::to_string(row->epoch_id)),
                                   PgParam::text(std::to_string(row->observed_at_unix_ms)),
                                   PgParam::text(namespaces_json(*row)),
                                   PgParam::text(row->merkle_root),
                                   PgParam::text(std::to_string(row->leaf_count)),
                                   PgParam::text(std::to_string(row->witness_version)),
                                   PgParam::text(row->signature),
                                   PgParam::text(row->signature_ml_dsa_65),
                                   PgParam::text(row->pqc_key_id)};
  const PgParam prune_params[] = {PgParam::text(row->peer_id)};

  // The transaction and both statements have to use this one connection; a second one from the
  // pool would be outside the transaction.
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  // Declared after the connection, so it is destroyed, and rolls back if needed, before the
  // connection is given up.
  PgTransaction tx(**conn);  // rolls back unless committed
  // Messages here name the step that failed, such as "begin witness tx", where the SQLite path
  // uses the operation's label throughout.
  auto failed = [](std::string_view what, const PgError& e) {
    return fed::backend(fmt::format("{}: {}", what, e.message));
  };
  if (auto begun = tx.begin(); !begun) return std::unexpected(failed("begin witness tx", begun.error()));
  if (auto inserted = (*conn)->execute(PG_WITNESS_INSERT_SQL, insert_params); !inserted)
    return std::unexpected(failed("insert wholeness_witness_corpus", inserted.error()));
  // Runs after the insert so that the new row is ranked with the others; a failure here also
  // undoes the insert.
  if (auto pruned = (*conn)->execute(PG_WITNESS_PRUNE_SQL, prune_params); !pruned)
    return std::unexpected(failed("prune wholeness_witness_corpus", pruned.error()));
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(failed("commit witness tx", committed.error()));
  return {};
}

auto PostgresBackend::list_wholeness_witnesses_for_peer(std::string_view peer_id) const
    -> federation::Result<std::vector<WitnessCorpusRow>> {
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  const PgParam params[] = {PgParam::text(peer_id)};
  auto result = (*conn)->execute(PG_WITNESS_LIST_SQL, params);
  // A failed query is returned as an error, so an empty list always means that the peer has no
  // stored witnesses.
  if (!result) return std::unexpected(labelled(WITNESS_LIST_LABEL, result.error().message));
  return pg_witness_rows(*result);
}

auto PostgresBackend::last_witness_epoch_for_peer(std::string_view peer_id) const
    -> federation::Result<std::optional<std::uint64_t>> {
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  const PgParam params[] = {PgParam::text(peer_id)};
  auto result = (*conn)->execute(PG_WITNESS_LAST_SQL, params);
  if (!result) return std::unexpected(labelled(WITNESS_LAST_LABEL, result.error().message));
  // MAX gives one row even for no input, so this only guards the read of row 0 below.
  if (result->rows() == 0) return std::optional<std::uint64_t>();
  // The row view points into `result`, which must stay alive while it is read. The name
  // "max_epoch" must match the alias in the query.
  auto max_epoch = pg_dir_get<std::optional<std::int64_t>>(PgRow{&*result, 0}, "max_epoch");
  MORVA_TRY(max_epoch);
  // The same conversion as on SQLite, so NULL and negative maxima give the same answers on both
  // backends.
  return epoch_of(*max_epoch);
}

}  // namespace morva::persist::store
