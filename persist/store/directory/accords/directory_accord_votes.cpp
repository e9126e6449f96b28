// Accord participations and decisions (slots 118-121) on both backends.
//
// Invariants: a participation is stored only for a stored proposal, from a standing-roster
// member, after it verifies; one row per (proposal, pinned key). A decision is stored once per
// proposal and only when it agrees with the participations stored for that proposal (live set,
// counts, verdict). Both writes insert with ON CONFLICT DO NOTHING and, when no row was added,
// compare the stored row hash: the same record again succeeds and changes nothing (the first
// arrival time and decided_at stay), another record is Conflict, also for the loser of a race. A
// decision's hash does not cover its steward signatures, so for a decision they are compared as
// well: the same decision under other signatures is another decision, a Conflict. On Postgres a decision
// locks its proposal row for its transaction; a participation insert checks its foreign key against that row
// and so waits, which keeps the tally and the insert on one set of participations. Not here: the row
// builders, decoders and tally rule (accord_rows.hpp), proposals.
#include "base/try.hpp"
#include "persist/store/directory/accords/accord_rows.hpp"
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
using federation::StoredAccordDecision;
using federation::StoredAccordParticipation;

// SQLite words all steps of a put with the insert label. Postgres uses DEDUP_LABEL and
// IMMUTABILITY_LABEL for the steps around its inserts, so there the message tells a failed check
// from a failed insert.
constexpr std::string_view INSERT_PARTICIPATION_LABEL = "insert accord_participation";
constexpr std::string_view DEDUP_LABEL = "accord_participation dedup check";
constexpr std::string_view LIST_PARTICIPATIONS_LABEL = "list_accord_participations";
constexpr std::string_view INSERT_DECISION_LABEL = "insert accord_decision";
constexpr std::string_view IMMUTABILITY_LABEL = "accord_decision immutability check";
constexpr std::string_view GET_DECISION_LABEL = "get_accord_decision";

// Nine names, matched by position with the nine placeholders of both inserts and the nine entries
// of `values` in each put_accord_participation. A change of order has to be made in all of them
// together.
constexpr std::string_view PARTICIPATION_COLUMNS =
    "proposal_digest, member_id, pinned_pubkey, vote, window_until, signed_at, server_arrival_at, "
    "participation_json, persist_row_hash";
// The conflict key is the pinned key within one proposal; member_id takes no part in it. A skipped
// insert leaves the stored vote and its arrival time as they were, and the hash query below then
// tells a repeat from a different vote.
const std::string SQLITE_INSERT_PARTICIPATION_SQL = fmt::format(
    "INSERT INTO accord_participation ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT (proposal_digest, pinned_pubkey) DO NOTHING",
    PARTICIPATION_COLUMNS);
const std::string PG_INSERT_PARTICIPATION_SQL = fmt::format(
    "INSERT INTO morvalens.accord_participation ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) "
    "ON CONFLICT (proposal_digest, pinned_pubkey) DO NOTHING",
    PARTICIPATION_COLUMNS);
constexpr std::string_view SQLITE_PARTICIPATION_HASH_SQL =
    "SELECT persist_row_hash FROM accord_participation WHERE proposal_digest = ?1 AND pinned_pubkey = ?2";
constexpr std::string_view PG_PARTICIPATION_HASH_SQL =
    "SELECT persist_row_hash FROM morvalens.accord_participation WHERE proposal_digest = $1 AND "
    "pinned_pubkey = $2";
// Arrival time comes first and the pinned key breaks ties. That key is unique within a proposal,
// so the order is total. The same statement serves the public listing and the tally of a decision,
// so both see the same rows.
const std::string SQLITE_LIST_PARTICIPATIONS_SQL = fmt::format(
    "SELECT {} FROM accord_participation WHERE proposal_digest = ?1 ORDER BY server_arrival_at ASC, "
    "pinned_pubkey ASC",
    ACCORD_PARTICIPATION_COLUMNS);
