// Interface slots, airtime credit, the interface list, access codes from settings and the
// in-memory interface pair.
#include "mesh-std/driver/interface.hpp"

#include "mesh-core/log.hpp"
#include "mesh-core/lora_node.hpp"

#include <spdlog/logger.h>

#include <algorithm>

namespace morva::mesh {

// Accounts for what interfaces carry and may send, and joins two of them in memory. A slot's send
// first passes its airtime credit, if it has one, and then goes into the outbound channel. In a
// memory pair, a pump for each direction moves frames from one slot's outbound channel to the
// other's inbound channel and adds to the byte totals that the rate sample later turns into bits
// per second.
void InterfaceTraffic::sample() {
  std::lock_guard lock(mutex);
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - last_sample).count();
  // No time passed means a division by zero; the old totals stay, so the bytes count in the next
  // sample.
  if (elapsed <= 0) return;
  const std::uint64_t rx = rx_bytes.load();
  const std::uint64_t tx = tx_bytes.load();
  // A total that fell from 125000 to 10 would wrap round in unsigned subtraction; it gives rate 0
  // here, and 10 becomes the base of the next sample.
  rx_bps = static_cast<double>(rx >= last_rx_bytes ? rx - last_rx_bytes : 0) * 8.0 / elapsed;
  tx_bps = static_cast<double>(tx >= last_tx_bytes ? tx - last_tx_bytes : 0) * 8.0 / elapsed;
  last_rx_bytes = rx;
  last_tx_bytes = tx;
  last_sample = now;
}

bool AirtimeCredit::try_charge(std::size_t frame_length_bytes, std::uint64_t now) {
  std::lock_guard lock(mutex);
  const std::int64_t since = static_cast<std::int64_t>(now >= last_charge ? now - last_charge : 0);
  // The balance is in milliseconds of airtime and regains one per millisecond, up to capacity.
  // With balance 0, floor -100, capacity 50 and 30 ms passed, 30 is available: a 120 ms frame
  // leaves -90 and may go, while a second one at once would reach -210 and is refused. Floor and
  // capacity both start at 0, which refuses every frame with airtime until they are set.
  const std::int64_t available = std::min(capacity, balance + since);
  const auto airtime = static_cast<std::int64_t>(
      bandwidth_hz == 0 ? 0
                        : lora_airtime_ms(frame_length_bytes, bandwidth_hz, spreading_factor, coding_rate));
  const std::int64_t after = available - airtime;
  // Balance and charge time stay untouched on refusal, so the time already waited still counts.
  if (after < floor) return false;
  balance = after;
  last_charge = now;
  return true;
}

std::uint64_t AirtimeCredit::send_delay(std::size_t frame_length_bytes, std::uint64_t now_ms) {
  std::lock_guard lock(mutex);
  const std::int64_t since = static_cast<std::int64_t>(now_ms >= last_charge ? now_ms - last_charge : 0);
  const std::int64_t available = std::min(capacity, balance + since);
  const auto airtime = static_cast<std::int64_t>(
      bandwidth_hz == 0 ? 0
                        : lora_airtime_ms(frame_length_bytes, bandwidth_hz, spreading_factor, coding_rate));
  // Continuing from balance -90 with floor -100: a 120 ms frame has 10 ms of room and must wait
  // 110. By then 20 is available, and the charge lands exactly on the floor. The result is a point
  // in time, not a duration.
  const std::int64_t wait = airtime - (available + (floor < 0 ? -floor : floor));
  return wait <= 0 ? now_ms : now_ms + static_cast<std::uint64_t>(wait);
}

SendOutcome InterfaceSlot::try_send(ByteView bytes, bool high_priority, std::uint64_t now_ms) {
  // Full stands for missing credit as well as for a full channel; the caller cannot tell them
  // apart.
  if (airtime && !airtime->try_charge(bytes.size(), now_ms)) return SendOutcome::Full;
  switch (outbound.try_send(OutboundFrame{Bytes(bytes.begin(), bytes.end()), high_priority})) {
    case SendResult::Sent:
      return SendOutcome::Sent;
    case SendResult::Full:
      return SendOutcome::Full;
    case SendResult::Closed:
      return SendOutcome::Closed;
  }
  return SendOutcome::Closed;
}

std::uint64_t InterfaceSlot::send_delay(std::size_t frame_length, std::uint64_t now_ms) const {
  return airtime ? airtime->send_delay(frame_length, now_ms) : now_ms;
}

bool InterfaceList::remove(InterfaceId id) {
  const auto before = slots.size();
  std::erase_if(slots, [id](const InterfaceSlot& slot) { return slot.id == id; });
  // Keeps the cursor inside the shortened list: cursor 2 with two slots left becomes 0. An empty
  // list is skipped because a modulo by zero is undefined.
  if (!slots.empty()) cursor %= slots.size();
  return slots.size() != before;
}

std::string InterfaceList::name_of(InterfaceId id) const {
  for (const InterfaceSlot& slot : slots) {
    if (slot.id == id) return slot.name;
  }
  return "unknown";
}

