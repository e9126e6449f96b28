// How long a destination that answers, and a newcomer, wait beside destinations that took one
// event and then went silent (connected, answering nothing), or, past the bound on sends in flight
// (`ghosts:1`, N of 4,000 and 20,000), beside destinations that never answer. One round: N silent
// destinations each take one event (ghosts take none), the live destination takes one, then each
// silent one has 40 rows queued (2 past the bound) and the live one and a newcomer 20 each (at
// once after them, 500 ms later, or 4 s later, when the silent destinations' first sends are
// past the window closing to one); the figures are the time from queueing the live rows to the
// last of the 20 handed to the live destination, and to the last of the newcomer's. The rows go the way a
// real sender's do: an edge's durable sends (sealed, written to the store's queue, the dispatcher woken) and
// its outbound workers with the default settings, each send resealed; the store is SQLite, and PostgreSQL too
// when MORVA_TEST_PG_DSN is set. The transport holds every send to a silent destination (after
// its first) until the round ends. "Beside" rows add three ghosts, three slow destinations and
// two unannounced keys with 10 rows each. Counters: live_ms (the median round) and live_max_ms,
// newcomer_ms and newcomer_max_ms, ratio (live_ms to that of the same rounds with nothing silent:
// N = 0 of the plain rows at the same gap), and silent_in_flight, the most sends to silent
// destinations hanging when the live rows were done, and unserved_rounds, those whose live or
// newcomer rows were not all handed over within 60 s (counted at 60 s).
// The loaded rows (`busy` > 0) run the same round beside that many busy loops in this process, on
// the cores it may run on (run it under taskset to share a few): a host that is busy, not broken.
// Their `loaded_ratio` is live_ms over that of the same row with no busy loop.
// MORVA_BENCH_ROUNDS rounds (default 5) a row.
#include "base/runtime.hpp"
#include "bench/bench_support.hpp"
#include "edge/detector/dispatch.hpp"
#include "edge/outbound_dispatcher.hpp"
#include "edge/seeded_identity.hpp"
#include "edge/send_paths.hpp"
#include "edge/transport/silent_peers_test_support.hpp"
#include "edge/transport/store_outbound_queue.hpp"
#include "persist/store/queue/outbound_queue.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace morva;
using namespace morva::edge;
using namespace std::chrono_literals;
namespace store = persist::store;
using bench::BusyLoops;
using edge::testing::SilentPeers;

const bool QUIET = (spdlog::set_level(spdlog::level::off), true);
constexpr int SILENT_ROWS = 40;
constexpr int SILENT_ROWS_PAST_THE_BOUND = 2;
constexpr int LIVE_ROWS = 20;
constexpr int OTHER_ROWS = 10;
constexpr auto GIVE_UP = 60s;  // a round whose live rows are not all out by then failed
const std::string SENDER = "bench-sender";
const std::string LIVE = "peer-live";
const std::string NEWCOMER = "peer-newcomer";
const std::vector<std::string> GHOSTS{"peer-ghost-1", "peer-ghost-2", "peer-ghost-3"};
const std::vector<std::string> SLOW{"peer-slow-1", "peer-slow-2", "peer-slow-3"};
const std::vector<std::string> UNANNOUNCED{"peer-unannounced-1", "peer-unannounced-2"};
constexpr int MOST_SILENT = 20'000;
// Past the send time-out (the default claim's 30 s less its tenth) and a first back-off.
constexpr int GHOSTS_RETRYING_GAP_MS = 30'000;

std::int64_t rounds() { return bench::env_count("MORVA_BENCH_ROUNDS", 5, 1); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "silent_destinations_bench: %s\n", what.c_str());
  std::abort();
}

std::string silent_key(int i) { return fmt::format("peer-silent-{}", i); }

// Every key a round may name.
std::vector<std::string> all_keys() {
  std::vector<std::string> keys{SENDER, LIVE, NEWCOMER};
  for (int i = 1; i <= MOST_SILENT; ++i) keys.push_back(silent_key(i));
  for (const auto& group : {GHOSTS, SLOW, UNANNOUNCED}) keys.insert(keys.end(), group.begin(), group.end());
  return keys;
}