const std::string PG_LIST_PARTICIPATIONS_SQL = fmt::format(
    "SELECT {} FROM morvalens.accord_participation WHERE proposal_digest = $1 "
    "ORDER BY server_arrival_at ASC, pinned_pubkey ASC",
    ACCORD_PARTICIPATION_COLUMNS);

// Twelve names, matched by position with the placeholders of both inserts and with the vectors
// built by sqlite_decision_values and pg_decision_values.
constexpr std::string_view DECISION_COLUMNS =
    "proposal_digest, family_key_id, authorized, yes, no, abstain, live_set, window_until, "
    "steward_signatures, "
    "decision_json, persist_row_hash, decided_at";
// The proposal digest alone is the conflict key, so a second decision is skipped whatever it says.
// Telling a repeat from a contradiction is left to the comparison with the stored row.
const std::string SQLITE_INSERT_DECISION_SQL = fmt::format(
    "INSERT INTO accord_decision ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12) "
    "ON CONFLICT (proposal_digest) DO NOTHING",
    DECISION_COLUMNS);
const std::string PG_INSERT_DECISION_SQL = fmt::format(
    "INSERT INTO morvalens.accord_decision ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) "
    "ON CONFLICT (proposal_digest) DO NOTHING",
    DECISION_COLUMNS);
// sqlite_same_decision reads these by position: the hash is column 0 and the signatures are column
// 1.
constexpr std::string_view SQLITE_DECISION_HASH_SQL =
    "SELECT persist_row_hash, steward_signatures FROM accord_decision WHERE proposal_digest = ?1";
// The cast delivers the signatures as text that json::parse_text can read, and the alias fixes the
// name under which pg_same_decision looks them up.
constexpr std::string_view PG_DECISION_HASH_SQL =
    "SELECT persist_row_hash, steward_signatures::text AS steward_signatures FROM morvalens.accord_decision "
    "WHERE proposal_digest = $1";
// Needs no row lock: it runs after BEGIN IMMEDIATE, which already keeps other writers out.
constexpr std::string_view SQLITE_PROPOSAL_EXISTS_SQL =
    "SELECT 1 FROM accord_proposal WHERE proposal_digest = ?1";
// The strength of the lock matters. The foreign key check of a participation insert takes FOR KEY
// SHARE on the proposal row, which FOR UPDATE blocks. The weaker FOR NO KEY UPDATE would let the
// insert through during a tally.
constexpr std::string_view PG_LOCK_PROPOSAL_SQL =
    "SELECT proposal_digest FROM morvalens.accord_proposal WHERE proposal_digest = $1 FOR UPDATE";
const std::string SQLITE_GET_DECISION_SQL =
    fmt::format("SELECT {} FROM accord_decision WHERE proposal_digest = ?1", ACCORD_DECISION_COLUMNS);
const std::string PG_GET_DECISION_SQL = fmt::format(
    "SELECT {} FROM morvalens.accord_decision WHERE proposal_digest = $1", ACCORD_DECISION_COLUMNS);

// Says that the pinned key already has another vote on this proposal. Callers build it before the
// comparison is known, and settle returns it only when the hashes differ.
fed::Error voted_differently(std::string_view proposal_digest) {
  return fed::Conflict{
      fmt::format("accord participation: holder (pinned pubkey) already voted differently on proposal {} (M6 "
                  "— one vote per holder)",
                  proposal_digest)};
}

// How a stored decision compares with a repeat of its put.
enum class DecisionMatch { same, other_content, other_signatures };

// The refusal names what differs: the decision itself, or only the steward signatures over it.
fed::Error decided_differently(std::string_view proposal_digest, DecisionMatch match) {
  // Meant for the two differing outcomes only. DecisionMatch::same would fall through to the
  // message about different content, so settle_decision rules it out before calling.
  if (match == DecisionMatch::other_signatures)
    return fed::Conflict{fmt::format(
        "accord decision for proposal {} already recorded under other steward signatures (M2 — immutable)",
        proposal_digest)};
  return fed::Conflict{
      fmt::format("accord decision for proposal {} already recorded with different content (M2 — immutable)",
                  proposal_digest)};
}

