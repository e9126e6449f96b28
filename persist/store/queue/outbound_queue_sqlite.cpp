// The outbound queue on SQLite: every operation but the sweeps holds the backend's connection lock
// from its first statement to its last (and any rollback), so operations of one process are
// serialised;
// the read-then-write operations (claim, transport failure) run in one BEGIN IMMEDIATE
// transaction, which also keeps another connection to the same file from deciding on the same rows
// in between. The sweeps go in turns (sqlite_bulk_turns.hpp): each a bounded run of rows in its
// own transaction, so a sweep over 10^6 rows never keeps an enqueue or a claim waiting for longer
// than one turn, and holds no more than one run's ids. Time-to-live and acknowledgement tests are made here,
// inside the transaction that writes their outcome. Backend texts are "{operation}: {detail}".
#include "base/log.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/records/enums.hpp"
#include "persist/store/queue/outbound_queue.hpp"
#include "persist/store/queue/outbound_queue_rules.hpp"
#include "persist/store/queue/outbound_rows_added.hpp"
#include "persist/store/queue/sqlite_outbound_queue_rows.hpp"
#include "persist/store/skipped_rows.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_bulk_turns.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"
#include "persist/store/sqlite/stored_json.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::store {
namespace {

namespace rules = queue_rules;
using records::OutboundQueueRow;
using rules::DamagedRow;

constexpr std::string_view QUEUE_LOG_TARGET = "morva_persist::outbound_queue";

// A row starts as pending by the literal in the statement. The columns for attempts, claims and
// errors are not listed and take their table defaults; ?10 lets the caller delay the first attempt
// past the enqueue time.
constexpr std::string_view SQLITE_ENQUEUE_SQL =
    "INSERT INTO edge_outbound_queue (queue_id, sender_key_id, destination_key_id, message_type, "
    "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
    "next_attempt_after, "
    "max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'pending', ?9, ?10, ?11, ?12, ?13, ?14)";
// The attempt is counted when the row is claimed, not when its outcome is reported, so a sender
// that stops halfway has still used one. The status test makes the changed count 1 for a won claim
// and 0 otherwise, which claim_pending_outbound checks.
constexpr std::string_view SQLITE_CLAIM_SQL =
    "UPDATE edge_outbound_queue SET status = 'sending', last_attempt_at = ?1, attempt_count = attempt_count "
    "+ 1, "
    "claimed_until = ?2, claimed_by = ?3 WHERE queue_id = ?4 AND status = 'pending'";
// One statement covers both outcomes of a successful send. A row that needs an acknowledgement
// keeps delivered_at NULL, and its transport_delivered_at becomes the start of the acknowledgement
// time-out. Clearing the claim means that a second report by the same claimant matches nothing and
// is refused.
constexpr std::string_view SQLITE_DELIVERED_SQL =
    "UPDATE edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE 'delivered' "
    "END, "
    "transport_delivered_at = ?1, delivered_at = CASE WHEN requires_ack THEN NULL ELSE ?1 END, "
    "last_transport = ?2, "
    "claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?3 AND status = 'sending' AND claimed_by = ?4";
// claimed_by is selected and not filtered on, so that mark_transport_failed can tell a row held by
// another claimant from a row that is not being sent.
constexpr std::string_view SQLITE_ATTEMPT_STATE_SQL =
    "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds, claimed_by FROM edge_outbound_queue "
    "WHERE queue_id = ?1 AND status = 'sending'";
// There is no test of status or claimant in this statement. It relies on mark_transport_failed
// having checked both in the same write transaction, and so must not be run outside one.
constexpr std::string_view SQLITE_ABANDON_FAILED_SQL =
    "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = ?2, "
    "last_error_class = ?3, last_error_detail = ?4, last_transport = ?5, claimed_until = NULL, claimed_by = "
    "NULL "
    "WHERE queue_id = ?6";
// attempt_count stays as the claim left it, so the budget keeps shrinking over the retries. As
// with the abandoning statement, the checks on state and claimant were made earlier in the
// transaction.
constexpr std::string_view SQLITE_RETRY_FAILED_SQL =
    "UPDATE edge_outbound_queue SET status = 'pending', next_attempt_after = ?1, last_error_class = ?2, "
    "last_error_detail = ?3, last_transport = ?4, claimed_until = NULL, claimed_by = NULL WHERE queue_id = "
    "?5";
// A row that was never attempted cannot have reached the responder, hence attempt_count > 0; a
// hold that gives the first attempt back makes the row ineligible again. The destination test
// keeps one key from resolving rows addressed to another.
constexpr std::string_view SQLITE_REPLAY_RESOLVED_SQL =
    "UPDATE edge_outbound_queue SET status = 'delivered', delivered_at = ?1, claimed_until = NULL, "
    "claimed_by = NULL "
    "WHERE queue_id = ?2 AND destination_key_id = ?3 AND attempt_count > 0 "
    "AND status NOT IN ('delivered', 'abandoned')";
// The destination key is part of the condition, so an acknowledgement from another key changes
// nothing. Because the status must be awaiting_ack, a second acknowledgement cannot overwrite the
// stored envelope of the first.
constexpr std::string_view SQLITE_ACK_RECEIVED_SQL =
    "UPDATE edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = ?1, ack_received_at = ?2, "
    "delivered_at = ?2 WHERE queue_id = ?3 AND destination_key_id = ?4 AND status = 'awaiting_ack'";
constexpr std::string_view SQLITE_GUARD_SQL =
    "SELECT status, claimed_by, destination_key_id FROM edge_outbound_queue WHERE queue_id = ?1";
// The row-by-row sweeps read their rows in runs of one status, in (enqueued_at, rowid) order
// through the (status, enqueued_at) index, after the run before (?1, ?2), ?3 rows at most: each
// run is one short transaction, and no sweep holds more than one run's ids. A run is two
// statements the index seeks on whole: the rows of the cursor's time past its rowid, then those of
// later times (a row-value comparison seeks on the time alone, so each run would walk again every
// row of one time that the runs before passed). The cursor's last two columns are enqueued_at and
// rowid.
struct SweepRunSql {
  // With rows of one time at rowids 4, 7 and 9 and the cursor on 7, this statement yields 9 and
  // after_time goes on from the next time. Neither 4 nor 7 is read again.
  std::string_view at_time;     // enqueued_at = ?1 AND rowid > ?2
  std::string_view after_time;  // enqueued_at > ?1
};
// enqueued_at is selected twice: column 5 is decoded as a time, and column 7 is kept raw for the
// cursor. The last two columns must stay enqueued_at and rowid, since sweep_run finds them by
// counting from the end. INDEXED BY makes SQLite refuse the statement if that index cannot be
// used, instead of falling back to a slow scan.
constexpr SweepRunSql SQLITE_AWAITING_RUN_SQL{
    "SELECT queue_id, transport_delivered_at, ack_timeout_seconds, attempt_count, max_attempts, enqueued_at, "
    "ttl_seconds, enqueued_at, rowid FROM edge_outbound_queue INDEXED BY edge_outbound_queue_status_enqueued "
    "WHERE status = 'awaiting_ack' AND enqueued_at = ?1 AND rowid > ?2 ORDER BY rowid LIMIT ?3",
    "SELECT queue_id, transport_delivered_at, ack_timeout_seconds, attempt_count, max_attempts, enqueued_at, "
    "ttl_seconds, enqueued_at, rowid FROM edge_outbound_queue INDEXED BY edge_outbound_queue_status_enqueued "
    "WHERE status = 'awaiting_ack' AND enqueued_at > ?1 ORDER BY enqueued_at, rowid LIMIT ?3"};
// The same over the live rows of status ?4.
constexpr SweepRunSql SQLITE_LIVE_RUN_SQL{
    "SELECT queue_id, enqueued_at, ttl_seconds, enqueued_at, rowid FROM edge_outbound_queue INDEXED BY "
    "edge_outbound_queue_status_enqueued WHERE status = ?4 AND enqueued_at = ?1 AND rowid > ?2 ORDER BY "
    "rowid LIMIT ?3",
    "SELECT queue_id, enqueued_at, ttl_seconds, enqueued_at, rowid FROM edge_outbound_queue INDEXED BY "
    "edge_outbound_queue_status_enqueued WHERE status = ?4 AND enqueued_at > ?1 ORDER BY enqueued_at, rowid "
    "LIMIT ?3"};
// The states that a time-to-live can still end, the complement of the delivered and abandoned
// states excluded by the writes. The order follows a row's usual way forward, so a row that
// advances between two turns can still be met in a later state's pass.
constexpr std::string_view LIVE_STATUSES[] = {"pending", "sending", "awaiting_ack"};
// The sweeps' writes name the row by the rowid their run read in the same turn: no walk of the
// queue id's index (random ids) for each row.
// A sweep turn's rows in one statement: ?3 (?2 for the time-to-live) a JSON list of the turn's
// rowids; for acknowledgements each entry [rowid, reason], a null reason retried at ?2, any
// other abandoned at ?1 with that reason. The turn's list drives the join (the unary plus keeps
// the planner off the status index, whose walk would read every awaiting row for each entry).
constexpr std::string_view SQLITE_ACK_TURN_SQL =
    "UPDATE edge_outbound_queue SET status = CASE WHEN turn.reason IS NULL THEN 'pending' ELSE 'abandoned' "
    "END, next_attempt_after = CASE WHEN turn.reason IS NULL THEN ?2 ELSE next_attempt_after END, "
    "abandoned_at = CASE WHEN turn.reason IS NULL THEN abandoned_at ELSE ?1 END, abandoned_reason = "
    "COALESCE(turn.reason, abandoned_reason), last_error_class = 'ack_timeout', last_error_detail = 'no ACK "
    "before ack_timeout_seconds expired' FROM (SELECT json_extract(value, '$[0]') AS id, "
    "json_extract(value, '$[1]') AS reason FROM json_each(?3)) AS turn WHERE edge_outbound_queue.rowid = "
    "turn.id AND +status = 'awaiting_ack'";
// A row in flight can be abandoned here, so the claim is cleared too, and the sender's later
// report finds the row no longer in sending. The rowids were read in the same transaction, which
// is what keeps them pointing at the same rows.
constexpr std::string_view SQLITE_TTL_TURN_SQL =
    "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = "
    "'ttl_expired', claimed_until = NULL, claimed_by = NULL WHERE rowid IN (SELECT value FROM json_each(?2)) "
    "AND status NOT IN ('delivered', 'abandoned')";
// Ended claims, ?2 at most a statement, through the index of sending rows by claim end.
constexpr std::string_view SQLITE_EXPIRED_CLAIMS_SQL =
    "UPDATE edge_outbound_queue SET status = 'pending', claimed_until = NULL, claimed_by = NULL "
    "WHERE rowid IN (SELECT rowid FROM edge_outbound_queue INDEXED BY "
    "edge_outbound_queue_claimed_until_sweep WHERE status = 'sending' AND claimed_until < ?1 LIMIT ?2)";
// No claimant is asked for: a row being sent can be cancelled as well, and the report of its
// sender is then refused because the row has left the sending state.
constexpr std::string_view SQLITE_CANCEL_SQL =
    "UPDATE edge_outbound_queue SET status = 'abandoned', abandoned_at = ?1, abandoned_reason = "
    "'operator_cancel', "
    "claimed_until = NULL, claimed_by = NULL WHERE queue_id = ?2 AND status NOT IN ('delivered', "
    "'abandoned')";
// The attempts start again from 0 and the row is due at ?1. enqueued_at and ttl_seconds are not
// touched, so the time-to-live still runs from the original enqueue and not from the replay.
constexpr std::string_view SQLITE_REPLAY_ABANDONED_SQL =
    "UPDATE edge_outbound_queue SET status = 'pending', attempt_count = 0, next_attempt_after = ?1, "
    "abandoned_at = NULL, abandoned_reason = NULL, last_error_class = NULL, last_error_detail = NULL "
    "WHERE queue_id = ?2 AND status = 'abandoned'";

// Through the index of rows by destination and status.
constexpr std::string_view SQLITE_RESCHEDULE_DESTINATION_SQL =
    "UPDATE edge_outbound_queue SET next_attempt_after = ?1 WHERE destination_key_id = ?2 AND status = "
    "'pending' AND (?3 IS NULL OR next_attempt_after > ?3) AND next_attempt_after <= ?4";
// A pass's parks (park_claimed): ?1 a JSON list of [claimed row's id, its destination, the instant
// it waits until]. The list drives each join, one lookup an entry: the claimed rows by id (the unary
// plus keeps the planner off the status index, whose walk would read every row in flight for each
// entry), the destinations' rows through the index of rows by destination and status.
constexpr std::string_view SQLITE_PARK_HOLD_SQL =
    "UPDATE edge_outbound_queue SET status = 'pending', attempt_count = attempt_count - 1, "
    "next_attempt_after "
    "= json_extract(p.value, '$[2]'), claimed_until = NULL, claimed_by = NULL FROM json_each(?1) AS p WHERE "
    "edge_outbound_queue.queue_id = json_extract(p.value, '$[0]') AND +status = 'sending' AND claimed_by = "
    "?2";
// The comparison includes equality, which brings in the rows that the hold statement has just set
// to this same instant. Rows already due later than that instant keep their own time, so parking
// does not bring a row forward.
constexpr std::string_view SQLITE_PARK_DESTINATIONS_SQL =
    "UPDATE edge_outbound_queue INDEXED BY edge_outbound_queue_destination SET next_attempt_after = "
    "json_extract(p.value, '$[2]') FROM json_each(?1) AS p WHERE edge_outbound_queue.destination_key_id = "
    "json_extract(p.value, '$[1]') AND status = 'pending' AND next_attempt_after <= json_extract(p.value, "
    "'$[2]')";
// The attempt that the claim counted is given back: a row claimed at 2 went to 3 and returns to 2.
// A hold therefore costs nothing from the budget, unlike a failed transport, and the last error
// stays as it was.
constexpr std::string_view SQLITE_HOLD_SQL =
    "UPDATE edge_outbound_queue SET status = 'pending', attempt_count = attempt_count - 1, "
    "next_attempt_after = ?1, claimed_until = NULL, claimed_by = NULL "
    "WHERE queue_id = ?2 AND status = 'sending' AND claimed_by = ?3";
// Past the retention, a message whose event is gone is forgotten.
constexpr std::string_view SQLITE_INTAKE_FIND_SQL =
    "SELECT answer_queue_id, payload IS NOT NULL, taken_at < ?3 FROM edge_durable_intake "
    "WHERE sender_key_id = ?1 AND message_id = ?2 AND receiver_key_id = ?4";
// The old row has to go before the insert of the same message, which then gets a new seq and a new
// taken_at.
constexpr std::string_view SQLITE_INTAKE_FORGET_SQL =
    "DELETE FROM edge_durable_intake WHERE sender_key_id = ?1 AND message_id = ?2 AND receiver_key_id = ?3";
// Numbers run separately for each pair of sender and receiver. With no rows MAX is NULL and
// COALESCE gives 0, so the first message is number 1, which is what past_intake_bound counts from.
constexpr std::string_view SQLITE_INTAKE_NEXT_SEQ_SQL =
    "SELECT COALESCE(MAX(seq), 0) + 1 FROM edge_durable_intake WHERE sender_key_id = ?1 AND receiver_key_id "
    "= ?2";
// A message beyond the bound whose event still waits: the new one is not taken.
constexpr std::string_view SQLITE_INTAKE_WAITING_BEYOND_SQL =
    "SELECT 1 FROM edge_durable_intake WHERE sender_key_id = ?1 AND seq <= ?2 - ?3 AND receiver_key_id = ?4 "
    "AND payload IS NOT NULL LIMIT 1";
constexpr std::string_view SQLITE_INTAKE_INSERT_SQL =
    "INSERT INTO edge_durable_intake (sender_key_id, message_id, body_sha256, seq, taken_at, kind, payload, "
    "receiver_key_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";
// With the new message at seq 101 and a bound of 100, rows up to seq 1 go and 2 to 101 stay, which
// is 100 rows with the new one included. The waiting test uses the same range, so a row deleted
// here has no event left to lose.
constexpr std::string_view SQLITE_INTAKE_BOUND_SQL =
    "DELETE FROM edge_durable_intake WHERE sender_key_id = ?1 AND seq <= ?2 - ?3 AND receiver_key_id = ?4";
// The same body may have been taken under several message ids; the answer goes to the latest of
// them. If none is stored, the subquery gives NULL, the comparison matches nothing and the update
// changes no row.
constexpr std::string_view SQLITE_INTAKE_ANSWER_SQL =
    "UPDATE edge_durable_intake SET answer_queue_id = ?3 WHERE sender_key_id = ?1 AND receiver_key_id = ?4 "
    "AND seq = (SELECT MAX(seq) FROM edge_durable_intake WHERE sender_key_id = ?1 AND receiver_key_id = ?4 "
    "AND body_sha256 = ?2)";
// A NULL payload is the mark of an event that no longer waits. The row itself remains, so that the
// message is still recognised as a repeat during its retention.
constexpr std::string_view SQLITE_INTAKE_HANDED_SQL =
    "UPDATE edge_durable_intake SET payload = NULL WHERE sender_key_id = ?1 AND message_id = ?2 "
    "AND receiver_key_id = ?3";
// The oldest events come first. Within one taken_at the sender and then its seq decide, which
// keeps a sender's messages in the order in which they were taken.
constexpr std::string_view SQLITE_INTAKE_WAITING_SQL =
    "SELECT sender_key_id, message_id, kind, payload FROM edge_durable_intake "
    "WHERE receiver_key_id = ?3 AND payload IS NOT NULL AND kind = ?1 ORDER BY taken_at, sender_key_id, seq "
    "LIMIT ?2";
// RETURNING hands back what was dropped without a separate read. The payload is already NULL by
// then and is not returned, so read_waiting is called without it. The rows stay as memory of the
// message until the retention ends.
constexpr std::string_view SQLITE_INTAKE_DROP_SQL =
    "UPDATE edge_durable_intake SET payload = NULL WHERE payload IS NOT NULL AND taken_at < ?1 "
    "AND receiver_key_id IN (?2, '') RETURNING sender_key_id, message_id, kind";
// The changed count carries information: 0 tells raise_replay_horizon that this life has no span
// for the sender yet. An instant inside the span still changes one row in that sense, as the
// statement matches by key alone.
constexpr std::string_view SQLITE_HORIZON_WIDEN_SQL =
    "UPDATE edge_replay_horizon SET low_unix_ns = min(low_unix_ns, ?4), high_unix_ns = max(high_unix_ns, ?4) "
    "WHERE receiver_key_id = ?1 AND sender_key_id = ?2 AND life_id = ?3";
constexpr std::string_view SQLITE_HORIZON_NEW_LIFE_SQL =
    "INSERT INTO edge_replay_horizon (receiver_key_id, sender_key_id, life_id, low_unix_ns, high_unix_ns) "
    "VALUES (?1, ?2, ?3, ?4, ?4) ON CONFLICT (receiver_key_id, sender_key_id, life_id) DO UPDATE SET "
    "low_unix_ns = min(low_unix_ns, excluded.low_unix_ns), high_unix_ns = max(high_unix_ns, "
    "excluded.high_unix_ns)";
// The current life is left out, so that its span is not joined into an older one while it is still
// growing.
constexpr std::string_view SQLITE_HORIZON_OTHER_LIVES_SQL =
    "SELECT life_id, low_unix_ns, high_unix_ns FROM edge_replay_horizon "
    "WHERE receiver_key_id = ?1 AND sender_key_id = ?2 AND life_id <> ?3";
// A joined span refuses all it covers and lists nothing.
constexpr std::string_view SQLITE_HORIZON_JOIN_SQL =
    "UPDATE edge_replay_horizon SET low_unix_ns = ?4, high_unix_ns = ?5, forgotten_to_unix_ns = ?5 "
    "WHERE receiver_key_id = ?1 AND sender_key_id = ?2 AND life_id = ?3";
constexpr std::string_view SQLITE_HORIZON_DROP_SQL =
    "DELETE FROM edge_replay_horizon WHERE receiver_key_id = ?1 AND sender_key_id = ?2 AND life_id = ?3";
constexpr std::string_view SQLITE_TAKEN_DROP_SQL =
    "DELETE FROM edge_replay_taken WHERE receiver_key_id = ?1 AND sender_key_id = ?2 AND life_id = ?3";
// Listing the same instant and nonce again is no error and leaves one row, so raising the horizon
// can be repeated for one envelope.
constexpr std::string_view SQLITE_TAKEN_LIST_SQL =
    "INSERT INTO edge_replay_taken (receiver_key_id, sender_key_id, life_id, sent_at_unix_ns, nonce) "
    "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT DO NOTHING";
// The sent_at past which a life's list is full (?4: the list's bound).
constexpr std::string_view SQLITE_TAKEN_CUT_SQL =
    "SELECT sent_at_unix_ns FROM edge_replay_taken WHERE receiver_key_id = ?1 AND sender_key_id = ?2 "
    "AND life_id = ?3 ORDER BY sent_at_unix_ns DESC LIMIT 1 OFFSET ?4";
// With a bound of 3 and entries at 10, 20, 30 and 40, the cut is the fourth latest, 10, and the
// entry at 10 goes. Entries that share the cut's instant go together, so fewer than the bound may
// remain; the forgotten mark covers them all.
constexpr std::string_view SQLITE_TAKEN_FORGET_SQL =
    "DELETE FROM edge_replay_taken WHERE receiver_key_id = ?1 AND sender_key_id = ?2 AND life_id = ?3 "
    "AND sent_at_unix_ns <= ?4";
// SQLite's two-argument max gives NULL if either side is NULL, hence the coalesce for a life that
// has forgotten nothing yet. The mark moves forward and not back.
constexpr std::string_view SQLITE_HORIZON_FORGOTTEN_SQL =
    "UPDATE edge_replay_horizon SET forgotten_to_unix_ns = max(coalesce(forgotten_to_unix_ns, ?4), ?4) "
    "WHERE receiver_key_id = ?1 AND sender_key_id = ?2 AND life_id = ?3";
// The receiver's own, and those kept from before horizons had a receiver (''), which hold for all.
constexpr std::string_view SQLITE_HORIZONS_SQL =
    "SELECT sender_key_id, life_id, low_unix_ns, high_unix_ns, forgotten_to_unix_ns FROM edge_replay_horizon "
    "WHERE receiver_key_id IN (?1, '')";
// Unlike the spans, listings are read for this exact receiver and not for the blank one.
constexpr std::string_view SQLITE_TAKEN_SQL =
    "SELECT sender_key_id, life_id, sent_at_unix_ns, nonce FROM edge_replay_taken WHERE receiver_key_id = ?1";
// A message whose event still waits is kept, however old it is. sweep_durable_intake first clears
// the payloads of events that waited too long, which makes those rows eligible here.
constexpr std::string_view SQLITE_INTAKE_EXPIRE_SQL =
    "DELETE FROM edge_durable_intake WHERE payload IS NULL AND taken_at < ?1 AND receiver_key_id IN (?2, '')";

std::string by_id_sql() { return fmt::format("{} WHERE queue_id = ?1", SQLITE_OUTBOUND_ROW_QUERY); }
std::string ack_match_sql() {
  return fmt::format("{}{}", SQLITE_OUTBOUND_ROW_QUERY, SQLITE_ACK_MATCH_CONDITION);
}
SqliteValue text(std::string_view v) { return std::string(v); }
SqliteValue time_value(Timestamp t) { return sqlite_time_text(t); }

// Sender, message id, kind and (with `payload`) the payload of a durable intake row.
std::expected<WaitingDurableEvent, SqliteError> read_waiting(const SqliteStatement& stmt, bool payload) {
  WaitingDurableEvent out;
  auto sender = sqlite_read<std::string>(stmt, 0);
  MORVA_TRY(sender);
  out.sender_key_id = std::move(*sender);
  auto id = sqlite_read<Bytes>(stmt, 1);
  MORVA_TRY(id);
  // message_id has a fixed size, so the length is tested before the copy; a longer stored value
  // would otherwise be written past its end.
  if (id->size() != out.message_id.size())
    return std::unexpected(
        SqliteError{.message = fmt::format("edge_durable_intake.message_id: {} bytes", id->size())});
  std::copy(id->begin(), id->end(), out.message_id.begin());
  auto kind = sqlite_read<std::int64_t>(stmt, 2);
  MORVA_TRY(kind);
  out.event.kind = static_cast<std::uint32_t>(*kind);
  // The statement that drops events returns three columns, so column 3 may be read only when the
  // caller's select has it.
  if (payload) {
    auto bytes = sqlite_read<Bytes>(stmt, 3);
    MORVA_TRY(bytes);
    out.event.payload = std::move(*bytes);
  }
  return out;
}

// One write statement through the statement cache (every text is a constant); the rows it changed.
QueueResult<std::int64_t> execute(SqliteDb& db, std::string_view sql, std::span<const SqliteValue> params,
                                  std::string_view label) {
  auto stmt = db.cached(sql);
  if (!stmt) return std::unexpected(rules::backend(label, stmt.error().message));
  if (auto bound = bind_values(*stmt, params); !bound)
    return std::unexpected(rules::backend(label, bound.error().message));
  if (auto done = stmt->step(); !done) return std::unexpected(rules::backend(label, done.error().message));
  // The count belongs to the statement just stepped because callers hold the connection lock. Zero
  // is not an error here: each operation decides whether it means a refusal, a first occurrence or
  // nothing to do.
  return db.changes();
}

// A select through the statement cache, each row handed to `on_row` (which may refuse it).
template <class OnRow>
QueueResult<void> select_each(SqliteDb& db, std::string_view sql, std::span<const SqliteValue> params,
                              std::string_view label, OnRow on_row) {
  auto stmt = db.cached(sql);
  if (!stmt) return std::unexpected(rules::backend(label, stmt.error().message));
  if (auto bound = bind_values(*stmt, params); !bound)
    return std::unexpected(rules::backend(label, bound.error().message));
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(rules::backend(label, more.error().message));
    // This is the normal end of the result. Statements that write and return rows also run through
    // here, and being stepped to the end is what completes them.
    if (!*more) return {};
    // A refusal by the callback ends the reading at that row and is turned into a Backend error
    // under the operation's label. A callback that wants to pass over a row must report success.
    if (auto taken = on_row(static_cast<const SqliteStatement&>(*stmt)); !taken)
      return std::unexpected(rules::backend(label, taken.error().message));
  }
}

