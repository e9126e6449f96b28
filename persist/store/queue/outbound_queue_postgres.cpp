// The outbound queue on Postgres: each operation takes its own pooled connection and holds no
// lock of its own; consistency comes from the database. A claim picks its rows with FOR UPDATE
// SKIP LOCKED inside a transaction, so concurrent claimers (several edges may share a database)
// get disjoint batches; a transport failure holds its row lock from the lookup to the commit; the
// acknowledgement sweep is one statement; every other operation is one guarded statement. A
// statement that changes several rows locks them first in the order of their ids (the claims skip
// locked rows and never wait), so no two of them wait for each other in a cycle. Delivered
// marks of concurrent callers of one backend share one statement (and commit), each row keeping
// its own answer; a writer waits a little (at most a millisecond) for the marks of its claim's
// other rows that no report has reached yet, so the rows a host sends together are marked in one.
// Every time written or compared is the engine's clock (enqueued_at among them, as on SQLite).
// Time-to-live and acknowledgement tests compare seconds as numbers (EXTRACT(EPOCH ...)),
// so no stored span is ever turned into an interval or added to a time, which could overflow and
// fail every later sweep. Backend texts are "{step}: {client text}"; a row that does not decode
// fails with the decoder's own text.
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "persist/records/enums.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_outbound_queue_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/queue/outbound_queue.hpp"
#include "persist/store/queue/outbound_queue_rules.hpp"
#include "persist/store/queue/outbound_rows_added.hpp"
#include "persist/store/skipped_rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace morva::persist::store {
namespace {

namespace rules = queue_rules;
using records::OutboundQueueRow;

// The 28 columns in row order, queue_id as text.
constexpr std::string_view PG_QUEUE_COLUMNS =
    "queue_id::text AS queue_id, sender_key_id, destination_key_id, message_type, edge_schema_version, "
    "envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, next_attempt_after, last_attempt_at, "
    "transport_delivered_at, delivered_at, abandoned_at, abandoned_reason, attempt_count, max_attempts, "
    "ttl_seconds, last_error_class, last_error_detail, last_transport, requires_ack, ack_timeout_seconds, "
    "ack_envelope_bytes, ack_received_at, claimed_until, claimed_by";

// "SELECT {PG_QUEUE_COLUMNS} FROM morvalens.edge_outbound_queue WHERE {condition}".
std::string select_where(std::string_view condition) {
  return fmt::format("SELECT {} FROM morvalens.edge_outbound_queue WHERE {}", PG_QUEUE_COLUMNS, condition);
}

constexpr std::string_view PG_ENQUEUE_SQL =
    "INSERT INTO morvalens.edge_outbound_queue (sender_key_id, destination_key_id, message_type, "
    "edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, next_attempt_after, "
    "max_attempts, ttl_seconds, requires_ack, ack_timeout_seconds, enqueued_at) VALUES ($1, $2, $3, $4, $5, "
    "$6, $7, 'pending', $8, $9, $10, $11, $12, $13) RETURNING queue_id::text";
// The claims' one update: the picked rows to 'sending', each returned whole.
constexpr std::string_view PG_CLAIM_UPDATE =
    "UPDATE morvalens.edge_outbound_queue q SET status = 'sending', last_attempt_at = $1, "
    "attempt_count = attempt_count + 1, claimed_until = $3, claimed_by = $4 FROM picked "
    "WHERE q.queue_id = picked.queue_id RETURNING q.queue_id::text AS queue_id, sender_key_id, "
    "destination_key_id, "
    "message_type, edge_schema_version, envelope_bytes, body_sha256, body_size_bytes, status, enqueued_at, "
    "next_attempt_after, last_attempt_at, transport_delivered_at, delivered_at, abandoned_at, "
    "abandoned_reason, "
    "attempt_count, max_attempts, ttl_seconds, last_error_class, last_error_detail, last_transport, "
    "requires_ack, "
    "ack_timeout_seconds, ack_envelope_bytes, ack_received_at, claimed_until, claimed_by, "
    "picked.prior_attempt_at::text AS prior_attempt_at";
// {0} is a constant cap on the pick (claim_sql), {1} the update. With `LIMIT $2` alone the planner guesses a
// tenth of the due rows for the plan a prepared statement keeps; that plan looks dearer than one made for the
// batch's size, so the server planned the claim again on every call (and where it kept it, it joined by
// reading the whole table). Under the cap the kept plan takes the rows by their key. The outer limit pulls
// only $2 rows through the lock, so no more are locked than are claimed.
constexpr std::string_view PG_CLAIM_SQL =
    "WITH picked AS (SELECT queue_id, prior_attempt_at FROM (SELECT queue_id, last_attempt_at AS "
    "prior_attempt_at FROM morvalens.edge_outbound_queue WHERE status = 'pending' AND "
    "next_attempt_after <= $1 AND queue_id <> ALL($5::uuid[]) ORDER BY next_attempt_after ASC LIMIT {0} "
    "FOR UPDATE SKIP LOCKED) due LIMIT $2) "
    "{1}";
// The spread claim: of the next CLAIM_SPREAD_SCAN due rows outside the destinations of $6, the
// earliest of each destination when $7 (of rows due at one time, the first queued), up to $2 of them, each
// locked as it is claimed; one that another claim holds is left out, so a destination whose earliest due row
// is being claimed elsewhere gives nothing this time. The rows looked through are not locked: locking each of
// them (as the scan below does) wrote a lock, and a WAL record, for every row of the scan to claim one a
// destination. The destinations left out are tested through array_position, whose result the
// planner guesses at a third rather than from the column's statistics: with one destination known
// to them, `<> ALL` was counted as passing no row, and the scan was planned as a read and sort of
// every pending row. Each parameter the plan could depend on is read in a subquery of its own, so
// that a plan made for one call's values never looks cheaper than the kept one: otherwise the
// server planned the statement again on every call, which cost it about what the statement did.
constexpr std::string_view PG_SPREAD_PICK_SQL =
    "WITH due AS (SELECT queue_id, destination_key_id, next_attempt_after, enqueued_at FROM "
    "morvalens.edge_outbound_queue "
    "WHERE status = 'pending' AND next_attempt_after <= (SELECT $1::timestamptz) "
    "AND queue_id <> ALL((SELECT $5::uuid[])::uuid[]) "
    "AND coalesce(array_position((SELECT $6::text[]), destination_key_id), 0) < 1 "
    "ORDER BY next_attempt_after ASC LIMIT {0}), "
    "firsts AS (SELECT DISTINCT ON (CASE WHEN (SELECT $7::boolean) THEN destination_key_id "
    "ELSE queue_id::text END) queue_id, next_attempt_after FROM due "
    "ORDER BY CASE WHEN (SELECT $7::boolean) THEN destination_key_id ELSE queue_id::text END, "
    "next_attempt_after, enqueued_at), "
    "picked AS (SELECT p.queue_id, p.last_attempt_at AS prior_attempt_at FROM morvalens.edge_outbound_queue "
    "p "
    "WHERE p.queue_id IN (SELECT queue_id FROM firsts ORDER BY next_attempt_after ASC "
    "LIMIT (SELECT $2::bigint)) AND p.status = 'pending' AND p.next_attempt_after <= (SELECT "
    "$1::timestamptz) "
    "FOR UPDATE OF p SKIP LOCKED) "
    "{1}";
// The spread claim when the pick above claimed nothing (the rows it chose were all another claim's):
// the scan's rows each locked for the statement, those others hold skipped, so that a claim still
// finds what is free past them.
constexpr std::string_view PG_SPREAD_CLAIM_SQL =
    "WITH due AS (SELECT queue_id, destination_key_id, next_attempt_after, enqueued_at, last_attempt_at AS "
    "prior_attempt_at FROM morvalens.edge_outbound_queue WHERE status = 'pending' AND next_attempt_after <= "
    "$1 AND queue_id <> ALL($5::uuid[]) AND destination_key_id <> ALL($6::text[]) ORDER BY "
    "next_attempt_after ASC LIMIT {0} FOR UPDATE SKIP LOCKED), firsts AS (SELECT DISTINCT ON (CASE WHEN $7 "
    "THEN destination_key_id ELSE queue_id::text END) queue_id, prior_attempt_at, next_attempt_after FROM "
    "due ORDER BY CASE WHEN $7 THEN destination_key_id ELSE queue_id::text END, next_attempt_after, "
    "enqueued_at), picked "
    "AS (SELECT queue_id, prior_attempt_at FROM firsts ORDER BY next_attempt_after ASC LIMIT $2) "
    "{1}";
// The claim for `wanted` rows, capped at the next power of two from 16 (one statement for a
// dispatcher's few sizes, at most 18 texts a connection); past 2^20 rows, uncapped.
std::string claim_sql(std::int64_t wanted) {
  constexpr std::uint64_t least = 16;
  constexpr std::uint64_t most = std::uint64_t{1} << 20;
  const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(wanted, 0));
  if (rows > most) return fmt::format(fmt::runtime(PG_CLAIM_SQL), "ALL", PG_CLAIM_UPDATE);
  return fmt::format(fmt::runtime(PG_CLAIM_SQL), std::bit_ceil(std::max(rows, least)), PG_CLAIM_UPDATE);
}
// The statements from here that name a row by its id test its state and destination with IS NOT
// DISTINCT FROM (the columns are never null, so it is `=`), which no index serves. With `=`,
// statistics taken while few rows were in a state (all pending, at an idle moment) lead the
// planner to read every row in that state through an index on it rather than the one row by its
// key: a read that grows with the rows in flight, five times the buffers a mark at four dispatchers.
// Gives a claimed row that did not read back as it was before the claim (its attempt unspent).
constexpr std::string_view PG_UNCLAIM_SQL =
    "UPDATE morvalens.edge_outbound_queue SET status = 'pending', attempt_count = attempt_count - 1, "
    "last_attempt_at = $3::timestamptz, claimed_until = NULL, claimed_by = NULL "
    "WHERE queue_id = $1::uuid AND status IS NOT DISTINCT FROM 'sending' AND claimed_by = $2";
