// Resource transfer throughput between two running mesh nodes (driver, standard TCP interfaces)
// joined over loopback TCP, beside a plain loopback TCP socket pair moving the same bytes in the
// same run. One node pair per size: set up (announce, link) untimed, then one resource per
// iteration, timed from the send until the receiver assembled it and the sender holds its proof;
// 64 KiB to 4 MiB, with the cost per byte beside the throughput.
#include "bench/bench_support.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/driver/builder.hpp"
#include "mesh-std/interfaces/spawners.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace morva::mesh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A loopback TCP port the system just handed out.
std::uint16_t free_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

std::filesystem::path scratch_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             ("morva-loopback-bench-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  return dir;
}

// Waits for the first event matching `accept`, dropping the others.
template <typename E, typename Accept>
std::optional<E> wait_for(MeshNode& node, Accept accept, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    auto event = node.events()->recv(50ms);
    if (!event) continue;
    if (const E* typed = std::get_if<E>(&*event); typed && accept(*typed)) return *typed;
  }
  return std::nullopt;
}

// Waits for the end of the resource on `node`'s side (sender or receiver); false on failure.
bool concluded(MeshNode& node, bool as_sender, std::size_t size) {
  const auto deadline = Clock::now() + 60s;
  while (Clock::now() < deadline) {
    auto event = node.events()->recv(20ms);
    if (!event) continue;
    if (const auto* done = std::get_if<node_event::ResourceCompleted>(&*event);
        done && done->is_sender == as_sender) {
      return as_sender || done->data.size() == size;
    }
    const auto* failed = std::get_if<node_event::ResourceFailed>(&*event);
    if (failed && failed->is_sender == as_sender) return false;
  }
  return false;
}

// A TCP server node and a TCP client node on one loopback port, with a link from the client to a
// destination of the server that accepts every resource.
class LoopbackPair {
 public:
  std::optional<std::string> setup() {
    const std::uint16_t port = free_tcp_port();
    server_ = start("server", [&](NodeBuilder& b) { b.add_tcp_server("127.0.0.1", port); });
    if (!server_) return "server node did not start";
    client_ = start("client", [&](NodeBuilder& b) { b.add_tcp_client("127.0.0.1", port); });
    if (!client_) return "client node did not start";

    DeterministicRandomSource random(11);
    const std::vector<std::string> aspects{"bench"};
    auto destination = Destination::create(MeshIdentity::generate(random), DestinationDirection::In,
                                           DestinationType::Single, "bench", aspects);
    const DestinationHash hash = destination->destination_hash;
    const auto keys = destination->identity->public_key_bytes();
    server_->register_destination(std::move(*destination));

    // Announce again every 500 ms until heard: the client may still be connecting.
    bool heard = false;
    for (int attempt = 0; attempt < 20 && !heard; ++attempt) {
      if (!server_->announce(hash)) return "announce failed";
      heard = wait_for<node_event::AnnounceReceived>(
                  *client_, [&](const auto& e) { return e.announce.destination_hash == hash; }, 500ms)
                  .has_value();
    }
    if (!heard) return "announce never arrived";

    auto link = client_->open_link(hash, keys);
    if (!link) return "open_link failed";
    link_ = *link;
    const auto same_link = [&](const auto& e) { return e.link_id == link_; };
    if (!wait_for<node_event::LinkEstablished>(*client_, same_link, 5000ms)) return "link not established";
    if (!wait_for<node_event::LinkEstablished>(*server_, same_link, 5000ms)) return "link not accepted";
    if (!server_->set_resource_strategy(link_, ResourceStrategy::AcceptAll)) return "strategy not set";
    return std::nullopt;
  }

  // Sends `data` from client to server; true once the server assembled all of it and the client
  // holds its proof (the client takes no next resource on the link before that).
  bool transfer(ByteView data) {
    ResourceSendOptions options;
    options.compress = false;
    if (!client_->send_resource(link_, data, options)) return false;
    return concluded(*server_, false, data.size()) && concluded(*client_, true, data.size());
  }

  ~LoopbackPair() {
    client_.reset();
    server_.reset();
    for (const auto& dir : dirs_) std::filesystem::remove_all(dir);
  }

 private:
  template <typename Add>
  std::unique_ptr<MeshNode> start(const std::string& name, Add add) {
    NodeBuilder builder;
    dirs_.push_back(scratch_dir(name));
    builder.storage_path(dirs_.back()).enable_transport(false);
    add(builder);
    auto node = builder.build();
    if (!node) return nullptr;
    if (!(*node)->start(standard_interface_spawners())) return nullptr;
    return std::move(*node);
  }

  std::vector<std::filesystem::path> dirs_;
  std::unique_ptr<MeshNode> server_;
  std::unique_ptr<MeshNode> client_;
  LinkId link_;
};

void BM_ResourceOverLoopbackTcp(benchmark::State& state) {
  LoopbackPair pair;
  if (auto failure = pair.setup()) {
    state.SkipWithError(failure->c_str());
    return;
  }
  DeterministicRandomSource random(7);
  const Bytes data = random.bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!pair.transfer(data)) {
      state.SkipWithError("transfer did not complete");
      break;
    }
  }
  morva::bench::count_bytes(state);
}
BENCHMARK(BM_ResourceOverLoopbackTcp)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();  // the work runs on the nodes' threads

// A connected loopback TCP pair (writer, reader); both -1 on failure.
std::pair<int, int> tcp_socket_pair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener);
    return {-1, -1};
  }
  const int writer = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(writer);
    ::close(listener);
    return {-1, -1};
  }
  const int reader = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  const int on = 1;
  ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return {writer, reader};
}

void BM_RawLoopbackTcp(benchmark::State& state) {
  const auto [writer, reader] = tcp_socket_pair();
  if (writer < 0 || reader < 0) {
    state.SkipWithError("loopback TCP pair failed");
    return;
  }
  const std::size_t n = static_cast<std::size_t>(state.range(0));
  Bytes source(n, 0x5A), target(n);
  constexpr std::size_t CHUNK = 16 << 10;  // stays within the receive buffer, so one thread suffices
  for (auto _ : state) {
    for (std::size_t off = 0; off < n; off += CHUNK) {
      const std::size_t len = std::min(CHUNK, n - off);
      if (::write(writer, source.data() + off, len) != static_cast<ssize_t>(len))
        state.SkipWithError("write");
      std::size_t got = 0;
      while (got < len) {
        const ssize_t r = ::read(reader, target.data() + off + got, len - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
    }
  }
  ::close(writer);
  ::close(reader);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawLoopbackTcp)->Arg(64 << 10)->Arg(1 << 20);

}  // namespace
}  // namespace morva::mesh
