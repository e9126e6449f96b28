// Helpers of the interface tests (included by *_test.cpp files only): free ports, scratch
// directories, nodes started from entries, the announce-then-link exchange between two nodes,
// and a capture of log lines.
#pragma once

#include "base/log.hpp"
#include "base/test_ports.hpp"
#include "base/test_temp_dir.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/driver/builder.hpp"
#include "mesh-std/interfaces/spawners.hpp"

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::mesh::test {

using namespace std::chrono_literals;

using ::morva::test::free_port;

inline std::filesystem::path temp_dir(const std::string& name) {
  return morva::test::temp_dir_until_exit("morva-ifaces-" + name);
}

// A node built with `entries` and started with the standard spawners; null on failure.
inline std::unique_ptr<MeshNode> build_and_start(const std::string& name,
                                                 std::vector<InterfaceConfig> entries,
                                                 std::function<void(NodeBuilder&)> adjust = {}) {
  NodeBuilder builder;
  builder.storage_path(temp_dir(name)).enable_transport(false);
  for (InterfaceConfig& config : entries) builder.add_interface(std::move(config));
  if (adjust) adjust(builder);
  auto node = builder.build();
  if (!node) {
    ADD_FAILURE() << node.error().message();
    return nullptr;
  }
  if (auto started = (*node)->start(standard_interface_spawners()); !started) {
    ADD_FAILURE() << started.error().message();
    return nullptr;
  }
  return std::move(*node);
}

template <typename E>
std::optional<E> wait_for(MeshNode& node, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = node.events()->recv(50ms);
    if (!event) continue;
    if (const E* typed = std::get_if<E>(&*event)) return *typed;
  }
  return std::nullopt;
}

struct Service {
  DestinationHash hash;
  std::array<std::uint8_t, 64> keys{};
};

// The destination of `seed`: the same in every process, so a node in another process knows
// what a peer serving it announces.
inline Destination destination_of(std::uint64_t seed) {
  DeterministicRandomSource random(seed);
  const std::vector<std::string> aspects{"svc"};
  return std::move(*Destination::create(MeshIdentity::generate(random), DestinationDirection::In,
                                        DestinationType::Single, "test", aspects));
}

inline Service service_of(std::uint64_t seed) {
  const Destination destination = destination_of(seed);
  return Service{destination.destination_hash, destination.identity->public_key_bytes()};
}

inline Service serve(MeshNode& node, std::uint64_t seed) {
  Destination destination = destination_of(seed);
  Service service{destination.destination_hash, destination.identity->public_key_bytes()};
  node.register_destination(std::move(destination));
  return service;
}

// Announces a fresh destination of `from` (again every 500 ms, so a connection still being set
// up does not lose it) until `to` hears it or `timeout` passes.
inline bool announce_arrives(MeshNode& from, MeshNode& to, std::chrono::milliseconds timeout,
                             std::uint64_t seed = 7, Service* announced = nullptr) {
  const Service service = serve(from, seed);
  if (announced != nullptr) *announced = service;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!from.announce(service.hash)) return false;
    const auto slice = std::min<std::chrono::milliseconds>(
        500ms,
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    if (auto heard = wait_for<node_event::AnnounceReceived>(to, slice);
        heard && heard->announce.destination_hash == service.hash) {
      return true;
    }
  }
  return false;
}

// `b` announces, `a` hears it, opens a link and both sides see it established and carry data.
inline void expect_announce_and_link(MeshNode& a, MeshNode& b) {
  Service service;
  ASSERT_TRUE(announce_arrives(b, a, 8000ms, 11, &service));
  auto link = a.open_link(service.hash, service.keys);
  ASSERT_TRUE(link.has_value());
  ASSERT_TRUE(wait_for<node_event::LinkEstablished>(a));
  ASSERT_TRUE(wait_for<node_event::LinkEstablished>(b));
  ASSERT_TRUE(a.send_link_data(*link, Bytes{1, 2, 3}));
  auto data = wait_for<node_event::LinkDataReceived>(b);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->data, (Bytes{1, 2, 3}));
}

// The interfaces' own log target ("mesh_std::interfaces"), for a LogCapture.
struct InterfaceLogTargets {
  static constexpr const char* names[] = {"mesh_std::interfaces"};
};

// Every line logged under the log targets of `Targets::names` while it exists, with its level
// and the thread that logged it.
template <class Targets>
class LogCapture {
 public:
  struct Line {
    std::string target;
    spdlog::level::level_enum level;
    std::string text;
    std::thread::id thread;
  };

  LogCapture() {
    Sink& sink = shared_sink();
    for (const char* target : Targets::names) {
      auto logger = log::target_logger(target);
      saved_.push_back(logger->level());
      logger->set_level(spdlog::level::trace);
    }
    sink.attach(this);
  }
  ~LogCapture() {
    shared_sink().detach(this);
    std::size_t i = 0;
    for (const char* target : Targets::names) log::target_logger(target)->set_level(saved_[i++]);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  [[nodiscard]] std::vector<Line> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  [[nodiscard]] std::size_t count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.text == text; }));
  }
  [[nodiscard]] bool has(const std::string& text) const { return count(text) > 0; }
  [[nodiscard]] std::optional<Line> find(const std::string& text) const {
    std::lock_guard lock(mutex_);
    for (const Line& line : lines_) {
      if (line.text == text) return line;
    }
    return std::nullopt;
  }
  [[nodiscard]] bool has_containing(const std::string& part) const {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const Line& l) { return l.text.find(part) != std::string::npos; });
  }
  // The thread of the first line that starts with `prefix`.
  [[nodiscard]] std::optional<std::thread::id> thread_of(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    for (const Line& line : lines_) {
      if (line.text.starts_with(prefix)) return line.thread;
    }
    return std::nullopt;
  }
  // Waits until `text` has been logged `times` times.
  bool wait_for(const std::string& text, std::chrono::milliseconds timeout, std::size_t times = 1) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (count(text) >= times) return true;
      std::this_thread::sleep_for(5ms);
    }
    return count(text) >= times;
  }

 private:
  // One sink on the targets' loggers for the whole process: a logger's sink list must not
  // change while another thread logs through it (a device task of an earlier test may still be
  // logging as the next test starts), so captures attach to this sink instead.
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    void attach(LogCapture* owner) {
      std::lock_guard lock(mutex_);
      owner_ = owner;
    }
    void detach(LogCapture* owner) {
      std::lock_guard lock(mutex_);
      if (owner_ == owner) owner_ = nullptr;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (owner_ == nullptr) return;
      std::lock_guard lock(owner_->mutex_);
      owner_->lines_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                                std::string(msg.payload.data(), msg.payload.size()),
                                std::this_thread::get_id()});
    }
    void flush_() override {}

   private:
    LogCapture* owner_ = nullptr;  // guarded by the sink's own lock
  };

  static Sink& shared_sink() {
    static const std::shared_ptr<Sink> sink = [] {
      auto made = std::make_shared<Sink>();
      for (const char* target : Targets::names) log::target_logger(target)->sinks().push_back(made);
      return made;
    }();
    return *sink;
  }

  mutable std::mutex mutex_;
  std::vector<Line> lines_;
  std::vector<spdlog::level::level_enum> saved_;
};

}  // namespace morva::mesh::test
