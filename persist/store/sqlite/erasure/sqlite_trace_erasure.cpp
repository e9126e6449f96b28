// The SQLite erasure's mark, turns and resumption (sqlite_trace_erasure.hpp). Each turn deletes a
// run of the subject's events first, so the "no event left in the trace" guard of its LLM-call and
// detection steps sees the erasure's own deletes: a trace whose events span two turns is emptied,
// and its calls go, in the later one.
#include "persist/store/sqlite/erasure/sqlite_trace_erasure.hpp"

#include "base/fork_pause.hpp"
#include "base/json/json.hpp"
#include "base/log.hpp"
#include "base/try.hpp"
#include "persist/store/blobs/blob_holders.hpp"
#include "persist/store/directory/directory_rosters_steps.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_bulk_turns.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_write_hold.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <span>
#include <sys/file.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace morva::persist::store {
// A unity build sets this file beside the store's others: its helpers keep a namespace of their own.
namespace trace_erasure_steps {
namespace {

constexpr std::string_view LOG_TARGET = "morva_persist::store::sqlite";

// ---- statements ----

// The guard shared by the LLM-call and detection steps: the trace has no event left. One pass over
// the calls' trace index for the whole id list (a JSON array).
constexpr std::string_view SQLITE_LLM_CALLS_OF_EMPTIED_TRACES =
    "DELETE FROM trace_llm_calls WHERE trace_id IN (SELECT value FROM json_each(?1)) AND NOT EXISTS (SELECT "
    "1 FROM trace_events WHERE trace_events.trace_id = trace_llm_calls.trace_id)";

constexpr std::string_view SQLITE_TOMBSTONE =
    "UPDATE morvalens_derived_detection_events SET trace_id = NULL, body_sha256 = NULL, canonical_bytes = "
    "NULL, "
    "erased_at = ?2 WHERE trace_id = ?1 AND erased_at IS NULL AND NOT EXISTS (SELECT 1 FROM trace_events "
    "WHERE "
    "trace_events.trace_id = ?1)";

constexpr std::string_view SQLITE_TARGET_KEYS =
    "SELECT key_id FROM federation_keys WHERE identity_type = 'agent' AND identity_ref = ?1 AND key_id = ?2";

constexpr std::string_view SQLITE_KEY_REVOCATIONS =
    "DELETE FROM federation_revocations WHERE revoked_key_id = ?1 OR revoking_key_id = ?1 OR scrub_key_id = "
    "?1";

constexpr std::string_view SQLITE_KEY_ATTESTATIONS =
    "DELETE FROM federation_attestations WHERE attesting_key_id = ?1 OR attested_key_id = ?1 OR scrub_key_id "
    "= ?1";

constexpr std::string_view SQLITE_KEY_ROW = "DELETE FROM federation_keys WHERE key_id = ?1";

// The SQLite erasure's own: its mark (trace_erasures_pending) and one turn's events, through the
// agent's time index so that a turn reads only the rows it deletes (per key: from where the last
// turn stopped, past the agent's other keys' rows before it).
constexpr std::string_view SQLITE_PENDING_FIND =
    "SELECT erased_at, events_from_ts, federation_key_done, trace_events, trace_llm_calls, "
    "detection_events_tombstoned, federation_keys, federation_attestations, federation_revocations FROM "
    "trace_erasures_pending WHERE agent_id_hash = ?1 AND every_key = ?2 AND signing_key_id = ?3";
constexpr std::string_view SQLITE_PENDING_INSERT =
    "INSERT INTO trace_erasures_pending (agent_id_hash, every_key, signing_key_id, erased_at) VALUES (?1, "
    "?2, ?3, ?4)";
constexpr std::string_view SQLITE_PENDING_FEDERATION =
    "UPDATE trace_erasures_pending SET federation_key_done = 1, federation_keys = federation_keys + ?4, "
    "federation_attestations = federation_attestations + ?5, federation_revocations = "
    "federation_revocations + ?6 WHERE agent_id_hash = ?1 AND every_key = ?2 AND signing_key_id = ?3";
constexpr std::string_view SQLITE_PENDING_TURN =
    "UPDATE trace_erasures_pending SET trace_events = trace_events + ?4, trace_llm_calls = trace_llm_calls "
    "+ ?5, detection_events_tombstoned = detection_events_tombstoned + ?6, events_from_ts = ?7 WHERE "
    "agent_id_hash = ?1 AND every_key = ?2 AND signing_key_id = ?3";
constexpr std::string_view SQLITE_PENDING_DONE =
    "DELETE FROM trace_erasures_pending WHERE agent_id_hash = ?1 AND every_key = ?2 AND signing_key_id = ?3";
constexpr std::string_view SQLITE_AGENT_TURN =
    "DELETE FROM trace_events WHERE event_id IN (SELECT event_id FROM trace_events INDEXED BY "
    "trace_events_agenthash_ts WHERE agent_id_hash = ?1 ORDER BY ts LIMIT ?2) RETURNING trace_id, ts";
constexpr std::string_view SQLITE_KEY_TURN =
    "DELETE FROM trace_events WHERE event_id IN (SELECT event_id FROM trace_events INDEXED BY "
    "trace_events_agenthash_ts WHERE agent_id_hash = ?1 AND signing_key_id = ?2 ORDER BY ts LIMIT ?3) "
    "RETURNING trace_id, ts";
constexpr std::string_view SQLITE_KEY_TURN_FROM =
    "DELETE FROM trace_events WHERE event_id IN (SELECT event_id FROM trace_events INDEXED BY "
    "trace_events_agenthash_ts WHERE agent_id_hash = ?1 AND signing_key_id = ?2 AND ts >= ?4 ORDER BY ts "
    "LIMIT ?3) RETURNING trace_id, ts";

// ---- SQLite steps (the caller holds the lock and the transaction) ----

using SqliteStep = std::expected<std::uint64_t, SqliteError>;

// Runs `sql` once with `params`; the rows it changed.
SqliteStep sqlite_run(SqliteDb& db, std::string_view sql, std::span<const SqliteValue> params) {
  MORVA_TRY(sqlite_run_bound(db, sql, params));
  return static_cast<std::uint64_t>(db.changes());
}

// The LLM calls of the traces among `ids` that have no event left.
SqliteStep sqlite_delete_calls_of_emptied(SqliteDb& db, const std::vector<std::string>& ids) {
  if (ids.empty()) return 0;
  json::Array list;
  list.reserve(ids.size());
  for (const std::string& id : ids) list.emplace_back(id);
  const SqliteValue param[] = {json::write_compact(json::Value(std::move(list)))};
  return sqlite_run(db, SQLITE_LLM_CALLS_OF_EMPTIED_TRACES, param);
}

// Runs `sql` once per id (?1, with `extra` from ?2 on), prepared once; the changed rows summed.
SqliteStep sqlite_run_per_id(SqliteDb& db, std::string_view sql, const std::vector<std::string>& ids,
                             std::span<const SqliteValue> extra = {}) {
  if (ids.empty()) return 0;
  auto stmt = db.prepare(sql);
  MORVA_TRY(stmt);
  std::uint64_t total = 0;
  for (const std::string& id : ids) {
    stmt->reset();
    MORVA_TRY(stmt->bind_text(1, id));
    MORVA_TRY(bind_values(*stmt, extra, 2));
    MORVA_TRY(stmt->step());
    total += static_cast<std::uint64_t>(db.changes());
  }
  return total;
}

// Column 0 of every row as text, in the order returned.
std::expected<std::vector<std::string>, SqliteError> sqlite_texts(SqliteDb& db, std::string_view sql,
                                                                  std::span<const SqliteValue> params) {
  auto stmt = db.prepare(sql);
  MORVA_TRY(stmt);
  MORVA_TRY(bind_values(*stmt, params));
  std::vector<std::string> out;
  for (;;) {
    auto row = stmt->step();
    MORVA_TRY(row);
    if (!*row) return out;
    auto text = sqlite_read<std::string>(*stmt, 0);
    MORVA_TRY(text);
    out.push_back(std::move(*text));
  }
}

// ---- the SQLite erasures: a mark, then turns ----
//
// A 10^6-event erasure in one transaction would keep every other writer out for its whole length,
// so the SQLite erasure goes in turns (SqliteBulkTurns). Its first transaction writes the mark
// (trace_erasures_pending) and, per key, the directory rows; no event goes before the mark is
// committed. Each turn then deletes a bounded run of the subject's events, tombstones and deletes
// what hangs on the traces it emptied and adds its counts to the mark, in one transaction; the turn
// that finds fewer events than it may take is the last: it removes the mark and writes the audit.
// A failed turn rolls back alone and leaves the mark; the next erasure of the subject goes on from
// it with the erasure's first time and counts, so the caller sees one erasure with one report.
// Events ingested while the turns run are erased with it when they land before the last turn.

constexpr int SQLITE_TEXT_CLASS = 3;  // sqlite3_column_type's SQLITE_TEXT

struct SqliteSubject {
  std::string agent;
  std::optional<std::string> key;  // none: every key

