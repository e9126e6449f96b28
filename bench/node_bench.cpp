// Two mesh node cores joined in memory: resource transfer cost per byte from 64 KiB to 4 MiB
// beside the crypto floor of the same transfer (every hash and cipher pass the protocol mandates)
// and the raw ceilings of the same run (memcpy, a Unix socket pair moving the same bytes), and
// link data packets per second beside the crypto floor of the same packets (the token's AES-256-CBC
// and HMAC-SHA256 on both ends, called directly through morva-crypto; and that with the IV draw and
// the receiver's packet hashes added).
#include "bench/bench_support.hpp"
#include "bench/mesh_floor_support.hpp"
#include "mesh-core/crypto/token.hpp"
#include "mesh-core/node/node.hpp"
#include "mesh-core/random.hpp"
#include "mesh-core/resource/resource.hpp"
#include "mesh-core/transport/memory_storage.hpp"
#include "morva-crypto/primitives.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <deque>
#include <memory>
#include <sys/socket.h>
#include <unistd.h>

namespace morva::mesh {
namespace {

// Two node cores, interface 1 of each joined to the other; frames delivered in order.
class Pair {
 public:
  Pair() {
    for (int i = 0; i < 2; ++i) {
      NodeSettings settings;
      settings.identity = MeshIdentity::generate(random_);
      nodes_[i] = std::make_unique<Node>(
          std::move(settings), std::make_unique<MemoryStorage>(), [this] { return now_; },
          std::make_unique<DeterministicRandomSource>(10 + i));
    }
    const std::vector<std::string> aspects{"bench"};
    auto destination = Destination::create(MeshIdentity::generate(random_), DestinationDirection::In,
                                           DestinationType::Single, "bench", aspects);
    const DestinationHash hash = destination->destination_hash;
    const auto keys = destination->identity->public_key_bytes();
    nodes_[1]->register_destination(std::move(*destination));
    absorb(1, std::move(*nodes_[1]->announce(hash, {})));
    run();
    auto opened = nodes_[0]->open_link(hash, keys);
    link_ = opened.link_id;
    absorb(0, std::move(opened.output));
    run();
    nodes_[1]->link_exact(link_)->link.resource_strategy =
        static_cast<std::uint8_t>(ResourceStrategy::AcceptAll);
  }

  // Sends `data` from node 0 to node 1; true once node 1 assembled it.
  bool transfer(ByteView data) {
    ResourceSendOptions options;
    options.compress = false;
    auto started = nodes_[0]->send_resource(link_, data, options);
    if (!started) return false;
    completed_ = false;
    absorb(0, std::move(started->second));
    run();
    return completed_;
  }

  // Sends one link data packet from node 0 to node 1; true once node 1 raised its data event.
  bool send_packet(ByteView payload) {
    auto sent = nodes_[0]->send_link_data(link_, payload);
    if (!sent) return false;
    received_ = false;
    absorb(0, std::move(*sent));
    run();
    return received_;
  }

 private:
  void absorb(int from, NodeOutput output) {
    for (NodeEvent& e : output.events) {
      if (auto* done = std::get_if<node_event::ResourceCompleted>(&e); done && !done->is_sender)
        completed_ = true;
      if (std::holds_alternative<node_event::LinkDataReceived>(e)) received_ = true;
    }
    for (Action& a : output.actions) {
      Bytes bytes = std::visit([](auto& k) { return std::move(k.bytes); }, a.kind);
      frames_.push_back({1 - from, std::move(bytes)});
    }
  }
  void run() {
    while (!frames_.empty()) {
      auto [to, bytes] = std::move(frames_.front());
      frames_.pop_front();
      absorb(to, nodes_[to]->handle_packet(1, bytes));
    }
  }

  DeterministicRandomSource random_{99};
  std::unique_ptr<Node> nodes_[2];
  std::deque<std::pair<int, Bytes>> frames_;
  LinkId link_;
  TimeMs now_ = 100000;
  bool completed_ = false;
  bool received_ = false;
};

// Reports ns per byte beside the usual bytes per second.
using morva::bench::count_bytes;

void BM_ResourceTransferTwoNodes(benchmark::State& state) {
  Pair pair;
  DeterministicRandomSource random(7);
  const Bytes data = random.bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!pair.transfer(data)) {
      state.SkipWithError("transfer did not complete");
      break;
    }
  }
  count_bytes(state);
}
BENCHMARK(BM_ResourceTransferTwoNodes)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);

// The crypto floor of one resource transfer (bench/mesh_floor_support.hpp) for the same data as
// the transfer above.
void BM_RawResourceCryptoFloor(benchmark::State& state) {
  DeterministicRandomSource random(7);
  const Bytes data = random.bytes(static_cast<std::size_t>(state.range(0)));
  bench::ResourceCryptoFloor floor(data);
  for (auto _ : state) floor.run();
  count_bytes(state);
}
BENCHMARK(BM_RawResourceCryptoFloor)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);

