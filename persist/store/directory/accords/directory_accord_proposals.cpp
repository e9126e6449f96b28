// Accord nonces and proposals (slots 115-117, 125-126) on both backends.
//
// Invariants: a nonce, once issued for a family, stays issued (rows are only added, the first
// issued_at kept). A proposal is admitted only under a nonce issued for its family, and an issued
// nonce admits one proposal: the nonce row is locked, the proposals already stored under it are
// compared and the insert runs in one transaction, so two different proposals racing for one
// nonce end with one stored and the other refused. Putting a stored proposal again succeeds and
// changes nothing (its first authority signature and created_at stay). An authority signature,
// when given, verifies before anything is written.
// Not here: the row builders and decoders (accord_rows.hpp), participations and decisions
// (directory_accord_votes.cpp).
#include "base/try.hpp"
#include "persist/federation/admission/accord_authority.hpp"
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
using federation::StoredAccordProposal;

// Both backends pass the same label with a failing statement's message to labelled(), so a failure
// names one operation whichever store raised it.
constexpr std::string_view ISSUE_LABEL = "issue_accord_nonce";
constexpr std::string_view ISSUED_LABEL = "accord_nonce_issued";
// Covers the whole write transaction of a put: begin, nonce check, comparison, insert and commit.
// A failure under this label therefore does not prove that the insert itself was reached.
constexpr std::string_view PROPOSAL_INSERT_LABEL = "insert accord_proposal";
constexpr std::string_view PROPOSAL_GET_LABEL = "get_accord_proposal";
constexpr std::string_view ANCHOR_LABEL = "list_accord_proposals_by_anchor";

// DO NOTHING makes issuing repeatable: a second issue of the same pair adds no row and succeeds.
// The conflict target needs a unique key on exactly (family_key_id, nonce); without one the
// database rejects the statement.
constexpr std::string_view SQLITE_ISSUE_SQL =
    "INSERT INTO accord_issued_nonce (family_key_id, nonce, issued_at) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (family_key_id, nonce) DO NOTHING";
constexpr std::string_view PG_ISSUE_SQL =
    "INSERT INTO morvalens.accord_issued_nonce (family_key_id, nonce, issued_at) VALUES ($1, $2, $3) "
    "ON CONFLICT (family_key_id, nonce) DO NOTHING";
// Selects the nonce and not a constant because put_accord_proposal reads column 0 as text through
// sqlite_first_text. accord_nonce_issued runs the same statement and looks only at whether a row
// came back.
constexpr std::string_view SQLITE_ISSUED_SQL =
    "SELECT nonce FROM accord_issued_nonce WHERE family_key_id = ?1 AND nonce = ?2";
// Takes no lock, so its answer may be out of date by the time a caller acts on it. The put uses
// PG_LOCK_NONCE_SQL for the check that counts.
constexpr std::string_view PG_ISSUED_SQL =
    "SELECT 1 FROM morvalens.accord_issued_nonce WHERE family_key_id = $1 AND nonce = $2";
// Holds the nonce for the rest of the transaction: a second put under it waits, then sees the
// first one's proposal.
constexpr std::string_view PG_LOCK_NONCE_SQL =
    "SELECT 1 FROM morvalens.accord_issued_nonce WHERE family_key_id = $1 AND nonce = $2 FOR UPDATE";
// The proposal's own digest is excluded so that a repeat is not taken for a rival. With digest A
// stored under a nonce, putting A finds no row and goes on to the insert, while putting B finds A.
// The ordering makes the digest named in the refusal predictable.
constexpr std::string_view SQLITE_NONCE_TAKEN_SQL =
    "SELECT proposal_digest FROM accord_proposal WHERE family_key_id = ?1 AND nonce = ?2 AND proposal_digest "
    "<> ?3 "
    "ORDER BY proposal_digest LIMIT 1";
// Has to be a statement of its own, run after the lock. Under Postgres's default READ COMMITTED
// level each statement takes a fresh snapshot, so this one sees a proposal that was committed
// while the lock was being waited for.
constexpr std::string_view PG_NONCE_TAKEN_SQL =
    "SELECT proposal_digest FROM morvalens.accord_proposal WHERE family_key_id = $1 AND nonce = $2 "
    "AND proposal_digest <> $3 ORDER BY proposal_digest LIMIT 1";