// One message's memory (SQLITE_INTAKE_FIND_SQL's parameters).
QueueResult<rules::FoundIntake> find_intake(SqliteDb& db, std::span<const SqliteValue> find,
                                            std::string_view label) {
  // If no row is found, both members keep their defaults: no repeat and nothing forgotten, which
  // take_durable_message treats as a new message.
  rules::FoundIntake found;
  MORVA_TRY(select_each(db, SQLITE_INTAKE_FIND_SQL, find, label,
                        [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
                          auto answer = sqlite_read<std::optional<std::string>>(stmt, 0);
                          MORVA_TRY(answer);
                          auto waiting = sqlite_read<bool>(stmt, 1);
                          MORVA_TRY(waiting);
                          auto expired = sqlite_read<bool>(stmt, 2);
                          MORVA_TRY(expired);
                          found = rules::found_intake(std::move(*answer), *waiting, *expired);
                          return {};
                        }));
  return found;
}

QueueResult<std::vector<OutboundQueueRow>> select_rows(SqliteDb& db, std::string_view sql,
                                                       std::span<const SqliteValue> params,
                                                       std::string_view label,
                                                       DamagedRow damaged = DamagedRow::fails) {
  std::vector<OutboundQueueRow> rows;
  auto done = select_each(db, sql, params, label,
                          [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
                            auto row = sqlite_row_to_outbound_queue_row(stmt);
                            if (row) {
                              rows.push_back(std::move(*row));
                              return {};
                            }
                            // The decoder has refused the row, but its id may still be readable on
                            // its own, and naming it lets an operator find the row. If even that
                            // fails, the error text uses a placeholder.
                            auto read_id = sqlite_read<std::string>(stmt, "queue_id");
                            const std::optional<std::string> id =
                                read_id ? std::optional<std::string>(std::move(*read_id)) : std::nullopt;
                            if (damaged == DamagedRow::fails) {
                              SqliteError named = std::move(row.error());
                              named.message = rules::damaged_row(id, named.message);
                              return std::unexpected(std::move(named));
                            }
                            report_skipped_row(label, id.value_or(std::string()), row.error().message);
                            return {};
                          });
  MORVA_TRY(done);
  return rows;
}