// The stored hash under one key, compared with the new row's: none when no row holds the key.
// `label` words every failure.
federation::Result<std::optional<bool>> sqlite_same_hash(SqliteDb& db, std::string_view sql,
                                                         std::span<const SqliteValue> key,
                                                         std::string_view row_hash, std::string_view label) {
  // Keeps three answers apart besides failure. With h1 stored, a new row hashing to h1 gives true
  // and one hashing to h2 gives false; with nothing stored under the key the optional is empty.
  // The query must have the hash in column 0.
  auto stmt = sqlite_bound_statement(db, sql, key, label);
  MORVA_TRY(stmt);
  auto row = stmt->step();
  if (!row) return std::unexpected(labelled(label, row.error().message));
  if (!*row) return std::optional<bool>();
  auto stored = sqlite_read<std::string>(*stmt, 0);
  if (!stored) return std::unexpected(labelled(label, stored.error().message));
  return std::optional<bool>(*stored == row_hash);
}

federation::Result<bool> sqlite_row_exists(SqliteDb& db, std::string_view sql,
                                           std::span<const SqliteValue> key, std::string_view label) {
  auto stmt = sqlite_bound_statement(db, sql, key, label);
  MORVA_TRY(stmt);
  auto row = stmt->step();
  if (!row) return std::unexpected(labelled(label, row.error().message));
  // The selected value is never read; standing on a row is the whole answer.
  return *row;
}

federation::Result<std::optional<bool>> pg_same_hash(PgConn& conn, std::string_view sql,
                                                     std::span<const PgParam> key, std::string_view row_hash,
                                                     std::string_view label) {
  // Same answers as sqlite_same_hash, but the hash is read by column name, so the query has to
  // return a column called persist_row_hash. The key is unique, so row 0 is the only one.
  auto result = conn.execute(sql, key);
  if (!result) return std::unexpected(labelled(label, result.error().message));
  if (result->rows() == 0) return std::optional<bool>();
  auto stored = pg_dir_get<std::string>(PgRow{&*result, 0}, "persist_row_hash");
  MORVA_TRY(stored);
  return std::optional<bool>(*stored == row_hash);
}

// A decision's row hash covers the decision alone, so the same decision under other steward
// signatures is told apart by the stored signatures (JSON text or NULL, column 1 of the hash
// query): the same decision again is the same only with the same signatures.
federation::Result<bool> same_steward_signatures(const std::optional<std::string>& stored,
                                                 const std::optional<json::Value>& given,
                                                 std::string_view label) {
  // When either side is missing, the two agree only if both are. NULL stored and none given is
  // true; NULL stored and some given, or the other way round, is false.
  if (!stored || !given) return !stored && !given;
  // The values are compared after parsing, so a difference in spacing between the stored text and
  // a fresh rendering does not count. Stored text that does not parse is reported as a failure and
  // not as a mismatch, which would blame the caller's record.
  auto parsed = json::parse_text(*stored);
  if (!parsed)
    return std::unexpected(
        labelled(label, "accord_decision.steward_signatures does not read: " + parsed.error().text()));
  return *parsed == *given;
}

federation::Result<std::optional<DecisionMatch>> decision_match(
    const std::string& stored_hash, const std::optional<std::string>& stored_signatures,
    const AccordDecisionRow& row, std::string_view label) {
  // The hash decides first. Signatures are compared only for equal content, so when both differ
  // the refusal speaks of the content, and unreadable stored signatures matter only for a matching
  // decision.
  if (stored_hash != row.persist_row_hash) return std::optional(DecisionMatch::other_content);
  auto same = same_steward_signatures(stored_signatures, row.steward_signatures, label);
  MORVA_TRY(same);
  // From here the optional is always filled. The empty case, no stored decision, is added by the
  // two callers, which share this return type.
  return std::optional(*same ? DecisionMatch::same : DecisionMatch::other_signatures);
}

