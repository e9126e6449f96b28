// The trace switch and line form of the directory capsule.
#include "persist/ffi/directory/directory_trace.hpp"

#include "base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace morva::persist::ffi {

namespace {

// Counts bytes of `text` alone; the fixed prefix and the phase come on top of it.
constexpr std::size_t TRACE_BYTES = 90;

enum : std::uint8_t { FLAG_UNSET = 0, FLAG_OFF = 1, FLAG_ON = 2 };
// Relaxed order is enough, as the flag publishes no other data.
std::atomic<std::uint8_t> g_trace_flag{FLAG_UNSET};

}  // namespace

bool directory_trace_enabled() {
  std::uint8_t flag = g_trace_flag.load(std::memory_order_relaxed);
  if (flag == FLAG_UNSET) {
    flag = std::getenv("MORVA_PERSIST_TRACE") != nullptr ? FLAG_ON : FLAG_OFF;
    g_trace_flag.store(flag, std::memory_order_relaxed);
  }
  return flag == FLAG_ON;
}

std::string directory_trace_line(std::string_view phase, std::string_view text) {
  // For a 200-byte text with "é" in bytes 89 and 90, cut starts at 90, finds the continuation byte
  // 0xA9 there, steps to the lead byte 0xC3 at 89 and stops, so 89 bytes are kept.
  std::size_t cut = std::min(text.size(), TRACE_BYTES);
  // Back off over continuation bytes so a character spanning the limit is left out whole.
  if (cut < text.size())
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("[morva_persist directory_op] {} {}", phase, text.substr(0, cut));
}

void directory_trace(std::string_view phase, std::string_view text) {
  if (!directory_trace_enabled()) return;
  // The newline is joined on first so that the line goes out in one fwrite, with no gap for
  // another thread's line.
  const std::string line = directory_trace_line(phase, text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string directory_trace_preview(std::string_view op_text) {
  if (is_valid_utf8(op_text)) return std::string(op_text);
  std::string preview;
  preview.reserve(op_text.size());
  // The loop has no step of its own: decode_utf8 moves `i` on.
  for (std::size_t i = 0; i < op_text.size();) append_utf8(preview, decode_utf8(op_text, i));
  return preview;
}

namespace testing {
void reset_directory_trace_flag() { g_trace_flag.store(FLAG_UNSET, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace morva::persist::ffi