// None can mean two things when damaged rows are skipped: no such row, or a row that does not
// decode. Under the default setting a damaged row is an error, so none then means that nothing
// matched.
QueueResult<std::optional<OutboundQueueRow>> select_one(SqliteDb& db, std::string_view sql,
                                                        std::span<const SqliteValue> params,
                                                        std::string_view label,
                                                        DamagedRow damaged = DamagedRow::fails) {
  auto rows = select_rows(db, sql, params, label, damaged);
  MORVA_TRY(rows);
  if (rows->empty()) return std::optional<OutboundQueueRow>();
  return std::optional<OutboundQueueRow>(std::move(rows->front()));
}

// What a guarded write that changed nothing found, for the refusal's text.
QueueResult<std::optional<rules::RowGuard>> sqlite_read_guard(SqliteDb& db, std::string_view queue_id,
                                                              std::string_view label) {
  // Stays empty if the row does not exist; the refusal texts then say that the id is not in the
  // expected state.
  std::optional<rules::RowGuard> found;
  const SqliteValue params[] = {text(queue_id)};
  auto done = select_each(db, SQLITE_GUARD_SQL, params, label,
                          [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
                            auto status = sqlite_read<std::string>(stmt, 0);
                            MORVA_TRY(status);
                            auto claimed_by = sqlite_read<std::optional<std::string>>(stmt, 1);
                            MORVA_TRY(claimed_by);
                            auto destination = sqlite_read<std::string>(stmt, 2);
                            MORVA_TRY(destination);
                            rules::RowGuard guard;
                            // An unknown stored word reads as no state the refusal could name.
                            guard.status = records::outbound_status_from_column(*status).value_or(
                                records::OutboundStatus::Abandoned);
                            guard.claimed_by = std::move(*claimed_by);
                            guard.destination_key_id = std::move(*destination);
                            found = std::move(guard);
                            return {};
                          });
  MORVA_TRY(done);
  return found;
}

