// What the mesh flood benchmarks share: a flood's frames made beforehand (announces of fresh
// identities, link requests, malformed frames) and a flooder that writes them to a loopback port
// from a child process, over many connections from many loopback addresses. The flood is bounded:
// its frames are written at most `passes` times, to loopback addresses only. Links only the mesh
// layers.
#pragma once

#include "base/test_ports.hpp"
#include "mesh-core/framing.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/driver/builder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <netinet/in.h>
#include <new>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::mesh::bench {

using namespace std::chrono_literals;

inline constexpr int FLOOD_PASSES = 20;

// A flood's spans beside a live peer: written as fast as it is read (one pass, or FLOOD_LONGEST),
// or paced for PACED_FLOOD; the peer watched for AFTER_CLOSE once its connections closed.
inline constexpr auto FLOOD_LONGEST = std::chrono::seconds(30);
inline constexpr auto PACED_FLOOD = std::chrono::seconds(90);
inline constexpr auto AFTER_CLOSE = std::chrono::seconds(120);

// The live peer's timed events: the median and slowest in seconds, how many, how many were lost.
struct Events {
  double median = 0;
  double slowest = 0;
  std::size_t count = 0;
  std::size_t failed = 0;
};

using ::morva::test::connect_from;

enum class Flood : std::int64_t { Announces = 1, LinkRequests = 2, FarLinkRequests = 3, Malformed = 4 };

// The flood's frames, HDLC-framed back to back and dealt round robin to `connections` streams:
// announces of `count` fresh identities, or `count` link requests to `target` under fresh keys.
// `announced`, when given, gets the announced destinations; `app_data`, when given, makes each
// announce's application data from its identity and index.
inline std::vector<Bytes> flood_frames(
    Flood kind, std::size_t count, const DestinationHash& target, std::size_t connections,
    std::vector<DestinationHash>* announced = nullptr,
    const std::function<Bytes(const MeshIdentity&, std::size_t)>& app_data = {}) {
  DeterministicRandomSource random(99);
  const std::vector<std::string> aspects{"flood"};
  std::vector<Bytes> streams(connections);
  Bytes framed;
  for (std::size_t i = 0; i < count; ++i) {
    if (kind == Flood::Malformed) {  // no packet: a bad header, a short one, or noise
      Bytes noise = random.bytes(1 + random.bytes(1)[0] % 400);
      hdlc_encode(noise, framed);
      Bytes& stream = streams[i % connections];
      stream.insert(stream.end(), framed.begin(), framed.end());
      continue;
    }
    MeshIdentity identity = MeshIdentity::generate(random);
    std::expected<Bytes, PacketError> bytes;
    if (kind == Flood::Announces) {
      const Bytes carried = app_data ? app_data(identity, i) : Bytes{};
      auto destination = Destination::create(std::move(identity), DestinationDirection::In,
                                             DestinationType::Single, "flood", aspects);
      if (announced != nullptr) announced->push_back(destination->destination_hash);
      auto packet = destination->announce(1000 + i, carried, random);
      if (!packet) continue;
      bytes = packet->pack_to_vec();
    } else {
      const auto keys = identity.public_key_bytes();
      Packet request;
      request.packet_type = PacketType::LinkRequest;
      request.destination_type = DestinationType::Single;
      request.destination_hash = target;
      request.hops = kind == Flood::FarLinkRequests ? 255 : 0;
      request.data = PacketData(Bytes(keys.begin(), keys.end()));
      bytes = request.pack_to_vec();
    }
    if (!bytes) continue;
    hdlc_encode(*bytes, framed);
    Bytes& stream = streams[i % connections];
    stream.insert(stream.end(), framed.begin(), framed.end());
  }
  return streams;
}

// Announce packets (not framed) of `count` fresh identities, as a relay hands them on.
inline std::vector<Bytes> announce_packets(std::size_t count, std::uint64_t seed) {
  DeterministicRandomSource random(seed);
  const std::vector<std::string> aspects{"relayed"};
  std::vector<Bytes> packets;
  for (std::size_t i = 0; i < count; ++i) {
    auto destination = Destination::create(MeshIdentity::generate(random), DestinationDirection::In,
                                           DestinationType::Single, "relayed", aspects);
    auto packet = destination->announce(1000 + i, {}, random);
    if (auto bytes = packet ? packet->pack_to_vec() : std::expected<Bytes, PacketError>{}; packet && bytes)
      packets.push_back(std::move(*bytes));
  }
  return packets;
}