federation::Result<std::optional<DecisionMatch>> sqlite_same_decision(SqliteDb& db,
                                                                      std::span<const SqliteValue> key,
                                                                      const AccordDecisionRow& row,
                                                                      std::string_view label) {
  auto stmt = sqlite_bound_statement(db, SQLITE_DECISION_HASH_SQL, key, label);
  MORVA_TRY(stmt);
  auto found = stmt->step();
  if (!found) return std::unexpected(labelled(label, found.error().message));
  // No decision is stored for this proposal yet, which tells put_accord_decision to go on to the
  // tally.
  if (!*found) return std::optional<DecisionMatch>();
  auto hash = sqlite_read<std::string>(*stmt, 0);
  if (!hash) return std::unexpected(labelled(label, hash.error().message));
  // The column may be NULL, so it is read as an optional: the outer result is a failed read, the
  // inner optional a decision stored without signatures. Reading a plain string would lose that
  // distinction.
  auto signatures = sqlite_read<std::optional<std::string>>(*stmt, 1);
  if (!signatures) return std::unexpected(labelled(label, signatures.error().message));
  return decision_match(*hash, *signatures, row, label);
}

federation::Result<std::optional<DecisionMatch>> pg_same_decision(PgConn& conn, std::span<const PgParam> key,
                                                                  const AccordDecisionRow& row,
                                                                  std::string_view label) {
  // The Postgres twin of sqlite_same_decision. It reads the columns by name, and the final verdict
  // comes from the same decision_match, so both backends judge a repeat by one rule.
  auto result = conn.execute(PG_DECISION_HASH_SQL, key);
  if (!result) return std::unexpected(labelled(label, result.error().message));
  if (result->rows() == 0) return std::optional<DecisionMatch>();
  auto hash = pg_dir_get<std::string>(PgRow{&*result, 0}, "persist_row_hash");
  MORVA_TRY(hash);
  auto signatures = pg_dir_get<std::optional<std::string>>(PgRow{&*result, 0}, "steward_signatures");
  MORVA_TRY(signatures);
  return decision_match(*hash, *signatures, row, label);
}

// The outcome of an insert that skipped a taken key: the stored row is the same record or
// another one. A key neither inserted nor found (removed meanwhile) is reported, never success.
federation::Result<void> settle(const federation::Result<std::optional<bool>>& same, std::string_view label,
                                const fed::Error& conflict) {
  // The cases are peeled off in order: a failed lookup is returned as it is, an empty optional is
  // an error, false is the conflict, and only true succeeds. The first star opens the Result and
  // the second the optional, so the emptiness check has to come before the second.
  MORVA_TRY(same);
  if (!*same) return std::unexpected(labelled(label, "row neither inserted nor found"));
  if (!**same) return std::unexpected(conflict);
  return {};
}

// settle for a decision: the refusal says whether the content or only the signatures differ.
federation::Result<void> settle_decision(const federation::Result<std::optional<DecisionMatch>>& match,
                                         std::string_view label, std::string_view proposal_digest) {
  MORVA_TRY(match);
  // put_accord_decision also calls the comparison before its insert, where an empty answer is
  // normal. It therefore comes here only with a filled match, or after an insert that added no
  // row.
  if (!*match) return std::unexpected(labelled(label, "row neither inserted nor found"));
  if (**match != DecisionMatch::same) return std::unexpected(decided_differently(proposal_digest, **match));
  return {};
}

// Follows the order of DECISION_COLUMNS. SQLite has no boolean type, so `authorized` is stored as
// 1 or 0, and the three counts are widened to the 64-bit integer SQLite uses.
std::vector<SqliteValue> sqlite_decision_values(const AccordDecisionRow& row) {
  return {row.proposal_digest,
          row.family_key_id,
          std::int64_t{row.authorized ? 1 : 0},
          static_cast<std::int64_t>(row.yes),
          static_cast<std::int64_t>(row.no),
          static_cast<std::int64_t>(row.abstain),
          json::write_compact(row.live_set),
          sqlite_time_text(row.window_until),
          row.steward_signatures ? SqliteValue(json::write_compact(*row.steward_signatures)) : SqliteValue(),
          json::write_compact(row.decision_json),
          row.persist_row_hash,
          sqlite_time_text(row.decided_at)};
}