void log_skipped_row(std::string_view sweep, std::string_view queue_id, const std::string& why) {
  log::log_event(QUEUE_LOG_TARGET, log::LogLevel::Warn,
                 "outbound queue row skipped: stored value does not read",
                 {{"sweep", sweep}, {"queue_id", queue_id}, {"error", why}});
}

// Where a sweep's run stopped: the (enqueued_at, rowid) of the last row it read; before every row
// at first (every stored value sorts after minus infinity).
struct SweepCursor {
  // No row has this time, so the first run's at_time statement finds nothing and its after_time
  // statement starts at the oldest row. The two statements thus need no special form for the
  // start.
  SqliteValue enqueued_at = -std::numeric_limits<double>::infinity();
  std::int64_t rowid = std::numeric_limits<std::int64_t>::min();
};

// Column `column` as stored, whatever its storage class: the cursor compares like with like.
SqliteValue stored_value(const SqliteStatement& stmt, int column) {
  // The raw value is kept and not decoded as a time. A row whose enqueued_at does not read as a
  // time is skipped by the sweep, yet the cursor must still get past it, or the following runs
  // would meet it again.
  switch (stmt.column_type(column)) {
    case 1:
      return stmt.column_int64(column);
    case 2:
      return stmt.column_double(column);
    case 3:
      return std::string(stmt.column_text(column));
    case 4: {
      const ByteView bytes = stmt.column_blob(column);
      return Bytes(bytes.begin(), bytes.end());
    }
    default:
      return std::monostate{};
  }
}

// The rowid of a run's row (its last column).
std::int64_t run_rowid(const SqliteStatement& stmt) { return stmt.column_int64(stmt.column_count() - 1); }

// One run of `sql` after `cursor`, `rows` at most (`extra` bound from ?4 on), each row handed to
// `on_row`; the cursor moved to the run's last row. How many rows the run read.
template <class OnRow>
QueueResult<std::int64_t> sweep_run(SqliteDb& db, const SweepRunSql& sql, SweepCursor& cursor,
                                    std::int64_t rows, std::span<const SqliteValue> extra,
                                    std::string_view label, OnRow on_row) {
  // The start position is copied into the parameters before any row is read, so moving the cursor
  // in the callback does not alter what either statement is bound to.
  std::vector<SqliteValue> params{cursor.enqueued_at, cursor.rowid, rows};
  params.insert(params.end(), extra.begin(), extra.end());
  std::int64_t read = 0;
  auto take = [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
    // The row is counted and the cursor moved before the callback sees it. Rows that the sweep
    // leaves alone or skips as damaged therefore count towards the run too, and a full run of such
    // rows does not end the sweep early.
    ++read;
    cursor.enqueued_at = stored_value(stmt, stmt.column_count() - 2);
    cursor.rowid = run_rowid(stmt);
    return on_row(stmt);
  };
  MORVA_TRY(select_each(db, sql.at_time, params, label, take));
  // The run is full, so later times are left for the next run, which starts again within the same
  // time. With 100 rows allowed and 30 left at the cursor's time, the second statement is instead
  // limited to 70.
  if (read == rows) return read;
  // ?1 is still the time the run started from; ?2 is not read here.
  params[2] = rows - read;
  MORVA_TRY(select_each(db, sql.after_time, params, label, take));
  return read;
}

// A sweep's runs, each read and written in one short write transaction (a turn), until a run
// comes back short. `turn(db, rows)` reads at most `rows` rows, writes what it decided and says
// how many it read.
template <class Turn>
QueueResult<void> sweep_in_turns(const SqliteBackend& backend, SqliteBulkTurns& turns, std::string_view label,
                                 Turn turn) {
  // A run that comes back full may have more behind it. If the rows end exactly on a full run, one
  // more turn reads nothing and ends the loop. Should a turn fail, the turns committed before it
  // stand.
  for (bool more = true; more;) {
    turns.start();
    {
      auto conn = backend.lock();
      // Declared after the lock, so it is destroyed first: an uncommitted transaction is rolled
      // back while the connection is still held.
      SqliteTransaction tx(*conn);
      if (auto begun = tx.begin("BEGIN IMMEDIATE"); !begun)
        return std::unexpected(rules::backend(label, begun.error().message));
      const std::int64_t rows = turns.rows();
      QueueResult<std::int64_t> read = turn(*conn, rows);
      MORVA_TRY(read);
      // A turn reports the rows it read, not the rows it changed. A run in which nothing had
      // expired must still lead to the next one.
      more = *read == rows;
      if (auto committed = tx.commit(); !committed)
        return std::unexpected(rules::backend(label, committed.error().message));
    }
    // After the last turn too: the next status's sweep, or the next sweep, is the next turn.
    turns.finished();
  }
  return {};
}

// A row moves from pending to sending by a claim, then to delivered, awaiting_ack, back to
// pending, or abandoned by reports and sweeps. Each move is an UPDATE guarded by the state it
// leaves, or follows a check of that state in the same write transaction. When a claimant's or an
// acknowledgement's guarded write changes nothing, the row is read again under the same lock to
// explain the refusal. Times come from the injected clock, and losing a claim means that the
// former claimant's report is refused.
class SqliteOutboundQueue final : public OutboundQueue {
 public:
  SqliteOutboundQueue(std::shared_ptr<SqliteBackend> backend, QueueClock clock)
      : backend_(std::move(backend)), clock_(std::move(clock)) {}

  QueueResult<std::string> enqueue_outbound(const records::queue_op::EnqueueOutbound& row) override {
    constexpr std::string_view label = "enqueue_outbound";
    // The checks come before the id, the clock and the lock, so a bad request costs no database
    // work.
    MORVA_TRY(rules::check_enqueue(row));
    auto id = crypto::random_uuid_v4();
    if (!id) return std::unexpected(rules::backend(label, "queue id: " + id.error().message()));
    const std::string queue_id = id->to_string();
    const Timestamp now = clock_();
    const SqliteValue params[] = {
        queue_id,
        row.sender_key_id,
        row.destination_key_id,
        row.message_type,
        row.edge_schema_version,
        row.envelope_bytes,
        Bytes(row.body_sha256.begin(), row.body_sha256.end()),
        std::int64_t{row.body_size_bytes},
        time_value(now),
        time_value(row.initial_next_attempt_after),
        std::int64_t{row.max_attempts},
        row.ttl_seconds,
        std::int64_t{row.requires_ack ? 1 : 0},
        row.ack_timeout_seconds ? SqliteValue(*row.ack_timeout_seconds) : SqliteValue(),
    };
    {
      // The block gives the lock back before the listeners are told. A listener that turns
      // straight to this queue to claim the new row would otherwise meet the lock that its own
      // caller holds. With no explicit transaction, SQLite commits the insert when the statement
      // ends.
      auto conn = backend_->lock();
      auto done = execute(*conn, SQLITE_ENQUEUE_SQL, params, label);
      MORVA_TRY(done);
    }
    // Reached after a stored row and not after a failed insert, so listeners are not woken for
    // nothing.
    notify_outbound_rows_added(backend_.get());
    return queue_id;
  }

  // Listeners are registered under the backend and not under this object, the same key that the
  // enqueue notifies. The returned handle stands for the registration, so the caller has to keep
  // it.
  std::shared_ptr<void> on_rows_added(std::function<void()> listener) override {
    return listen_outbound_rows_added(backend_.get(), std::move(listener));
  }
  std::shared_ptr<void> on_store_closing(std::function<void()> listener) override {
    return listen_store_closing(backend_.get(), std::move(listener));
  }

