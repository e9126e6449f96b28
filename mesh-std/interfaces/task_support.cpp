// The interface runtime, task signals and the channel waits of the interface tasks.
#include "mesh-std/interfaces/task_support.hpp"

#include "base/fork_pause.hpp"
#include "base/os_error.hpp"
#include "mesh-core/log.hpp"
#include "mesh-std/driver/mesh_node.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <random>
#include <sys/ioctl.h>
#include <thread>

namespace morva::mesh::iface {

namespace {

// One worker thread for the interface tasks started outside any node (tests, tools). At exit the
// thread is stopped and joined, but the context is left in place: destroying it would run the
// destructors of suspended tasks, whose channel hooks would post into a context being torn down.
class Runtime {
 public:
  Runtime() : io_(std::make_unique<asio::io_context>(1)), work_(asio::make_work_guard(*io_)) {
    worker_ = std::thread([io = io_.get()] {
      pthread_setname_np(pthread_self(), "mesh-interfaces");
      io->run();
    });
    fork_pause_.emplace(1,
                        [io = io_.get()](std::function<void()> task) { asio::post(*io, std::move(task)); });
  }
  ~Runtime() {
    fork_pause_.reset();
    work_.reset();
    io_->stop();
    if (worker_.joinable()) worker_.join();
    (void)io_.release();  // kept on purpose, see above
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  asio::io_context& io() { return *io_; }

 private:
  std::unique_ptr<asio::io_context> io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread worker_;
  std::optional<fork_pause::Pool> fork_pause_;
};

}  // namespace

asio::io_context& runtime() {
  if (asio::io_context* node = current_node_runtime()) return *node;
  static Runtime spare;
  return spare.io();
}

void spawn(Awaitable<void> task) { asio::co_spawn(runtime(), std::move(task), asio::detached); }

spdlog::logger& log(std::string_view target) { return mesh_logger(target); }

namespace {

// Whether a runtime still takes work from other threads. One per io_context, closed when the
// context starts its destruction (before its queue is emptied), and kept by every signal's
// wake-up, so a late notification finds it closed instead of a freed context.
class PostGate final : public asio::execution_context::service {
 public:
  struct State {
    explicit State(asio::io_context& context) : io(context) {}
    std::mutex mutex;  // guards closed and signals, and io while it is not closed
    bool closed = false;
    asio::io_context& io;
    std::vector<std::weak_ptr<TaskSignal>> signals;  // every signal made on io, some gone
    std::size_t pruned_at = 0;                       // how many were left at the last prune
  };

  static inline asio::execution_context::id id;
  explicit PostGate(asio::io_context& io) : service(io), state_(std::make_shared<State>(io)) {}
  [[nodiscard]] const std::shared_ptr<State>& state() const { return state_; }

 private:
  void shutdown() override {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  std::shared_ptr<State> state_;
};

}  // namespace

// What other threads touch of a signal: its flag and the gate of its runtime, never the timer,
// which the cancel reaches through a weak reference on the runtime's own thread (posted there
// from any other).
struct TaskSignal::Wake {
  std::shared_ptr<PostGate::State> gate;
  std::weak_ptr<TaskSignal> signal;
  std::atomic<bool> notified{false};