// Writes each stream to the loopback port over a connection of its own (from 127.0.0.1 alone, or
// spread over `addresses` addresses from 127.0.0.`first` on when there are that many
// connections) up to `passes` times, until stopped. The writing is
// done by a child process, so the figures of this process are the nodes' alone; the child only
// makes system calls on what was made before the fork.
class Flooder {
 public:
  // `bytes_per_second`: the pace of all connections together; 0 for as fast as the server reads.
  // `reads`: what the server sends them is read (else it stays in their sockets).
  // `whole_frames`, paced: each connection writes a frame whole once its share of the pace covers
  // it, rather than its share of each 10 ms step (a byte, at 120 announces a second over 250).
  // `to`: the listener's address elsewhere than loopback (a namespace's), the sources then
  // `sources` followed by first, first + 1, ...
  struct Elsewhere {
    std::string to;
    std::string sources;
  };
  Flooder(std::uint16_t port, const std::vector<Bytes>& streams, std::size_t addresses, std::size_t first = 2,
          int passes = FLOOD_PASSES, std::uint64_t bytes_per_second = 0, bool reads = false,
          const std::optional<Elsewhere>& elsewhere = std::nullopt, bool whole_frames = false)
      : streams_(streams),
        passes_(passes),
        bytes_per_second_(bytes_per_second),
        reads_(reads),
        whole_frames_(whole_frames) {
    void* shared = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    shared_ = new (shared) Shared{};
    const bool spread = streams.size() >= addresses;
    for (std::size_t i = 0; i < streams.size(); ++i) {
      const std::string prefix = elsewhere ? elsewhere->sources : "127.0.0.";
      const std::string source =
          spread || elsewhere ? fmt::format("{}{}", prefix, first + i % addresses) : "127.0.0.1";
      const int fd = connect_from(source, port, elsewhere ? elsewhere->to : "127.0.0.1");
      polls_.push_back(pollfd{fd, POLLOUT, 0});
      if (fd < 0) return;
    }
    at_.assign(streams.size(), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      write_passes();
      finish_frames();
      while (!shared_->stop) {
        read_all();
        (void)::poll(nullptr, 0, 20);
      }
      ::_exit(0);
    }
  }
  ~Flooder() {
    if (shared_ != nullptr) shared_->stop = true;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    for (const pollfd& p : polls_)
      if (p.fd >= 0) ::close(p.fd);
    if (shared_ != nullptr) ::munmap(shared_, sizeof(Shared));
  }
  Flooder(const Flooder&) = delete;
  Flooder& operator=(const Flooder&) = delete;
  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] std::uint64_t written() const { return shared_->written; }
  // Ends the writing; the connections stay open, idle (what the server sends them still read),
  // until the flooder goes.
  void stop_writing() {
    if (shared_ != nullptr) shared_->stop_writing = true;
  }

 private:
  struct Shared {
    std::atomic<bool> stop{false};
    std::atomic<bool> stop_writing{false};
    std::atomic<std::uint64_t> written{0};
  };

  // Writes the rest of each connection's frame under way, so that the connections go idle
  // between frames, not in one (the listener closes a connection whose frame does not end).
  void finish_frames() {
    for (std::size_t i = 0; i < streams_.size(); ++i) {
      const Bytes& stream = streams_[i];
      std::size_t end = at_[i];
      if (end == 0 || end >= stream.size()) continue;
      const auto frame_ends_at = [&](std::size_t k) {
        return stream[k] == HDLC_FLAG && (k + 1 == stream.size() || stream[k + 1] == HDLC_FLAG);
      };
      if (!(stream[end - 1] == HDLC_FLAG && stream[end] == HDLC_FLAG)) {
        while (end < stream.size() && !frame_ends_at(end)) ++end;
        end = std::min(end + 1, stream.size());
      }
      while (at_[i] < end && !shared_->stop) {
        const ssize_t n =
            ::send(polls_[i].fd, stream.data() + at_[i], end - at_[i], MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          at_[i] += static_cast<std::size_t>(n);
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          break;
        } else {
          read_all();
          (void)::poll(&polls_[i], 1, 20);
        }
      }
    }
  }

  // Reads and drops what the server sent, as a node's socket would take it.
  void read_all() {
    if (!reads_) return;
    std::uint8_t scratch[65536];
    for (const pollfd& p : polls_)
      while (::recv(p.fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0) {
      }
  }

  void write_passes() {
    for (int pass = 0; pass < passes_ && !shared_->stop && !shared_->stop_writing; ++pass) {
      std::fill(at_.begin(), at_.end(), 0);
      bool left = true;
      // Paced: each connection's share of a 10 ms step.
      const std::size_t step = bytes_per_second_ == 0
                                   ? 65536
                                   : std::max<std::size_t>(1, bytes_per_second_ / 100 / streams_.size());
      const double share =
          static_cast<double>(bytes_per_second_) / 100.0 / static_cast<double>(streams_.size());
      std::vector<double> budget(streams_.size(), 0.0);
      while (left && !shared_->stop && !shared_->stop_writing) {
        left = false;
        read_all();
        const auto step_end = std::chrono::steady_clock::now() + 10ms;
        for (std::size_t i = 0; i < streams_.size(); ++i) {
          const Bytes& stream = streams_[i];
          if (at_[i] >= stream.size()) continue;
          std::size_t length = std::min<std::size_t>(step, stream.size() - at_[i]);
          if (whole_frames_ && bytes_per_second_ != 0) {
            std::size_t end = at_[i] + 1;  // past the frame's opening flag
            while (end < stream.size() && stream[end] != HDLC_FLAG) ++end;
            length = std::min(end + 1, stream.size()) - at_[i];
            budget[i] += share;
            if (budget[i] < static_cast<double>(length)) {
              left = true;
              continue;
            }
          }
          const ssize_t n = ::send(polls_[i].fd, stream.data() + at_[i], length, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (whole_frames_ && n > 0) budget[i] -= static_cast<double>(n);
          if (n > 0) {
            at_[i] += static_cast<std::size_t>(n);
            shared_->written += static_cast<std::uint64_t>(n);
          } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            at_[i] = stream.size();
          }
          left = left || at_[i] < stream.size();
        }
        if (left && bytes_per_second_ != 0) {
          std::this_thread::sleep_until(step_end);
        } else if (left) {
          (void)::poll(polls_.data(), polls_.size(), 100);
        }
      }
    }
  }

  const std::vector<Bytes>& streams_;
  int passes_;
  std::uint64_t bytes_per_second_;
  bool reads_;
  bool whole_frames_;
  Shared* shared_ = nullptr;
  std::vector<pollfd> polls_;
  std::vector<std::size_t> at_;
  pid_t pid_ = -1;
};

}  // namespace morva::mesh::bench