  QueueResult<std::vector<OutboundQueueRow>> claim_pending_outbound(std::int64_t batch_size,
                                                                    std::int64_t claim_duration_seconds,
                                                                    std::string_view claimed_by,
                                                                    const ClaimSpread& spread = {}) override {
    constexpr std::string_view label = "claim_pending_outbound";
    const Timestamp now = clock_();
    // The claim's end is worked out once, before the lock, and every row of the batch gets the
    // same claimed_until.
    auto until = rules::check_claim(batch_size, claim_duration_seconds, now);
    MORVA_TRY(until);
    auto conn = backend_->lock();
    SqliteTransaction tx(*conn);
    if (auto begun = tx.begin("BEGIN IMMEDIATE"); !begun)
      return std::unexpected(rules::backend(label, begun.error().message));
    // A due row that does not read is left pending and out of the batch (reported with its id,
    // and the decoder's text names table and column); the claim takes the next due rows instead,
    // so one damaged row never holds back the queue.
    std::vector<OutboundQueueRow> rows;
    // Ids that failed to decode during this call. They remain pending and due, so each further
    // pick could find them again; remembering them lets the loop move on to other rows.
    std::set<std::string> damaged;
    const std::string by_id = by_id_sql();
    // Excluded destinations alone are enough to need the spread statement, even if several rows of
    // one destination may be taken.
    const bool spread_out = spread.one_per_destination || !spread.excluded_destinations.empty();
    // A spread claim takes one row of a destination a pass, so it passes again with the
    // destinations it took left out, until the batch is full or no more are due.
    std::vector<std::string> excluded = spread.excluded_destinations;
    // Each pass either claims a row, adds an id to the damaged set or finds no new id and stops,
    // so the loop ends. With a batch of 5 and one damaged row among the first 5, the plain pick
    // first yields 4 rows; it then asks for 5 - 4 + 1 = 2, room for the damaged row and the one
    // still missing.
    while (std::cmp_less(rows.size(), batch_size)) {
      std::vector<std::string> ids;
      // The plain pick counts the damaged rows it will skip; the spread pick leaves them out.
      const std::int64_t wanted = static_cast<std::int64_t>(static_cast<std::size_t>(batch_size) -
                                                            rows.size() + (spread_out ? 0 : damaged.size()));
      const std::vector<std::string> damaged_ids(damaged.begin(), damaged.end());
      const SqliteValue pick[] = {time_value(now), wanted};
      const SqliteValue spread_pick[] = {time_value(now), wanted, json_text_list(excluded), CLAIM_SPREAD_SCAN,
                                         json_text_list(damaged_ids)};
      auto picked = select_each(
          *conn, spread_out ? SQLITE_SPREAD_CLAIM_PICK_SQL : SQLITE_CLAIM_PICK_SQL,
          spread_out ? std::span<const SqliteValue>(spread_pick) : std::span<const SqliteValue>(pick), label,
          [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
            auto id = sqlite_read<std::string>(stmt, 0);
            MORVA_TRY(id);
            // The plain pick knows nothing of the damaged ids, so they are filtered out here. The
            // whole list is gathered before any claim is written, which keeps the updates from
            // changing the pending rows while the pick is still reading them.
            if (!damaged.contains(*id)) ids.push_back(std::move(*id));
            return {};
          });
      MORVA_TRY(picked);
      // Either no due row is left or those left are damaged. A batch shorter than asked for is a
      // normal result.
      if (ids.empty()) break;
      for (const std::string& id : ids) {
        const SqliteValue key[] = {id};
        // The row is read before it is claimed. Finding the damage only after the update would
        // mean failing the whole batch or leaving a row in sending that no one sends.
        auto readable = select_one(*conn, by_id, key, label, DamagedRow::is_skipped);
        MORVA_TRY(readable);
        if (!*readable) {
          damaged.insert(id);
          continue;
        }
        const SqliteValue params[] = {time_value(now), time_value(*until), text(claimed_by), id};
        auto claimed = execute(*conn, SQLITE_CLAIM_SQL, params, label);
        MORVA_TRY(claimed);
        // The write transaction was begun before the pick, so a row picked as pending must still
        // be pending. Any other count breaks that assumption, and the return without commit gives
        // up the whole batch.
        if (*claimed != 1)
          return std::unexpected(rules::backend(label, "row " + id + " changed under the claim"));
        // Read again because the claim changed the row: the caller must receive the raised
        // attempt_count and the new claim, not the values from before. This time a row that does
        // not decode fails the operation.
        auto row = select_one(*conn, by_id, key, label);
        MORVA_TRY(row);
        if (!*row) return std::unexpected(rules::backend(label, "claimed row " + id + " not found"));
        // The next pass leaves this destination out. Without the one-per-destination rule nothing
        // needs adding, as claimed rows are no longer pending.
        if (spread.one_per_destination) excluded.push_back((*row)->destination_key_id);
        rows.push_back(std::move(**row));
      }
    }
    if (auto committed = tx.commit(); !committed)
      return std::unexpected(rules::backend(label, committed.error().message));
    return rows;
  }

  QueueResult<void> mark_transport_delivered(std::string_view queue_id, std::string_view claimed_by,
                                             std::string_view transport) override {
    constexpr std::string_view label = "mark_transport_delivered";
    const Timestamp now = clock_();
    auto conn = backend_->lock();
    const SqliteValue params[] = {time_value(now), text(transport), text(queue_id), text(claimed_by)};
    auto changed = execute(*conn, SQLITE_DELIVERED_SQL, params, label);
    MORVA_TRY(changed);
    // The update is the test and the write in one, so no transaction is opened. The read that
    // follows serves the refusal's text and cannot turn the outcome into success.
    if (*changed > 0) return {};
    auto found = sqlite_read_guard(*conn, queue_id, label);
    MORVA_TRY(found);
    return std::unexpected(rules::refused_transport_report(queue_id, *found));
  }

  QueueResult<records::FailureOutcome> mark_transport_failed(
      std::string_view queue_id, std::string_view claimed_by, std::string_view error_class,
      std::string_view error_detail, std::string_view transport, Timestamp next_attempt_after) override {
    constexpr std::string_view label = "mark_transport_failed";
    const Timestamp now = clock_();
    auto conn = backend_->lock();
    SqliteTransaction tx(*conn);
    if (auto begun = tx.begin("BEGIN IMMEDIATE"); !begun)
      return std::unexpected(rules::backend(label, begun.error().message));
    // What the decision needs from the row, read inside the transaction that also writes the
    // outcome. Between the two, no other connection can change the claim or the count.
    struct Attempt {
      std::int32_t attempt_count = 0;
      std::int32_t max_attempts = 0;
      Timestamp enqueued_at;
      std::int64_t ttl_seconds = 0;
      std::optional<std::string> claimed_by;
    };
    // Empty after the read if the id is unknown or its row is not in sending; both get the same
    // refusal.
    std::optional<Attempt> state;
    const SqliteValue key[] = {text(queue_id)};
    auto read = select_each(*conn, SQLITE_ATTEMPT_STATE_SQL, key, label,
                            [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
                              Attempt a;
                              auto count = sqlite_read<std::int32_t>(stmt, 0);
                              MORVA_TRY(count);
                              auto max = sqlite_read<std::int32_t>(stmt, 1);
                              MORVA_TRY(max);
                              auto enqueued = sqlite_read_stored_time(stmt, {rules::TABLE, "enqueued_at", 2});
                              MORVA_TRY(enqueued);
                              auto ttl = sqlite_read<std::int64_t>(stmt, 3);
                              MORVA_TRY(ttl);
                              auto holder = sqlite_read<std::optional<std::string>>(stmt, 4);
                              MORVA_TRY(holder);
                              state = Attempt{*count, *max, *enqueued, *ttl, std::move(*holder)};
                              return {};
                            });
    MORVA_TRY(read);
    if (!state) return std::unexpected(rules::invalid_transition(rules::not_in(queue_id, "sending")));
    // The stored holder is optional, and an absent one compares unequal to any name, so a row
    // without a claimant is refused as well.
    if (state->claimed_by != claimed_by)
      return std::unexpected(rules::invalid_transition(rules::held_by_another_claim(queue_id)));
    const bool ttl_passed = rules::more_than_passed(state->enqueued_at, state->ttl_seconds, now);
    records::FailureOutcome outcome = records::failure_outcome::Abandoned{};
    // With max_attempts 3, a failure at count 2 goes back to pending and one at count 3 is
    // abandoned. A passed time-to-live abandons at any count. The caller's next_attempt_after is
    // used in the retry branch alone.
    if (auto reason = rules::abandon_reason(state->attempt_count, state->max_attempts, ttl_passed)) {
      const SqliteValue params[] = {time_value(now),   std::string(records::column_text(*reason)),
                                    text(error_class), text(error_detail),
                                    text(transport),   text(queue_id)};
      auto done = execute(*conn, SQLITE_ABANDON_FAILED_SQL, params, label);
      MORVA_TRY(done);
    } else {
      const SqliteValue params[] = {time_value(next_attempt_after), text(error_class), text(error_detail),
                                    text(transport), text(queue_id)};
      auto done = execute(*conn, SQLITE_RETRY_FAILED_SQL, params, label);
      MORVA_TRY(done);
      // The count reported is that of attempts already made, this failed one included.
      outcome = records::failure_outcome::Retrying{state->attempt_count};
    }
    if (auto committed = tx.commit(); !committed)
      return std::unexpected(rules::backend(label, committed.error().message));
    return outcome;
  }

  QueueResult<void> mark_replay_resolved(std::string_view queue_id,
                                         std::string_view responder_key_id) override {
    const Timestamp now = clock_();
    auto conn = backend_->lock();
    const SqliteValue params[] = {time_value(now), text(queue_id), text(responder_key_id)};
    // The number of changed rows is deliberately of no consequence: an unknown id, a finished row,
    // another destination or an unattempted row all end in success without a change.
    auto done = execute(*conn, SQLITE_REPLAY_RESOLVED_SQL, params, "mark_replay_resolved");
    MORVA_TRY(done);
    return {};
  }

  QueueResult<std::optional<OutboundQueueRow>> match_ack_to_outbound(
      const records::Sha256Bytes& in_reply_to_sha256, std::string_view ack_sender_key_id) override {
    auto conn = backend_->lock();
    // The hash and the answering key are both bound, so an acknowledgement is matched by what it
    // replies to together with who sent it.
    const SqliteValue params[] = {Bytes(in_reply_to_sha256.begin(), in_reply_to_sha256.end()),
                                  text(ack_sender_key_id)};
    return select_one(*conn, ack_match_sql(), params, "match_ack_to_outbound");
  }

  QueueResult<void> mark_ack_received(std::string_view queue_id, std::string_view ack_sender_key_id,
                                      ByteView ack_envelope_bytes) override {
    constexpr std::string_view label = "mark_ack_received";
    const Timestamp now = clock_();
    auto conn = backend_->lock();
    const SqliteValue params[] = {Bytes(ack_envelope_bytes.begin(), ack_envelope_bytes.end()),
                                  time_value(now), text(queue_id), text(ack_sender_key_id)};
    auto changed = execute(*conn, SQLITE_ACK_RECEIVED_SQL, params, label);
    MORVA_TRY(changed);
    // Success is reported when the row was changed now. A repeated acknowledgement finds the row
    // delivered and gets the refusal for a row that is not in awaiting_ack.
    if (*changed > 0) return {};
    auto found = sqlite_read_guard(*conn, queue_id, label);
    MORVA_TRY(found);
    return std::unexpected(rules::refused_ack(queue_id, *found));
  }