// The silent peers' transport, telling how many envelopes each destination took.
class Arrivals final : public EdgeTransport {
 public:
  explicit Arrivals(std::shared_ptr<SilentPeers> peers) : peers_(std::move(peers)) {}
  std::string_view id() const override { return peers_->id(); }
  bool knows_destination(std::string_view destination) const override {
    return peers_->knows_destination(destination);
  }
  Awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string destination,
                                                                      Bytes envelope) override {
    auto sent = co_await peers_->send(destination, std::move(envelope));
    if (sent) {
      std::scoped_lock lock(mutex_);
      ++taken_[destination];
      changed_.notify_all();
    }
    co_return sent;
  }
  Awaitable<std::expected<void, TransportError>> listen(InboundSender sender) override {
    return peers_->listen(std::move(sender));
  }
  // Whether every destination in `counts` took at least that many by `deadline`.
  bool wait_for(const std::map<std::string, int>& counts, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] {
      return std::ranges::all_of(counts, [&](const auto& c) { return taken_[c.first] >= c.second; });
    });
  }

 private:
  std::shared_ptr<SilentPeers> peers_;
  std::mutex mutex_;  // guards taken_
  std::condition_variable changed_;
  std::map<std::string, int> taken_;
};

// A sender store with every key registered, emptied of queue rows before each round.
struct SenderStore {
  std::function<std::shared_ptr<store::OutboundQueue>()> queue;
  std::function<void()> clear;
  std::shared_ptr<const persist::federation::FederationDirectory> directory;
};

SenderStore& sqlite_store() {
  static bench::SqliteBenchStore* s = [] {
    auto* made = new bench::SqliteBenchStore("silent_destinations_bench", "morva-silent-bench-");
    for (const std::string& key : all_keys())
      made->run(
          "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
          "identity_ref, "
          "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, "
          "scrub_key_id, "
          "scrub_timestamp, persist_row_hash) VALUES (?1, 'pk', 'hybrid', 'agent', 'ref', "
          "'2024-01-01T00:00:00+00:00', json_object('key_id', ?1), zeroblob(32), 'sig', ?1, "
          "'2024-01-01T00:00:00+00:00', 'h')",
          {key});
    return made;
  }();
  static SenderStore store{[] { return store::sqlite_outbound_queue(s->backend()); },
                           [] { s->run("DELETE FROM edge_outbound_queue"); }, s->backend()};
  return store;
}

// Null (with `why`) without MORVA_TEST_PG_DSN.
SenderStore* postgres_store(std::string& why) {
  static auto* db = new bench::PgBenchDatabase(bench::per_process("morva_silent_bench_"));
  if (!db->backend) {
    why = db->error;
    return nullptr;
  }
  auto execute = [](const std::string& sql, const std::string& param) {
    auto conn = db->backend->pool_get();
    if (!conn) fail(conn.error().message());
    const store::PgParam params[] = {store::PgParam::text(param)};
    if (auto done = (*conn)->execute(sql, param.empty() ? std::span<const store::PgParam>() : params); !done)
      fail(sql + ": " + done.error().message);
  };
  static SenderStore* store = [&] {
    for (const std::string& key : all_keys())
      execute(
          "INSERT INTO morvalens.federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, "
          "identity_ref, valid_from, registration_envelope, original_content_hash, "
          "scrub_signature_classical, "
          "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ($1, 'pk', 'hybrid', 'agent', 'ref', "
          "'2024-01-01T00:00:00Z', jsonb_build_object('key_id', $1::text), '\\x00', 'sig', $1, "
          "'2024-01-01T00:00:00Z', 'h')",
          key);
    return new SenderStore{[] { return store::postgres_outbound_queue(db->backend); },
                           [execute] { execute("DELETE FROM morvalens.edge_outbound_queue", ""); },
                           db->backend};
  }();
  return store;
}

struct Round {
  double live_ms = 0;  // GIVE_UP when not all were handed over by then
  double newcomer_ms = 0;
  std::size_t silent_in_flight = 0;
  bool unserved = false;
};

