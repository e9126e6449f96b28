// The JSON reader and the canonical writer on three ~1 MB documents: small records (short strings,
// many numbers), a trace-like batch (longer strings, timestamps, base64 signatures) and a trace-like
// batch of measurements (17-digit fractions). A plain
// parse into json::Value beside RapidJSON parsing the same text into its DOM (default allocator;
// default and UTF-8-validating parse) and simdjson's DOM parser; and parse plus
// jcs_canonical_bytes beside the plain parse. Every one of our trees is built and freed inside the
// timing; RapidJSON's document is too, simdjson's tape lives in its reused parser (its usual use).
// bench/README.md's figures use glibc's default malloc, as a host gets it; its older sections say
// how MALLOC_TRIM_THRESHOLD_ moved them when trees still came from the heap.
#include "base/json/json.hpp"
#include "morva-verify-core/canonical_json.hpp"

#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#ifdef MORVA_BENCH_RAPIDJSON
#include <rapidjson/document.h>
#endif
#ifdef MORVA_BENCH_SIMDJSON
#include <simdjson.h>
#endif

namespace {

std::string make_records() {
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

// Events of a trace batch: ids, RFC 3339 times, prose in the components' data, signatures.
std::string make_traces() {
  const std::string prose =
      "The agent weighed the request against its principles and found no conflict; it "
      "proceeds with the \\\"safe\\\" option, noting the user's stated preference for brevity. ";
  std::string s = "{\"events\":[";
  for (int i = 0; s.size() < 1'000'000; ++i) {
    if (i) s += ',';
    const std::string n = std::to_string(i);
    s += "{\"event_type\":\"complete_trace\",\"trace_level\":\"detailed\",\"trace\":{\"trace_id\":\"trace-" +
         n + "-4f1c9a7e-2b3d-4e5f-8a9b-0c1d2e3f4a5b\",\"thought_id\":\"th-" + n + "\",\"task_id\":\"task-" +
         std::to_string(i / 4) +
         "\",\"agent_id_hash\":\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\","
         "\"started_at\":\"2025-03-01T10:00:00.123456Z\",\"completed_at\":\"2025-03-01T10:00:01.654321Z\","
         "\"trace_level\":\"detailed\",\"trace_schema_version\":\"2.7.0\",\"components\":[";
    for (int c = 0; c < 3; ++c) {
      if (c) s += ',';
      s += "{\"component_type\":\"rationale\",\"event_type\":\"DMA_RESULTS\",\"timestamp\":"
           "\"2025-03-01T10:00:00.5Z\",\"data\":{\"text\":\"" +
           prose + "Step " + std::to_string(c) + ".\",\"score\":0." + std::to_string(i % 89 + 10) +
           ",\"tokens\":" + std::to_string(i * 31 + c) + "}}";
    }
    s += "],\"signature\":\"c2lnbmF0dXJlLW9mLXRoZS1uaW5lLWZpZWxkcy1jYW5vbmljYWwtZm9ybS1lZDI1NTE5LXNpZ25l"
         "ZA==\",\"signature_key_id\":\"node-key-1\"}}";
  }
  s += "],\"batch_timestamp\":\"2025-03-01T12:00:00Z\",\"trace_level\":\"detailed\"}";
  return s;
}

// Trace-like events whose components carry measurements as 17-digit fractions (a float printed
// with every digit of its double, as many producers write them): most of these are not their own
// canonical form, and each goes through its double.
std::string make_numbers() {
  std::uint64_t state = 0x9e3779b97f4a7c15u;
  const auto fraction = [&] {
    state = state * 6364136223846793005u + 1442695040888963407u;
    char buf[32];
    const int n = std::snprintf(buf, sizeof buf, "%.17g", static_cast<double>(state >> 11) * 0x1p-53);
    return std::string(buf, static_cast<std::size_t>(n));
  };
  std::string s = "{\"events\":[";
  for (int i = 0; s.size() < 1'000'000; ++i) {
    if (i) s += ',';
    const std::string n = std::to_string(i);
    s += "{\"event_type\":\"complete_trace\",\"trace\":{\"trace_id\":\"trace-" + n +
         "-4f1c9a7e-2b3d-4e5f-8a9b-0c1d2e3f4a5b\",\"thought_id\":\"th-" + n +
         "\",\"started_at\":\"2025-03-01T10:00:00.123456Z\",\"components\":[";
    for (int c = 0; c < 3; ++c) {
      if (c) s += ',';
      s += "{\"component_type\":\"evaluation\",\"timestamp\":\"2025-03-01T10:00:00.5Z\",\"data\":{"
           "\"confidence\":" +
           fraction() + ",\"latency_s\":" + fraction() + ",\"scores\":[" + fraction() + "," + fraction() +
           "," + fraction() + "," + fraction() + "],\"tokens\":" + std::to_string(i * 31 + c) + "}}";
    }
    s += "],\"signature_key_id\":\"node-key-1\"}}";
  }
  s += "],\"batch_timestamp\":\"2025-03-01T12:00:00Z\"}";
  return s;
}

const std::string& document_text(int which) {
  static const std::string records = make_records(), traces = make_traces(), numbers = make_numbers();
  return which == 0 ? records : which == 1 ? traces : numbers;
}

const morva::json::Value& document_value(int which) {
  static const morva::json::Value records = *morva::json::parse_text(document_text(0)),
                                  traces = *morva::json::parse_text(document_text(1)),
                                  numbers = *morva::json::parse_text(document_text(2));
  return which == 0 ? records : which == 1 ? traces : numbers;
}

void set_bytes(benchmark::State& state, int which) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document_text(which).size()));
}