  QueueResult<std::int64_t> sweep_ack_timeouts() override {
    constexpr std::string_view label = "sweep_ack_timeouts";
    const Timestamp now = clock_();
    // Computed once for the whole sweep, as is now. Rows handled in a late turn are judged and
    // rescheduled by the same instants as those in the first.
    auto retry_at = rules::add_seconds(now, ACK_RETRY_DELAY_SECONDS);
    if (!retry_at) return std::unexpected(rules::invalid_argument("now + 60 seconds is out of range"));
    struct Awaiting {
      std::int64_t rowid;
      std::optional<records::AbandonReason> reason;  // none: retry
    };
    SqliteBulkTurns turns(*backend_);
    // Lives outside the turns and is captured by reference, so each turn goes on where the one
    // before stopped.
    SweepCursor cursor;
    std::int64_t changed = 0;
    MORVA_TRY(sweep_in_turns(
        *backend_, turns, label, [&](SqliteDb& db, std::int64_t rows) -> QueueResult<std::int64_t> {
          std::vector<Awaiting> timed_out;
          auto read = sweep_run(
              db, SQLITE_AWAITING_RUN_SQL, cursor, rows, {}, label,
              [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
                // The id and the time-out are read first and a failure of either ends the sweep
                // with an error. Failures in the columns after them skip the one row with a log
                // entry.
                auto id = sqlite_read<std::string>(stmt, 0);
                MORVA_TRY(id);
                auto timeout = sqlite_read<std::optional<std::int64_t>>(stmt, 2);
                MORVA_TRY(timeout);
                // A row without a time-out waits without limit here; its time-to-live can still
                // end it.
                if (!*timeout) return {};
                auto delivered =
                    sqlite_read_optional_stored_time(stmt, {rules::TABLE, "transport_delivered_at", 1});
                auto enqueued = sqlite_read_stored_time(stmt, {rules::TABLE, "enqueued_at", 5});
                auto count = sqlite_read<std::int32_t>(stmt, 3);
                auto max = sqlite_read<std::int32_t>(stmt, 4);
                auto ttl = sqlite_read<std::int64_t>(stmt, 6);
                // All five values are read before any is judged. The log names the first that
                // failed, in the order of the chain below.
                if (!delivered || !enqueued || !count || !max || !ttl) {
                  const SqliteError& why = !delivered  ? delivered.error()
                                           : !enqueued ? enqueued.error()
                                           : !count    ? count.error()
                                           : !max      ? max.error()
                                                       : ttl.error();
                  log_skipped_row(label, *id, why.message);
                  return {};
                }
                // The time-out runs from this instant, so without it there is nothing to measure
                // from and the row is passed over.
                if (!*delivered) {
                  log_skipped_row(label, *id,
                                  "edge_outbound_queue.transport_delivered_at is NULL on an awaiting row");
                  return {};
                }
                if (!rules::more_than_passed(**delivered, **timeout, now)) return {};
                const bool ttl_passed = rules::more_than_passed(*enqueued, *ttl, now);
                // The vector keeps the decision and not just the row: no reason means another
                // attempt, a reason means abandonment. An attempt that went unacknowledged was
                // counted at its claim, so a row at its maximum is abandoned instead of being sent
                // again.
                timed_out.push_back({run_rowid(stmt), rules::abandon_reason(*count, *max, ttl_passed)});
                return {};
              });
          MORVA_TRY(read);
          // There is nothing to write, but the rows read are still reported so that a full run
          // leads to the next turn.
          if (timed_out.empty()) return read;
          // Builds the list the statement unpacks, for example [[12,null],[15,"ttl_expired"]]: row
          // 12 is retried and row 15 abandoned. Rowids are integers and the reasons are fixed
          // words, so no escaping is needed.
          std::string turn = "[";
          for (const Awaiting& row : timed_out) {
            if (turn.size() > 1) turn += ',';
            turn += row.reason ? fmt::format("[{},\"{}\"]", row.rowid, records::column_text(*row.reason))
                               : fmt::format("[{},null]", row.rowid);
          }
          turn += ']';
          const SqliteValue params[] = {time_value(now), time_value(*retry_at), std::move(turn)};
          auto done = execute(db, SQLITE_ACK_TURN_SQL, params, label);
          MORVA_TRY(done);
          // Counts retried and abandoned rows together, over all turns.
          changed += *done;
          return read;
        }));
    return changed;
  }

  QueueResult<std::int64_t> sweep_ttl_expired() override {
    constexpr std::string_view label = "sweep_ttl_expired";
    const Timestamp now = clock_();
    SqliteBulkTurns turns(*backend_);
    std::int64_t changed = 0;
    for (std::string_view status : LIVE_STATUSES) {
      // A new cursor for each state, since each pass walks its own part of the index from the
      // oldest row. The turns object is shared, so the sweep stays one series of turns across the
      // three states.
      SweepCursor cursor;
      const SqliteValue of_status[] = {std::string(status)};
      MORVA_TRY(sweep_in_turns(
          *backend_, turns, label, [&](SqliteDb& db, std::int64_t rows) -> QueueResult<std::int64_t> {
            std::vector<std::int64_t> expired;
            auto read = sweep_run(
                db, SQLITE_LIVE_RUN_SQL, cursor, rows, of_status, label,
                [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
                  auto id = sqlite_read<std::string>(stmt, 0);
                  MORVA_TRY(id);
                  auto enqueued = sqlite_read_stored_time(stmt, {rules::TABLE, "enqueued_at", 1});
                  auto ttl = sqlite_read<std::int64_t>(stmt, 2);
                  // A row whose age or limit cannot be read is logged and left as it is; treating
                  // it as expired would abandon it on a guess.
                  if (!enqueued || !ttl) {
                    log_skipped_row(label, *id, !enqueued ? enqueued.error().message : ttl.error().message);
                    return {};
                  }
                  if (rules::more_than_passed(*enqueued, *ttl, now)) expired.push_back(run_rowid(stmt));
                  return {};
                });
            MORVA_TRY(read);
            if (expired.empty()) return read;
            // The rowids form a plain JSON array such as [4,9], so one bound text serves a turn of
            // any size and the statement can stay cached.
            const SqliteValue params[] = {time_value(now), fmt::format("[{}]", fmt::join(expired, ","))};
            auto done = execute(db, SQLITE_TTL_TURN_SQL, params, label);
            MORVA_TRY(done);
            changed += *done;
            return read;
          }));
    }
    return changed;
  }

  QueueResult<std::int64_t> sweep_expired_claims() override {
    const Timestamp now = clock_();
    SqliteBulkTurns turns(*backend_);
    std::int64_t changed = 0;
    // No cursor is needed: a freed row leaves sending and drops out of the next selection by
    // itself. The instant is fixed for the whole sweep, so claims that end meanwhile do not
    // prolong it. The attempt count stays, which means that an abandoned claim has used up one
    // attempt.
    for (;;) {
      turns.start();
      const std::int64_t rows = turns.rows();
      // Held outside the block so that the lock is released before the result is examined and
      // before the turn is ended.
      QueueResult<std::int64_t> done = 0;
      {
        auto conn = backend_->lock();
        const SqliteValue params[] = {time_value(now), rows};
        done = execute(*conn, SQLITE_EXPIRED_CLAIMS_SQL, params, "sweep_expired_claims");
      }
      MORVA_TRY(done);
      changed += *done;
      // Fewer rows than allowed means that no more ended claims were found. A full statement needs
      // another look, even if that turns up nothing.
      if (*done < rows) return changed;
      turns.finished();
    }
  }

  QueueResult<std::optional<OutboundQueueRow>> outbound_status(std::string_view queue_id) override {
    auto conn = backend_->lock();
    const SqliteValue params[] = {text(queue_id)};
    return select_one(*conn, by_id_sql(), params, "outbound_status");
  }

  QueueResult<std::vector<OutboundQueueRow>> list_outbound(const records::OutboundFilter& filter,
                                                           std::int64_t limit) override {
    MORVA_TRY(rules::check_limit(limit));
    // A condition that is true for every row, so each filter can be appended with AND whether or
    // not another came before it. With no filter set the list covers the whole table up to the
    // limit.
    std::string conditions = "1=1";
    std::vector<SqliteValue> params;
    // The value is pushed first, so the new size is its placeholder number. With status and sender
    // set, they become ?1 and ?2, and the limit becomes ?3. Column names are literals from the
    // calls below and values are bound, so no filter text enters the SQL.
    auto add = [&](std::string_view column, SqliteValue value) {
      params.push_back(std::move(value));
      conditions += fmt::format(" AND {} = ?{}", column, params.size());
    };
    if (filter.status) add("status", std::string(records::column_text(*filter.status)));
    if (filter.destination_key_id) add("destination_key_id", *filter.destination_key_id);
    if (filter.sender_key_id) add("sender_key_id", *filter.sender_key_id);
    if (filter.message_type) add("message_type", *filter.message_type);
    // The bound is inclusive: a row enqueued exactly at this instant is listed.
    if (filter.enqueued_after) {
      params.push_back(time_value(*filter.enqueued_after));
      conditions += fmt::format(" AND enqueued_at >= ?{}", params.size());
    }
    params.emplace_back(limit);
    const std::string sql = fmt::format("{} WHERE {} ORDER BY enqueued_at ASC LIMIT ?{}",
                                        SQLITE_OUTBOUND_ROW_QUERY, conditions, params.size());
    auto conn = backend_->lock();
    return select_rows(*conn, sql, params, "list_outbound");
  }

  QueueResult<void> cancel_outbound(std::string_view queue_id) override {
    const Timestamp now = clock_();
    auto conn = backend_->lock();
    const SqliteValue params[] = {time_value(now), text(queue_id)};
    // Cancelling an unknown or already finished row changes nothing and succeeds, so a cancel may
    // be repeated.
    auto done = execute(*conn, SQLITE_CANCEL_SQL, params, "cancel_outbound");
    MORVA_TRY(done);
    return {};
  }

  QueueResult<void> replay_abandoned(std::string_view queue_id) override {
    const Timestamp now = clock_();
    auto conn = backend_->lock();
    const SqliteValue params[] = {time_value(now), text(queue_id)};
    auto changed = execute(*conn, SQLITE_REPLAY_ABANDONED_SQL, params, "replay_abandoned");
    MORVA_TRY(changed);
    // Unlike a cancel, a replay that matches nothing is refused. A second replay of the same row
    // fails, since the first moved it to pending.
    if (*changed == 0)
      return std::unexpected(rules::invalid_transition(rules::not_in(queue_id, "abandoned")));
    return {};
  }

