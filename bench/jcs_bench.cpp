// Canonicalisation throughput on a ~1 MB document, beside a plain parse and a plain compact
// write of the same input in the same run.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json/json.hpp"
#include "morva-verify-core/canonical_json.hpp"

namespace {

std::string make_document() {
  std::string s = "{\"records\":[";
  for (int i = 0; s.size() < 1'000'000; ++i) {
    if (i) s += ',';
    s += "{\"key_id\":\"agent-" + std::to_string(i) + "-mzuhvlpymk\",\"weight\":0." + std::to_string(i % 997 + 1) +
         ",\"count\":" + std::to_string(i * 7919) + ",\"tags\":[\"b\",\"a\",\"caf\xc3\xa9\"],\"note\":\"line\\nbreak " +
         std::to_string(i) + "\",\"nested\":{\"z\":true,\"y\":null,\"x\":[1e21,1.50,-3]}}";
  }
  s += "]}";
  return s;
}

const std::string& document_text() {
  static const std::string text = make_document();
  return text;
}

const morva::json::Value& document_value() {
  static const morva::json::Value value = *morva::json::parse_text(document_text());
  return value;
}

void BM_JcsCanonicalBytes(benchmark::State& state) {
  const auto& value = document_value();
  for (auto _ : state) benchmark::DoNotOptimize(morva::verify::jcs_canonical_bytes(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_JcsCanonicalBytes)->Unit(benchmark::kMillisecond);

void BM_PlainParse(benchmark::State& state) {
  const auto& text = document_text();
  for (auto _ : state) benchmark::DoNotOptimize(morva::json::parse_text(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);

void BM_PlainCompactWrite(benchmark::State& state) {
  const auto& value = document_value();
  for (auto _ : state) benchmark::DoNotOptimize(morva::json::write_compact(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}
BENCHMARK(BM_PlainCompactWrite)->Unit(benchmark::kMillisecond);

}  // namespace
