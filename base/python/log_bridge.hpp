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
// Invariants: levels are checked natively; a record below its Python logger's effective level
// (or `logging.disable`) never takes the interpreter lock. The levels are read again whenever the
// host changes a level (the logging manager's cache clearing, which `setLevel`, `disable` and the
// config functions go through). After the interpreter began finalising, records go to standard
// error and Python is not touched.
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

// How many records Python threads handed to Python (each took the interpreter lock once); records
// of native threads are queued and handed over later, uncounted. For tests.
[[nodiscard]] std::uint64_t python_log_records();

}  // namespace morva::python