  QueueResult<void> hold_outbound(std::string_view queue_id, std::string_view claimed_by,
                                  Timestamp next_attempt_after) override {
    constexpr std::string_view label = "hold_outbound";
    auto conn = backend_->lock();
    const SqliteValue params[] = {time_value(next_attempt_after), text(queue_id), text(claimed_by)};
    // The claimant must still hold the row. If the claim ended and was swept, or another claimant
    // has it, nothing changes and the refusal is the one used for transport reports.
    auto changed = execute(*conn, SQLITE_HOLD_SQL, params, label);
    MORVA_TRY(changed);
    if (*changed > 0) return {};
    auto found = sqlite_read_guard(*conn, queue_id, label);
    MORVA_TRY(found);
    return std::unexpected(rules::refused_transport_report(queue_id, *found));
  }

  QueueResult<std::int64_t> reschedule_destination(std::string_view destination_key_id,
                                                   std::optional<Timestamp> after, Timestamp through,
                                                   Timestamp to) override {
    if (destination_key_id.empty())
      return std::unexpected(rules::invalid_argument("destination_key_id is empty"));
    auto conn = backend_->lock();
    // The window is open below and closed above: with after 100 and through 200, a row due at 100
    // stays and one due at 200 moves. A NULL ?3 takes away the lower bound, so overdue rows move
    // as well.
    const SqliteValue params[] = {time_value(to), text(destination_key_id),
                                  after ? time_value(*after) : SqliteValue{}, time_value(through)};
    return execute(*conn, SQLITE_RESCHEDULE_DESTINATION_SQL, params, "reschedule_destination");
  }

  QueueResult<std::int64_t> park_claimed(std::span<const ParkedRow> rows,
                                         std::string_view claimed_by) override {
    constexpr std::string_view label = "park_claimed";
    // Returns before the lock, so an empty pass opens no transaction.
    if (rows.empty()) return 0;
    std::string entries = "[";
    for (const ParkedRow& row : rows) {
      // The order within an entry is fixed by the statements, which read the id at [0], the
      // destination at [1] and the instant at [2].
      const std::string entry[] = {std::string(row.queue_id), std::string(row.destination_key_id),
                                   sqlite_time_text(row.until)};
      if (entries.size() > 1) entries += ',';
      entries += json_text_list(entry);
    }
    entries += ']';
    const SqliteValue hold[] = {entries, text(claimed_by)};
    const SqliteValue reschedule[] = {entries};
    auto conn = backend_->lock();
    SqliteTransaction tx(*conn);
    if (auto begun = tx.begin("BEGIN IMMEDIATE"); !begun)
      return std::unexpected(rules::backend(label, begun.error().message));
    // The hold must come first: it makes the claimed rows pending at their instant, and the second
    // statement then matches and counts them. A row that the claimant no longer holds is passed
    // over without an error, while its destination is still parked.
    auto held = execute(*conn, SQLITE_PARK_HOLD_SQL, hold, label);
    MORVA_TRY(held);
    // The held rows are pending at their instant now: counted with their destinations' rows.
    auto moved = execute(*conn, SQLITE_PARK_DESTINATIONS_SQL, reschedule, label);
    MORVA_TRY(moved);
    if (auto committed = tx.commit(); !committed)
      return std::unexpected(rules::backend(label, committed.error().message));
    return *moved;
  }

  QueueResult<DurableTake> take_durable_message(std::string_view receiver_key_id,
                                                std::string_view sender_key_id,
                                                const DurableMessageId& message_id,
                                                const records::Sha256Bytes& body_sha256,
                                                const DurableEvent& event, std::int64_t retention_seconds,
                                                std::int64_t per_sender_limit) override {
    constexpr std::string_view label = "take_durable_message";
    const Timestamp now = clock_();
    auto cutoff = rules::check_intake(retention_seconds, per_sender_limit, now);
    MORVA_TRY(cutoff);
    // Parameter order follows each statement: here the receiver is ?3, while the find statement
    // has the cut-off at ?3 and the receiver at ?4. The arrays are not interchangeable.
    const SqliteValue key[] = {text(sender_key_id), Bytes(message_id.begin(), message_id.end()),
                               text(receiver_key_id)};
    const SqliteValue find[] = {key[0], key[1], time_value(*cutoff), key[2]};
    const SqliteValue of_sender[] = {key[0], key[2]};
    auto conn = backend_->lock();
    // One write transaction at a time: the next seq and the bound are decided alone.
    SqliteTransaction tx(*conn);
    if (auto begun = tx.begin("BEGIN IMMEDIATE"); !begun)
      return std::unexpected(rules::backend(label, begun.error().message));
    auto found = find_intake(*conn, find, label);
    MORVA_TRY(found);
    // A repeat records nothing. The stored answer and the waiting flag go back to the caller, and
    // the bound is not looked at, so a known message is recognised even when the sender is at its
    // limit.
    if (found->repeat) {
      if (auto committed = tx.commit(); !committed)
        return std::unexpected(rules::backend(label, committed.error().message));
      return *found->repeat;
    }
    // Done before the next number is asked for, so the forgotten row does not count in the
    // maximum.
    if (found->forgotten) MORVA_TRY(execute(*conn, SQLITE_INTAKE_FORGET_SQL, key, label));
    std::int64_t seq = 0;
    MORVA_TRY(select_each(*conn, SQLITE_INTAKE_NEXT_SEQ_SQL, of_sender, label,
                          [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
                            auto next = sqlite_read<std::int64_t>(stmt, 0);
                            MORVA_TRY(next);
                            seq = *next;
                            return {};
                          }));
    const SqliteValue bound[] = {text(sender_key_id), seq, per_sender_limit, text(receiver_key_id)};
    // With a bound of 3, messages 1 to 3 skip both the search and the trim. At seq 4 the two look
    // at rows up to seq 1.
    const bool past_bound = rules::past_intake_bound(seq, per_sender_limit);
    bool full = false;
    if (past_bound) {
      MORVA_TRY(select_each(*conn, SQLITE_INTAKE_WAITING_BEYOND_SQL, bound, label,
                            [&](const SqliteStatement&) -> std::expected<void, SqliteError> {
                              full = true;
                              return {};
                            }));
    }
    // Returned when trimming would discard an event not yet handed over. The uncommitted
    // transaction also undoes the deletion of a forgotten row made above, so a refused message
    // leaves the memory as it was.
    if (full) return DurableTake{DurableTake::Kind::Full, std::nullopt, false};  // rolled back
    const SqliteValue row[] = {text(sender_key_id),
                               Bytes(message_id.begin(), message_id.end()),
                               Bytes(body_sha256.begin(), body_sha256.end()),
                               seq,
                               time_value(now),
                               static_cast<std::int64_t>(event.kind),
                               event.payload,
                               text(receiver_key_id)};
    MORVA_TRY(execute(*conn, SQLITE_INTAKE_INSERT_SQL, row, label));
    // Runs after the insert in the same transaction, so the bound holds at every commit with the
    // new message counted in.
    if (past_bound) MORVA_TRY(execute(*conn, SQLITE_INTAKE_BOUND_SQL, bound, label));
    if (auto committed = tx.commit(); !committed)
      return std::unexpected(rules::backend(label, committed.error().message));
    return DurableTake{};
  }

  QueueResult<std::optional<DurableTake>> find_durable_message(std::string_view receiver_key_id,
                                                               std::string_view sender_key_id,
                                                               const DurableMessageId& message_id,
                                                               std::int64_t retention_seconds) override {
    // The limit of 1 merely satisfies the shared check, as no bound applies to a lookup.
    auto cutoff = rules::check_intake(retention_seconds, 1, clock_());
    MORVA_TRY(cutoff);
    const SqliteValue find[] = {text(sender_key_id), Bytes(message_id.begin(), message_id.end()),
                                time_value(*cutoff), text(receiver_key_id)};
    auto conn = backend_->lock();
    auto found = find_intake(*conn, find, "find_durable_message");
    MORVA_TRY(found);
    // None stands both for a message not known and for one past its retention. The old row is left
    // in place; removing it belongs to the take and the sweep.
    return std::move(found->repeat);
  }

  QueueResult<void> hand_durable_message(std::string_view receiver_key_id, std::string_view sender_key_id,
                                         const DurableMessageId& message_id) override {
    auto conn = backend_->lock();
    const SqliteValue key[] = {text(sender_key_id), Bytes(message_id.begin(), message_id.end()),
                               text(receiver_key_id)};
    // Handing over a message that is unknown or already handed over changes nothing and succeeds.
    MORVA_TRY(execute(*conn, SQLITE_INTAKE_HANDED_SQL, key, "hand_durable_message"));
    return {};
  }

  QueueResult<std::vector<WaitingDurableEvent>> waiting_durable_events(std::string_view receiver_key_id,
                                                                       std::uint32_t kind,
                                                                       std::int64_t limit) override {
    constexpr std::string_view label = "waiting_durable_events";
    MORVA_TRY(rules::check_limit(limit));
    auto conn = backend_->lock();
    const SqliteValue params[] = {static_cast<std::int64_t>(kind), limit, text(receiver_key_id)};
    std::vector<WaitingDurableEvent> events;
    // Reading does not mark the events. The same ones come back on the next call until
    // hand_durable_message or the sweep clears their payload, so a stop between reading and
    // handling does not lose them. One row that does not read fails the whole call.
    MORVA_TRY(select_each(*conn, SQLITE_INTAKE_WAITING_SQL, params, label,
                          [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
                            auto read = read_waiting(stmt, true);
                            MORVA_TRY(read);
                            events.push_back(std::move(*read));
                            return {};
                          }));
    return events;
  }

