// The directory capsule's trace lines on standard error, shared by the serving side (BUILD_OP,
// EXECUTE, COMPLETE, CALLBACK) and the proxy (SEND, RECV).
//
// Invariant: the switch is the presence of MORVA_PERSIST_TRACE (any value, the empty one
// included), read once per process into one three-state flag (unset, off, on) and never again;
// two threads that find it unset both read the environment and store the same answer.
#pragma once

#include <string>
#include <string_view>

namespace morva::persist::ffi {

// Whether trace lines are written (reads the environment on first use only).
[[nodiscard]] bool directory_trace_enabled();

// "[morva_persist directory_op] {phase} {text}" with at most the first 90 bytes of `text`, cut
// back to a whole UTF-8 character.
[[nodiscard]] std::string directory_trace_line(std::string_view phase, std::string_view text);

// Writes the line (with a newline) to standard error when the switch is on.
void directory_trace(std::string_view phase, std::string_view text);

// The op text as trace text: invalid UTF-8 sequences become U+FFFD.
[[nodiscard]] std::string directory_trace_preview(std::string_view op_text);

namespace testing {
// Forgets the flag, so the next use reads the environment again (tests only).
void reset_directory_trace_flag();
}  // namespace testing

}  // namespace morva::persist::ffi
