// The resident set and its high-water mark of the benchmark's own process, and the CPU time it
// used; no layer beyond the standard library, so every benchmark program can include it.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <string>
#include <string_view>
#include <sys/resource.h>

namespace morva::bench {

// ---- peak memory ----

// A "kB" field of /proc/self/status ("VmRSS:", "VmHWM:"); 0 when absent.
inline std::int64_t status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::atoll(line.c_str() + field.size());
  return 0;
}

// Resets the high-water mark to the current resident set and returns that level.
inline std::int64_t reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
  return status_kb("VmRSS:");
}

// The counter "peak_MB": the high-water mark above `base_kb` (from reset_peak).
inline void report_peak(benchmark::State& state, std::int64_t base_kb) {
  state.counters["peak_MB"] = static_cast<double>(status_kb("VmHWM:") - base_kb) / 1024.0;
}

// The resident set as `name`_MB, and beside it what the allocator has handed out and not had back
// (`name`_live_MB, the threads' caches of freed blocks included) and what it holds freed
// (`name`_free_MB): what the process's own structures take, apart from what the allocator keeps.
inline void record_memory(benchmark::State& state, const std::string& name) {
  const struct mallinfo2 info = ::mallinfo2();
  state.counters[name + "_MB"] = static_cast<double>(status_kb("VmRSS:")) / 1024.0;
  state.counters[name + "_live_MB"] = static_cast<double>(info.uordblks + info.hblkhd) / 1048576.0;
  state.counters[name + "_free_MB"] = static_cast<double>(info.fordblks) / 1048576.0;
}

// User and system CPU seconds the process has used.
inline double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace morva::bench