// Same order as the SQLite vector, with everything sent as text: an authorized decision with 3 yes
// votes sends "true" and "3", which the server converts to the column types.
std::vector<PgParam> pg_decision_values(const AccordDecisionRow& row) {
  return {
      PgParam::text(row.proposal_digest),
      PgParam::text(row.family_key_id),
      PgParam::text(row.authorized ? "true" : "false"),
      PgParam::text(std::to_string(row.yes)),
      PgParam::text(std::to_string(row.no)),
      PgParam::text(std::to_string(row.abstain)),
      PgParam::text(json::write_compact(row.live_set)),
      PgParam::text(pg_timestamp_text(row.window_until)),
      row.steward_signatures ? PgParam::text(json::write_compact(*row.steward_signatures)) : PgParam::null(),
      PgParam::text(json::write_compact(row.decision_json)),
      PgParam::text(row.persist_row_hash),
      PgParam::text(pg_timestamp_text(row.decided_at))};
}

// The participation's row, built only for a stored proposal.
template <class Backend>
federation::Result<AccordParticipationRow> participation_row(
    const Backend& backend, const verify::AccordParticipation& participation,
    std::span<const verify::ThresholdMember> roster) {
  // Looks the proposal up through the backend, which uses a connection of its own, so this has to
  // run before the put takes one.
  auto stored = backend.get_accord_proposal(participation.proposal_digest);
  MORVA_TRY(stored);
  // A read that failed has already returned above; here the read worked and found nothing, which
  // is the caller's mistake and so InvalidArgument. It also comes before any work on the
  // participation itself.
  if (!*stored) {
    return std::unexpected(fed::InvalidArgument{
        fmt::format("accord participation references unknown proposal {}", participation.proposal_digest)});
  }
  // The builder is given the stored proposal, not just its digest, so the participation is held
  // against what was admitted. If it refuses, the error goes back unchanged and nothing is
  // written.
  return accord_participation_from_row(**stored, participation, roster, Timestamp::now());
}

// The decision's window end, read by the row builder already; the tally needs the instant.
federation::Result<void> tally_against(
    const verify::AccordDecision& decision, const AccordDecisionRow& row,
    const federation::Result<std::vector<StoredAccordParticipation>>& stored) {
  // Takes the outcome of the read, not a bare list, so that a failed read stops the decision.
  // Treated as an empty list it would be tallied as if nobody had taken part.
  MORVA_TRY(stored);
  return check_decision_tally(decision, row.window_until, *stored);
}

}  // namespace

// ---- SQLite -------------------------------------------------------------------------------------

