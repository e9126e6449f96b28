// What the text of a store's failure says about retrying it, decided once for every caller that
// reports one (the Python engine and edge, the C interface).
#pragma once

#include <string_view>

namespace morva::persist::store {

// What the text of a backend failure says about retrying it: the disk is full (Permanent), the
// server is gone or unreachable (Transient), the connection was cut during a COMMIT, so the write
// may or may not have been stored (Transient: a retry of the same write is safe to make), the
// store itself is damaged or refuses the engine (Permanent), the row names a key or record the
// store does not hold (a refusal: no retry helps until it is registered), the server refuses the
// DSN's user or password (Permanent), the engine refused a caller's number (Permanent), the engine
// has no local signer with both halves to sign with (Permanent), a commit the server did not
// confirm within the commit time-out, its outcome unknown (Transient), a statement that ran past
// the statement time-out (Transient), a sync of the SQLite store's files failed and it takes no
// writes until reopened (Permanent), the SQLite store's log is held at its bound by a reader's
// snapshot (Transient: writes pass once the reader ends), an erasure failed after its mark and the
// engine finishes it (Transient: nothing to redo), anything else (Transient).
enum class BackendCause {
  disk_full,
  server_gone,
  commit_cut,
  commit_timeout,
  statement_timeout,
  store_fault,
  unknown_reference,
  login_refused,
  bad_argument,
  signer_missing,
  sync_failed,
  log_held,
  erasure_begun,
  backend
};
[[nodiscard]] BackendCause backend_cause(std::string_view text);
// "disk_full", "server_gone", "commit_cut", "commit_timeout", "statement_timeout", "store_fault",
// "unknown_reference", "login_refused", "bad_argument", "signer_missing", "sync_failed",
// "log_held", "erasure_begun", "backend".
[[nodiscard]] std::string_view backend_cause_name(BackendCause cause);
// Whether no retry of a failure of this cause can pass before something is mended.
[[nodiscard]] bool is_permanent(BackendCause cause);

// The local signer's texts for an engine opened without a signer or without its ML-DSA-65 half:
// no retry signs until the engine is opened with both. The first is the missing half's.
inline constexpr std::string_view SIGNER_MISSING_MARKS[] = {"pqc local not configured",
                                                            "engine has no localsigner"};

}  // namespace morva::persist::store