// The order is binding: the eleven names here, the eleven placeholders in each insert and the
// eleven entries of `values` in each put_accord_proposal match by position only. A new column has
// to go into all of them at the same place.
constexpr std::string_view PROPOSAL_INSERTED_COLUMNS =
    "proposal_digest, family_key_id, action, nonce, window_until, prior_family_digest, payload_sha256, "
    "proposal_json, authority_signature, persist_row_hash, created_at";
// Only a clash on proposal_digest is skipped, and then the stored row stays whole, signature and
// created_at included. A clash on another unique key would still fail the statement.
const std::string SQLITE_PROPOSAL_INSERT_SQL = fmt::format(
    "INSERT INTO accord_proposal ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT (proposal_digest) DO NOTHING",
    PROPOSAL_INSERTED_COLUMNS);
const std::string PG_PROPOSAL_INSERT_SQL = fmt::format(
    "INSERT INTO morvalens.accord_proposal ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11) "
    "ON CONFLICT (proposal_digest) DO NOTHING",
    PROPOSAL_INSERTED_COLUMNS);

// Reads take their columns from ACCORD_PROPOSAL_COLUMNS, a list separate from the inserted one. It
// has to agree with what the row decoders passed along with these statements expect.
const std::string SQLITE_PROPOSAL_GET_SQL =
    fmt::format("SELECT {} FROM accord_proposal WHERE proposal_digest = ?1", ACCORD_PROPOSAL_COLUMNS);
const std::string PG_PROPOSAL_GET_SQL = fmt::format(
    "SELECT {} FROM morvalens.accord_proposal WHERE proposal_digest = $1", ACCORD_PROPOSAL_COLUMNS);
// The digest breaks ties between proposals with an equal created_at. As proposal_digest is the
// unique key of the table, the order is total and two reads of the same rows list them alike.
const std::string SQLITE_ANCHOR_SQL = fmt::format(
    "SELECT {} FROM accord_proposal WHERE action = ?1 AND prior_family_digest = ?2 "
    "ORDER BY created_at ASC, proposal_digest ASC",
    ACCORD_PROPOSAL_COLUMNS);
const std::string PG_ANCHOR_SQL = fmt::format(
    "SELECT {} FROM morvalens.accord_proposal WHERE action = $1 AND prior_family_digest = $2 "
    "ORDER BY created_at ASC, proposal_digest ASC",
    ACCORD_PROPOSAL_COLUMNS);

// Shared by the early check in admitted_row and the one inside each write transaction, so a caller
// gets the same InvalidArgument from either.
fed::Error nonce_not_issued(const verify::AccordProposal& p) {
  return fed::InvalidArgument{fmt::format(
      "accord proposal nonce {} not issued for family {} (M4 fail-closed)", p.nonce, p.family_key_id)};
}

// `other_digest` is formatted into the message at once, so a view into a query result needs to
// live only as long as this call.
fed::Error nonce_used(const verify::AccordProposal& p, std::string_view other_digest) {
  return fed::Conflict{fmt::format(
      "accord proposal nonce {} of family {} already admitted proposal {} (one proposal per nonce)", p.nonce,
      p.family_key_id, other_digest)};
}

// Everything put_accord_proposal checks before its write: the nonce (before any parsing), the
// row, the authority signature.
template <class Backend>
federation::Result<AccordProposalRow> admitted_row(const Backend& backend,
                                                   const verify::AccordProposal& proposal,
                                                   std::optional<json::Value> authority_signature) {
  // This check runs outside the write transaction and only turns away an unissued nonce before the
  // costlier work; each put repeats it inside its transaction. It also uses a connection of its
  // own, so admitted_row has to finish before the put takes one.
  auto issued = backend.accord_nonce_issued(proposal.family_key_id, proposal.nonce);
  MORVA_TRY(issued);
  if (!*issued) return std::unexpected(nonce_not_issued(proposal));
  // One instant goes to both the row builder and the authority check, so the two cannot judge the
  // proposal by different clock readings.
  const Timestamp now = Timestamp::now();
  auto row = accord_proposal_from_row(proposal, std::move(authority_signature), now);
  MORVA_TRY(row);
  // The signature was moved into the row above, so it is read back from there and the parameter
  // must not be used again. Without a signature there is nothing to check, and the put stores NULL
  // in that column.
  if (row->authority_signature) {
    if (auto authority =
            federation::check_accord_authority(backend, proposal, *row->authority_signature, now);
        !authority) {
      return std::unexpected(std::move(authority.error()));
    }
  }
  return row;
}