  [[nodiscard]] std::array<SqliteValue, 3> params() const {
    return {agent, std::int64_t{key ? 0 : 1}, key.value_or(std::string())};
  }
};

struct SqlitePending {
  std::string erased_at;
  std::optional<std::string> events_from_ts;
  bool federation_key_done = false;
  std::uint64_t trace_events = 0, trace_llm_calls = 0, tombstoned = 0;
  std::uint64_t federation_keys = 0, federation_attestations = 0, federation_revocations = 0;
};

std::expected<std::optional<SqlitePending>, SqliteError> sqlite_pending(SqliteDb& db,
                                                                        const SqliteSubject& subject) {
  auto stmt = db.prepare(SQLITE_PENDING_FIND);
  MORVA_TRY(stmt);
  MORVA_TRY(bind_values(*stmt, subject.params()));
  auto row = stmt->step();
  MORVA_TRY(row);
  if (!*row) return std::optional<SqlitePending>();
  SqlitePending out;
  auto erased_at = sqlite_read<std::string>(*stmt, 0);
  MORVA_TRY(erased_at);
  out.erased_at = std::move(*erased_at);
  auto from = sqlite_read<std::optional<std::string>>(*stmt, 1);
  MORVA_TRY(from);
  out.events_from_ts = std::move(*from);
  auto done = sqlite_read<std::int64_t>(*stmt, 2);
  MORVA_TRY(done);
  out.federation_key_done = *done != 0;
  std::uint64_t* counts[] = {&out.trace_events,    &out.trace_llm_calls,         &out.tombstoned,
                             &out.federation_keys, &out.federation_attestations, &out.federation_revocations};
  for (int i = 0; i < 6; ++i) {
    auto n = sqlite_read<std::int64_t>(*stmt, 3 + i);
    MORVA_TRY(n);
    *counts[i] = static_cast<std::uint64_t>(std::max<std::int64_t>(*n, 0));
  }
  return std::optional<SqlitePending>(std::move(out));
}

std::int64_t stored_count(std::uint64_t n) { return static_cast<std::int64_t>(n); }

// The per-key directory step: the key's row when it is an agent key of the agent, after the
// revocations and attestations naming it; the three counts.
std::expected<std::array<std::uint64_t, 3>, SqliteError> sqlite_federation_key(SqliteDb& db,
                                                                               const SqliteSubject& subject) {
  const SqliteValue pair[] = {subject.agent, subject.key.value_or(std::string())};
  auto targets = sqlite_texts(db, SQLITE_TARGET_KEYS, pair);
  MORVA_TRY(targets);
  if (targets->empty()) return std::array<std::uint64_t, 3>{0, 0, 0};
  // What this node kept for the key ends with it: its bytes go unless kept for another key.
  for (const std::string& target : *targets) {
    auto kept = sqlite_blobs_kept_for(db, target);
    MORVA_TRY(kept);
    for (const auto& sha : *kept) MORVA_TRY(sqlite_end_keeping(db, sha, target));
  }
  auto revocations = sqlite_run_per_id(db, SQLITE_KEY_REVOCATIONS, *targets);
  MORVA_TRY(revocations);
  auto attestations = sqlite_run_per_id(db, SQLITE_KEY_ATTESTATIONS, *targets);
  MORVA_TRY(attestations);
  auto keys = sqlite_run_per_id(db, SQLITE_KEY_ROW, *targets);
  MORVA_TRY(keys);
  return std::array<std::uint64_t, 3>{*keys, *attestations, *revocations};
}

// The first transaction: the mark found or written (its time `now` when new) and, when asked and
// not done before, the directory step. The mark as it now stands.
std::expected<SqlitePending, SqliteError> sqlite_mark(SqliteDb& db, const SqliteSubject& subject,
                                                      Timestamp now, bool include_federation_key) {
  auto found = sqlite_pending(db, subject);
  MORVA_TRY(found);
  if (!*found) {
    const auto key = subject.params();
    const SqliteValue insert[] = {key[0], key[1], key[2], sqlite_time_text(now)};
    MORVA_TRY(sqlite_run_bound(db, SQLITE_PENDING_INSERT, insert));
    found = sqlite_pending(db, subject);
    MORVA_TRY(found);
    if (!*found) return std::unexpected(SqliteError{0, 0, "trace_erasures_pending: the mark did not stay"});
  }
  SqlitePending pending = std::move(**found);
  if (!include_federation_key || pending.federation_key_done || !subject.key) return pending;
  auto counts = sqlite_federation_key(db, subject);
  MORVA_TRY(counts);
  const auto key = subject.params();
  const SqliteValue update[] = {key[0],
                                key[1],
                                key[2],
                                stored_count((*counts)[0]),
                                stored_count((*counts)[1]),
                                stored_count((*counts)[2])};
  MORVA_TRY(sqlite_run_bound(db, SQLITE_PENDING_FEDERATION, update));
  pending.federation_key_done = true;
  pending.federation_keys += (*counts)[0];
  pending.federation_attestations += (*counts)[1];
  pending.federation_revocations += (*counts)[2];
  return pending;
}

// One turn of at most `rows` events. None when the mark is gone (another connection ended the
// erasure); else the mark with this turn's counts added, and whether this turn was the last.
struct SqliteTurn {
  SqlitePending pending;
  bool last = false;
};
std::expected<std::optional<SqliteTurn>, SqliteError> sqlite_turn(SqliteDb& db, const SqliteSubject& subject,
                                                                  std::int64_t rows) {
  auto found = sqlite_pending(db, subject);
  MORVA_TRY(found);
  if (!*found) return std::optional<SqliteTurn>();
  SqliteTurn turn{std::move(**found), false};
  SqlitePending& p = turn.pending;

  const bool from_cursor = subject.key && p.events_from_ts;
  std::string_view sql = SQLITE_AGENT_TURN;
  std::vector<SqliteValue> params{subject.agent};
  if (subject.key) {
    params.emplace_back(*subject.key);
    sql = p.events_from_ts ? SQLITE_KEY_TURN_FROM : SQLITE_KEY_TURN;
  }
  params.emplace_back(rows);
  if (subject.key && p.events_from_ts) params.emplace_back(*p.events_from_ts);
  std::vector<std::string> ids;
  std::int64_t deleted = 0;
  {
    auto stmt = db.prepare(sql);
    MORVA_TRY(stmt);
    MORVA_TRY(bind_values(*stmt, params));
    for (;;) {
      auto row = stmt->step();
      MORVA_TRY(row);
      if (!*row) break;
      ++deleted;
      auto trace = sqlite_read<std::string>(*stmt, 0);
      MORVA_TRY(trace);
      ids.push_back(std::move(*trace));
      // A time stored as anything but text sorts before every text: the cursor stays where it is.
      if (stmt->column_type(1) == SQLITE_TEXT_CLASS) {
        auto ts = sqlite_read<std::string>(*stmt, 1);
        MORVA_TRY(ts);
        if (!p.events_from_ts || *ts > *p.events_from_ts) p.events_from_ts = std::move(*ts);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());

  std::uint64_t tombstoned = 0;
  if (!subject.key) {
    const SqliteValue stamp[] = {p.erased_at};
    auto done = sqlite_run_per_id(db, SQLITE_TOMBSTONE, ids, stamp);
    MORVA_TRY(done);
    tombstoned = *done;
  }
  auto calls = sqlite_delete_calls_of_emptied(db, ids);
  MORVA_TRY(calls);
  p.trace_events += static_cast<std::uint64_t>(deleted);
  p.trace_llm_calls += *calls;
  p.tombstoned += tombstoned;
  const auto key = subject.params();
  turn.last = deleted < rows;
  // A run from the cursor that ends short ends the erasure only once a run from the start does:
  // a write of the subject that came in behind the cursor meanwhile (a backdated trace) goes too.
  if (turn.last && from_cursor) {
    turn.last = false;
    p.events_from_ts.reset();
  }
  if (!turn.last) {
    const SqliteValue update[] = {key[0],
                                  key[1],
                                  key[2],
                                  deleted,
                                  stored_count(*calls),
                                  stored_count(tombstoned),
                                  p.events_from_ts ? SqliteValue(*p.events_from_ts) : SqliteValue()};
    MORVA_TRY(sqlite_run_bound(db, SQLITE_PENDING_TURN, update));
    return std::optional<SqliteTurn>(std::move(turn));
  }
  MORVA_TRY(sqlite_run_bound(db, SQLITE_PENDING_DONE, key));
  return std::optional<SqliteTurn>(std::move(turn));
}

// Erasures of this process go one at a time: two turns of one subject never race for its mark.
// Held for a whole erasure, so a fork does not wait for it: a forked child's is its own.
fork_pause::ProcessMutex& sqlite_erasure_turn() {
  static fork_pause::ProcessMutex mutex{fork_pause::ProcessMutex::HELD_FOR_AN_OPERATION};
  return mutex;
}

// The shared advisory lock of a process running erasure turns on a file, on the file's sibling
// "-erasing" (none for a private database): an open that finishes interrupted erasures takes it
// alone, so it never runs turns beside a live erasure. Best effort: where the lock file cannot be
// made, nothing is locked, and the open finishes the marks as if no erasure ran.
class ErasingLock {
 public:
  enum class Mode { Shared, AloneOrNothing };
  // Taken without the connection lock: a shared one waits for an open's finishing to end.
  ErasingLock(const SqliteBackend& backend, Mode mode) {
    std::string path;
    {
      auto conn = backend.lock();
      const char* name = sqlite3_db_filename(conn->handle(), "main");
      if (name == nullptr || *name == '\0') return;
      path = std::string(name) + "-erasing";
    }
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      // Without the lock file nobody can tell whether another process runs turns: an open does
      // not finish marks then, and an erasure goes on as before the lock existed.
      held_elsewhere_ = mode == Mode::AloneOrNothing;
      log::log_event(LOG_TARGET, log::LogLevel::Warn, "erasure lock file could not be opened",
                     {{"path", path}, {"error", std::strerror(errno)}});
      return;
    }
    // A child forked meanwhile would keep the lock, and every open's finishing after it away.
    fork_pause::child_closes(fd_);
    const int how = mode == Mode::Shared ? LOCK_SH : LOCK_EX | LOCK_NB;
    while (::flock(fd_, how) != 0) {
      if (errno == EINTR) continue;
      held_elsewhere_ = errno == EWOULDBLOCK;
      fork_pause::child_closes_no_more(fd_);
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ErasingLock(const ErasingLock&) = delete;
  ErasingLock& operator=(const ErasingLock&) = delete;
  ~ErasingLock() {
    if (fd_ < 0) return;
    fork_pause::child_closes_no_more(fd_);
    ::close(fd_);  // closing the descriptor releases the lock
  }
  // Another process (or another descriptor of this one) is running erasure turns on the file.
  [[nodiscard]] bool held_elsewhere() const { return held_elsewhere_; }

 private:
  int fd_ = -1;
  bool held_elsewhere_ = false;
};

std::expected<SqliteErasureCounts, SqliteError> counts_of(const SqlitePending& p) {
  auto erased_at = parse_rfc3339(p.erased_at);
  if (!erased_at)
    return std::unexpected(SqliteError{
        0, 0, fmt::format("trace_erasures_pending.erased_at {} does not read as RFC 3339", p.erased_at)});
  SqliteErasureCounts out;
  out.erased_at = *erased_at;
  out.trace_events = p.trace_events;
  out.trace_llm_calls = p.trace_llm_calls;
  out.detection_events_tombstoned = p.tombstoned;
  out.federation_keys = p.federation_keys;
  out.federation_attestations = p.federation_attestations;
  out.federation_revocations = p.federation_revocations;
  return out;
}

// The last turn's audit row: one for a whole erasure that did anything.
std::expected<void, SqliteError> write_audit(SqliteDb& db, const SqliteSubject& subject,
                                             const SqlitePending& p) {
  if (subject.key) return {};
  auto counts = counts_of(p);
  MORVA_TRY(counts);
  if (counts->trace_events == 0 && counts->trace_llm_calls == 0 && counts->detection_events_tombstoned == 0)
    return {};
  auto event = trace_erasure_audit(subject.agent, counts->trace_events, counts->trace_llm_calls,
                                   counts->detection_events_tombstoned, counts->erased_at);
  if (!event) return std::unexpected(SqliteError{0, 0, event.error().message()});
  return sqlite_insert_hard_case(db, *event);
}

// The turns of `subject` from its mark to the last; the caller holds the erasure mutex and the
// shared erasing lock. The final counts, or the failure of the first turn that failed.
std::expected<SqlitePending, SqliteError> sqlite_turns(const SqliteBackend& backend,
                                                       const SqliteSubject& subject, SqlitePending pending,
                                                       const std::atomic<bool>* stop = nullptr) {
  SqliteBulkTurns turns(backend);
  for (;;) {
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) return pending;  // the mark stays
    turns.start();
    {
      auto conn = backend.lock();
      SqliteTransaction tx(*conn);
      MORVA_TRY(tx.begin("BEGIN IMMEDIATE"));
      auto turn = sqlite_turn(*conn, subject, turns.rows());
      MORVA_TRY(turn);
      if (!*turn) return pending;  // ended by a connection of another library copy
      pending = std::move((*turn)->pending);
      if ((*turn)->last) {
        MORVA_TRY(write_audit(*conn, subject, pending));
        MORVA_TRY(tx.commit());
        backend.forget_analytics_results();
        return pending;
      }
      MORVA_TRY(tx.commit());
    }
    backend.forget_analytics_results();
    turns.finished();
  }
}

constexpr std::string_view SQLITE_PENDING_ALL =
    "SELECT agent_id_hash, every_key, signing_key_id FROM trace_erasures_pending ORDER BY agent_id_hash, "
    "every_key, signing_key_id";

// Events, LLM calls, detections (which only an erasure of every key tombstones).
constexpr std::string_view SQLITE_ERASURE_READ_VIEWS =
    "CREATE TEMP VIEW IF NOT EXISTS trace_events_visible AS SELECT * FROM trace_events WHERE NOT "
    "EXISTS (SELECT 1 FROM trace_erasures_pending) OR NOT EXISTS (SELECT 1 FROM "
    "trace_erasures_pending p WHERE p.agent_id_hash = trace_events.agent_id_hash AND (p.every_key = 1 "
    "OR p.signing_key_id = trace_events.signing_key_id)); "
    "CREATE TEMP VIEW IF NOT EXISTS trace_llm_calls_visible AS SELECT * FROM trace_llm_calls c WHERE "
    "NOT EXISTS (SELECT 1 FROM trace_erasures_pending) OR NOT EXISTS (SELECT 1 FROM trace_events e "
    "WHERE e.trace_id = c.trace_id AND EXISTS (SELECT 1 FROM trace_erasures_pending p WHERE "
    "p.agent_id_hash = e.agent_id_hash AND (p.every_key = 1 OR p.signing_key_id = e.signing_key_id))) OR "
    "EXISTS (SELECT 1 FROM trace_events e WHERE e.trace_id = c.trace_id AND NOT EXISTS (SELECT 1 FROM "
    "trace_erasures_pending p WHERE p.agent_id_hash = e.agent_id_hash AND (p.every_key = 1 OR "
    "p.signing_key_id = e.signing_key_id))); "
    "CREATE TEMP VIEW IF NOT EXISTS morvalens_derived_detection_events_visible AS SELECT * FROM "
    "morvalens_derived_detection_events d WHERE NOT EXISTS (SELECT 1 FROM trace_erasures_pending "
    "WHERE every_key = 1) OR d.trace_id IS NULL OR NOT EXISTS (SELECT 1 FROM trace_events e WHERE "
    "e.trace_id = d.trace_id AND EXISTS (SELECT 1 FROM trace_erasures_pending p WHERE p.agent_id_hash = "
    "e.agent_id_hash AND p.every_key = 1)) OR EXISTS (SELECT 1 FROM trace_events e WHERE e.trace_id = "
    "d.trace_id AND NOT EXISTS (SELECT 1 FROM trace_erasures_pending p WHERE p.agent_id_hash = "
    "e.agent_id_hash AND (p.every_key = 1 OR p.signing_key_id = e.signing_key_id))); ";

constexpr std::string_view SQLITE_DROP_ERASURE_READ_VIEWS =
    "DROP VIEW IF EXISTS temp.trace_events_visible; DROP VIEW IF EXISTS temp.trace_llm_calls_visible; DROP "
    "VIEW IF EXISTS temp.morvalens_derived_detection_events_visible;";
constexpr std::string_view SQLITE_MARKS_PRESENT =
    "SELECT count(*) FROM main.sqlite_master WHERE type = 'table' AND name = 'trace_erasures_pending'";

}  // namespace
}  // namespace trace_erasure_steps

std::expected<void, SqliteError> make_erasure_read_views(SqliteDb& db) {
  using namespace trace_erasure_steps;
  {
    auto stmt = db.prepare(SQLITE_MARKS_PRESENT);
    MORVA_TRY(stmt);
    MORVA_TRY(stmt->step());
    auto present = sqlite_read<std::int64_t>(*stmt, 0);
    MORVA_TRY(present);
    if (*present == 0) return {};  // not migrated yet: the open makes them after its migrations
  }
  return db.execute_script(SQLITE_ERASURE_READ_VIEWS);
}

std::expected<bool, SqliteError> sqlite_erasure_marked(SqliteDb& db) {
  auto stmt = db.prepare("SELECT EXISTS (SELECT 1 FROM trace_erasures_pending)");
  MORVA_TRY(stmt);
  MORVA_TRY(stmt->step());
  auto marked = sqlite_read<std::int64_t>(*stmt, 0);
  MORVA_TRY(marked);
  return *marked != 0;
}

std::expected<void, SqliteError> drop_erasure_read_views(SqliteDb& db) {
  return db.execute_script(trace_erasure_steps::SQLITE_DROP_ERASURE_READ_VIEWS);
}

std::expected<records::HardCaseEvent, crypto::CryptoError> trace_erasure_audit(
    std::string_view agent_id_hash, std::uint64_t trace_events, std::uint64_t trace_llm_calls,
    std::uint64_t detection_events_tombstoned, Timestamp erased_at) {
  auto id = crypto::random_uuid_v4();
  if (!id) return std::unexpected(std::move(id.error()));
  records::HardCaseEvent event;
  event.event_id = id->to_string();
  event.kind = std::string(TRACE_ERASURE_KIND);
  event.target_key_id = std::string(agent_id_hash);
  event.detail = json::Value(json::Object{
      {"agent_id_hash", json::Value(std::string(agent_id_hash))},
      {"detection_events_tombstoned", json::Value(detection_events_tombstoned)},
      {"trace_events", json::Value(trace_events)},
      {"trace_llm_calls", json::Value(trace_llm_calls)},
  });
  event.emitted_at = erased_at;
  return event;
}

std::expected<SqliteErasureCounts, SqliteError> sqlite_erase_traces(
    const SqliteBackend& backend, std::string_view agent_id_hash,
    const std::optional<std::string>& signing_key_id, bool include_federation_key) {
  using namespace trace_erasure_steps;
  std::lock_guard one_at_a_time(sqlite_erasure_turn());
  const SqliteSubject subject{std::string(agent_id_hash), signing_key_id};
  const ErasingLock erasing(backend, ErasingLock::Mode::Shared);
  SqlitePending pending;
  {
    auto conn = backend.lock();
    SqliteTransaction tx(*conn);
    MORVA_TRY(tx.begin("BEGIN IMMEDIATE"));
    auto marked = sqlite_mark(*conn, subject, Timestamp::now(), include_federation_key);
    MORVA_TRY(marked);
    MORVA_TRY(tx.commit());
    pending = std::move(*marked);
  }
  // From the mark on the subject's rows are out of every read: results read before it count them.
  backend.forget_analytics_results();
  auto done = sqlite_turns(backend, subject, std::move(pending));
  if (!done) {
    // Begun, so to its readers the subject is gone: the rest is this engine's to finish, or after
    // a failed sync (this engine takes no more writes) the store's reopen's.
    SqliteError begun = std::move(done.error());
    const bool reopen_finishes = write_hold::sync_failed(backend.lock()->handle());
    if (!reopen_finishes) sqlite_finish_erasures_beside_callers(backend);
    begun.message = fmt::format(
        "{}: its subject reads as erased from its mark on, and {}, so the call need not be made again; what "
        "stopped it: {}",
        ERASURE_BEGUN_MARK,
        reopen_finishes
            ? "the store's reopen finishes the rest (a sync of its files failed, so this engine "
              "takes no more writes: check the disk, then construct a new Engine)"
            : "this engine finishes the rest beside its callers (tried again until it passes; else "
              "the next open of the store finishes it)",
        begun.message);
    return std::unexpected(std::move(begun));
  }
  return counts_of(*done);
}

void sqlite_finish_erasures_beside_callers(const SqliteBackend& backend) {
  (void)backend.run_aside_unless_running([&backend](const std::atomic<bool>& stop) {
    auto wait = ERASURE_RETRY_FIRST;
    bool logged = false;
    for (;;) {
      auto finished = sqlite_finish_interrupted_erasures(backend, &stop);
      if (finished || stop.load(std::memory_order_relaxed)) return;
      if (write_hold::sync_failed(backend.lock()->handle())) {
        // No write of this engine's will pass again: trying again would only fail again.
        log::log_event(trace_erasure_steps::LOG_TARGET, log::LogLevel::Warn,
                       "an interrupted trace erasure could not be finished; its subject stays hidden from "
                       "readers, and the store's reopen finishes it: a sync of its files failed, so this "
                       "engine takes no more writes (check the disk, then construct a new Engine)",
                       {{"error", finished.error().message}});
        return;
      }
      if (!std::exchange(logged, true))
        log::log_event(trace_erasure_steps::LOG_TARGET, log::LogLevel::Warn,
                       "an interrupted trace erasure could not be finished; its subject stays hidden from "
                       "readers, and this engine tries again until it passes: check the database file and "
                       "its disk",
                       {{"error", finished.error().message}});
      const auto until = std::chrono::steady_clock::now() + wait;
      while (!stop.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      wait = std::min(wait * 2, ERASURE_RETRY_LONGEST);
    }
  });
}

std::expected<std::uint64_t, SqliteError> sqlite_finish_interrupted_erasures(const SqliteBackend& backend,
                                                                             const std::atomic<bool>* stop) {
  using namespace trace_erasure_steps;
  std::lock_guard one_at_a_time(sqlite_erasure_turn());
  std::vector<SqliteSubject> subjects;
  {
    auto conn = backend.lock();
    {
      auto stmt = conn->prepare(SQLITE_PENDING_ALL);
      MORVA_TRY(stmt);
      for (;;) {
        auto row = stmt->step();
        MORVA_TRY(row);
        if (!*row) break;
        auto agent = sqlite_read<std::string>(*stmt, 0);
        MORVA_TRY(agent);
        auto every = sqlite_read<std::int64_t>(*stmt, 1);
        MORVA_TRY(every);
        auto key = sqlite_read<std::string>(*stmt, 2);
        MORVA_TRY(key);
        subjects.push_back({std::move(*agent), *every != 0 ? std::nullopt : std::optional(std::move(*key))});
      }
    }
  }
  if (subjects.empty()) return 0;
  const ErasingLock alone(backend, ErasingLock::Mode::AloneOrNothing);
  if (alone.held_elsewhere()) {
    log::log_event(LOG_TARGET, log::LogLevel::Info,
                   "interrupted trace erasures left to the erasure running on the file",
                   {{"marks", static_cast<std::uint64_t>(subjects.size())}});
    return 0;
  }
  std::uint64_t finished = 0;
  for (const SqliteSubject& subject : subjects) {
    SqlitePending pending;
    {
      auto conn = backend.lock();
      auto found = sqlite_pending(*conn, subject);
      MORVA_TRY(found);
      if (!*found) continue;
      pending = std::move(**found);
    }
    log::log_event(LOG_TARGET, log::LogLevel::Info, "finishing an interrupted trace erasure",
                   {{"agent_id_hash", subject.agent}, {"signing_key_id", subject.key.value_or("")}});
    auto done = sqlite_turns(backend, subject, std::move(pending), stop);
    MORVA_TRY(done);
    if (stop != nullptr && stop->load(std::memory_order_relaxed)) break;
    ++finished;
  }
  return finished;
}

}  // namespace morva::persist::store