constexpr std::string_view PG_DELIVERED_SQL =
    "UPDATE morvalens.edge_outbound_queue SET status = CASE WHEN requires_ack THEN 'awaiting_ack' ELSE "
    "'delivered' "
    "END, transport_delivered_at = $1, delivered_at = CASE WHEN requires_ack THEN NULL ELSE $1::timestamptz "
    "END, "
    "last_transport = $2, claimed_until = NULL, claimed_by = NULL "
    "WHERE queue_id = $3::uuid AND status IS NOT DISTINCT FROM 'sending' AND claimed_by = $4";
// The same for many rows in one statement, each row with its own time, transport and claimer;
// the marked rows' places (the statement names each row once, so its place in the ids is its
// mark's). The arrays are read once, as the columns of one materialized row: the planner counts
// the same rows for every call and the server keeps one plan (with the arrays' lengths known to
// it, each call's own plan looked cheaper than the kept one and the statement was planned again
// every call), and the rows are found by their key alone, each given its values by its place,
// with no join (one of the marks' rows with the table, with statistics that count no row in
// sending, was planned as a read of the whole table; named to the key as well, it cost each
// statement a scan of the marks for every row).
constexpr std::string_view PG_DELIVERED_EACH_SQL =
    "WITH m AS MATERIALIZED (SELECT $1::timestamptz[] AS at, $2::uuid[] AS id, $3::text[] AS transport, "
    "$4::text[] AS claimer) "
    "UPDATE morvalens.edge_outbound_queue q SET status = CASE WHEN q.requires_ack THEN 'awaiting_ack' ELSE "
    "'delivered' END, transport_delivered_at = m.at[array_position(m.id, q.queue_id)], "
    "delivered_at = CASE WHEN q.requires_ack THEN NULL ELSE m.at[array_position(m.id, q.queue_id)] END, "
    "last_transport = m.transport[array_position(m.id, q.queue_id)], claimed_until = NULL, claimed_by = NULL "
    "FROM m WHERE q.queue_id = ANY(m.id) AND q.status IS NOT DISTINCT FROM 'sending' "
    "AND q.claimed_by = m.claimer[array_position(m.id, q.queue_id)] "
    "RETURNING array_position(m.id, q.queue_id)::bigint";
constexpr std::string_view PG_ATTEMPT_STATE_SQL =
    "SELECT attempt_count, max_attempts, enqueued_at, ttl_seconds, claimed_by FROM "
    "morvalens.edge_outbound_queue "
    "WHERE queue_id = $1::uuid AND status IS NOT DISTINCT FROM 'sending' FOR UPDATE";
constexpr std::string_view PG_ABANDON_FAILED_SQL =
    "UPDATE morvalens.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason = "
    "$2, "
    "last_error_class = $3, last_error_detail = $4, last_transport = $5, claimed_until = NULL, claimed_by = "
    "NULL "
    "WHERE queue_id = $6::uuid";
constexpr std::string_view PG_RETRY_FAILED_SQL =
    "UPDATE morvalens.edge_outbound_queue SET status = 'pending', next_attempt_after = $1, last_error_class "
    "= $2, "
    "last_error_detail = $3, last_transport = $4, claimed_until = NULL, claimed_by = NULL WHERE queue_id = "
    "$5::uuid";
constexpr std::string_view PG_REPLAY_RESOLVED_SQL =
    "UPDATE morvalens.edge_outbound_queue SET status = 'delivered', delivered_at = $1, claimed_until = NULL, "
    "claimed_by = NULL WHERE queue_id = $2::uuid AND destination_key_id IS NOT DISTINCT FROM $3 AND "
    "attempt_count > 0 "
    "AND status NOT IN ('delivered', 'abandoned')";
constexpr std::string_view PG_ACK_MATCH_CONDITION =
    "body_sha256 = $1 AND destination_key_id = $2 AND status = 'awaiting_ack' LIMIT 1";
constexpr std::string_view PG_ACK_RECEIVED_SQL =
    "UPDATE morvalens.edge_outbound_queue SET status = 'delivered', ack_envelope_bytes = $1, ack_received_at "
    "= $2, "
    "delivered_at = $2 WHERE queue_id = $3::uuid AND destination_key_id IS NOT DISTINCT FROM $4 "
    "AND status IS NOT DISTINCT FROM 'awaiting_ack'";
constexpr std::string_view PG_GUARD_SQL =
    "SELECT status, claimed_by, destination_key_id FROM morvalens.edge_outbound_queue WHERE queue_id = "
    "$1::uuid";
// The acknowledgement sweep's two updates each test the time-out themselves and join nothing: a
// join with the timed-out rows, planned from statistics of a queue since emptied and filled again,
// was open to a nested loop over the whole table. Each row whose time-out has passed meets exactly
// one of the two conditions (every column they test is NOT NULL).
constexpr std::string_view PG_ACK_SWEEP_SQL =
    "WITH locked AS (SELECT queue_id FROM morvalens.edge_outbound_queue WHERE status = 'awaiting_ack' "
    "AND ack_timeout_seconds IS NOT NULL "
    "AND EXTRACT(EPOCH FROM ($1::timestamptz - transport_delivered_at)) > ack_timeout_seconds "
    "ORDER BY queue_id FOR UPDATE), "
    "abandoned AS (UPDATE morvalens.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, "
    "abandoned_reason = CASE WHEN EXTRACT(EPOCH FROM ($1::timestamptz - enqueued_at)) > ttl_seconds THEN "
    "'ttl_expired' ELSE 'max_attempts' END, last_error_class = 'ack_timeout', "
    "last_error_detail = 'no ACK before ack_timeout_seconds expired' "
    "WHERE status = 'awaiting_ack' AND ack_timeout_seconds IS NOT NULL "
    "AND EXTRACT(EPOCH FROM ($1::timestamptz - transport_delivered_at)) > ack_timeout_seconds "
    "AND (EXTRACT(EPOCH FROM ($1::timestamptz - enqueued_at)) > ttl_seconds "
    "OR attempt_count >= max_attempts) AND queue_id = ANY(ARRAY(SELECT queue_id FROM locked)) RETURNING 1), "
    "retried AS (UPDATE morvalens.edge_outbound_queue SET status = 'pending', next_attempt_after = $2, "
    "last_error_class = 'ack_timeout', last_error_detail = 'no ACK before ack_timeout_seconds expired' "
    "WHERE status = 'awaiting_ack' AND ack_timeout_seconds IS NOT NULL "
    "AND EXTRACT(EPOCH FROM ($1::timestamptz - transport_delivered_at)) > ack_timeout_seconds "
    "AND NOT (EXTRACT(EPOCH FROM ($1::timestamptz - enqueued_at)) > ttl_seconds) "
    "AND attempt_count < max_attempts AND queue_id = ANY(ARRAY(SELECT queue_id FROM locked)) RETURNING 1) "
    "SELECT (SELECT COUNT(*) FROM abandoned) + (SELECT COUNT(*) FROM retried)";
constexpr std::string_view PG_TTL_SWEEP_SQL =
    "WITH locked AS (SELECT queue_id FROM morvalens.edge_outbound_queue WHERE status NOT IN ('delivered', "
    "'abandoned') AND EXTRACT(EPOCH FROM ($1::timestamptz - enqueued_at)) > ttl_seconds ORDER BY queue_id "
    "FOR UPDATE) "
    "UPDATE morvalens.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason = "
    "'ttl_expired', claimed_until = NULL, claimed_by = NULL WHERE status NOT IN ('delivered', 'abandoned') "
    "AND EXTRACT(EPOCH FROM ($1::timestamptz - enqueued_at)) > ttl_seconds "
    "AND queue_id = ANY(ARRAY(SELECT queue_id FROM locked))";
constexpr std::string_view PG_EXPIRED_CLAIMS_SQL =
    "WITH locked AS (SELECT queue_id FROM morvalens.edge_outbound_queue WHERE status = 'sending' AND "
    "claimed_until < $1 ORDER BY queue_id FOR UPDATE) "
    "UPDATE morvalens.edge_outbound_queue SET status = 'pending', claimed_until = NULL, claimed_by = NULL "
    "WHERE status = 'sending' AND claimed_until < $1 AND queue_id = ANY(ARRAY(SELECT queue_id FROM locked))";
constexpr std::string_view PG_CANCEL_SQL =
    "UPDATE morvalens.edge_outbound_queue SET status = 'abandoned', abandoned_at = $1, abandoned_reason = "
    "'operator_cancel', claimed_until = NULL, claimed_by = NULL WHERE queue_id = $2::uuid "
    "AND status NOT IN ('delivered', 'abandoned')";
constexpr std::string_view PG_REPLAY_ABANDONED_SQL =
    "UPDATE morvalens.edge_outbound_queue SET status = 'pending', attempt_count = 0, next_attempt_after = "
    "$1, "
    "abandoned_at = NULL, abandoned_reason = NULL, last_error_class = NULL, last_error_detail = NULL "
    "WHERE queue_id = $2::uuid AND status IS NOT DISTINCT FROM 'abandoned'";

// Through the index of rows by destination and status.
constexpr std::string_view PG_RESCHEDULE_DESTINATION_SQL =
    "WITH locked AS (SELECT queue_id FROM morvalens.edge_outbound_queue WHERE destination_key_id = $2 AND "
    "status = 'pending' AND ($3::timestamptz IS NULL OR next_attempt_after > $3) AND next_attempt_after <= "
    "$4 ORDER BY queue_id FOR UPDATE) "
    "UPDATE morvalens.edge_outbound_queue SET next_attempt_after = $1 WHERE destination_key_id = $2 AND "
    "status = 'pending' AND ($3::timestamptz IS NULL OR next_attempt_after > $3) AND next_attempt_after <= "
    "$4 AND queue_id = ANY(ARRAY(SELECT queue_id FROM locked))";