// Runs one statement of the write to its end.
federation::Result<void> sqlite_run_proposal_write(SqliteDb& db, std::string_view sql,
                                                   std::span<const SqliteValue> params) {
  // An INSERT returns no rows, so one step completes it. Whether a row was added is not passed on,
  // because a skipped insert is a repeat and counts as success.
  auto stmt = sqlite_bound_statement(db, sql, params, PROPOSAL_INSERT_LABEL);
  MORVA_TRY(stmt);
  auto done = stmt->step();
  if (!done) return std::unexpected(labelled(PROPOSAL_INSERT_LABEL, done.error().message));
  return {};
}

// Column 0 of the first row of a statement of the write, none without a row.
federation::Result<std::optional<std::string>> sqlite_first_text(SqliteDb& db, std::string_view sql,
                                                                 std::span<const SqliteValue> params) {
  // The result has three outcomes: an error when the statement fails, an empty optional when no
  // row matches, and otherwise the text. The text is read into a std::string, so it outlives the
  // statement, which ends with this function.
  auto stmt = sqlite_bound_statement(db, sql, params, PROPOSAL_INSERT_LABEL);
  MORVA_TRY(stmt);
  auto row = stmt->step();
  if (!row) return std::unexpected(labelled(PROPOSAL_INSERT_LABEL, row.error().message));
  if (!*row) return std::optional<std::string>();
  auto text = sqlite_read<std::string>(*stmt, 0);
  if (!text) return std::unexpected(labelled(PROPOSAL_INSERT_LABEL, text.error().message));
  return std::optional<std::string>(std::move(*text));
}

// Hands the whole result back, since callers need the row count and, for a rival proposal, its
// digest. The label is added here so that each step of the transaction fails in the same words.
federation::Result<PgResult> pg_write_step(PgConn& conn, std::string_view sql,
                                           std::span<const PgParam> params) {
  auto result = conn.execute(sql, params);
  if (!result) return std::unexpected(labelled(PROPOSAL_INSERT_LABEL, result.error().message));
  return std::move(*result);
}

}  // namespace

// ---- SQLite -------------------------------------------------------------------------------------

auto SqliteBackend::issue_accord_nonce(std::string_view family_key_id, std::string_view nonce) const
    -> federation::Result<void> {
  // The parameters are built before the lock is taken, so the shared connection is held only while
  // the statement runs.
  const SqliteValue params[] = {std::string(family_key_id), std::string(nonce),
                                sqlite_time_text(Timestamp::now())};
  auto conn = lock();
  auto stmt = sqlite_bound_statement(*conn, SQLITE_ISSUE_SQL, params, ISSUE_LABEL);
  MORVA_TRY(stmt);
  // A new nonce and one issued earlier both end in success; the caller is not told which it was.
  if (auto done = stmt->step(); !done) return std::unexpected(labelled(ISSUE_LABEL, done.error().message));
  return {};
}

auto SqliteBackend::accord_nonce_issued(std::string_view family_key_id, std::string_view nonce) const
    -> federation::Result<bool> {
  const SqliteValue params[] = {std::string(family_key_id), std::string(nonce)};
  auto conn = lock();
  auto stmt = sqlite_bound_statement(*conn, SQLITE_ISSUED_SQL, params, ISSUED_LABEL);
  MORVA_TRY(stmt);
  auto row = stmt->step();
  if (!row) return std::unexpected(labelled(ISSUED_LABEL, row.error().message));
  // step() gives true when it stands on a row and false when the statement ran out of rows, which
  // is the answer itself.
  return *row;
}

