// A log call at a disabled level beside the same call with logging off: the level is checked
// natively before a record is formatted or reaches a backend (the Python one would take the
// interpreter lock), so the two should cost the same. Rows: a structured event (`log_event`, which
// also finds the target's logger) and a line formatted by its caller on a held logger.
#include "base/log.hpp"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <string>

namespace {

using morva::log::LogLevel;

constexpr const char* DISABLED = "morva_bench::log::disabled";
constexpr const char* OFF = "morva_bench::log::off";

const bool LEVELS = [] {
  morva::log::target_logger(DISABLED)->set_level(spdlog::level::info);  // debug is below it
  morva::log::target_logger(OFF)->set_level(spdlog::level::off);
  return true;
}();

void structured(benchmark::State& state, const char* target) {
  const std::string key = "key-0123456789";
  for (auto _ : state)
    morva::log::log_event(target, LogLevel::Debug, "Deleted blob", {{"key_id", key}, {"size", 4096}});
}

void formatted(benchmark::State& state, const char* target) {
  spdlog::logger& logger = *morva::log::target_logger(target);
  int iface = 3;
  for (auto _ : state) {
    logger.debug("event=PKT_RX iface={} bytes={}", iface, 120);
    benchmark::DoNotOptimize(iface);
  }
}

void BM_StructuredDisabledLevel(benchmark::State& state) { structured(state, DISABLED); }
void BM_StructuredLoggingOff(benchmark::State& state) { structured(state, OFF); }
void BM_FormattedDisabledLevel(benchmark::State& state) { formatted(state, DISABLED); }
void BM_FormattedLoggingOff(benchmark::State& state) { formatted(state, OFF); }

BENCHMARK(BM_StructuredDisabledLevel);
BENCHMARK(BM_StructuredLoggingOff);
BENCHMARK(BM_FormattedDisabledLevel);
BENCHMARK(BM_FormattedLoggingOff);

}  // namespace