// One round with `silent` destinations gone silent (ghosts that never answered when `ghosts`, and
// the others beside them when `beside`), the live rows queued `gap` after theirs.
Round run_round(SenderStore& sender, int silent, bool beside, std::chrono::milliseconds gap, bool ghosts) {
  static const SeededIdentity identity(SENDER, 21);
  static const std::shared_ptr<Runtime> runtime = [] {
    auto started = Runtime::start({.workers = 2, .thread_name = "bench-edge"});
    if (!started) fail("runtime");
    return *started;
  }();
  sender.clear();
  std::vector<std::string> frozen;
  for (int i = 1; i <= silent; ++i) frozen.push_back(silent_key(i));
  auto as_set = [](const std::vector<std::string>& v) { return std::set<std::string>(v.begin(), v.end()); };
  std::set<std::string> never = beside ? as_set(GHOSTS) : std::set<std::string>{};
  if (ghosts) never.insert(frozen.begin(), frozen.end());
  auto peers = std::make_shared<SilentPeers>(
      SilentPeers::Kinds{ghosts ? std::set<std::string>{} : as_set(frozen), never,
                         beside ? as_set(SLOW) : std::set<std::string>{},
                         beside ? as_set(UNANNOUNCED) : std::set<std::string>{}});
  auto arrivals = std::make_shared<Arrivals>(peers);
  auto built = build_edge(EdgeBuilder()
                              .with_config(EdgeConfig::make_default())
                              .with_directory(sender.directory)
                              .with_outbound_queue(std::make_shared<StoreOutboundQueue>(sender.queue()))
                              .with_local_signer(identity.identity)
                              .with_transport(arrivals)
                              .with_inbound_pipeline(std::make_shared<DispatchPipeline>()));
  if (!built) fail("edge: " + built.error().text());
  const std::shared_ptr<Edge> edge = *built;
  auto shutdown = std::make_shared<ShutdownSignal>();
  OutboundWorkers workers = spawn_outbound_workers(edge, *runtime, shutdown);
  auto send = [&](const std::string& destination) {
    if (auto sent = send_opaque_event(*edge, destination, 7, Bytes(256, 1)); !sent)
      fail("send_opaque_event: " + sent.error().text());
  };
  auto wait_for = [&](const std::map<std::string, int>& counts) {
    if (!arrivals->wait_for(counts, std::chrono::steady_clock::now() + GIVE_UP))
      fail(fmt::format("a destination was not served within {} s", GIVE_UP.count()));
  };

  // Each silent destination takes one event (ghosts none), then the live one.
  std::map<std::string, int> first;
  if (!ghosts)
    for (const std::string& peer : frozen) {
      send(peer);
      first[peer] = 1;
    }
  wait_for(first);
  send(LIVE);
  wait_for({{LIVE, 1}});
  const int silent_rows = silent > 64 ? SILENT_ROWS_PAST_THE_BOUND : SILENT_ROWS;
  for (const std::string& peer : frozen)
    for (int i = 0; i < silent_rows; ++i) send(peer);
  if (beside)
    for (const auto& group : {GHOSTS, SLOW, UNANNOUNCED})
      for (const std::string& peer : group)
        for (int i = 0; i < OTHER_ROWS; ++i) send(peer);
  std::this_thread::sleep_for(gap);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < LIVE_ROWS; ++i) {
    send(LIVE);
    send(NEWCOMER);
  }
  const auto ms_since_start = [&] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  // A round whose live or newcomer rows are not all out by GIVE_UP counts that long, and as unserved.
  Round round;
  const auto until = start + GIVE_UP;
  round.unserved = !arrivals->wait_for({{LIVE, 1 + LIVE_ROWS}}, until);
  round.live_ms = ms_since_start();
  round.unserved = !arrivals->wait_for({{NEWCOMER, LIVE_ROWS}}, until) || round.unserved;
  round.newcomer_ms = ms_since_start();
  for (const std::string& peer : frozen) round.silent_in_flight += peers->hung(peer).size();
  round.silent_in_flight -= peers->hung_ended();

  // Stopped first, then the hanging sends let go: no further row is claimed.
  shutdown->set(true);
  peers->release();
  if (workers.dispatcher.wait_for(60s) != std::future_status::ready) fail("the dispatcher did not stop");
  workers.sweeper.wait();
  return round;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The median live delay with nothing silent, per store and gap: that of the N = 0 row when it ran
// first, else `rounds()` rounds of its own.
std::map<std::pair<SenderStore*, std::int64_t>, double>& baselines() {
  static std::map<std::pair<SenderStore*, std::int64_t>, double> known;
  return known;
}

double baseline_ms(SenderStore& sender, std::chrono::milliseconds gap) {
  auto [it, added] = baselines().try_emplace({&sender, gap.count()}, 0.0);
  if (added) {
    std::vector<double> ms;
    for (std::int64_t r = 0; r < rounds(); ++r) ms.push_back(run_round(sender, 0, false, gap, false).live_ms);
    it->second = median(ms);
  }
  return it->second;
}

