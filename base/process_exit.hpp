// Process lifetime for the library's background services: stop hooks that run once when the
// process exits, before its static objects (the loggers among them) are destroyed, and the fork
// test every owner of threads uses before it waits on them.
//
// Invariants: each hook runs at most once, on the thread that triggers the exit; a hook added in
// one process never runs in a forked child (the child has none of the threads it would stop).
// The first trigger wins: a host that knows its exit earlier (the Python modules, from the
// interpreter's atexit) calls `run_exit_hooks` itself; a C `atexit` handler, registered after the
// logger was built so that it runs before the logger goes, covers every other exit.
// Not here: what a hook stops (its owner), the interpreter's own exit (base/python).
#pragma once

#include <cstdint>
#include <functional>

namespace morva::process {

// The calling process's id.
[[nodiscard]] std::uint32_t current_pid();

// Whether the calling process is not `owner_pid` (a forked child of the process that built the
// thing): such a child must forget the thing's threads, never join or signal them.
[[nodiscard]] bool is_other_process(std::uint32_t owner_pid);

// Adds `stop` to the hooks run at exit. Thread-safe; `stop` must not throw and must bound its
// own waits.
void add_exit_hook(std::function<void()> stop);

// Runs every hook not yet run that this process added, newest first. Thread-safe; later calls
// find nothing to do.
void run_exit_hooks();

}  // namespace morva::process