auto SqliteBackend::put_accord_participation(AccordParticipation participation,
                                             const std::vector<ThresholdMember>& standing_roster) const
    -> federation::Result<void> {
  // Everything that can refuse the participation happens here, before the lock; what follows deals
  // only with storing it.
  auto row = participation_row(*this, participation, standing_roster);
  MORVA_TRY(row);
  const SqliteValue values[] = {
      row->proposal_digest,
      row->member_id,
      row->pinned_pubkey,
      std::string(row->vote),
      sqlite_time_text(row->window_until),
      sqlite_time_text(row->signed_at),
      sqlite_time_text(row->server_arrival_at),
      json::write_compact(row->participation_json),
      row->persist_row_hash,
  };
  // The same two columns as the conflict target of the insert, so the hash query finds exactly the
  // row that made the insert skip.
  const SqliteValue key[] = {row->proposal_digest, row->pinned_pubkey};
  // Held across the insert, changes() and the comparison, because all three depend on the state of
  // this one connection. No explicit transaction is needed: the insert is the only write and
  // SQLite commits a single statement by itself.
  auto conn = lock();
  {
    // The inner block ends the insert statement before the comparison prepares its own on the same
    // connection.
    auto stmt =
        sqlite_bound_statement(*conn, SQLITE_INSERT_PARTICIPATION_SQL, values, INSERT_PARTICIPATION_LABEL);
    MORVA_TRY(stmt);
    if (auto done = stmt->step(); !done)
      return std::unexpected(labelled(INSERT_PARTICIPATION_LABEL, done.error().message));
    // SQLite counts the rows of the most recent write on the connection, so this has to follow the
    // insert directly and under the same lock. A row skipped by DO NOTHING counts as 0 and leads
    // to the comparison.
    if (conn->changes() == 1) return {};
  }
  // If the pinned key's stored vote hashes to h1, sending that record again matches and succeeds.
  // Another vote by the same key hashes to h2 and comes back as Conflict, with the stored row
  // untouched.
  return settle(sqlite_same_hash(*conn, SQLITE_PARTICIPATION_HASH_SQL, key, row->persist_row_hash,
                                 INSERT_PARTICIPATION_LABEL),
                INSERT_PARTICIPATION_LABEL, voted_differently(row->proposal_digest));
}

auto SqliteBackend::list_accord_participations(std::string_view proposal_digest) const
    -> federation::Result<std::vector<StoredAccordParticipation>> {
  // Takes the connection itself, so it must not be used while lock() is held; put_accord_decision
  // uses the _on variant for that reason.
  return sqlite_select_rows(*this, SQLITE_LIST_PARTICIPATIONS_SQL, proposal_digest, LIST_PARTICIPATIONS_LABEL,
                            sqlite_row_to_accord_participation);
}