constexpr std::size_t PACKET_PAYLOAD = 431;  // the link MDU of a 500-byte MTU

// One link data packet per iteration: encrypted and framed by node 0, parsed, deduplicated,
// routed and decrypted by node 1 up to its data event.
void BM_LinkPacketTwoNodes(benchmark::State& state) {
  Pair pair;
  DeterministicRandomSource random(8);
  const Bytes payload = random.bytes(PACKET_PAYLOAD);
  for (auto _ : state) {
    if (!pair.send_packet(payload)) {
      state.SkipWithError("packet not received");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_LinkPacketTwoNodes);

// The crypto floor of one link data packet: the sender's AES-256-CBC and HMAC, the receiver's HMAC
// check and AES-256-CBC decryption, with the primitives alone.
void BM_RawTokenCryptoFloor(benchmark::State& state) {
  DeterministicRandomSource random(9);
  const Bytes payload = random.bytes(PACKET_PAYLOAD);
  const auto key = random.array<TOKEN_KEY_SIZE>();
  const auto iv = random.array<TOKEN_IV_SIZE>();
  const ByteView mac_key = ByteView(key).first(32);
  const crypto::FixedView<32> aes_key(key.data() + 32, 32);
  Bytes signed_part(token_length(PACKET_PAYLOAD) - TOKEN_TAG_SIZE);  // IV ‖ ciphertext
  std::copy(iv.begin(), iv.end(), signed_part.begin());
  for (auto _ : state) {
    auto ciphertext = crypto::aes256cbc_encrypt(aes_key, iv, payload);
    std::copy(ciphertext->begin(), ciphertext->end(), signed_part.begin() + TOKEN_IV_SIZE);
    const auto tag = crypto::hmac_sha256(mac_key, signed_part);
    const auto check = crypto::hmac_sha256(mac_key, signed_part);
    benchmark::DoNotOptimize(crypto::constant_time_equal(tag, check));
    benchmark::DoNotOptimize(crypto::aes256cbc_decrypt(aes_key, iv, *ciphertext));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RawTokenCryptoFloor);

// Every cryptographic step one link data packet takes on its way through the two nodes: the token
// floor above, plus the sender's IV draw (from the same deterministic source the nodes use) and the
// receiver's two packet hashes (the duplicate check and the check of the re-packed form), each over
// the whole packed packet.
void BM_RawPacketCryptoFloor(benchmark::State& state) {
  DeterministicRandomSource random(9);
  const Bytes payload = random.bytes(PACKET_PAYLOAD);
  const auto key = random.array<TOKEN_KEY_SIZE>();
  const ByteView mac_key = ByteView(key).first(32);
  const crypto::FixedView<32> aes_key(key.data() + 32, 32);
  constexpr std::size_t HEADER = 19;  // flags, hops, link id, context
  Bytes packed(HEADER + token_length(PACKET_PAYLOAD));
  const std::span<std::uint8_t> token = std::span(packed).subspan(HEADER);
  std::array<std::uint8_t, TOKEN_IV_SIZE> iv{};
  for (auto _ : state) {
    random.fill(iv);
    auto ciphertext = crypto::aes256cbc_encrypt(aes_key, iv, payload);
    std::copy(iv.begin(), iv.end(), token.begin());
    std::copy(ciphertext->begin(), ciphertext->end(), token.begin() + TOKEN_IV_SIZE);
    const ByteView signed_part = ByteView(token).first(token.size() - TOKEN_TAG_SIZE);
    const auto tag = crypto::hmac_sha256(mac_key, signed_part);
    std::copy(tag.begin(), tag.end(), token.end() - TOKEN_TAG_SIZE);
    benchmark::DoNotOptimize(Packet::packet_hash(packed));
    benchmark::DoNotOptimize(Packet::packet_hash(packed));
    const auto check = crypto::hmac_sha256(mac_key, signed_part);
    benchmark::DoNotOptimize(crypto::constant_time_equal(tag, check));
    benchmark::DoNotOptimize(crypto::aes256cbc_decrypt(aes_key, iv, *ciphertext));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_RawPacketCryptoFloor);

void BM_RawMemcpy(benchmark::State& state) {
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Bytes source(n, 0x5A), target(n);
  for (auto _ : state) {
    std::memcpy(target.data(), source.data(), n);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawMemcpy)->Arg(64 << 10)->Arg(1 << 20);

void BM_RawSocketPair(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Bytes source(n, 0x5A), target(n);
  constexpr std::size_t CHUNK = 32 << 10;
  for (auto _ : state) {
    for (std::size_t off = 0; off < n; off += CHUNK) {
      const std::size_t len = std::min(CHUNK, n - off);
      if (::write(fds[0], source.data() + off, len) != static_cast<ssize_t>(len))
        state.SkipWithError("write");
      std::size_t got = 0;
      while (got < len) {
        const ssize_t r = ::read(fds[1], target.data() + off + got, len - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawSocketPair)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace morva::mesh
