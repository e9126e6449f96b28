// Writes refused on a store's files while the store cannot take them safely, reads going on: its
// log has reached its bound beside a reader's snapshot (lifted by the checkpoint thread once the
// reader has gone and the log is copied and cut back), or a sync of the database or its log failed
// (until the store is reopened: on Linux the kernel may have dropped the pages a failed sync was to
// write, so a later sync that passes proves nothing). A statement that writes (sqlite3_stmt_readonly
// false, BEGIN IMMEDIATE included) is refused before its first step; transaction ends are not.
// Thread-safe; without a lock while nothing is refused, which is nearly always.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct sqlite3;

namespace morva::persist::store::write_hold {

// The first words of every refusal of a log held by a reader, and of a failed sync: the host's
// error mapping tells the two causes by them.
inline constexpr std::string_view LOG_HELD_MARK = "the store's log is held by a reader's snapshot";
inline constexpr std::string_view SYNC_FAILED_MARK = "a sync of the store's files failed";

// Every connection SqliteDb opens on a file, from its open to its close.
void connection_opened(const sqlite3* db);
void connection_closed(const sqlite3* db);

// Writes on `file` (every connection of this process to it, those opened later too) refused with
// `reason` until lift_log_hold (the file's checkpoint thread lifts it once no reader's snapshot
// keeps the log at its bound, or as its last backend in the process closes; a forked child starts
// with none). A write that finds the hold first calls `look` (which decides at once whether the
// reader is still there, and lifts the hold where it is not) and is refused only if the hold is
// still in force then, so the write right after the reader's end goes through. False when it was
// held already.
bool hold_log(const std::string& file, std::string reason, std::function<void()> look = {});
// True when it was held.
bool lift_log_hold(const std::string& file);
[[nodiscard]] bool log_held(const std::string& file);

// After a failed call on `db` with result `rc`: when a sync failed (SQLITE_IOERR_FSYNC or
// SQLITE_IOERR_DIR_FSYNC, on this connection or, through a checkpoint, on the file), every
// connection of this process now open on the file refuses writes for good, and one ERROR line
// says why and what to do. A connection opened afterwards (the store reopened) takes writes.
void note_failure(sqlite3* db, int rc);

// Whether a sync failed on `db`'s file while it was open: it checkpoints no more (a copy would
// read back what the kernel may have dropped), nor when it closes.
[[nodiscard]] bool sync_failed(const sqlite3* db);

// The refusal of a failed sync on `db`'s file while it was open, or nothing.
[[nodiscard]] std::optional<std::string> failed_sync_reason(const sqlite3* db);

// Why a write on `db` is refused now, or nothing.
[[nodiscard]] std::optional<std::string> reason_of(const sqlite3* db);

}  // namespace morva::persist::store::write_hold
