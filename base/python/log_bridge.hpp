// Native log records into Python's `logging`: once a module of ours is loaded, every logger's
// records go to `logging.getLogger(target with "::" as ".")` at the matching level ("trace" is
// level 5), the rendered line as the message and the named fields in `extra` (each field as a
// record attribute unless the record already has one of that name, and all of them in the
// attribute `fields`). Loading the module does not import `logging`: the bridge connects when the
// host imports it (a finder ahead of the standard ones watches that one import) or when the first
// record at WARNING or above arrives, the level an unconfigured `logging` gives every logger. A
// host import the watch cannot see (a finder of its own ahead of ours) is noticed at the next new
// logger or such record.
//
// A Python thread's record is handed over on that thread. A native thread's (a runtime's worker,
// a listener) is stamped as it is written (`created`, `msecs` and `relativeCreated` of that moment,
// its thread's name as `threadName`) and queued; a delivery thread with a thread state of its own
// takes the interpreter lock and hands it over within moments, whatever the main thread does.
// A native thread never waits for the lock (its holder may be joining that very thread).
//
// Invariants: levels are checked natively; a record below its Python logger's effective level
// (or `logging.disable`) never takes the interpreter lock and is never queued (a native thread
// making a logger takes the host's levels as last read). The levels are read again whenever the
// host changes a level (the logging manager's cache clearing, which `setLevel`, `disable` and the
// config functions go through). A full queue lets go of records below WARNING first and tells how
// many, of which levels, in a WARNING before the next record. A forked child never waits on the
// parent's delivery thread: it starts its own. At the interpreter's exit the delivery thread stops
// before the services do (a bounded wait), what is queued is delivered once they stopped (to
// standard error if a handler still held the delivery thread), and native records after that,
// like every record once the interpreter began finalising, go to standard error.
#pragma once

#include "base/log.hpp"
#include "base/python/failure.hpp"

#include <cstdint>
#include <expected>

namespace morva::python {

// Routes the process's logging to Python; later calls do nothing. Lock held.
[[nodiscard]] std::expected<void, Failure> install_python_logging();

// Logs `message` under `target` with the exception pending on this thread (a host callback's)
// as the record's `exc_info`, so the host's handlers print its traceback, and its text as the
// field `error`; clears it. Lock held.
void log_pending_exception(std::string_view target, log::LogLevel level, std::string_view message,
                           std::initializer_list<log::LogField> fields = {});

// How many records Python threads handed to Python (each took the interpreter lock once), and how
// many native threads queued. For tests.
[[nodiscard]] std::uint64_t python_log_records();
[[nodiscard]] std::uint64_t native_log_records_queued();

// The interpreter's exit (interpreter_exit.cpp): the delivery thread ends, lock released, before
// the library's services stop; once they have, lock held, the queue is delivered on the calling
// thread and closed.
void stop_native_log_delivery();
void finish_native_log_delivery();

}  // namespace morva::python