void BM_Parse(benchmark::State& state, int which) {
  const auto& text = document_text(which);
  for (auto _ : state) {
    auto v = morva::json::parse_text(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  set_bytes(state, which);
}
BENCHMARK_CAPTURE(BM_Parse, records, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, traces, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Parse, numbers, 2)->Unit(benchmark::kMillisecond);

void BM_ParseCanonical(benchmark::State& state, int which) {
  const auto& text = document_text(which);
  for (auto _ : state) {
    auto v = morva::json::parse_text(text);
    if (!v) state.SkipWithError("parse failed");
    auto bytes = morva::verify::jcs_canonical_bytes(*v);
    if (!bytes) state.SkipWithError("canonical failed");
    benchmark::DoNotOptimize(bytes);
  }
  set_bytes(state, which);
}
BENCHMARK_CAPTURE(BM_ParseCanonical, records, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseCanonical, traces, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseCanonical, numbers, 2)->Unit(benchmark::kMillisecond);

// The two rows above as one pair: a parse alone and a parse with its canonical form, each timed on
// its own, in turns within one loop (which goes first alternates), so that both see the machine at
// the same moments; a row apart from its baseline takes the load of its own seconds. The counter
// `ratio` is the pair's: the parse with its canonical form beside the parse alone.
void BM_CanonicalBesideParse(benchmark::State& state, int which) {
  using Clock = std::chrono::steady_clock;
  const auto& text = document_text(which);
  Clock::duration alone{}, with_form{};
  const auto parse = [&] {
    auto v = morva::json::parse_text(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  };
  const auto parse_and_form = [&] {
    auto v = morva::json::parse_text(text);
    if (!v) state.SkipWithError("parse failed");
    auto bytes = morva::verify::jcs_canonical_bytes(*v);
    if (!bytes) state.SkipWithError("canonical failed");
    benchmark::DoNotOptimize(bytes);
  };
  bool form_first = false;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    form_first ? parse_and_form() : parse();
    const auto t1 = Clock::now();
    form_first ? parse() : parse_and_form();
    const auto t2 = Clock::now();
    alone += form_first ? t2 - t1 : t1 - t0;
    with_form += form_first ? t1 - t0 : t2 - t1;
    form_first = !form_first;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["parse_ms"] = ms(alone);
  state.counters["with_canonical_ms"] = ms(with_form);
  state.counters["ratio"] = ms(with_form) / ms(alone);
}
BENCHMARK_CAPTURE(BM_CanonicalBesideParse, records, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CanonicalBesideParse, traces, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CanonicalBesideParse, numbers, 2)->Unit(benchmark::kMillisecond);

// The same two loops in a process that holds other data, as a node always does: both documents'
// parsed trees (3.0 and 1.6 MB) stay alive beside the tree being built. Every row here runs in
// that state, so the pair is read against the parse beside it, not against the rows above, which
// hold nothing else only when run on their own.
void BM_LiveParse(benchmark::State& state, int which) {
  benchmark::DoNotOptimize(&document_value(0));
  BM_Parse(state, which);
}
BENCHMARK_CAPTURE(BM_LiveParse, records, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LiveParse, traces, 1)->Unit(benchmark::kMillisecond);

void BM_LiveParseCanonical(benchmark::State& state, int which) {
  benchmark::DoNotOptimize(&document_value(0));
  BM_ParseCanonical(state, which);
}
BENCHMARK_CAPTURE(BM_LiveParseCanonical, records, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LiveParseCanonical, traces, 1)->Unit(benchmark::kMillisecond);

#ifdef MORVA_BENCH_RAPIDJSON
template <unsigned Flags>
void rapidjson_parse(benchmark::State& state, int which) {
  const auto& text = document_text(which);
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<Flags>(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("rapidjson parse failed");
    benchmark::DoNotOptimize(d.MemberCount());
  }
  set_bytes(state, which);
}
void BM_RapidJsonParse(benchmark::State& state, int which) {
  rapidjson_parse<rapidjson::kParseDefaultFlags>(state, which);
}
// Checks UTF-8 as our reader does.
void BM_RapidJsonParseValidating(benchmark::State& state, int which) {
  rapidjson_parse<rapidjson::kParseValidateEncodingFlag>(state, which);
}
BENCHMARK_CAPTURE(BM_RapidJsonParse, records, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RapidJsonParse, traces, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RapidJsonParseValidating, records, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RapidJsonParseValidating, traces, 1)->Unit(benchmark::kMillisecond);
#endif

#ifdef MORVA_BENCH_SIMDJSON
void BM_SimdjsonParse(benchmark::State& state, int which) {
  const simdjson::padded_string text(document_text(which));
  simdjson::dom::parser parser;
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(text).get(root) != simdjson::SUCCESS) state.SkipWithError("simdjson parse failed");
    benchmark::DoNotOptimize(root);
  }
  set_bytes(state, which);
}
BENCHMARK_CAPTURE(BM_SimdjsonParse, records, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SimdjsonParse, traces, 1)->Unit(benchmark::kMillisecond);
#endif

void BM_JcsCanonicalBytes(benchmark::State& state, int which) {
  const auto& value = document_value(which);
  for (auto _ : state) benchmark::DoNotOptimize(morva::verify::jcs_canonical_bytes(value));
  set_bytes(state, which);
}
BENCHMARK_CAPTURE(BM_JcsCanonicalBytes, records, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JcsCanonicalBytes, traces, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_JcsCanonicalBytes, numbers, 2)->Unit(benchmark::kMillisecond);

// The floor of the canonical form's number path: every number text of the document read to its
// double and written back as its shortest digits (std::from_chars, std::to_chars), in a prepared
// loop over the texts gathered before the timing.
void gather_numbers(const morva::json::Value& v, std::vector<std::string>& out) {
  if (v.is_number()) out.emplace_back(v.number());
  if (v.is_array())
    for (const auto& e : v.as_array()) gather_numbers(e, out);
  if (v.is_object())
    for (const auto& m : v.as_object()) gather_numbers(m.value, out);
}
void BM_NumberFloor(benchmark::State& state, int which) {
  std::vector<std::string> numbers;
  gather_numbers(document_value(which), numbers);
  char buf[48];
  for (auto _ : state) {
    for (const std::string& n : numbers) {
      double d = 0;
      std::from_chars(n.data(), n.data() + n.size(), d);
      benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific).ptr);
    }
  }
  state.counters["numbers"] = static_cast<double>(numbers.size());
  set_bytes(state, which);
}
BENCHMARK_CAPTURE(BM_NumberFloor, numbers, 2)->Unit(benchmark::kMillisecond);

void BM_CompactWrite(benchmark::State& state, int which) {
  const auto& value = document_value(which);
  for (auto _ : state) benchmark::DoNotOptimize(morva::json::write_compact(value));
  set_bytes(state, which);
}
BENCHMARK_CAPTURE(BM_CompactWrite, records, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompactWrite, traces, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_CompactWrite, numbers, 2)->Unit(benchmark::kMillisecond);

}  // namespace