// A pass's parks (park_claimed): $1 the claimed rows' ids, $2 their destinations, $3 the instants they
// wait until, arrays in step; the count of the rows that moved. The claimed rows are still sending in
// the statement's snapshot, so the destinations' update never meets them. Every row either update
// may change is locked first, in the order of its id, each found by its key or its destination (a
// test of both at once in one scan was planned as a read of the whole table); the updates wait for
// those locks (their one-time count) and then go their own ways through the indexes.
constexpr std::string_view PG_PARK_SQL =
    "WITH p AS (SELECT * FROM unnest($1::uuid[], $2::text[], $3::timestamptz[]) AS p(queue_id, "
    "destination_key_id, until)), ids AS (SELECT queue_id FROM p UNION SELECT d.queue_id FROM "
    "morvalens.edge_outbound_queue d JOIN p ON d.destination_key_id = p.destination_key_id WHERE d.status = "
    "'pending' AND d.next_attempt_after <= p.until), locked AS (SELECT q.queue_id FROM "
    "morvalens.edge_outbound_queue q WHERE q.queue_id IN (SELECT queue_id FROM ids) AND ((q.status IS NOT "
    "DISTINCT FROM 'sending' AND q.claimed_by = $4) OR q.status IS NOT DISTINCT FROM 'pending') ORDER BY "
    "q.queue_id FOR UPDATE OF q), "
    "held AS (UPDATE morvalens.edge_outbound_queue q SET status = 'pending', "
    "attempt_count = q.attempt_count - 1, next_attempt_after = p.until, claimed_until = NULL, claimed_by = "
    "NULL FROM p WHERE q.queue_id = p.queue_id AND q.status IS NOT DISTINCT FROM 'sending' AND q.claimed_by "
    "= $4 AND (SELECT count(*) FROM locked) >= 0 RETURNING 1), moved AS (UPDATE "
    "morvalens.edge_outbound_queue q SET next_attempt_after = p.until FROM "
    "p WHERE q.destination_key_id = p.destination_key_id AND q.status = 'pending' AND q.next_attempt_after "
    "<= p.until AND (SELECT count(*) FROM locked) >= 0 RETURNING 1) SELECT (SELECT "
    "count(*) FROM held) + (SELECT count(*) FROM moved)";
constexpr std::string_view PG_HOLD_SQL =
    "UPDATE morvalens.edge_outbound_queue SET status = 'pending', attempt_count = attempt_count - 1, "
    "next_attempt_after = $1, claimed_until = NULL, claimed_by = NULL "
    "WHERE queue_id = $2::uuid AND status IS NOT DISTINCT FROM 'sending' AND claimed_by = $3";
// The sender's counter row, locked until the transaction ends, and its next seq in one statement:
// takes of one sender run one after the other, so its next seq and its bound are decided alone. A
// take that ends without a new message rolls the seq back with it.
constexpr std::string_view PG_INTAKE_NEXT_SEQ_SQL =
    "INSERT INTO morvalens.edge_durable_intake_senders (sender_key_id, receiver_key_id, last_seq) "
    "VALUES ($1, $2, 1) ON CONFLICT (receiver_key_id, sender_key_id) DO UPDATE SET "
    "last_seq = morvalens.edge_durable_intake_senders.last_seq + 1 RETURNING last_seq";
// Past the retention, a message whose event is gone is forgotten.
constexpr std::string_view PG_INTAKE_FIND_SQL =
    "SELECT answer_queue_id, payload IS NOT NULL, taken_at < $3 FROM morvalens.edge_durable_intake "
    "WHERE sender_key_id = $1 AND message_id = $2 AND receiver_key_id = $4";
constexpr std::string_view PG_INTAKE_FORGET_SQL =
    "DELETE FROM morvalens.edge_durable_intake WHERE sender_key_id = $1 AND message_id = $2 "
    "AND receiver_key_id = $3";
// The messages the new one puts beyond the bound (one, unless the bound was lowered), and whether
// each one's event still waits: then the new one is not taken. In seq order, so that the plan walks
// the seq index from the sender's oldest row: a generic plan cannot tell how much of the sender
// `seq <= $2 - $3` takes, and it read every row of the sender (or of the table) to find them.
constexpr std::string_view PG_INTAKE_BEYOND_SQL =
    "SELECT seq, payload IS NOT NULL FROM morvalens.edge_durable_intake WHERE receiver_key_id = $4 "
    "AND sender_key_id = $1 AND seq <= $2::bigint - $3::bigint ORDER BY seq";
constexpr std::string_view PG_INTAKE_INSERT_SQL =
    "INSERT INTO morvalens.edge_durable_intake (sender_key_id, message_id, body_sha256, seq, taken_at, kind, "
    "payload, receiver_key_id) VALUES ($1, $2, $3, $4::bigint, $5, $6::bigint, $7, $8)";
// Those messages, by their keys: the takes of one sender are one at a time (its counter's row is
// locked), so no other take adds one meanwhile.
constexpr std::string_view PG_INTAKE_BOUND_SQL =
    "DELETE FROM morvalens.edge_durable_intake WHERE receiver_key_id = $1 AND sender_key_id = $2 "
    "AND seq = ANY($3::bigint[])";
constexpr std::string_view PG_INTAKE_ANSWER_SQL =
    "UPDATE morvalens.edge_durable_intake SET answer_queue_id = $3 WHERE sender_key_id = $1 "
    "AND receiver_key_id = $4 AND seq = (SELECT MAX(seq) FROM morvalens.edge_durable_intake "
    "WHERE sender_key_id = $1 AND receiver_key_id = $4 AND body_sha256 = $2)";
constexpr std::string_view PG_INTAKE_HANDED_SQL =
    "UPDATE morvalens.edge_durable_intake SET payload = NULL WHERE sender_key_id = $1 AND message_id = $2 "
    "AND receiver_key_id = $3";
constexpr std::string_view PG_HORIZON_WIDEN_SQL =
    "UPDATE morvalens.edge_replay_horizon SET low_unix_ns = LEAST(low_unix_ns, $4::bigint), "
    "high_unix_ns = GREATEST(high_unix_ns, $4::bigint) "
    "WHERE receiver_key_id = $1 AND sender_key_id = $2 AND life_id = $3";
constexpr std::string_view PG_HORIZON_NEW_LIFE_SQL =
    "INSERT INTO morvalens.edge_replay_horizon (receiver_key_id, sender_key_id, life_id, low_unix_ns, "
    "high_unix_ns) VALUES ($1, $2, $3, $4::bigint, $4::bigint) ON CONFLICT (receiver_key_id, sender_key_id, "
    "life_id) DO UPDATE SET low_unix_ns = LEAST(morvalens.edge_replay_horizon.low_unix_ns, "
    "EXCLUDED.low_unix_ns), high_unix_ns = GREATEST(morvalens.edge_replay_horizon.high_unix_ns, "
    "EXCLUDED.high_unix_ns)";
constexpr std::string_view PG_HORIZON_OTHER_LIVES_SQL =
    "SELECT life_id, low_unix_ns, high_unix_ns FROM morvalens.edge_replay_horizon "
    "WHERE receiver_key_id = $1 AND sender_key_id = $2 AND life_id <> $3 FOR UPDATE";
// A joined span refuses all it covers and lists nothing.
constexpr std::string_view PG_HORIZON_JOIN_SQL =
    "UPDATE morvalens.edge_replay_horizon SET low_unix_ns = $4::bigint, high_unix_ns = $5::bigint, "
    "forgotten_to_unix_ns = $5::bigint WHERE receiver_key_id = $1 AND sender_key_id = $2 AND life_id = $3";
constexpr std::string_view PG_HORIZON_DROP_SQL =
    "DELETE FROM morvalens.edge_replay_horizon WHERE receiver_key_id = $1 AND sender_key_id = $2 "
    "AND life_id = $3";
constexpr std::string_view PG_TAKEN_DROP_SQL =
    "DELETE FROM morvalens.edge_replay_taken WHERE receiver_key_id = $1 AND sender_key_id = $2 "
    "AND life_id = $3";
constexpr std::string_view PG_TAKEN_LIST_SQL =
    "INSERT INTO morvalens.edge_replay_taken (receiver_key_id, sender_key_id, life_id, sent_at_unix_ns, "
    "nonce) VALUES ($1, $2, $3, $4::bigint, $5) ON CONFLICT DO NOTHING";
// The sent_at past which a life's list is full ($4: the list's bound).
constexpr std::string_view PG_TAKEN_CUT_SQL =
    "SELECT sent_at_unix_ns FROM morvalens.edge_replay_taken WHERE receiver_key_id = $1 AND sender_key_id = "
    "$2 "
    "AND life_id = $3 ORDER BY sent_at_unix_ns DESC LIMIT 1 OFFSET $4::bigint";
constexpr std::string_view PG_TAKEN_FORGET_SQL =
    "DELETE FROM morvalens.edge_replay_taken WHERE receiver_key_id = $1 AND sender_key_id = $2 "
    "AND life_id = $3 AND sent_at_unix_ns <= $4::bigint";
constexpr std::string_view PG_HORIZON_FORGOTTEN_SQL =
    "UPDATE morvalens.edge_replay_horizon SET forgotten_to_unix_ns = GREATEST(COALESCE(forgotten_to_unix_ns, "
    "$4::bigint), $4::bigint) WHERE receiver_key_id = $1 AND sender_key_id = $2 AND life_id = $3";
// The receiver's own, and those kept from before horizons had a receiver (''), which hold for all.
constexpr std::string_view PG_HORIZONS_SQL =
    "SELECT sender_key_id, life_id, low_unix_ns, high_unix_ns, forgotten_to_unix_ns "
    "FROM morvalens.edge_replay_horizon WHERE receiver_key_id IN ($1, '')";
constexpr std::string_view PG_TAKEN_SQL =
    "SELECT sender_key_id, life_id, sent_at_unix_ns, nonce FROM morvalens.edge_replay_taken "
    "WHERE receiver_key_id = $1";
constexpr std::string_view PG_INTAKE_WAITING_SQL =
    "SELECT sender_key_id, message_id, kind, payload FROM morvalens.edge_durable_intake "
    "WHERE receiver_key_id = $3 AND payload IS NOT NULL AND kind = $1::bigint "
    "ORDER BY taken_at, sender_key_id, seq LIMIT $2::bigint";
// The rows no receiver could be told for ('') age out with every receiver's sweep.
constexpr std::string_view PG_INTAKE_DROP_SQL =
    "UPDATE morvalens.edge_durable_intake SET payload = NULL WHERE payload IS NOT NULL AND taken_at < $1 "
    "AND receiver_key_id IN ($2, '') RETURNING sender_key_id, message_id, kind";