  QueueResult<std::vector<WaitingDurableEvent>> sweep_durable_intake(std::string_view receiver_key_id,
                                                                     std::int64_t retention_seconds,
                                                                     std::int64_t wait_seconds) override {
    constexpr std::string_view label = "sweep_durable_intake";
    const Timestamp now = clock_();
    // Two cut-offs from two spans: retention decides when a handed message is forgotten, and the
    // wait decides when an event not handed over is given up. The limit of 1 again just satisfies
    // the check.
    auto forget = rules::check_intake(retention_seconds, 1, now);
    MORVA_TRY(forget);
    auto drop = rules::check_intake(wait_seconds, 1, now);
    MORVA_TRY(drop);
    auto conn = backend_->lock();
    std::vector<WaitingDurableEvent> dropped;
    const SqliteValue drop_at[] = {time_value(*drop), text(receiver_key_id)};
    // Dropping comes before forgetting. A row older than both cut-offs loses its payload here and
    // is deleted by the next statement within the same call; in the reverse order it would stay
    // until the next sweep.
    MORVA_TRY(select_each(*conn, SQLITE_INTAKE_DROP_SQL, drop_at, label,
                          [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
                            auto read = read_waiting(stmt, false);
                            MORVA_TRY(read);
                            dropped.push_back(std::move(*read));
                            return {};
                          }));
    const SqliteValue forget_at[] = {time_value(*forget), text(receiver_key_id)};
    MORVA_TRY(execute(*conn, SQLITE_INTAKE_EXPIRE_SQL, forget_at, label));
    return dropped;
  }

  QueueResult<void> raise_replay_horizon(std::string_view receiver_key_id, std::string_view sender_key_id,
                                         std::string_view life_id, Timestamp at, ByteView nonce) override {
    constexpr std::string_view label = "raise_replay_horizon";
    auto nanos = rules::horizon_nanos(at);
    MORVA_TRY(nanos);
    // The array is laid out so that its prefixes serve several statements: the first three name
    // the life, four add the instant, and all five make a listing. Reordering it would break each
    // use of the shorter spans.
    const SqliteValue params[] = {text(receiver_key_id), text(sender_key_id), text(life_id), *nanos,
                                  Bytes(nonce.begin(), nonce.end())};
    const std::span life(params, 3);
    auto conn = backend_->lock();
    SqliteTransaction tx(*conn);
    if (auto begun = tx.begin("BEGIN IMMEDIATE"); !begun)
      return std::unexpected(rules::backend(label, begun.error().message));
    auto widened = execute(*conn, SQLITE_HORIZON_WIDEN_SQL, std::span(params, 4), label);
    MORVA_TRY(widened);
    // The joining happens just when a life first meets a sender, since that is when the number of
    // spans grows. Later envelopes of the same life take the short path of a single update.
    if (*widened == 0) {
      // A life's first envelope from this sender: its span, and the older ones joined down to the bound.
      MORVA_TRY(execute(*conn, SQLITE_HORIZON_NEW_LIFE_SQL, std::span(params, 4), label));
      std::vector<rules::LifeSpan> others;
      MORVA_TRY(select_each(*conn, SQLITE_HORIZON_OTHER_LIVES_SQL, life, label,
                            [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
                              auto id = sqlite_read<std::string>(stmt, 0);
                              MORVA_TRY(id);
                              auto low = sqlite_read<std::int64_t>(stmt, 1);
                              MORVA_TRY(low);
                              auto high = sqlite_read<std::int64_t>(stmt, 2);
                              MORVA_TRY(high);
                              others.push_back({std::move(*id), *low, *high});
                              return {};
                            }));
      // One place is kept for the current life, hence the bound less one for the others. With a
      // bound of 4, five older lives are joined down to three.
      const rules::JoinedLives joined = rules::join_lives(std::move(others), MAX_REPLAY_LIVES - 1);
      // A joined span refuses everything up to its high end, so its individual nonces add nothing
      // and are deleted.
      for (const rules::LifeSpan& span : joined.changed) {
        const SqliteValue row[] = {params[0], params[1], text(span.life_id), span.low_ns, span.high_ns};
        MORVA_TRY(execute(*conn, SQLITE_HORIZON_JOIN_SQL, row, label));
        MORVA_TRY(execute(*conn, SQLITE_TAKEN_DROP_SQL, std::span(row, 3), label));
      }
      // Dropped lives live on inside the span that absorbed them, so both their span and their
      // listings can go. Doing this in one transaction means that no commit shows the old span
      // gone and the wider one not yet written.
      for (const std::string& id : joined.dropped) {
        const SqliteValue row[] = {params[0], params[1], text(id)};
        MORVA_TRY(execute(*conn, SQLITE_HORIZON_DROP_SQL, row, label));
        MORVA_TRY(execute(*conn, SQLITE_TAKEN_DROP_SQL, row, label));
      }
    }
    // The listing follows the span for a new life and a known one alike.
    MORVA_TRY(execute(*conn, SQLITE_TAKEN_LIST_SQL, params, label));
    // Past the bound the life forgets the earliest it listed, and refuses all dated up to them.
    std::optional<std::int64_t> cut;
    const SqliteValue bound[] = {params[0], params[1], params[2],
                                 static_cast<std::int64_t>(MAX_REPLAY_TAKEN_LISTED)};
    MORVA_TRY(select_each(*conn, SQLITE_TAKEN_CUT_SQL, bound, label,
                          [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
                            auto at_ns = sqlite_read<std::int64_t>(stmt, 0);
                            MORVA_TRY(at_ns);
                            cut = *at_ns;
                            return {};
                          }));
    // Set when the list holds more than the bound, as the offset finds no row otherwise. The
    // deletion and the raised mark belong together: an envelope taken off the list has to be
    // covered by the mark, or it would no longer be recognised as taken.
    if (cut) {
      const SqliteValue forget[] = {params[0], params[1], params[2], *cut};
      MORVA_TRY(execute(*conn, SQLITE_TAKEN_FORGET_SQL, forget, label));
      MORVA_TRY(execute(*conn, SQLITE_HORIZON_FORGOTTEN_SQL, forget, label));
    }
    if (auto committed = tx.commit(); !committed)
      return std::unexpected(rules::backend(label, committed.error().message));
    return {};
  }

  QueueResult<std::vector<ReplayHorizon>> replay_horizons(std::string_view receiver_key_id) override {
    constexpr std::string_view label = "replay_horizons";
    const SqliteValue receiver[] = {text(receiver_key_id)};
    auto conn = backend_->lock();
    std::vector<ReplayHorizon> horizons;
    // Maps sender and life to a position in horizons. A position stays valid when the vector
    // grows, whereas a pointer to an element would not.
    std::map<std::pair<std::string, std::string>, std::size_t> by_life;
    MORVA_TRY(select_each(*conn, SQLITE_HORIZONS_SQL, receiver, label,
                          [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
                            auto sender = sqlite_read<std::string>(stmt, 0);
                            MORVA_TRY(sender);
                            auto life = sqlite_read<std::string>(stmt, 1);
                            MORVA_TRY(life);
                            auto low = sqlite_read<std::int64_t>(stmt, 2);
                            MORVA_TRY(low);
                            auto high = sqlite_read<std::int64_t>(stmt, 3);
                            MORVA_TRY(high);
                            auto forgotten = sqlite_read<std::optional<std::int64_t>>(stmt, 4);
                            MORVA_TRY(forgotten);
                            ReplayHorizon& h = horizons.emplace_back();
                            // Copied here because the same string is moved into the map key a few
                            // lines below.
                            h.sender_key_id = *sender;
                            h.low = Timestamp::from_unix_nanos(*low);
                            h.high = Timestamp::from_unix_nanos(*high);
                            if (*forgotten) h.forgotten_to = Timestamp::from_unix_nanos(**forgotten);
                            by_life.emplace(std::pair{std::move(*sender), std::move(*life)},
                                            horizons.size() - 1);
                            return {};
                          }));
    // Both reads happen under one lock, so no other operation of this process can join or drop
    // lives between the spans and their listings.
    MORVA_TRY(select_each(*conn, SQLITE_TAKEN_SQL, receiver, label,
                          [&](const SqliteStatement& stmt) -> std::expected<void, SqliteError> {
                            auto sender = sqlite_read<std::string>(stmt, 0);
                            MORVA_TRY(sender);
                            auto life = sqlite_read<std::string>(stmt, 1);
                            MORVA_TRY(life);
                            auto at_ns = sqlite_read<std::int64_t>(stmt, 2);
                            MORVA_TRY(at_ns);
                            auto nonce = sqlite_read<Bytes>(stmt, 3);
                            MORVA_TRY(nonce);
                            // A listing whose span is gone lists nothing that is refused.
                            const auto span = by_life.find(std::pair{std::move(*sender), std::move(*life)});
                            if (span != by_life.end())
                              horizons[span->second].taken.push_back(
                                  {Timestamp::from_unix_nanos(*at_ns), std::move(*nonce)});
                            return {};
                          }));
    return horizons;
  }

  QueueResult<void> answer_durable_message(std::string_view receiver_key_id, std::string_view sender_key_id,
                                           const records::Sha256Bytes& body_sha256,
                                           std::string_view answer_queue_id) override {
    auto conn = backend_->lock();
    const SqliteValue params[] = {text(sender_key_id), Bytes(body_sha256.begin(), body_sha256.end()),
                                  text(answer_queue_id), text(receiver_key_id)};
    // An answer to a message that is not remembered changes no row and is still a success, so the
    // answer itself does not fail because the memory was trimmed.
    auto done = execute(*conn, SQLITE_INTAKE_ANSWER_SQL, params, "answer_durable_message");
    MORVA_TRY(done);
    return {};
  }

 private:
  // Shared with whoever else uses the backend; its lock is what serialises operations, and its
  // address is the key for the listeners.
  std::shared_ptr<SqliteBackend> backend_;
  // Operations that need the time read it once, usually before taking the lock, so the rows that
  // one call touches are judged by a single instant.
  QueueClock clock_;
};

}  // namespace

std::shared_ptr<OutboundQueue> sqlite_outbound_queue(std::shared_ptr<SqliteBackend> backend,
                                                     QueueClock clock) {
  return std::make_shared<SqliteOutboundQueue>(std::move(backend), std::move(clock));
}

}  // namespace morva::persist::store
