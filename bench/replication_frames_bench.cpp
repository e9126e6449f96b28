// Replication of a key publish set to a new peer, as the round task and the feed run it: an
// Initiator with an empty store opens rounds with a Responder holding N key records, every
// message encoded as its frame and decoded by the receive path's codec, until the receiver holds
// all N. Frames of 1 MiB (the runtime's default) beside the baseline of the same exchange sent as
// one frame per message, whatever its size (what the coordinator did before, had a transport
// taken it). Counters: rounds and frames to the last record, the largest frame, the resident
// high-water mark; the floor: the same frames' bytes written through a loopback TCP connection
// (the link's own rate), and the exchange's time over it; the bytes of one more round once the
// receiver is whole, beside the set's size. The receiver's store takes every envelope and holds
// it by its row hash (admission, the directory's own cost, is left out); the sender's directory
// is in memory. `MORVA_BENCH_KEYS` sets N (default 10,000).
#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "bench/bench_support.hpp"
#include "bench/key_rows_support.hpp"
#include "bench/loopback_floor_support.hpp"
#include "edge/replication/coordinator.hpp"
#include "edge/replication/message_codec.hpp"
#include "edge/replication/runtime.hpp"
#include "edge/transport/https_replication_frame.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/fake_directory_test_support.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <limits>
#include <map>
#include <set>