constexpr std::string_view PG_INTAKE_EXPIRE_SQL =
    "DELETE FROM morvalens.edge_durable_intake WHERE payload IS NULL AND taken_at < $1 "
    "AND receiver_key_id IN ($2, '')";

PgParam int_param(std::int64_t v) { return PgParam::text(std::to_string(v)); }

// How often one statement is run again after the server broke a deadlock by ending it.
constexpr int DEADLOCK_RETRIES = 8;

QueueResult<PgResult> run_queue_statement(PgConn& conn, std::string_view sql, std::span<const PgParam> params,
                                          std::string_view label) {
  // Each statement is parsed and planned once a connection: the queue's few texts (the listing's
  // are its filters' combinations) run again and again, a claim and a mark for every row sent.
  const std::string name = fmt::format("morva_queue_{:016x}", std::hash<std::string_view>{}(sql));
  auto result = conn.execute_prepared(name, sql, params);
  // A statement of its own that the server chose as a deadlock's victim changed nothing: run at
  // once again, it takes its locks after the other side's have gone. Inside a transaction the
  // whole transaction was lost, and its caller decides.
  for (int again = 0;
       again < DEADLOCK_RETRIES && !result && result.error().is_deadlock() && !conn.in_transaction(); ++again)
    result = conn.execute_prepared(name, sql, params);
  if (!result) return std::unexpected(rules::backend(label, result.error().message));
  return std::move(*result);
}

// One message's memory (PG_INTAKE_FIND_SQL's parameters).
QueueResult<rules::FoundIntake> find_intake(PgConn& conn, std::span<const PgParam> find,
                                            std::string_view label) {
  auto found = run_queue_statement(conn, PG_INTAKE_FIND_SQL, find, label);
  MORVA_TRY(found);
  if (found->rows() != 1) return rules::FoundIntake{};
  const PgRow at{&*found, 0};
  auto answer = pg_family_get<PgQueueFamily, std::optional<std::string>>(at, 0);
  MORVA_TRY(answer);
  auto waiting = pg_family_get<PgQueueFamily, bool>(at, 1);
  MORVA_TRY(waiting);
  auto expired = pg_family_get<PgQueueFamily, bool>(at, 2);
  MORVA_TRY(expired);
  return rules::found_intake(std::move(*answer), *waiting, *expired);
}

// Sender, message id, kind and (with `payload`) the payload of each durable intake row.
QueueResult<std::vector<WaitingDurableEvent>> read_waiting(const PgResult& result, bool payload) {
  std::vector<WaitingDurableEvent> events;
  for (int r = 0; r < result.rows(); ++r) {
    const PgRow at{&result, r};
    WaitingDurableEvent out;
    auto sender = pg_family_get<PgQueueFamily, std::string>(at, 0);
    MORVA_TRY(sender);
    out.sender_key_id = std::move(*sender);
    auto id = pg_family_get<PgQueueFamily, Bytes>(at, 1);
    MORVA_TRY(id);
    if (id->size() != out.message_id.size())
      return std::unexpected(
          rules::backend("edge_durable_intake.message_id", fmt::format("{} bytes", id->size())));
    std::copy(id->begin(), id->end(), out.message_id.begin());
    auto kind = pg_queue_get_i64_at(at, 2);
    MORVA_TRY(kind);
    out.event.kind = static_cast<std::uint32_t>(*kind);
    if (payload) {
      auto bytes = pg_family_get<PgQueueFamily, Bytes>(at, 3);
      MORVA_TRY(bytes);
      out.event.payload = std::move(*bytes);
    }
    events.push_back(std::move(out));
  }
  return events;
}

// A row that does not decode fails the whole read `label`, naming the row.
QueueResult<std::vector<OutboundQueueRow>> decode_rows(const PgResult& result, std::string_view label) {
  std::vector<OutboundQueueRow> rows;
  rows.reserve(static_cast<std::size_t>(result.rows()));
  const PgOutboundQueueColumns columns(result);
  for (int r = 0; r < result.rows(); ++r) {
    const PgRow at{&result, r};
    auto row = pg_outbound_queue_row_at(at, columns);
    if (!row) {
      auto id = pg_read<std::string>(at, "queue_id");
      return std::unexpected(rules::backend(
          label, rules::damaged_row(id ? std::optional<std::string>(std::move(*id)) : std::nullopt,
                                    row.error().text())));
    }
    rows.push_back(std::move(*row));
  }
  return rows;
}

QueueResult<std::optional<OutboundQueueRow>> first_queue_row(const PgResult& result, std::string_view label) {
  auto rows = decode_rows(result, label);
  MORVA_TRY(rows);
  if (rows->empty()) return std::optional<OutboundQueueRow>();
  return std::optional<OutboundQueueRow>(std::move(rows->front()));
}

// Whether `queue_id` can name a row: the column is a uuid, and the server refuses to compare any
// other text with it (a failure no retry mends). An id that is not one names no row, as on SQLite.
bool names_a_row(std::string_view queue_id) { return Uuid::parse_any_form(queue_id).has_value(); }

QueueResult<std::optional<rules::RowGuard>> pg_read_guard(PgConn& conn, std::string_view queue_id,
                                                          std::string_view label) {
  const PgParam params[] = {PgParam::text(queue_id)};
  auto result = run_queue_statement(conn, PG_GUARD_SQL, params, label);
  MORVA_TRY(result);
  if (result->rows() == 0) return std::optional<rules::RowGuard>();
  const PgRow row{&*result, 0};
  auto status = pg_queue_get_string_at(row, 0);
  MORVA_TRY(status);
  auto claimed_by = pg_family_get<PgQueueFamily, std::optional<std::string>>(row, 1);
  MORVA_TRY(claimed_by);
  auto destination = pg_queue_get_string_at(row, 2);
  MORVA_TRY(destination);
  rules::RowGuard guard;
  guard.status = records::outbound_status_from_column(*status).value_or(records::OutboundStatus::Abandoned);
  guard.claimed_by = std::move(*claimed_by);
  guard.destination_key_id = std::move(*destination);
  return std::optional<rules::RowGuard>(std::move(guard));
}

// A delivered mark waiting to be written, and where its answer goes.
struct PendingMark {
  std::string_view queue_id, transport, claimed_by;
  Timestamp at;
  QueueResult<void>* result = nullptr;
};
// The marks of one call, in its order.
struct MarkCall {
  std::span<PendingMark> marks;
  bool written = false;
};

// The rows of one claim made in this process that no report has reached yet.
struct ClaimCompany {
  std::size_t out = 0;
};

// The delivered marks of one backend, whichever queue object takes them (the engine makes one a
// call). While one caller writes, the calls that come meanwhile wait here, and the next writer
// takes all of them into one statement and one commit. A caller alone writes at once.
//
// The claims made here are remembered until their rows are reported on (or their claim ran out),
// so that a writer knows how many of its marks' claim-mates are still out: the rows a host sends
// together end together, and their marks then share the writer's statement.
struct DeliveredMarkTurns {
  std::mutex mutex;  // guards every member
  std::condition_variable turn;
  std::condition_variable arrived;                     // the gathering writer's claim-mates are all in
  bool gathering = false;                              // the writer waits for its marks' claim-mates
  std::chrono::steady_clock::time_point last_arrival;  // when the newest mark joined `waiting`
  bool writing = false;
  std::vector<MarkCall*> waiting;
  std::size_t last_calls = 0;  // how many calls the last write took
  struct Claimed {
    std::shared_ptr<ClaimCompany> company;
    Timestamp until;
  };
  std::map<std::string, Claimed, std::less<>> claimed;
  std::size_t claimed_after_pruning = 0;

  // The rows one claim handed out, each with the claim's company; rows whose claim has run out
  // by `now` are forgotten (another claim may hold them by now).
  void remember_claim(std::span<const records::OutboundQueueRow> rows, Timestamp until, Timestamp now) {
    std::scoped_lock lock(mutex);
    if (claimed.size() > 2 * claimed_after_pruning + 64) {
      std::erase_if(claimed, [now](const auto& entry) { return entry.second.until < now; });
      claimed_after_pruning = claimed.size();
    }
    if (rows.size() < 2) return;  // a row alone has no company to wait for
    auto company = std::make_shared<ClaimCompany>(ClaimCompany{rows.size()});
    for (const records::OutboundQueueRow& row : rows) {
      auto [at, added] = claimed.try_emplace(row.queue_id, Claimed{company, until});
      if (added) continue;
      --at->second.company->out;
      at->second = Claimed{company, until};
    }
  }
  // A report reached the row: it is no longer out. Under the lock.
  void reported(std::string_view queue_id) {
    auto at = claimed.find(queue_id);
    if (at == claimed.end()) return;
    --at->second.company->out;
    claimed.erase(at);
  }
  // Whether a claim-mate of a waiting mark is out and not among the waiting. Under the lock.
  [[nodiscard]] bool mates_on_their_way() const {
    std::map<const ClaimCompany*, std::size_t> waiting_of;
    for (const MarkCall* call : waiting)
      for (const PendingMark& mark : call->marks)
        if (auto at = claimed.find(mark.queue_id); at != claimed.end())
          ++waiting_of[at->second.company.get()];
    return std::ranges::any_of(waiting_of,
                               [](const auto& company) { return company.first->out > company.second; });
  }
};

// Each backend's turns, by its address, for as long as the backend or one of its queues lives:
// between a host's bursts of marks no queue object may be alive, and the turns must still tell
// the next burst's first writer that marks came in company before. An entry goes at a later
// lookup once its backend has ended and no queue holds its turns (so the address is free for
// another backend); a backend held by no owner (one a caller lends) keeps its entry while its
// queues live, as every queue of it needs the same turns.
struct MarkTurnsByBackend {
  struct Entry {
    std::weak_ptr<PostgresBackend> backend;
    std::shared_ptr<DeliveredMarkTurns> turns;
  };
  std::mutex mutex;
  std::map<const void*, Entry> of;
};
// Never destroyed: queues may end at exit.
MarkTurnsByBackend& mark_turns() {
  static auto* all = new MarkTurnsByBackend();
  return *all;
}