auto SqliteBackend::put_accord_proposal(AccordProposal proposal,
                                        std::optional<json::Value> authority_signature) const
    -> federation::Result<void> {
  // `proposal` is only lent to admitted_row because the refusals further down still quote its
  // nonce and family. The signature is given away.
  auto row = admitted_row(*this, proposal, std::move(authority_signature));
  MORVA_TRY(row);
  // Entry n binds to placeholder ?n. A default SqliteValue binds NULL, which keeps a missing
  // signature apart from any JSON text.
  const SqliteValue values[] = {
      row->proposal_digest,
      row->family_key_id,
      std::string(row->action),
      row->nonce,
      sqlite_time_text(row->window_until),
      row->prior_family_digest,
      row->payload_sha256,
      json::write_compact(row->proposal_json),
      row->authority_signature ? SqliteValue(json::write_compact(*row->authority_signature)) : SqliteValue(),
      row->persist_row_hash,
      sqlite_time_text(row->created_at),
  };
  const SqliteValue nonce_key[] = {row->family_key_id, row->nonce};
  const SqliteValue other_key[] = {row->family_key_id, row->nonce, row->proposal_digest};

  // The lock is held to the end of the function, so no other user of this connection can slip a
  // statement into the transaction. `tx` is declared after `conn` and so is destroyed first, while
  // the connection is still locked; the early returns below depend on that.
  auto conn = lock();
  SqliteTransaction tx(*conn);
  // IMMEDIATE takes SQLite's write lock at the start, so no other connection can write between the
  // checks and the insert. A plain BEGIN would take it only at the insert, after the answers had
  // been read.
  if (auto begun = tx.begin("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(labelled(PROPOSAL_INSERT_LABEL, begun.error().message));
  auto issued = sqlite_first_text(*conn, SQLITE_ISSUED_SQL, nonce_key);
  MORVA_TRY(issued);
  if (!*issued) return std::unexpected(nonce_not_issued(proposal));
  // With proposal A stored under the nonce, a put of B gets A's digest here and ends in Conflict.
  // A put of A gets nothing, its insert is skipped by ON CONFLICT, and the commit succeeds with
  // the table unchanged.
  auto other = sqlite_first_text(*conn, SQLITE_NONCE_TAKEN_SQL, other_key);
  MORVA_TRY(other);
  if (*other) return std::unexpected(nonce_used(proposal, **other));
  if (auto inserted = sqlite_run_proposal_write(*conn, SQLITE_PROPOSAL_INSERT_SQL, values); !inserted)
    return inserted;
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(labelled(PROPOSAL_INSERT_LABEL, committed.error().message));
  return {};
}

auto SqliteBackend::get_accord_proposal(std::string_view proposal_digest) const
    -> federation::Result<std::optional<StoredAccordProposal>> {
  // Passes the backend and not a connection, so it must not be called while lock() is held. An
  // unknown digest gives an empty optional, not an error.
  return sqlite_select_unique(*this, SQLITE_PROPOSAL_GET_SQL, proposal_digest, PROPOSAL_GET_LABEL,
                              sqlite_row_to_accord_proposal);
}

auto SqliteBackend::list_accord_proposals_by_anchor(std::string_view action,
                                                    std::string_view prior_family_digest) const
    -> federation::Result<std::vector<StoredAccordProposal>> {
  const SqliteValue params[] = {std::string(action), std::string(prior_family_digest)};
  return sqlite_select_rows(*this, SQLITE_ANCHOR_SQL, std::span<const SqliteValue>(params), ANCHOR_LABEL,
                            sqlite_row_to_accord_proposal);
}

// ---- Postgres -----------------------------------------------------------------------------------

auto PostgresBackend::issue_accord_nonce(std::string_view family_key_id, std::string_view nonce) const
    -> federation::Result<void> {
  const PgParam params[] = {PgParam::text(family_key_id), PgParam::text(nonce),
                            PgParam::text(pg_timestamp_text(Timestamp::now()))};
  auto conn = pool_get();
  // No statement has run yet, so a failure to get a connection is reported as a plain backend
  // error without a label.
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  if (auto done = (*conn)->execute(PG_ISSUE_SQL, params); !done)
    return std::unexpected(labelled(ISSUE_LABEL, done.error().message));
  return {};
}

auto PostgresBackend::accord_nonce_issued(std::string_view family_key_id, std::string_view nonce) const
    -> federation::Result<bool> {
  const PgParam params[] = {PgParam::text(family_key_id), PgParam::text(nonce)};
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  auto found = (*conn)->execute(PG_ISSUED_SQL, params);
  if (!found) return std::unexpected(labelled(ISSUED_LABEL, found.error().message));
  // The query selects a constant, so only the number of rows carries the answer.
  return found->rows() > 0;
}

auto PostgresBackend::put_accord_proposal(AccordProposal proposal,
                                          std::optional<json::Value> authority_signature) const
    -> federation::Result<void> {
  // Runs before pool_get below, so a put does not hold one pooled connection while its own checks
  // ask for another.
  auto row = admitted_row(*this, proposal, std::move(authority_signature));
  MORVA_TRY(row);
  // Entry n binds to $n, and values travel as text for the server to convert to the column type.
  // PgParam::null() stands for SQL NULL, which is not the same as the JSON text null.
  const PgParam values[] = {
      PgParam::text(row->proposal_digest),
      PgParam::text(row->family_key_id),
      PgParam::text(row->action),
      PgParam::text(row->nonce),
      PgParam::text(pg_timestamp_text(row->window_until)),
      PgParam::text(row->prior_family_digest),
      PgParam::text(row->payload_sha256),
      PgParam::text(json::write_compact(row->proposal_json)),
      row->authority_signature ? PgParam::text(json::write_compact(*row->authority_signature))
                               : PgParam::null(),
      PgParam::text(row->persist_row_hash),
      PgParam::text(pg_timestamp_text(row->created_at)),
  };
  const PgParam nonce_key[] = {PgParam::text(row->family_key_id), PgParam::text(row->nonce)};
  const PgParam other_key[] = {PgParam::text(row->family_key_id), PgParam::text(row->nonce),
                               PgParam::text(row->proposal_digest)};

  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  // Declared after `conn` so that it is destroyed before the connection goes back to the pool. The
  // returns without commit below rely on this order.
  PgTransaction tx(**conn);
  if (auto begun = tx.begin(); !begun)
    return std::unexpected(labelled(PROPOSAL_INSERT_LABEL, begun.error().message));
  // Say A and B are put under one nonce at the same time. The first to get here locks the row and
  // the other waits. If A commits, B then finds A's digest and is refused; if A's transaction is
  // rolled back, B finds nothing and goes on.
  auto issued = pg_write_step(**conn, PG_LOCK_NONCE_SQL, nonce_key);
  MORVA_TRY(issued);
  if (issued->rows() == 0) return std::unexpected(nonce_not_issued(proposal));
  auto other = pg_write_step(**conn, PG_NONCE_TAKEN_SQL, other_key);
  MORVA_TRY(other);
  // The digest is read from `other`, which has to stay alive until nonce_used has built its
  // message.
  if (other->rows() > 0) return std::unexpected(nonce_used(proposal, other->text(0, 0)));
  // The affected row count is deliberately not looked at: zero means this same proposal is already
  // stored, which is success.
  MORVA_TRY(pg_write_step(**conn, PG_PROPOSAL_INSERT_SQL, values));
  // Ends the hold on the nonce row as well, so a put waiting for it can go on to its comparison.
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(labelled(PROPOSAL_INSERT_LABEL, committed.error().message));
  return {};
}

auto PostgresBackend::get_accord_proposal(std::string_view proposal_digest) const
    -> federation::Result<std::optional<StoredAccordProposal>> {
  auto rows = pg_select_rows(*this, PG_PROPOSAL_GET_SQL, PgParam::text(proposal_digest), PROPOSAL_GET_LABEL,
                             pg_row_to_accord_proposal);
  MORVA_TRY(rows);
  // proposal_digest is unique, so there is one row at most and taking the front loses nothing. No
  // row means an unknown digest and gives an empty optional.
  if (rows->empty()) return std::optional<StoredAccordProposal>();
  return std::optional<StoredAccordProposal>(std::move(rows->front()));
}

auto PostgresBackend::list_accord_proposals_by_anchor(std::string_view action,
                                                      std::string_view prior_family_digest) const
    -> federation::Result<std::vector<StoredAccordProposal>> {
  const PgParam params[] = {PgParam::text(action), PgParam::text(prior_family_digest)};
  return pg_select_rows(*this, PG_ANCHOR_SQL, std::span<const PgParam>(params), ANCHOR_LABEL,
                        pg_row_to_accord_proposal);
}

}  // namespace morva::persist::store