namespace {

using namespace morva;
using edge::replication::Coordinator;
using edge::replication::CoordinatorRole;
using edge::replication::ReplicationBridge;
using edge::wire::EnvelopeKind;
namespace records = persist::records;

// Keys by id: the fake's listing is a scan, far from a store's point lookup.
class KeyDirectory final : public persist::federation::testing::FakeDirectory {
 public:
  Result<std::optional<KeyRecord>> lookup_public_key(std::string_view key_id) const override {
    auto it = by_id.find(std::string(key_id));
    if (it == by_id.end()) return std::optional<KeyRecord>();
    return it->second;
  }
  std::map<std::string, KeyRecord> by_id;
};

// A receiver's store: takes every envelope, and holds it by the row hash it names.
class TakesAll final : public edge::replication::EnvelopeSource, public edge::replication::EnvelopeSink {
 public:
  bool apply(EnvelopeKind, ByteView envelope, std::string_view) override {
    if (auto hash = edge::replication::envelope_row_hash(envelope)) held.insert(*hash);
    return true;
  }
  std::vector<edge::wire::EnvelopeRef> summary(EnvelopeKind) override {
    std::vector<edge::wire::EnvelopeRef> refs;
    for (const auto& hash : held) refs.push_back({hash, 1});
    return refs;
  }
  std::optional<Bytes> lookup(EnvelopeKind, const edge::wire::Digest32&) override { return std::nullopt; }
  std::vector<edge::wire::Digest32> missing(EnvelopeKind,
                                            const std::vector<edge::wire::EnvelopeRef>& refs) override {
    std::vector<edge::wire::Digest32> want;
    for (const auto& ref : refs)
      if (!held.contains(ref.envelope_hash)) want.push_back(ref.envelope_hash);
    return want;
  }
  std::optional<edge::wire::Digest32> envelope_hash(EnvelopeKind, ByteView envelope) override {
    return edge::replication::envelope_row_hash(envelope);
  }
  std::set<edge::wire::Digest32> held;
};

records::KeyRecord key(const std::string& key_id) {
  records::KeyRecord r;
  r.key_id = key_id;
  r.pubkey_ed25519_base64 = base64_encode(Bytes(32, 7));
  r.pubkey_ml_dsa_65_base64 = base64_encode(Bytes(1952, 9));
  r.algorithm = "hybrid";
  r.identity_type = "node";
  r.identity_ref = "ident-" + key_id;
  r.valid_from = Timestamp::from_unix_seconds(1'700'000'000);
  r.scrub_signature_classical = base64_encode(Bytes(64, 3));
  r.scrub_signature_pqc = base64_encode(Bytes(3309, 5));
  r.scrub_key_id = key_id;
  r.scrub_timestamp = r.valid_from;
  r.roles = {"node"};
  r = bench::granted_key_record(std::move(r));
  r.persist_row_hash = hex_encode(crypto::sha256(to_bytes("row:" + key_id)));
  return r;
}

void replicate(benchmark::State& state, std::size_t frame_bytes) {
  const auto count = static_cast<std::size_t>(bench::env_count("MORVA_BENCH_KEYS", 10'000, 1));
  auto source = std::make_shared<KeyDirectory>();
  std::vector<std::string> published;
  for (std::size_t i = 0; i < count; ++i) {
    published.push_back("key-" + std::to_string(i));
    source->by_id.emplace(published.back(), key(published.back()));
  }
  const std::int64_t base_kb = bench::reset_peak();
  std::size_t rounds = 0, frames = 0, largest = 0, bytes = 0, idle_bytes = 0, set_bytes = 0;
  double seconds = 0;
  for (auto _ : state) {
    auto there = std::make_shared<ReplicationBridge>(source, std::vector<std::string>{"new"}, published);
    auto here = std::make_shared<TakesAll>();
    Coordinator responder("new", EnvelopeKind::Key, CoordinatorRole::Responder, there, there, frame_bytes);
    Coordinator initiator("old", EnvelopeKind::Key, CoordinatorRole::Initiator, here, here, frame_bytes);
    rounds = frames = largest = bytes = 0;
    std::size_t* counted = &bytes;
    const auto round = [&]() -> bool {
      ++rounds;
      std::deque<std::pair<bool, Bytes>> flight;  // (to the initiator, frame)
      const auto post = [&](bool to_initiator, const edge::replication::StepResult& result) {
        if (const auto* reply = std::get_if<edge::replication::StepReply>(&result))
          for (const auto& m : reply->messages) {
            flight.emplace_back(to_initiator, edge::encode_replication_frame(m));
            largest = std::max(largest, flight.back().second.size());
            *counted += flight.back().second.size();
            ++frames;
          }
      };
      post(false, initiator.step(edge::replication::RoundStart{}));
      while (!flight.empty()) {
        auto [to_initiator, frame] = std::move(flight.front());
        flight.pop_front();
        auto message = edge::replication::decode_replication_frame(frame);
        if (!message) {
          state.SkipWithError(message.error().message().c_str());
          return false;
        }
        post(!to_initiator, (to_initiator ? initiator : responder).step(*message));
      }
      return true;
    };
    const auto start = std::chrono::steady_clock::now();
    while (here->held.size() < count) {
      if (!round()) return;
      if (rounds > count) {
        state.SkipWithError("the records do not all arrive");
        return;
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Once whole: what a round moves when nothing changed.
    state.PauseTiming();
    idle_bytes = 0;
    counted = &idle_bytes;
    const std::size_t frames_whole = frames;
    if (!round()) return;
    frames = frames_whole;
    --rounds;
    set_bytes = 0;
    for (const std::string& id : published)
      set_bytes += json::write_compact(records::SignedKeyRecord{source->by_id.at(id)}).size();
    state.ResumeTiming();
  }
  const double floor = bench::loopback_seconds(bytes, std::min<std::size_t>(frame_bytes, 1 << 20));
  state.counters["records"] = static_cast<double>(count);
  state.counters["rounds"] = static_cast<double>(rounds);
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["largest_frame_MB"] = static_cast<double>(largest) / 1e6;
  state.counters["sent_MB"] = static_cast<double>(bytes) / 1e6;
  state.counters["floor_s"] = floor;
  state.counters["to_floor"] = floor > 0 ? seconds / floor : 0;
  state.counters["idle_round_KB"] = static_cast<double>(idle_bytes) / 1e3;
  state.counters["set_MB"] = static_cast<double>(set_bytes) / 1e6;
  state.counters["idle_share"] =
      set_bytes > 0 ? static_cast<double>(idle_bytes) / static_cast<double>(set_bytes) : 0;
  bench::report_peak(state, base_kb);
}

void BM_FramesOfOneMiB(benchmark::State& state) {
  replicate(state, edge::replication::DEFAULT_REPLICATION_FRAME_BYTES);
}
void BM_OneFramePerMessage(benchmark::State& state) {
  replicate(state, std::numeric_limits<std::size_t>::max());
}

}  // namespace

BENCHMARK(BM_OneFramePerMessage)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_FramesOfOneMiB)->Unit(benchmark::kSecond)->Iterations(1);
