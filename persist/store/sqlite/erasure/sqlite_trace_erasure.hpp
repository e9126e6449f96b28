// An agent's trace erasure on SQLite, where one long write would stop every other writer: the
// subject is marked first (trace_erasures_pending, committed with the per-key directory rows), then
// its events go in short turns (SqliteBulkTurns), each adding its counts to the mark; the last turn
// removes the mark (and writes the audit row). While the mark stands every reader of the erased
// tables sees nothing of the subject (it reads them through the views of make_erasure_read_views),
// so to its readers the erasure is whole from the mark's commit on. A mark left by a process that
// stopped half-way is finished by the next erasure of its subject or by the next open of the file
// (sqlite_finish_interrupted_erasures, which the open runs beside the store's callers).
//
// Invariants:
// - Only the erased agent's rows go. An LLM-call row and a detection row name their trace alone,
//   so they go only for a trace the erasure leaves without any event.
// - A tombstone clears trace_id, body_sha256 and canonical_bytes and stamps the mark's time; a row
//   tombstoned before keeps its first time and is not counted again.
// - While a process runs turns on a file it holds a shared advisory lock on the file's sibling
//   "-erasing"; an open finishes the marks only when it can take that lock alone, so it never runs
//   turns beside a live erasure whose caller is still to read the final counts.
// - A failed turn rolls back alone and leaves the mark.
// Not here: the Postgres erasure (one transaction) and the engine's reports (trace_erasure.hpp).
#pragma once

#include "base/time.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/records/attestations/attestation_body.hpp"
#include "persist/store/sqlite/sqlite_db.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::store {

class SqliteBackend;

// The erased tables as their readers see them: trace_events_visible, trace_llm_calls_visible and
// morvalens_derived_detection_events_visible hold nothing of a subject marked in
// trace_erasures_pending (an agent's every event, or those of one of its keys), nor the LLM calls
// and detections of a trace whose every event is marked, which the erasure's later turns delete or
// tombstone. With no mark the guard is one read of an empty table. Temporary views of each
// connection: they live with the connection, not in the file, so no stored schema changes with
// them. Made when the connection opens on a migrated file (SqliteBackend::from_connection) and
// after the migrations of an open; a migration never runs beside them, since altering a table
// checks every view, and these name tables that a file part-way through its migrations lacks.
// The database's error.
[[nodiscard]] std::expected<void, SqliteError> make_erasure_read_views(SqliteDb& db);
[[nodiscard]] std::expected<void, SqliteError> drop_erasure_read_views(SqliteDb& db);
// Their names, as a list of SQL string literals.
inline constexpr std::string_view ERASURE_READ_VIEW_NAMES =
    "'trace_events_visible', 'trace_llm_calls_visible', 'morvalens_derived_detection_events_visible'";

// The audit row's kind.
inline constexpr std::string_view TRACE_ERASURE_KIND = "trace_erasure";

// The audit row of a whole erasure of `agent_id_hash` with these counts, a fresh event id.
[[nodiscard]] std::expected<records::HardCaseEvent, crypto::CryptoError> trace_erasure_audit(
    std::string_view agent_id_hash, std::uint64_t trace_events, std::uint64_t trace_llm_calls,
    std::uint64_t detection_events_tombstoned, Timestamp erased_at);

// What an erasure did, over all its turns and all the calls that took part in it.
struct SqliteErasureCounts {
  Timestamp erased_at;  // the mark's time: stamped into every tombstone
  std::uint64_t trace_events = 0, trace_llm_calls = 0, detection_events_tombstoned = 0;
  std::uint64_t federation_keys = 0, federation_attestations = 0, federation_revocations = 0;
};

// The first words of the failure of an erasure whose mark was committed: its subject reads as
// erased from then on, and the rest is finished beside the store's callers (the host's error
// mapping tells the cause by them).
inline constexpr std::string_view ERASURE_BEGUN_MARK = "the erasure is begun and will finish";

// Erases the events of `agent_id_hash` (with `signing_key_id`, those of that key only; with
// `include_federation_key` also the key's directory row when it is an agent key of this agent,
// after the revocations and attestations naming it), the LLM calls of the traces that leaves empty
// and, for the whole agent, their detections tombstoned and one audit row when any count is
// non-zero. Goes on from a mark an earlier call left. The SQLite error of the step that failed;
// once the mark is committed, its message leads with ERASURE_BEGUN_MARK and says what stopped
// it, and the rest is left to sqlite_finish_erasures_beside_callers on `backend`. Blocks;
// erasures of one process run one at a time.
[[nodiscard]] std::expected<SqliteErasureCounts, SqliteError> sqlite_erase_traces(
    const SqliteBackend& backend, std::string_view agent_id_hash,
    const std::optional<std::string>& signing_key_id, bool include_federation_key);

// Finishes, each in its turns, every erasure whose mark is on the file when no process is running
// an erasure on it (else leaves them all: their readers see nothing of them meanwhile). Once
// `stop` is set it ends between two turns and leaves the rest to the next open. The erasures
// finished; a failure leaves the marks from the failed one on.
[[nodiscard]] std::expected<std::uint64_t, SqliteError> sqlite_finish_interrupted_erasures(
    const SqliteBackend& backend, const std::atomic<bool>* stop = nullptr);
// Runs sqlite_finish_interrupted_erasures on `backend`'s run_aside thread (unless a job runs there
// now) until it passes, the backend ends or its connection is replaced: a failure (an I/O fault)
// is logged once and tried again after a wait that doubles from ERASURE_RETRY_FIRST up to
// ERASURE_RETRY_LONGEST. Returns at once.
inline constexpr std::chrono::milliseconds ERASURE_RETRY_FIRST{500};
inline constexpr std::chrono::milliseconds ERASURE_RETRY_LONGEST{60'000};
void sqlite_finish_erasures_beside_callers(const SqliteBackend& backend);
// Whether the file holds the mark of an erasure that has not finished. The database's error.
[[nodiscard]] std::expected<bool, SqliteError> sqlite_erasure_marked(SqliteDb& db);

}  // namespace morva::persist::store
