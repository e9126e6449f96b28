// The causes of a store's failures, told by the texts the database libraries, servers and the
// store itself give them.
#include "persist/store/backend_cause.hpp"

#include "persist/records/store_error_texts.hpp"
#include "persist/store/sqlite/erasure/sqlite_trace_erasure.hpp"
#include "persist/store/sqlite/sqlite_write_hold.hpp"

namespace morva::persist::store {

namespace {

// The texts of the database libraries (SQLite, libpq) and servers by which backend_cause knows
// a failure; matched without regard to case.
constexpr std::string_view DISK_FULL_MARKS[] = {"database or disk is full", "no space left on device",
                                                "could not extend file", "disk full"};
constexpr std::string_view SERVER_GONE_MARKS[] = {
    "server closed the connection unexpectedly",
    "no connection to the server",
    "terminating connection",
    "connection to server",
    "could not connect to server",
    "connection refused",
    "could not receive data from server",
    "could not send data to server",
    "ssl syscall error",
    "timed out waiting for a connection",
};
// The store's own texts of a wait on the server that ran out (pg_conn.cpp): looked for before the
// marks of a server gone, since such a session is closed too.
constexpr std::string_view COMMIT_TIMEOUT_MARK = "commit timed out";
constexpr std::string_view STATEMENT_TIMEOUT_MARK = "statement timed out";
// The engine's own refusal of a caller's number (a negative limit): no retry changes the argument.
constexpr std::string_view BAD_ARGUMENT_MARKS[] = {"must not be negative"};
// A stored value that does not read is a damaged store too: the row decoders' texts (PostgreSQL's
// "decode column", SQLite's "out of range at index" / "invalid column type" / "Conversion error
// from type" of a stored text that does not convert) and the reads that cannot serve a stored size.
constexpr std::string_view STORE_FAULT_MARKS[] = {
    "malformed",         "does not read", "permission denied",         "no such table", "no such column",
    "readonly database", "decode column", "out of range at index",     "exceeds i32",   "invalid column type",
    "went negative",     "is negative",   "conversion error from type"};
// SQLite's "FOREIGN KEY constraint failed", PostgreSQL's "violates foreign key constraint".
constexpr std::string_view UNKNOWN_REFERENCE_MARK = "foreign key constraint";
using records::contains_text;

}  // namespace

BackendCause backend_cause(std::string_view text) {
  // First: their texts name what stopped them (the errno of a failed sync, ENOSPC among them).
  if (contains_text(text, ERASURE_BEGUN_MARK)) return BackendCause::erasure_begun;
  if (contains_text(text, write_hold::SYNC_FAILED_MARK)) return BackendCause::sync_failed;
  if (contains_text(text, write_hold::LOG_HELD_MARK)) return BackendCause::log_held;
  for (std::string_view mark : DISK_FULL_MARKS)
    if (contains_text(text, mark)) return BackendCause::disk_full;
  // Looked for before the server-gone texts, which libpq's prefix of a refused login also holds.
  if (records::is_login_refused(text)) return BackendCause::login_refused;
  for (std::string_view mark : BAD_ARGUMENT_MARKS)
    if (contains_text(text, mark)) return BackendCause::bad_argument;
  for (std::string_view mark : SIGNER_MISSING_MARKS)
    if (contains_text(text, mark)) return BackendCause::signer_missing;
  if (contains_text(text, COMMIT_TIMEOUT_MARK)) return BackendCause::commit_timeout;
  if (contains_text(text, STATEMENT_TIMEOUT_MARK)) return BackendCause::statement_timeout;
  for (std::string_view mark : SERVER_GONE_MARKS) {
    if (contains_text(text, mark))
      return contains_text(text, "commit") ? BackendCause::commit_cut : BackendCause::server_gone;
  }
  for (std::string_view mark : STORE_FAULT_MARKS)
    if (contains_text(text, mark)) return BackendCause::store_fault;
  if (contains_text(text, UNKNOWN_REFERENCE_MARK)) return BackendCause::unknown_reference;
  return BackendCause::backend;
}

std::string_view backend_cause_name(BackendCause cause) {
  switch (cause) {
    case BackendCause::disk_full:
      return "disk_full";
    case BackendCause::server_gone:
      return "server_gone";
    case BackendCause::commit_cut:
      return "commit_cut";
    case BackendCause::commit_timeout:
      return "commit_timeout";
    case BackendCause::statement_timeout:
      return "statement_timeout";
    case BackendCause::store_fault:
      return "store_fault";
    case BackendCause::unknown_reference:
      return "unknown_reference";
    case BackendCause::login_refused:
      return "login_refused";
    case BackendCause::bad_argument:
      return "bad_argument";
    case BackendCause::signer_missing:
      return "signer_missing";
    case BackendCause::sync_failed:
      return "sync_failed";
    case BackendCause::log_held:
      return "log_held";
    case BackendCause::erasure_begun:
      return "erasure_begun";
    case BackendCause::backend:
      break;
  }
  return "backend";
}

bool is_permanent(BackendCause cause) {
  return cause == BackendCause::disk_full || cause == BackendCause::store_fault ||
         cause == BackendCause::sync_failed || cause == BackendCause::login_refused ||
         cause == BackendCause::bad_argument || cause == BackendCause::signer_missing;
}

}  // namespace morva::persist::store
