// The JSON reader and the canonical writer on a ~1 MB document: a plain parse into json::Value
// beside RapidJSON parsing the same text into its DOM (default allocator), and parse plus
// jcs_canonical_bytes beside the plain parse. Every tree is built and freed inside the timing.
// Run once as is and once with MALLOC_TRIM_THRESHOLD_ set high (see bench/README.md): with
// glibc's default trimming, freeing a large tree hands the heap top back to the kernel, and the
// next iteration pays page faults to get it again.
#include "base/json/json.hpp"
#include "morva-verify-core/canonical_json.hpp"

#include <benchmark/benchmark.h>

#include <string>

#ifdef MORVA_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#endif

namespace {

std::string make_document() {
  std::string s = "{\"records\":[";
  for (int i = 0; s.size() < 1'000'000; ++i) {
    if (i) s += ',';
    s += "{\"key_id\":\"agent-" + std::to_string(i) + "-mzuhvlpymk\",\"weight\":0." +
         std::to_string(i % 997 + 1) + ",\"count\":" + std::to_string(i * 7919) +
         ",\"tags\":[\"b\",\"a\",\"caf\xc3\xa9\"],\"note\":\"line\\nbreak " + std::to_string(i) +
         "\",\"nested\":{\"z\":true,\"y\":null,\"x\":[1e21,1.50,-3]}}";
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

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text().size()));
}

void BM_Parse(benchmark::State& state) {
  const auto& text = document_text();
  for (auto _ : state) {
    auto v = morva::json::parse_text(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

void BM_ParseCanonical(benchmark::State& state) {
  const auto& text = document_text();
  for (auto _ : state) {
    auto v = morva::json::parse_text(text);
    if (!v) state.SkipWithError("parse failed");
    auto bytes = morva::verify::jcs_canonical_bytes(*v);
    if (!bytes) state.SkipWithError("canonical failed");
    benchmark::DoNotOptimize(bytes);
  }
  set_bytes(state);
}
BENCHMARK(BM_ParseCanonical)->Unit(benchmark::kMillisecond);

#ifdef MORVA_BENCH_RAPIDJSON
void BM_RapidJsonParse(benchmark::State& state) {
  const auto& text = document_text();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("rapidjson parse failed");
    benchmark::DoNotOptimize(d.MemberCount());
  }
  set_bytes(state);
}
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);
#endif

void BM_JcsCanonicalBytes(benchmark::State& state) {
  const auto& value = document_value();
  for (auto _ : state) benchmark::DoNotOptimize(morva::verify::jcs_canonical_bytes(value));
  set_bytes(state);
}
BENCHMARK(BM_JcsCanonicalBytes)->Unit(benchmark::kMillisecond);

void BM_CompactWrite(benchmark::State& state) {
  const auto& value = document_value();
  for (auto _ : state) benchmark::DoNotOptimize(morva::json::write_compact(value));
  set_bytes(state);
}
BENCHMARK(BM_CompactWrite)->Unit(benchmark::kMillisecond);

}  // namespace