auto SqliteBackend::put_accord_decision(AccordDecision decision,
                                        std::optional<json::Value> steward_signatures) const
    -> federation::Result<void> {
  // The row is built before the lock, so a decision the builder refuses never touches the
  // connection. The signatures move into the row and are read from there afterwards.
  auto row = accord_decision_from_row(decision, std::move(steward_signatures), Timestamp::now());
  MORVA_TRY(row);
  const auto values = sqlite_decision_values(*row);
  // One key serves three queries: the stored decision, the existence of the proposal, and the
  // conflict target of the insert are all looked up by the proposal digest.
  const SqliteValue key[] = {row->proposal_digest};

  auto conn = lock();
  // Declared after `conn` so that it ends first, with the connection still locked. The early
  // returns below leave without a commit.
  SqliteTransaction tx(*conn);
  // Taking the write lock now means no participation can be added between reading the votes and
  // storing the decision. With a plain BEGIN another connection could still write one after the
  // tally had been read.
  if (auto begun = tx.begin("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(labelled(INSERT_DECISION_LABEL, begun.error().message));
  // A stored decision was checked when it was written: a repeat is settled by its hash alone.
  auto same = sqlite_same_decision(*conn, key, *row, INSERT_DECISION_LABEL);
  MORVA_TRY(same);
  // A filled match ends the put here, as success or Conflict. Nothing has been written, so leaving
  // without a commit loses nothing.
  if (*same) return settle_decision(same, INSERT_DECISION_LABEL, row->proposal_digest);

  // Tells an unknown proposal from one nobody voted on. Without this the tally would run over an
  // empty list and could refuse with a message about counts, when the real trouble is the
  // proposal. SQLite checks foreign keys only on connections where that is switched on, and the
  // path without a proposal relies on it.
  auto proposal = sqlite_row_exists(*conn, SQLITE_PROPOSAL_EXISTS_SQL, key, INSERT_DECISION_LABEL);
  MORVA_TRY(proposal);
  // Without its proposal the insert fails on the foreign key.
  if (*proposal) {
    // Reads on the connection already held. Going through the backend would ask for the lock again
    // and step outside the point of this transaction.
    auto stored = sqlite_select_rows_on(*conn, SQLITE_LIST_PARTICIPATIONS_SQL, row->proposal_digest,
                                        INSERT_DECISION_LABEL, sqlite_row_to_accord_participation);
    // A decision that disagrees with the stored participations is refused here, before the insert,
    // and the transaction ends without a commit.
    if (auto tally = tally_against(decision, *row, stored); !tally) return tally;
  }
  {
    // The number of rows added is not checked, unlike in the Postgres version. The write lock has
    // been held since before the lookup that found no decision, so nobody can have stored one in
    // between.
    auto stmt = sqlite_bound_statement(*conn, SQLITE_INSERT_DECISION_SQL, values, INSERT_DECISION_LABEL);
    MORVA_TRY(stmt);
    if (auto done = stmt->step(); !done)
      return std::unexpected(labelled(INSERT_DECISION_LABEL, done.error().message));
  }
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(labelled(INSERT_DECISION_LABEL, committed.error().message));
  return {};
}

auto SqliteBackend::get_accord_decision(std::string_view proposal_digest) const
    -> federation::Result<std::optional<StoredAccordDecision>> {
  // At most one decision exists per proposal, so the unique form fits. An empty optional means the
  // proposal is undecided or unknown; the two are not told apart.
  return sqlite_select_unique(*this, SQLITE_GET_DECISION_SQL, proposal_digest, GET_DECISION_LABEL,
                              sqlite_row_to_accord_decision);
}

// ---- Postgres -----------------------------------------------------------------------------------

auto PostgresBackend::put_accord_participation(AccordParticipation participation,
                                               const std::vector<ThresholdMember>& standing_roster) const
    -> federation::Result<void> {
  // The lookup of the proposal uses its own pooled connection and is over before pool_get below,
  // so one put does not need two connections at once.
  auto row = participation_row(*this, participation, standing_roster);
  MORVA_TRY(row);
  const PgParam values[] = {
      PgParam::text(row->proposal_digest),
      PgParam::text(row->member_id),
      PgParam::text(row->pinned_pubkey),
      PgParam::text(row->vote),
      PgParam::text(pg_timestamp_text(row->window_until)),
      PgParam::text(pg_timestamp_text(row->signed_at)),
      PgParam::text(pg_timestamp_text(row->server_arrival_at)),
      PgParam::text(json::write_compact(row->participation_json)),
      PgParam::text(row->persist_row_hash),
  };
  // Must name the columns of the insert's conflict target, in the order in which the hash query
  // numbers them.
  const PgParam key[] = {PgParam::text(row->proposal_digest), PgParam::text(row->pinned_pubkey)};
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  // Runs as a single statement that commits by itself. If a decision on this proposal is being
  // stored, the foreign key check waits here until that transaction ends.
  auto inserted = (*conn)->execute(PG_INSERT_PARTICIPATION_SQL, values);
  if (!inserted) return std::unexpected(labelled(INSERT_PARTICIPATION_LABEL, inserted.error().message));
  // With ON CONFLICT, Postgres waits for a rival insert of the same key that is still open. A
  // count of 0 therefore means the rival's row is committed, and the next statement can read its
  // hash. If the rival rolled back, this insert goes in and the count is 1.
  if (inserted->affected_rows() == 1) return {};
  // Both racers can succeed if they sent the same record. If the votes differ, the one whose
  // insert was skipped gets the Conflict.
  return settle(pg_same_hash(**conn, PG_PARTICIPATION_HASH_SQL, key, row->persist_row_hash, DEDUP_LABEL),
                DEDUP_LABEL, voted_differently(row->proposal_digest));
}

auto PostgresBackend::list_accord_participations(std::string_view proposal_digest) const
    -> federation::Result<std::vector<StoredAccordParticipation>> {
  return pg_select_rows(*this, PG_LIST_PARTICIPATIONS_SQL, PgParam::text(proposal_digest),
                        LIST_PARTICIPATIONS_LABEL, pg_row_to_accord_participation);
}

auto PostgresBackend::put_accord_decision(AccordDecision decision,
                                          std::optional<json::Value> steward_signatures) const
    -> federation::Result<void> {
  // Done before a connection is taken, so a decision the builder refuses costs no pooled
  // connection and locks nothing.
  auto row = accord_decision_from_row(decision, std::move(steward_signatures), Timestamp::now());
  MORVA_TRY(row);
  const auto values = pg_decision_values(*row);
  const PgParam key[] = {PgParam::text(row->proposal_digest)};

  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  // Declared after `conn`, so the transaction is over before the connection returns to the pool,
  // also on the returns that do not commit.
  PgTransaction tx(**conn);
  if (auto begun = tx.begin(); !begun)
    return std::unexpected(labelled(IMMUTABILITY_LABEL, begun.error().message));
  // Comes before every read, so puts of one proposal's decision queue up here and the later ones
  // see what the first stored. Finding no row is not an error yet; the count is used further down,
  // and in that case nothing is locked.
  auto proposal = (*conn)->execute(PG_LOCK_PROPOSAL_SQL, key);
  if (!proposal) return std::unexpected(labelled(IMMUTABILITY_LABEL, proposal.error().message));
  auto same = pg_same_decision(**conn, key, *row, IMMUTABILITY_LABEL);
  MORVA_TRY(same);
  // An existing decision ends the put here, as success for a repeat or Conflict otherwise. Only
  // the lock on the proposal row was taken, so there is nothing to commit.
  if (*same) return settle_decision(same, IMMUTABILITY_LABEL, row->proposal_digest);
  // Without its proposal the insert fails on the foreign key.
  if (proposal->rows() > 0) {
    // Has to use the connection that holds the lock, so that read and insert belong to one
    // transaction. Votes committed before the lock was granted are in the list, and later ones
    // wait for this transaction to end.
    auto stored = pg_select_rows_on(**conn, PG_LIST_PARTICIPATIONS_SQL, PgParam::text(row->proposal_digest),
                                    IMMUTABILITY_LABEL, pg_row_to_accord_participation);
    // On refusal this leaves before the insert, so no part of the decision is stored.
    if (auto tally = tally_against(decision, *row, stored); !tally) return tally;
  }
  auto inserted = (*conn)->execute(PG_INSERT_DECISION_SQL, values);
  if (!inserted) return std::unexpected(labelled(INSERT_DECISION_LABEL, inserted.error().message));
  // Zero rows is not an error by itself: the rival may have stored the very same decision. The
  // stored row is read again and judged as in the check above.
  if (inserted->affected_rows() == 0) {
    // Another put stored this proposal's decision between the check and the insert.
    auto settled = settle_decision(pg_same_decision(**conn, key, *row, IMMUTABILITY_LABEL),
                                   IMMUTABILITY_LABEL, row->proposal_digest);
    // Only a difference or a failed lookup returns here. If the stored decision is the same,
    // control falls through to the commit, which then has nothing of its own to write.
    if (!settled) return settled;
  }
  // Also releases the proposal row, so participation inserts held up by their foreign key check go
  // on from here. Their votes come after the decision and are not part of its tally.
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(labelled(INSERT_DECISION_LABEL, committed.error().message));
  return {};
}

auto PostgresBackend::get_accord_decision(std::string_view proposal_digest) const
    -> federation::Result<std::optional<StoredAccordDecision>> {
  auto rows = pg_select_rows(*this, PG_GET_DECISION_SQL, PgParam::text(proposal_digest), GET_DECISION_LABEL,
                             pg_row_to_accord_decision);
  MORVA_TRY(rows);
  // No row means no decision for this digest, which is an ordinary answer and not an error.
  // Otherwise proposal_digest, the conflict key of the insert, allows only one row, and it is
  // moved out of the list.
  if (rows->empty()) return std::optional<StoredAccordDecision>();
  return std::optional<StoredAccordDecision>(std::move(rows->front()));
}

}  // namespace morva::persist::store