  void notify() {
    if (notified.exchange(true)) return;
    // The gate's lock keeps the runtime alive while it is asked which thread this is: a host
    // thread's wake-up may come as the node drops its runtime.
    std::lock_guard lock(gate->mutex);
    if (gate->closed) return;
    // On the runtime's own thread the cancel is made at once: a post would cost the thread a
    // pass through its reactor for every frame handed between the driver and an interface.
    if (gate->io.get_executor().running_in_this_thread()) {
      if (auto self = signal.lock()) self->timer_.cancel();
      return;
    }
    asio::post(gate->io, [weak = signal] {
      if (auto self = weak.lock()) self->timer_.cancel();
    });
  }
};

TaskSignal::TaskSignal(asio::io_context& io)
    : timer_(io), wake_(std::make_shared<Wake>(asio::use_service<PostGate>(io).state())) {}

std::shared_ptr<TaskSignal> TaskSignal::create() {
  std::shared_ptr<TaskSignal> signal(new TaskSignal(runtime()));
  signal->wake_->signal = signal;
  PostGate::State& gate = *signal->wake_->gate;
  std::lock_guard lock(gate.mutex);
  if (gate.signals.size() >= 2 * gate.pruned_at + 16) {
    std::erase_if(gate.signals, [](const std::weak_ptr<TaskSignal>& weak) { return weak.expired(); });
    gate.pruned_at = gate.signals.size();
  }
  gate.signals.push_back(signal);
  return signal;
}

void TaskSignal::notify() { wake_->notify(); }

}  // namespace morva::mesh::iface

namespace morva::mesh {

void wake_interface_tasks(asio::io_context& io) {
  const std::shared_ptr<iface::PostGate::State> gate = asio::use_service<iface::PostGate>(io).state();
  std::vector<std::shared_ptr<iface::TaskSignal>> live;
  {
    std::lock_guard lock(gate->mutex);
    for (const std::weak_ptr<iface::TaskSignal>& weak : gate->signals)
      if (auto signal = weak.lock()) live.push_back(std::move(signal));
  }
  for (const auto& signal : live) signal->notify();  // each takes the gate's lock itself
}

}  // namespace morva::mesh

namespace morva::mesh::iface {

Awaitable<bool> TaskSignal::wait_until(Clock::time_point deadline) {
  if (wake_->notified.exchange(false)) co_return true;
  timer_.expires_at(deadline);
  asio::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  // Cleared before the caller looks at its sources, so a later notification wakes it again.
  wake_->notified.store(false);
  co_return ec == asio::error::operation_aborted;
}

std::function<void()> TaskSignal::hook() {
  return [weak = std::weak_ptr<Wake>(wake_)] {
    if (auto wake = weak.lock()) wake->notify();
  };
}

Awaitable<NextFrame> next_frame(Receiver<OutboundFrame>& tx, TaskSignal& signal) {
  for (;;) {
    Received<OutboundFrame> next = tx.try_recv();
    if (next.value) co_return NextFrame{std::move(next.value)};
    if (next.closed) co_return NextFrame{};
    co_await signal.wait();
  }
}

Awaitable<bool> deliver(Sender<Bytes>& rx, Bytes packet, TaskSignal& signal) {
  for (;;) {
    if (rx.is_closed()) co_return false;
    // The task is the channel's only producer: a free place stays free until its send.
    if (rx.free_places() > 0) co_return rx.try_send(std::move(packet)) == SendResult::Sent;
    co_await signal.wait();
  }
}

void watch_channels(Receiver<OutboundFrame>& tx, Sender<Bytes>& rx,
                    const std::shared_ptr<TaskSignal>& signal) {
  tx.set_on_push(signal->hook());
  rx.set_on_pop(signal->hook());
}

SlotChannels make_slot_channels(InterfaceId id, std::string name, std::size_t capacity) {
  auto [rx_sender, rx_receiver] = make_channel<Bytes>(capacity);
  auto [tx_sender, tx_receiver] = make_channel<OutboundFrame>(capacity);
  SlotChannels out;
  out.slot.id = id;
  out.slot.name = std::move(name);
  out.slot.inbound = std::move(rx_receiver);
  out.slot.outbound = std::move(tx_sender);
  out.rx = std::move(rx_sender);
  out.tx = std::move(tx_receiver);
  return out;
}

unsigned random_start(unsigned count) {
  if (count <= 1) return 0;
  thread_local std::minstd_rand generator(std::random_device{}());
  return std::uniform_int_distribution<unsigned>(0, count - 1)(generator);
}

std::string endpoint_text(const asio::ip::address& address, std::uint16_t port) {
  if (address.is_v4()) return fmt::format("{}:{}", address.to_v4().to_string(), port);
  asio::ip::address_v6 v6 = address.to_v6();
  const unsigned long scope = v6.scope_id();
  v6.scope_id(0);
  if (scope == 0) return fmt::format("[{}]:{}", v6.to_string(), port);
  return fmt::format("[{}%{}]:{}", v6.to_string(), scope, port);
}

std::expected<bool, int> output_drained(int fd) {
  int queued = 0;
  if (::ioctl(fd, TIOCOUTQ, &queued) != 0) return std::unexpected(errno);
  return queued == 0;
}

std::string error_text(const asio::error_code& error) {
  if (error.category() == asio::system_category()) return os_error_text(error.value());
  return error.message();
}

}  // namespace morva::mesh::iface