// The pointer goes into the vector, so a later push or remove can invalidate it.
InterfaceSlot* InterfaceList::find(InterfaceId id) {
  for (InterfaceSlot& slot : slots) {
    if (slot.id == id) return &slot;
  }
  return nullptr;
}

std::optional<IfacConfig> ifac_from_interface(const InterfaceConfig& config) {
  if (!config.networkname && !config.passphrase) return std::nullopt;
  const std::uint64_t size = config.ifac_size.value_or(config.type == "LoraNodeInterface" ? 8 : 16);
  auto view = [](const std::optional<std::string>& text) -> std::optional<ByteView> {
    if (!text) return std::nullopt;
    return ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  };
  auto derived = IfacConfig::create(view(config.networkname), view(config.passphrase), size);
  if (!derived) {
    mesh_logger("mesh_std::driver").warn("Failed to create IFAC config: {}", derived.error().message());
    return std::nullopt;
  }
  return std::move(*derived);
}

namespace {

// One direction of a memory pair: frames leave `from` and enter `to`.
struct MemoryDirection : std::enable_shared_from_this<MemoryDirection> {
  Receiver<OutboundFrame> from;
  Sender<Bytes> to;
  std::shared_ptr<InterfaceTraffic> sender_traffic;
  std::shared_ptr<InterfaceTraffic> receiver_traffic;
  std::mutex mutex;
  std::atomic<bool> pending{false};
  std::optional<OutboundFrame> held;  // a frame waiting for room

  void pump() {
    // Set before the lock is tried, so a caller that finds the mutex taken can leave its work to
    // the holder. The holder looks at the flag again after unlocking, which catches a request made
    // between its last pass and the unlock; without that look the frame would lie until the next
    // push or pop.
    pending.store(true);
    for (;;) {
      if (!mutex.try_lock()) return;
      while (pending.exchange(false)) move_frames();
      mutex.unlock();
      if (!pending.load()) return;
    }
  }

  void move_frames() {
    if (!to.valid()) return;
    for (;;) {
      if (!held) {
        Received<OutboundFrame> next = from.try_recv();
        if (!next.value) {
          if (next.closed) to.reset();  // the sending side went away: the peer's interface ends
          return;
        }
        held = std::move(next.value);
      }
      const std::size_t length = held->bytes.size();
      // This pump is the channel's only producer: a free place stays free until the send.
      if (to.free_places() == 0 && !to.is_closed()) return;  // retried when room appears
      const SendResult result = to.try_send(std::move(held->bytes));
      held.reset();
      // With the receiver gone, the loop goes on and discards what is queued, so the outbound
      // channel does not fill up.
      if (result == SendResult::Closed) continue;
      sender_traffic->tx_bytes += length;
      receiver_traffic->rx_bytes += length;
    }
  }
};

}  // namespace

std::pair<InterfaceSlot, InterfaceSlot> make_memory_interface_pair(InterfaceId id_a, std::string name_a,
                                                                   InterfaceId id_b, std::string name_b,
                                                                   std::size_t capacity) {
  InterfaceSlot a;
  InterfaceSlot b;
  a.id = id_a;
  a.name = std::move(name_a);
  b.id = id_b;
  b.name = std::move(name_b);
  // Each direction has two channels and one held frame: with capacity 256, up to 513 frames can be
  // under way.
  auto [a_out_tx, a_out_rx] = make_channel<OutboundFrame>(capacity);
  auto [b_out_tx, b_out_rx] = make_channel<OutboundFrame>(capacity);
  auto [a_in_tx, a_in_rx] = make_channel<Bytes>(capacity);
  auto [b_in_tx, b_in_rx] = make_channel<Bytes>(capacity);

  auto a_to_b = std::make_shared<MemoryDirection>();
  a_to_b->from = std::move(a_out_rx);
  a_to_b->to = std::move(b_in_tx);
  a_to_b->sender_traffic = a.traffic;
  a_to_b->receiver_traffic = b.traffic;
  auto b_to_a = std::make_shared<MemoryDirection>();
  b_to_a->from = std::move(b_out_rx);
  b_to_a->to = std::move(a_in_tx);
  b_to_a->sender_traffic = b.traffic;
  b_to_a->receiver_traffic = a.traffic;

  for (const auto& direction : {a_to_b, b_to_a}) {
    // The direction owns the channel ends these hooks hang on; a strong pointer here would form a
    // cycle that is never released.
    std::weak_ptr<MemoryDirection> weak = direction;
    auto pump = [weak] {
      if (auto d = weak.lock()) d->pump();
    };
    direction->from.set_on_push(pump);
    direction->to.set_on_pop(pump);
  }
  a.inbound = std::move(a_in_rx);
  a.outbound = std::move(a_out_tx);
  b.inbound = std::move(b_in_rx);
  b.outbound = std::move(b_out_tx);
  // Each slot keeps both directions alive. When slot a goes, a_to_b must still be there to see the
  // outbound channel close and end b's inbound channel in turn.
  auto both = std::make_shared<std::pair<std::shared_ptr<MemoryDirection>, std::shared_ptr<MemoryDirection>>>(
      a_to_b, b_to_a);
  a.record = both;
  b.record = both;
  return {std::move(a), std::move(b)};
}

}  // namespace morva::mesh