// The median live delay of each quiet row (no busy loop), by store and the row's other args.
std::map<std::pair<SenderStore*, std::vector<std::int64_t>>, double>& quiet_figures() {
  static std::map<std::pair<SenderStore*, std::vector<std::int64_t>>, double> known;
  return known;
}

// Args: silent destinations, gap before the live rows (ms), whether the others are beside them,
// whether the silent ones are ghosts, busy loops beside the round.
void run(benchmark::State& state, SenderStore& sender) {
  const int silent = static_cast<int>(state.range(0));
  const std::chrono::milliseconds gap(state.range(1));
  const bool beside = state.range(2) != 0;
  const bool ghosts = state.range(3) != 0;
  const int busy = static_cast<int>(state.range(4));
  const std::vector<std::int64_t> row_args{state.range(0), state.range(1), state.range(2), state.range(3)};
  const BusyLoops loops(busy);
  std::vector<double> ms;
  std::vector<double> newcomer_ms;
  double in_flight = 0;
  double unserved = 0;
  for (auto _ : state) {
    const Round round = run_round(sender, silent, beside, gap, ghosts);
    state.SetIterationTime(round.live_ms / 1000);
    ms.push_back(round.live_ms);
    newcomer_ms.push_back(round.newcomer_ms);
    in_flight = std::max(in_flight, static_cast<double>(round.silent_in_flight));
    unserved += round.unserved ? 1 : 0;
  }
  if (silent == 0 && !beside) baselines().try_emplace({&sender, gap.count()}, median(ms));
  const double base = baseline_ms(sender, gap);
  state.counters["live_ms"] = median(ms);
  state.counters["live_max_ms"] = *std::ranges::max_element(ms);
  state.counters["newcomer_ms"] = median(newcomer_ms);
  state.counters["newcomer_max_ms"] = *std::ranges::max_element(newcomer_ms);
  state.counters["baseline_ms"] = base;
  state.counters["ratio"] = median(ms) / base;
  state.counters["silent_in_flight"] = in_flight;
  state.counters["unserved_rounds"] = unserved;
  if (busy == 0) quiet_figures()[{&sender, row_args}] = median(ms);
  if (auto quiet = quiet_figures().find({&sender, row_args}); busy > 0 && quiet != quiet_figures().end())
    state.counters["loaded_ratio"] = median(ms) / quiet->second;
}

void BM_LiveBesideSilentSqlite(benchmark::State& state) { run(state, sqlite_store()); }

void BM_LiveBesideSilentPostgres(benchmark::State& state) {
  std::string why;
  SenderStore* sender = postgres_store(why);
  if (sender == nullptr) {
    state.SkipWithError(why.c_str());
    return;
  }
  run(state, *sender);
}

void rows(benchmark::internal::Benchmark* b) {
  for (const auto& [gap, beside] : {std::pair{0, 0}, std::pair{500, 0}, std::pair{4000, 0}, std::pair{0, 1}})
    for (int n : {0, 1, 3, 5, 8, 16, 32, 64}) b->Args({n, gap, beside, 0, 0});
  // Past the bound on sends in flight: destinations that never answer.
  for (int gap : {0, 4000})
    for (int n : {4000, MOST_SILENT}) b->Args({n, gap, 1, 1, 0});
  // The live rows past the ghosts' send time-out: their retries come with them.
  b->Args({MOST_SILENT, GHOSTS_RETRYING_GAP_MS, 1, 1, 0});
  // The same beside busy loops, three for each core the process may run on (a few under
  // taskset), after the quiet rows they are measured against.
  const int busy = 3 * bench::usable_cores();
  for (const auto& [n, ghosts] :
       {std::pair{0, 0}, std::pair{8, 0}, std::pair{4000, 1}, std::pair{MOST_SILENT, 1}})
    b->Args({n, 0, ghosts, ghosts, busy});
  b->Args({MOST_SILENT, GHOSTS_RETRYING_GAP_MS, 1, 1, busy});
  b->ArgNames({"silent", "gap_ms", "beside", "ghosts", "busy"})
      ->Iterations(rounds())
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_LiveBesideSilentSqlite)->Apply(rows);
BENCHMARK(BM_LiveBesideSilentPostgres)->Apply(rows);

}  // namespace