std::shared_ptr<DeliveredMarkTurns> delivered_mark_turns(const std::shared_ptr<PostgresBackend>& backend) {
  MarkTurnsByBackend& all = mark_turns();
  std::scoped_lock lock(all.mutex);
  std::erase_if(all.of, [](const auto& entry) {
    return entry.second.backend.expired() && entry.second.turns.use_count() == 1;
  });
  MarkTurnsByBackend::Entry& entry = all.of[backend.get()];
  if (!entry.turns) entry = {backend, std::make_shared<DeliveredMarkTurns>()};
  return entry.turns;
}

class PostgresOutboundQueue final : public OutboundQueue {
 public:
  PostgresOutboundQueue(std::shared_ptr<PostgresBackend> backend, QueueClock clock)
      : backend_(std::move(backend)), clock_(std::move(clock)), turns_(delivered_mark_turns(backend_)) {}

  QueueResult<std::string> enqueue_outbound(const records::queue_op::EnqueueOutbound& row) override {
    MORVA_TRY(rules::check_enqueue(row));
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {
        PgParam::text(row.sender_key_id),
        PgParam::text(row.destination_key_id),
        PgParam::text(row.message_type),
        PgParam::text(row.edge_schema_version),
        PgParam::bytes(row.envelope_bytes),
        PgParam::bytes(row.body_sha256),
        int_param(row.body_size_bytes),
        pg_time_param(row.initial_next_attempt_after),
        int_param(row.max_attempts),
        int_param(row.ttl_seconds),
        PgParam::text(row.requires_ack ? "true" : "false"),
        row.ack_timeout_seconds ? int_param(*row.ack_timeout_seconds) : PgParam::null(),
        // The engine's clock, as on SQLite: the lifetime is measured against the same clock that
        // later reads "now", never the database server's.
        pg_time_param(clock_()),
    };
    auto result = run_queue_statement(**conn, PG_ENQUEUE_SQL, params, "enqueue_outbound");
    MORVA_TRY(result);
    if (result->rows() != 1)
      return std::unexpected(rules::backend("enqueue_outbound", "no queue_id returned"));
    std::string queue_id(result->text(0, 0));
    notify_outbound_rows_added(backend_.get());
    return queue_id;
  }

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
    const Timestamp now = clock_();
    auto until = rules::check_claim(batch_size, claim_duration_seconds, now);
    MORVA_TRY(until);
    auto rows = claim_rows(batch_size, claimed_by, spread, now, *until);
    if (rows) turns_->remember_claim(*rows, *until, now);
    return rows;
  }

  QueueResult<void> mark_transport_delivered(std::string_view queue_id, std::string_view claimed_by,
                                             std::string_view transport) override {
    const DeliveredMark mark{queue_id, transport};
    return std::move(mark_delivered(std::span(&mark, 1), claimed_by).front());
  }

  std::vector<QueueResult<void>> mark_transport_delivered_each(std::span<const DeliveredMark> marks,
                                                               std::string_view claimed_by) override {
    return mark_delivered(marks, claimed_by);
  }

  QueueResult<records::FailureOutcome> mark_transport_failed(
      std::string_view queue_id, std::string_view claimed_by, std::string_view error_class,
      std::string_view error_detail, std::string_view transport, Timestamp next_attempt_after) override {
    reported(queue_id);
    return mark_failed(queue_id, claimed_by, error_class, error_detail, transport, next_attempt_after);
  }

 private:
  // The rows of one claim (claim_pending_outbound once its arguments are checked).
  QueueResult<std::vector<OutboundQueueRow>> claim_rows(std::int64_t batch_size, std::string_view claimed_by,
                                                        const ClaimSpread& spread, Timestamp now,
                                                        Timestamp until) {
    auto conn = connection();
    MORVA_TRY(conn);
    // One statement, so one round trip and row locks held only while it runs. A claimed row that
    // does not read is reported (its id; the decoder's text names table and column) and given back
    // as it was, and the claim is made again for the places left without it, so it stays pending
    // and one damaged row never holds back the queue. Each pass leaves out at least one more row.
    std::vector<std::string> damaged;
    std::vector<OutboundQueueRow> rows;
    static const std::string spread_pick_sql =
        fmt::format(fmt::runtime(PG_SPREAD_PICK_SQL), CLAIM_SPREAD_SCAN, PG_CLAIM_UPDATE);
    static const std::string spread_scan_sql =
        fmt::format(fmt::runtime(PG_SPREAD_CLAIM_SQL), CLAIM_SPREAD_SCAN, PG_CLAIM_UPDATE);
    const bool spread_out = spread.one_per_destination || !spread.excluded_destinations.empty();
    bool scan_locked = false;  // the pick claimed nothing: look past the rows others hold
    for (;;) {
      std::string excluded = "{";
      for (const std::string& id : damaged) excluded += (excluded.size() > 1 ? "," : "") + id;
      excluded += "}";
      const std::int64_t wanted = batch_size - static_cast<std::int64_t>(rows.size());
      const PgParam params[] = {pg_time_param(now),
                                int_param(wanted),
                                pg_time_param(until),
                                PgParam::text(claimed_by),
                                PgParam::text(excluded),
                                pg_text_array_param(spread.excluded_destinations),
                                PgParam::text(spread.one_per_destination ? "true" : "false")};
      auto result = run_queue_statement(
          **conn,
          !spread_out   ? claim_sql(wanted)
          : scan_locked ? spread_scan_sql
                        : spread_pick_sql,
          spread_out ? std::span<const PgParam>(params) : std::span<const PgParam>(params).first(5),
          "claim_pending_outbound");
      // Rows claimed by an earlier pass are handed out even when a later step fails: they are
      // this claimer's until their claim runs out.
      if (!result)
        return rows.empty()
                   ? QueueResult<std::vector<OutboundQueueRow>>(std::unexpected(std::move(result.error())))
                   : std::move(rows);
      const std::size_t known = damaged.size();
      const PgOutboundQueueColumns columns(*result);
      for (int r = 0; r < result->rows(); ++r) {
        const PgRow at{&*result, r};
        auto row = pg_outbound_queue_row_at(at, columns);
        if (row) {
          rows.push_back(std::move(*row));
          continue;
        }
        auto id = pg_read<std::string>(at, "queue_id");
        if (!id) return std::unexpected(std::move(row.error()));
        report_skipped_row("claim_pending_outbound", *id, row.error().message());
        auto prior = pg_read<std::optional<std::string>>(at, "prior_attempt_at");
        const PgParam unclaim[] = {PgParam::text(*id), PgParam::text(claimed_by),
                                   prior && *prior ? PgParam::text(**prior) : PgParam::null()};
        // Not given back (a failed step), the row returns to pending when its claim runs out.
        if (prior)
          (void)run_queue_statement(**conn, PG_UNCLAIM_SQL, unclaim, "claim_pending_outbound unclaim");
        damaged.push_back(std::move(*id));
      }
      if (spread_out && !scan_locked && result->rows() == 0) {
        scan_locked = true;
        continue;
      }
      if (damaged.size() == known || static_cast<std::int64_t>(rows.size()) >= batch_size) return rows;
    }
  }

  // mark_transport_failed once its row is no longer out.
  QueueResult<records::FailureOutcome> mark_failed(std::string_view queue_id, std::string_view claimed_by,
                                                   std::string_view error_class,
                                                   std::string_view error_detail, std::string_view transport,
                                                   Timestamp next_attempt_after) {
    if (!names_a_row(queue_id))
      return std::unexpected(rules::invalid_transition(rules::not_in(queue_id, "sending")));
    const Timestamp now = clock_();
    auto conn = connection();
    MORVA_TRY(conn);
    PgTransaction tx(**conn);
    if (auto begun = tx.begin(); !begun)
      return std::unexpected(rules::backend("begin tx", begun.error().message));
    const PgParam key[] = {PgParam::text(queue_id)};
    auto state = run_queue_statement(**conn, PG_ATTEMPT_STATE_SQL, key, "mark_transport_failed lookup");
    MORVA_TRY(state);
    if (state->rows() == 0)
      return std::unexpected(rules::invalid_transition(rules::not_in(queue_id, "sending")));
    const PgRow row{&*state, 0};
    auto count = pg_queue_get_i32_at(row, 0);
    MORVA_TRY(count);
    auto max = pg_queue_get_i32_at(row, 1);
    MORVA_TRY(max);
    auto enqueued = pg_queue_get_ts_at(row, 2);
    MORVA_TRY(enqueued);
    auto ttl = pg_queue_get_i64_at(row, 3);
    MORVA_TRY(ttl);
    auto holder = pg_family_get<PgQueueFamily, std::optional<std::string>>(row, 4);
    MORVA_TRY(holder);
    if (*holder != claimed_by)
      return std::unexpected(rules::invalid_transition(rules::held_by_another_claim(queue_id)));
    const bool ttl_passed = rules::more_than_passed(*enqueued, *ttl, now);
    records::FailureOutcome outcome = records::failure_outcome::Abandoned{};
    if (auto reason = rules::abandon_reason(*count, *max, ttl_passed)) {
      const PgParam params[] = {pg_time_param(now),         PgParam::text(records::column_text(*reason)),
                                PgParam::text(error_class), PgParam::text(error_detail),
                                PgParam::text(transport),   PgParam::text(queue_id)};
      MORVA_TRY(run_queue_statement(**conn, PG_ABANDON_FAILED_SQL, params, "mark abandoned"));
    } else {
      const PgParam params[] = {pg_time_param(next_attempt_after), PgParam::text(error_class),
                                PgParam::text(error_detail), PgParam::text(transport),
                                PgParam::text(queue_id)};
      MORVA_TRY(run_queue_statement(**conn, PG_RETRY_FAILED_SQL, params, "mark retrying"));
      outcome = records::failure_outcome::Retrying{*count};
    }
    if (auto committed = tx.commit(); !committed)
      return std::unexpected(rules::backend("commit mark_transport_failed", committed.error().message));
    return outcome;
  }

  // The row is no longer out: a mark waiting for its claim-mates stops counting it.
  void reported(std::string_view queue_id) {
    std::scoped_lock lock(turns_->mutex);
    turns_->reported(queue_id);
  }

 public:
  QueueResult<void> mark_replay_resolved(std::string_view queue_id,
                                         std::string_view responder_key_id) override {
    if (!names_a_row(queue_id)) return {};
    const Timestamp now = clock_();
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {pg_time_param(now), PgParam::text(queue_id), PgParam::text(responder_key_id)};
    MORVA_TRY(run_queue_statement(**conn, PG_REPLAY_RESOLVED_SQL, params, "mark_replay_resolved"));
    return {};
  }

  QueueResult<std::optional<OutboundQueueRow>> match_ack_to_outbound(
      const records::Sha256Bytes& in_reply_to_sha256, std::string_view ack_sender_key_id) override {
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {PgParam::bytes(in_reply_to_sha256), PgParam::text(ack_sender_key_id)};
    auto result =
        run_queue_statement(**conn, select_where(PG_ACK_MATCH_CONDITION), params, "match_ack_to_outbound");
    MORVA_TRY(result);
    return first_queue_row(*result, "match_ack_to_outbound");
  }

  QueueResult<void> mark_ack_received(std::string_view queue_id, std::string_view ack_sender_key_id,
                                      ByteView ack_envelope_bytes) override {
    constexpr std::string_view label = "mark_ack_received";
    if (!names_a_row(queue_id)) return std::unexpected(rules::refused_ack(queue_id, std::nullopt));
    const Timestamp now = clock_();
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {PgParam::bytes(ack_envelope_bytes), pg_time_param(now), PgParam::text(queue_id),
                              PgParam::text(ack_sender_key_id)};
    auto result = run_queue_statement(**conn, PG_ACK_RECEIVED_SQL, params, label);
    MORVA_TRY(result);
    if (result->affected_rows() > 0) return {};
    auto found = pg_read_guard(**conn, queue_id, label);
    MORVA_TRY(found);
    return std::unexpected(rules::refused_ack(queue_id, *found));
  }

  QueueResult<std::int64_t> sweep_ack_timeouts() override {
    constexpr std::string_view label = "sweep_ack_timeouts";
    const Timestamp now = clock_();
    auto retry_at = rules::add_seconds(now, ACK_RETRY_DELAY_SECONDS);
    if (!retry_at) return std::unexpected(rules::invalid_argument("now + 60 seconds is out of range"));
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {pg_time_param(now), pg_time_param(*retry_at)};
    auto result = run_queue_statement(**conn, PG_ACK_SWEEP_SQL, params, label);
    MORVA_TRY(result);
    auto count = pg_queue_get_i64_at(PgRow{&*result, 0}, 0);
    MORVA_TRY(count);
    return *count;
  }

  QueueResult<std::int64_t> sweep_ttl_expired() override {
    return changed_rows(PG_TTL_SWEEP_SQL, "sweep_ttl_expired");
  }

  QueueResult<std::int64_t> sweep_expired_claims() override {
    return changed_rows(PG_EXPIRED_CLAIMS_SQL, "sweep_expired_claims");
  }

  QueueResult<std::optional<OutboundQueueRow>> outbound_status(std::string_view queue_id) override {
    if (!names_a_row(queue_id)) return std::optional<OutboundQueueRow>();
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {PgParam::text(queue_id)};
    auto result = run_queue_statement(**conn, select_where("queue_id = $1::uuid"), params, "outbound_status");
    MORVA_TRY(result);
    return first_queue_row(*result, "outbound_status");
  }

  QueueResult<std::vector<OutboundQueueRow>> list_outbound(const records::OutboundFilter& filter,
                                                           std::int64_t limit) override {
    MORVA_TRY(rules::check_limit(limit));
    std::string sql = select_where("1=1");
    std::vector<PgParam> params;
    auto add = [&](std::string_view condition, PgParam value) {
      params.push_back(std::move(value));
      sql += fmt::format(" AND {} ${}", condition, params.size());
    };
    if (filter.status) add("status =", PgParam::text(records::column_text(*filter.status)));
    if (filter.destination_key_id) add("destination_key_id =", PgParam::text(*filter.destination_key_id));
    if (filter.sender_key_id) add("sender_key_id =", PgParam::text(*filter.sender_key_id));
    if (filter.message_type) add("message_type =", PgParam::text(*filter.message_type));
    if (filter.enqueued_after) add("enqueued_at >=", pg_time_param(*filter.enqueued_after));
    params.push_back(int_param(limit));
    sql += fmt::format(" ORDER BY enqueued_at ASC LIMIT ${}", params.size());
    auto conn = connection();
    MORVA_TRY(conn);
    auto result = run_queue_statement(**conn, sql, params, "list_outbound");
    MORVA_TRY(result);
    return decode_rows(*result, "list_outbound");
  }

  QueueResult<void> cancel_outbound(std::string_view queue_id) override {
    if (!names_a_row(queue_id)) return {};
    const Timestamp now = clock_();
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {pg_time_param(now), PgParam::text(queue_id)};
    MORVA_TRY(run_queue_statement(**conn, PG_CANCEL_SQL, params, "cancel_outbound"));
    return {};
  }

  QueueResult<void> replay_abandoned(std::string_view queue_id) override {
    if (!names_a_row(queue_id))
      return std::unexpected(rules::invalid_transition(rules::not_in(queue_id, "abandoned")));
    const Timestamp now = clock_();
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {pg_time_param(now), PgParam::text(queue_id)};
    auto result = run_queue_statement(**conn, PG_REPLAY_ABANDONED_SQL, params, "replay_abandoned");
    MORVA_TRY(result);
    if (result->affected_rows() == 0)
      return std::unexpected(rules::invalid_transition(rules::not_in(queue_id, "abandoned")));
    return {};
  }

  QueueResult<void> hold_outbound(std::string_view queue_id, std::string_view claimed_by,
                                  Timestamp next_attempt_after) override {
    constexpr std::string_view label = "hold_outbound";
    reported(queue_id);
    if (!names_a_row(queue_id))
      return std::unexpected(rules::refused_transport_report(queue_id, std::nullopt));
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {pg_time_param(next_attempt_after), PgParam::text(queue_id),
                              PgParam::text(claimed_by)};
    auto result = run_queue_statement(**conn, PG_HOLD_SQL, params, label);
    MORVA_TRY(result);
    if (result->affected_rows() > 0) return {};
    auto found = pg_read_guard(**conn, queue_id, label);
    MORVA_TRY(found);
    return std::unexpected(rules::refused_transport_report(queue_id, *found));
  }

  QueueResult<std::int64_t> reschedule_destination(std::string_view destination_key_id,
                                                   std::optional<Timestamp> after, Timestamp through,
                                                   Timestamp to) override {
    constexpr std::string_view label = "reschedule_destination";
    if (destination_key_id.empty())
      return std::unexpected(rules::invalid_argument("destination_key_id is empty"));
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {pg_time_param(to), PgParam::text(destination_key_id),
                              after ? pg_time_param(*after) : PgParam::null(), pg_time_param(through)};
    auto result = run_queue_statement(**conn, PG_RESCHEDULE_DESTINATION_SQL, params, label);
    MORVA_TRY(result);
    return static_cast<std::int64_t>(result->affected_rows());
  }

  QueueResult<std::int64_t> park_claimed(std::span<const ParkedRow> rows,
                                         std::string_view claimed_by) override {
    constexpr std::string_view label = "park_claimed";
    std::vector<std::string> ids, destinations, untils;
    for (const ParkedRow& row : rows) {
      reported(row.queue_id);
      if (!names_a_row(row.queue_id)) continue;  // no such row is in any claim
      ids.emplace_back(row.queue_id);
      destinations.emplace_back(row.destination_key_id);
      untils.push_back(pg_timestamp_text(row.until));
    }
    if (ids.empty()) return 0;
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {pg_text_array_param(ids), pg_text_array_param(destinations),
                              pg_text_array_param(untils), PgParam::text(claimed_by)};
    auto result = run_queue_statement(**conn, PG_PARK_SQL, params, label);
    MORVA_TRY(result);
    auto count = pg_queue_get_i64_at(PgRow{&*result, 0}, 0);
    MORVA_TRY(count);
    return *count;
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
    auto conn = connection();
    MORVA_TRY(conn);
    PgTransaction tx(**conn);
    if (auto begun = tx.begin(); !begun)
      return std::unexpected(rules::backend("begin tx", begun.error().message));
    const Bytes id(message_id.begin(), message_id.end());
    const PgParam sender[] = {PgParam::text(sender_key_id), PgParam::text(receiver_key_id)};
    auto next = run_queue_statement(**conn, PG_INTAKE_NEXT_SEQ_SQL, sender, label);
    MORVA_TRY(next);
    auto seq = pg_queue_get_i64_at(PgRow{&*next, 0}, 0);
    MORVA_TRY(seq);
    const PgParam find[] = {PgParam::text(sender_key_id), PgParam::bytes(id), pg_time_param(*cutoff),
                            PgParam::text(receiver_key_id)};
    auto found = find_intake(**conn, find, label);
    MORVA_TRY(found);
    if (found->repeat) return *found->repeat;  // rolled back
    if (found->forgotten) {
      const PgParam key[] = {PgParam::text(sender_key_id), PgParam::bytes(id),
                             PgParam::text(receiver_key_id)};
      MORVA_TRY(run_queue_statement(**conn, PG_INTAKE_FORGET_SQL, key, label));
    }
    const PgParam bound[] = {PgParam::text(sender_key_id), int_param(*seq), int_param(per_sender_limit),
                             PgParam::text(receiver_key_id)};
    std::vector<std::string> beyond_seqs;
    if (rules::past_intake_bound(*seq, per_sender_limit)) {
      auto beyond = run_queue_statement(**conn, PG_INTAKE_BEYOND_SQL, bound, label);
      MORVA_TRY(beyond);
      for (int i = 0; i < beyond->rows(); ++i) {
        const PgRow at{&*beyond, i};
        auto waiting = pg_family_get<PgQueueFamily, bool>(at, 1);
        MORVA_TRY(waiting);
        if (*waiting) return DurableTake{DurableTake::Kind::Full, std::nullopt, false};  // rolled back
        auto beyond_seq = pg_queue_get_i64_at(at, 0);
        MORVA_TRY(beyond_seq);
        beyond_seqs.push_back(std::to_string(*beyond_seq));
      }
    }
    const PgParam row[] = {PgParam::text(sender_key_id),
                           PgParam::bytes(id),
                           PgParam::bytes(body_sha256),
                           int_param(*seq),
                           pg_time_param(now),
                           int_param(static_cast<std::int64_t>(event.kind)),
                           PgParam::bytes(event.payload),
                           PgParam::text(receiver_key_id)};
    MORVA_TRY(run_queue_statement(**conn, PG_INTAKE_INSERT_SQL, row, label));
    if (!beyond_seqs.empty()) {
      const PgParam trim[] = {PgParam::text(receiver_key_id), PgParam::text(sender_key_id),
                              pg_text_array_param(beyond_seqs)};
      MORVA_TRY(run_queue_statement(**conn, PG_INTAKE_BOUND_SQL, trim, label));
    }
    if (auto committed = tx.commit(); !committed)
      return std::unexpected(rules::backend("commit " + std::string(label), committed.error().message));
    return DurableTake{};
  }

  QueueResult<std::optional<DurableTake>> find_durable_message(std::string_view receiver_key_id,
                                                               std::string_view sender_key_id,
                                                               const DurableMessageId& message_id,
                                                               std::int64_t retention_seconds) override {
    auto cutoff = rules::check_intake(retention_seconds, 1, clock_());
    MORVA_TRY(cutoff);
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam find[] = {PgParam::text(sender_key_id),
                            PgParam::bytes(Bytes(message_id.begin(), message_id.end())),
                            pg_time_param(*cutoff), PgParam::text(receiver_key_id)};
    auto found = find_intake(**conn, find, "find_durable_message");
    MORVA_TRY(found);
    return std::move(found->repeat);
  }

  QueueResult<void> hand_durable_message(std::string_view receiver_key_id, std::string_view sender_key_id,
                                         const DurableMessageId& message_id) override {
    auto conn = connection();
    MORVA_TRY(conn);
    const Bytes id(message_id.begin(), message_id.end());
    const PgParam key[] = {PgParam::text(sender_key_id), PgParam::bytes(id), PgParam::text(receiver_key_id)};
    MORVA_TRY(run_queue_statement(**conn, PG_INTAKE_HANDED_SQL, key, "hand_durable_message"));
    return {};
  }

  QueueResult<void> raise_replay_horizon(std::string_view receiver_key_id, std::string_view sender_key_id,
                                         std::string_view life_id, Timestamp at, ByteView nonce) override {
    constexpr std::string_view label = "raise_replay_horizon";
    auto nanos = rules::horizon_nanos(at);
    MORVA_TRY(nanos);
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {PgParam::text(receiver_key_id), PgParam::text(sender_key_id),
                              PgParam::text(life_id), int_param(*nanos), PgParam::bytes(nonce)};
    PgTransaction tx(**conn);
    if (auto begun = tx.begin(); !begun)
      return std::unexpected(rules::backend("begin tx", begun.error().message));
    auto widened = run_queue_statement(**conn, PG_HORIZON_WIDEN_SQL, std::span(params, 4), label);
    MORVA_TRY(widened);
    if (widened->affected_rows() == 0) {
      // A life's first envelope from this sender: its span, and the older ones joined down to the bound.
      MORVA_TRY(run_queue_statement(**conn, PG_HORIZON_NEW_LIFE_SQL, std::span(params, 4), label));
      auto found = run_queue_statement(**conn, PG_HORIZON_OTHER_LIVES_SQL, std::span(params, 3), label);
      MORVA_TRY(found);
      std::vector<rules::LifeSpan> others;
      for (int r = 0; r < found->rows(); ++r) {
        const PgRow at_row{&*found, r};
        auto id = pg_family_get<PgQueueFamily, std::string>(at_row, 0);
        MORVA_TRY(id);
        auto low = pg_queue_get_i64_at(at_row, 1);
        MORVA_TRY(low);
        auto high = pg_queue_get_i64_at(at_row, 2);
        MORVA_TRY(high);
        others.push_back({std::move(*id), *low, *high});
      }
      const rules::JoinedLives joined = rules::join_lives(std::move(others), MAX_REPLAY_LIVES - 1);
      for (const rules::LifeSpan& span : joined.changed) {
        const PgParam row[] = {params[0], params[1], PgParam::text(span.life_id), int_param(span.low_ns),
                               int_param(span.high_ns)};
        MORVA_TRY(run_queue_statement(**conn, PG_HORIZON_JOIN_SQL, row, label));
        MORVA_TRY(run_queue_statement(**conn, PG_TAKEN_DROP_SQL, std::span(row, 3), label));
      }
      for (const std::string& id : joined.dropped) {
        const PgParam row[] = {params[0], params[1], PgParam::text(id)};
        MORVA_TRY(run_queue_statement(**conn, PG_HORIZON_DROP_SQL, row, label));
        MORVA_TRY(run_queue_statement(**conn, PG_TAKEN_DROP_SQL, row, label));
      }
    }
    MORVA_TRY(run_queue_statement(**conn, PG_TAKEN_LIST_SQL, params, label));
    // Past the bound the life forgets the earliest it listed, and refuses all dated up to them.
    const PgParam bound[] = {params[0], params[1], params[2],
                             int_param(static_cast<std::int64_t>(MAX_REPLAY_TAKEN_LISTED))};
    auto cut = run_queue_statement(**conn, PG_TAKEN_CUT_SQL, bound, label);
    MORVA_TRY(cut);
    if (cut->rows() > 0) {
      auto at_ns = pg_queue_get_i64_at(PgRow{&*cut, 0}, 0);
      MORVA_TRY(at_ns);
      const PgParam forget[] = {params[0], params[1], params[2], int_param(*at_ns)};
      MORVA_TRY(run_queue_statement(**conn, PG_TAKEN_FORGET_SQL, forget, label));
      MORVA_TRY(run_queue_statement(**conn, PG_HORIZON_FORGOTTEN_SQL, forget, label));
    }
    if (auto committed = tx.commit(); !committed)
      return std::unexpected(rules::backend("commit " + std::string(label), committed.error().message));
    return {};
  }

  QueueResult<std::vector<ReplayHorizon>> replay_horizons(std::string_view receiver_key_id) override {
    constexpr std::string_view label = "replay_horizons";
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam receiver[] = {PgParam::text(receiver_key_id)};
    auto found = run_queue_statement(**conn, PG_HORIZONS_SQL, receiver, label);
    MORVA_TRY(found);
    std::vector<ReplayHorizon> horizons;
    std::map<std::pair<std::string, std::string>, std::size_t> by_life;
    for (int r = 0; r < found->rows(); ++r) {
      const PgRow at{&*found, r};
      auto sender = pg_family_get<PgQueueFamily, std::string>(at, 0);
      MORVA_TRY(sender);
      auto life = pg_family_get<PgQueueFamily, std::string>(at, 1);
      MORVA_TRY(life);
      auto low = pg_queue_get_i64_at(at, 2);
      MORVA_TRY(low);
      auto high = pg_queue_get_i64_at(at, 3);
      MORVA_TRY(high);
      ReplayHorizon& h = horizons.emplace_back();
      h.sender_key_id = *sender;
      h.low = Timestamp::from_unix_nanos(*low);
      h.high = Timestamp::from_unix_nanos(*high);
      if (!found->is_null(r, 4)) {
        auto forgotten = pg_queue_get_i64_at(at, 4);
        MORVA_TRY(forgotten);
        h.forgotten_to = Timestamp::from_unix_nanos(*forgotten);
      }
      by_life.emplace(std::pair{std::move(*sender), std::move(*life)}, horizons.size() - 1);
    }
    auto listed = run_queue_statement(**conn, PG_TAKEN_SQL, receiver, label);
    MORVA_TRY(listed);
    for (int r = 0; r < listed->rows(); ++r) {
      const PgRow at{&*listed, r};
      auto sender = pg_family_get<PgQueueFamily, std::string>(at, 0);
      MORVA_TRY(sender);
      auto life = pg_family_get<PgQueueFamily, std::string>(at, 1);
      MORVA_TRY(life);
      auto at_ns = pg_queue_get_i64_at(at, 2);
      MORVA_TRY(at_ns);
      auto nonce = pg_family_get<PgQueueFamily, Bytes>(at, 3);
      MORVA_TRY(nonce);
      // A listing whose span is gone lists nothing that is refused.
      const auto span = by_life.find(std::pair{std::move(*sender), std::move(*life)});
      if (span != by_life.end())
        horizons[span->second].taken.push_back({Timestamp::from_unix_nanos(*at_ns), std::move(*nonce)});
    }
    return horizons;
  }

  QueueResult<std::vector<WaitingDurableEvent>> waiting_durable_events(std::string_view receiver_key_id,
                                                                       std::uint32_t kind,
                                                                       std::int64_t limit) override {
    constexpr std::string_view label = "waiting_durable_events";
    MORVA_TRY(rules::check_limit(limit));
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {int_param(static_cast<std::int64_t>(kind)), int_param(limit),
                              PgParam::text(receiver_key_id)};
    auto found = run_queue_statement(**conn, PG_INTAKE_WAITING_SQL, params, label);
    MORVA_TRY(found);
    return read_waiting(*found, true);
  }

  QueueResult<std::vector<WaitingDurableEvent>> sweep_durable_intake(std::string_view receiver_key_id,
                                                                     std::int64_t retention_seconds,
                                                                     std::int64_t wait_seconds) override {
    constexpr std::string_view label = "sweep_durable_intake";
    const Timestamp now = clock_();
    auto forget = rules::check_intake(retention_seconds, 1, now);
    MORVA_TRY(forget);
    auto drop = rules::check_intake(wait_seconds, 1, now);
    MORVA_TRY(drop);
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam drop_at[] = {pg_time_param(*drop), PgParam::text(receiver_key_id)};
    auto dropped = run_queue_statement(**conn, PG_INTAKE_DROP_SQL, drop_at, label);
    MORVA_TRY(dropped);
    auto events = read_waiting(*dropped, false);
    MORVA_TRY(events);
    const PgParam forget_at[] = {pg_time_param(*forget), PgParam::text(receiver_key_id)};
    MORVA_TRY(run_queue_statement(**conn, PG_INTAKE_EXPIRE_SQL, forget_at, label));
    return events;
  }

  QueueResult<void> answer_durable_message(std::string_view receiver_key_id, std::string_view sender_key_id,
                                           const records::Sha256Bytes& body_sha256,
                                           std::string_view answer_queue_id) override {
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {PgParam::text(sender_key_id), PgParam::bytes(body_sha256),
                              PgParam::text(answer_queue_id), PgParam::text(receiver_key_id)};
    MORVA_TRY(run_queue_statement(**conn, PG_INTAKE_ANSWER_SQL, params, "answer_durable_message"));
    return {};
  }

 private:
  static constexpr std::string_view DELIVERED_LABEL = "mark_transport_delivered";
  static constexpr std::size_t kCompanyRounds = 8;  // a dispatcher's sends in flight
  // How long a writer waits for the next of its marks' claim-mates, and for all of them.
  static constexpr std::chrono::microseconds kCompanyWaitEach{50};
  static constexpr std::chrono::microseconds kCompanyWaitInAll{1000};

  // Every mark read at one time of the clock and written in its turn; an answer a mark.
  std::vector<QueueResult<void>> mark_delivered(std::span<const DeliveredMark> marks,
                                                std::string_view claimed_by) {
    const Timestamp now = clock_();
    std::vector<QueueResult<void>> marked(marks.size(),
                                          std::unexpected(rules::backend(DELIVERED_LABEL, "not written")));
    std::vector<PendingMark> pending;
    pending.reserve(marks.size());
    for (std::size_t i = 0; i < marks.size(); ++i) {
      if (names_a_row(marks[i].queue_id))
        pending.push_back({marks[i].queue_id, marks[i].transport, claimed_by, now, &marked[i]});
      else
        marked[i] = std::unexpected(rules::refused_transport_report(marks[i].queue_id, std::nullopt));
    }
    if (!pending.empty()) write_in_turn(pending);
    return marked;
  }

  // Waits while another caller writes; the first to find no writer writes every call waiting.
  void write_in_turn(std::span<PendingMark> marks) {
    MarkCall call{marks};
    std::unique_lock lock(turns_->mutex);
    turns_->waiting.push_back(&call);
    turns_->last_arrival = std::chrono::steady_clock::now();
    // The gathering writer is woken only by the mark that completes its company: the others'
    // arrival times carry its wait on, so it is not woken (and put to sleep again) once a mark.
    if (turns_->gathering && !turns_->mates_on_their_way()) turns_->arrived.notify_one();
    while (!call.written) {
      if (turns_->writing) {
        turns_->turn.wait(lock);
        continue;
      }
      turns_->writing = true;
      // Marks that came in company last time (a host's sends ending together, each on a thread
      // of its own) are likely on their way now. While the claims of the marks waiting have rows
      // that no report has reached, each newcomer is waited for a little (a mate still being sent
      // after that is written next time, and the wait ends as soon as every mate is in);
      // otherwise the others' threads are given the processor while they keep arriving. Either
      // way they join this statement rather than each wait for the next. A caller alone waits
      // for nothing.
      if (turns_->last_calls > 1) {
        const auto started = std::chrono::steady_clock::now();
        const auto last = started + kCompanyWaitInAll;
        turns_->gathering = true;
        while (turns_->mates_on_their_way()) {
          // From the newest arrival, or from the start for a writer that waited for its turn.
          const auto until = std::min(std::max(turns_->last_arrival, started) + kCompanyWaitEach, last);
          if (std::chrono::steady_clock::now() >= until) break;
          turns_->arrived.wait_until(lock, until);
        }
        turns_->gathering = false;
        for (std::size_t seen = turns_->waiting.size(), round = 0;
             !turns_->mates_on_their_way() && round < kCompanyRounds; ++round) {
          lock.unlock();
          std::this_thread::yield();
          lock.lock();
          if (turns_->waiting.size() == seen) break;
          seen = turns_->waiting.size();
        }
      }
      const std::vector<MarkCall*> taken = std::exchange(turns_->waiting, {});
      turns_->last_calls = taken.size();
      for (const MarkCall* each : taken)
        for (const PendingMark& mark : each->marks) turns_->reported(mark.queue_id);
      lock.unlock();
      std::exception_ptr thrown;
      try {
        write_marks(taken);
      } catch (...) {
        thrown = std::current_exception();  // the others keep their "not written"
      }
      lock.lock();
      for (MarkCall* each : taken) each->written = true;
      turns_->writing = false;
      // Woken with the lock free, the callers do not each block on it again as they return.
      lock.unlock();
      turns_->turn.notify_all();
      if (thrown) std::rethrow_exception(thrown);
      return;  // this call was among those taken
    }
  }

  // The calls' marks, each call's in its order, on one connection. A row named more than once is
  // written once a statement: a later naming waits for the next one only when the row is still
  // claimed by its claimer, and is refused at once otherwise, as the same marks one by one would
  // be. A statement that fails fails every mark in it and after it.
  void write_marks(std::span<MarkCall* const> calls) {
    std::vector<PendingMark*> waiting;
    for (MarkCall* call : calls)
      for (PendingMark& mark : call->marks) waiting.push_back(&mark);
    const auto fail = [](std::span<PendingMark* const> marks, const records::OutboundQueueError& error) {
      for (PendingMark* mark : marks) *mark->result = std::unexpected(error);
    };
    auto conn = connection();
    if (!conn) return fail(waiting, conn.error());
    // A row this write marked (no guard) or the guard that refused a mark of it.
    std::map<std::string_view, std::optional<rules::RowGuard>> seen;
    while (!waiting.empty()) {
      std::vector<PendingMark*> written, later;
      std::set<std::string_view> named;
      for (PendingMark* mark : waiting) {
        if (named.contains(mark->queue_id)) {
          later.push_back(mark);
          continue;
        }
        if (auto it = seen.find(mark->queue_id); it != seen.end()) {
          const std::optional<rules::RowGuard>& guard = it->second;
          if (!guard || guard->status != records::OutboundStatus::Sending ||
              guard->claimed_by != mark->claimed_by) {
            *mark->result = std::unexpected(rules::refused_transport_report(mark->queue_id, guard));
            continue;
          }
        }
        written.push_back(mark);
        named.insert(mark->queue_id);
      }
      // Rows locked in one order by every writer, so two statements over the same rows (a mark
      // of a claim that has since passed to another) wait for each other and never deadlock.
      std::ranges::sort(written, {}, &PendingMark::queue_id);
      auto done = write_statement(**conn, written);
      if (!done) {
        fail(written, done.error());
        return fail(later, done.error());
      }
      for (std::size_t k = 0; k < written.size(); ++k) {
        PendingMark& mark = *written[k];
        if ((*done)[k]) {
          *mark.result = {};
          seen[mark.queue_id] = std::nullopt;
          continue;
        }
        auto found = pg_read_guard(**conn, mark.queue_id, DELIVERED_LABEL);
        if (!found) {
          *mark.result = std::unexpected(std::move(found.error()));
          continue;
        }
        *mark.result = std::unexpected(rules::refused_transport_report(mark.queue_id, *found));
        seen[mark.queue_id] = std::move(*found);  // no row: refused as a marked one is
      }
      waiting = std::move(later);
    }
  }

  // One statement for `marks` (one row each); whether each was marked.
  static QueueResult<std::vector<bool>> write_statement(PgConn& conn, std::span<PendingMark* const> marks) {
    if (marks.size() == 1) {
      const PendingMark& mark = *marks.front();
      const PgParam params[] = {pg_time_param(mark.at), PgParam::text(mark.transport),
                                PgParam::text(mark.queue_id), PgParam::text(mark.claimed_by)};
      auto result = run_queue_statement(conn, PG_DELIVERED_SQL, params, DELIVERED_LABEL);
      MORVA_TRY(result);
      return std::vector<bool>{result->affected_rows() > 0};
    }
    std::vector<std::string> times, ids, transports, claimers;
    for (const PendingMark* mark : marks) {
      times.push_back(pg_timestamp_text(mark->at));
      ids.emplace_back(mark->queue_id);
      transports.emplace_back(mark->transport);
      claimers.emplace_back(mark->claimed_by);
    }
    const PgParam params[] = {pg_text_array_param(times), pg_text_array_param(ids),
                              pg_text_array_param(transports), pg_text_array_param(claimers)};
    auto result = run_queue_statement(conn, PG_DELIVERED_EACH_SQL, params, DELIVERED_LABEL);
    MORVA_TRY(result);
    std::vector<bool> done(marks.size(), false);
    for (int r = 0; r < result->rows(); ++r) {
      auto place = pg_queue_get_i64_at(PgRow{&*result, r}, 0);
      MORVA_TRY(place);
      if (*place >= 1 && static_cast<std::size_t>(*place) <= marks.size())
        done[static_cast<std::size_t>(*place - 1)] = true;
    }
    return done;
  }

  QueueResult<PooledConnection> connection() const {
    auto conn = backend_->pool_get();
    if (!conn) return std::unexpected(rules::backend("pool", conn.error().message()));
    return std::move(*conn);
  }

  QueueResult<std::int64_t> changed_rows(std::string_view sql, std::string_view label) {
    const Timestamp now = clock_();
    auto conn = connection();
    MORVA_TRY(conn);
    const PgParam params[] = {pg_time_param(now)};
    auto result = run_queue_statement(**conn, sql, params, label);
    MORVA_TRY(result);
    return static_cast<std::int64_t>(result->affected_rows());
  }

  std::shared_ptr<PostgresBackend> backend_;
  QueueClock clock_;
  std::shared_ptr<DeliveredMarkTurns> turns_;
};

}  // namespace

std::shared_ptr<OutboundQueue> postgres_outbound_queue(std::shared_ptr<PostgresBackend> backend,
                                                       QueueClock clock) {
  return std::make_shared<PostgresOutboundQueue>(std::move(backend), std::move(clock));
}

}  // namespace morva::persist::store
