// The send queue and its pacing, the fair wait on the loop's four sources and the transmit and
// receive loop of a LoRa node session.
#include "mesh-core/framing.hpp"
#include "mesh-std/interfaces/lora_node_link.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <random>
#include <sys/random.h>

namespace morva::mesh::lora {

using iface::log;

// ---- Randomness ----------------------------------------------------------------------------------

namespace {

// Each thread seeds its own generator once, on first use, so callers on different threads share no
// state and need no lock.
std::minstd_rand& thread_generator() {
  thread_local std::minstd_rand generator(std::random_device{}());
  return generator;
}

}  // namespace

std::uint64_t os_random_u64() {
  std::uint64_t value = 0;
  // A failed call returns -1 and an interrupted one could return fewer bytes, so only a full
  // 8-byte result is accepted; the cast keeps the comparison signed.
  if (::getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  // Without the system's source the delay still has to differ between radios.
  std::uniform_int_distribution<std::uint64_t> any;
  // The engine yields about 31 bits per step; the distribution combines several steps to cover the
  // full 64-bit range.
  return any(thread_generator());
}

// ---- SendQueue -----------------------------------------------------------------------------------

SendQueue::SendQueue(std::string name, bool flow_control, std::uint64_t jitter_max_ms,
                     std::chrono::milliseconds min_spacing, std::function<std::uint64_t()> random)
    : name_(std::move(name)),
      random_(random ? std::move(random) : std::function<std::uint64_t()>(os_random_u64)),
      min_spacing_(min_spacing),
      jitter_max_ms_(jitter_max_ms == 0 ? 1 : jitter_max_ms),
      flow_control_(flow_control) {}

// Places the frame in its lane, then decides how sending starts: at once, after a random delay, or
// by a timer or permission that is already in force. Priority frames always form an unbroken block
// at the front of the queue.
void SendQueue::enqueue(OutboundFrame packet, Clock::time_point now) {
  spdlog::logger& logger = log(LOG_MAIN);
  QueuedFrame entry{lora_node::cmd_data(packet.bytes), packet.bytes.size(), packet.high_priority};
  packet.bytes = {};
  // Making room before the insert keeps the queue at 64 entries or fewer. The front entry goes
  // whatever its lane, so with 64 priority frames waiting a further one pushes out the first of
  // them.
  if (entries_.size() >= SEND_QUEUE_LIMIT) {
    logger.warn("{}: send queue full, dropping oldest", name_);
    entries_.pop_front();
  }
  if (!entry.priority) {
    entries_.push_back(std::move(entry));
  } else {
    // Skipping the leading priority frames keeps arrival order within the lane: with B1, A1, A2
    // queued and only B1 priority, a new priority frame gets position 1.
    std::size_t position = 0;
    while (position < entries_.size() && entries_[position].priority) ++position;
    entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(position), std::move(entry));
    logger.debug("{}: send queue: {} packets (priority insert at {})", name_, entries_.size(), position);
    // Without a running deadline neither a start delay nor the spacing is pending, so the priority
    // frame may go now. With one running it only moves ahead in the queue and waits for that
    // timer.
    if (!entries_.empty() && entries_.front().priority && !transmit_deadline_) {
      tx_permitted_ = true;
      logger.debug("{}: send queue: {} packets (priority bypass jitter)", name_, entries_.size());
      return;
    }
  }
  // A pending timer or a standing permission will already release this entry. Drawing again here
  // would push the start back with each packet that arrives.
  if (transmit_deadline_ || tx_permitted_) return;
  // The constructor raises a bound of 0 to 1, so the modulo is defined. The result lies between 0
  // and the bound minus 1: a draw of 1234 with a bound of 1000 gives 234 ms.
  const std::uint64_t delay = random_() % jitter_max_ms_;
  logger.debug("{}: send queue: {} packets, jitter {}ms", name_, entries_.size(), delay);
  transmit_deadline_ = now + std::chrono::milliseconds(delay);
}

// Finding the queue empty withdraws the permission, which is what makes the next normal packet
// draw a new start delay. When a frame is handed out the permission stays until `on_transmitted`
// clears it.
std::optional<QueuedFrame> SendQueue::take_next() {
  if (entries_.empty()) {
    tx_permitted_ = false;
    return std::nullopt;
  }
  QueuedFrame front = std::move(entries_.front());
  entries_.pop_front();
  return front;
}

// Closes both gates after a frame: the timer has to run out and, under flow control, the device
// has to report ready. The two may come in either order, since each sets its own flag.
void SendQueue::on_transmitted(Clock::time_point now) {
  tx_permitted_ = false;
  if (flow_control_) device_ready_ = false;
  transmit_deadline_ = now + min_spacing_;
}

// ---- The wait ------------------------------------------------------------------------------------

std::optional<LoraNodeEvent> poll_event(EventSources& sources, unsigned start, Clock::time_point now) {
  // Wraps around from `start`, so 2 gives the order 2, 3, 0, 1. The pass ends at the first ready
  // source because polling a read or the channel consumes data, and a second result would have
  // nowhere to go.
  for (unsigned i = 0; i < 4; ++i) {
    const unsigned index = (start + i) % 4;
    if (sources.disabled[index]) continue;
    switch (static_cast<EventSource>(index)) {
      case EventSource::DeviceRead:
        // End of stream and read failures count as events too; only an empty optional moves on to
        // the next source.
        if (auto read = sources.port.try_read(sources.read_buffer)) {
          return LoraNodeEvent{EventSource::DeviceRead, std::move(*read), {}};
        }
        break;
      case EventSource::Outgoing: {
        Received<OutboundFrame> next = sources.outbound.try_recv();
        // A closed channel yields an event with no packet, which the loop takes as its cue to
        // finish.
        if (next.value || next.closed) return LoraNodeEvent{EventSource::Outgoing, 0, std::move(next.value)};
        break;
      }
      case EventSource::TransmitTimer:
        if (sources.transmit_deadline && now >= *sources.transmit_deadline) {
          return LoraNodeEvent{EventSource::TransmitTimer, 0, {}};
        }
        break;
      case EventSource::Heartbeat:
        if (now >= sources.heartbeat_deadline) return LoraNodeEvent{EventSource::Heartbeat, 0, {}};
        break;
    }
  }
  return std::nullopt;
}

// `sources` is a copy, but its port, buffer and receiver still refer to the caller's objects,
// which have to outlive the wait.
Awaitable<LoraNodeEvent> wait_event(EventSources sources, TaskWake& wake) {
  for (;;) {
    // The time is taken afresh on each pass; with a value from before the wait, a timer that ended
    // it would not look due.
    const auto now = Clock::now();
    // With a fixed order, a port that always has bytes would keep the sources behind it from being
    // served.
    if (auto event = poll_event(sources, iface::random_start(4), now)) co_return std::move(*event);
    auto deadline = sources.heartbeat_deadline;
    // Sleeps until the earlier of the two deadlines: a transmit timer due in 234 ms cuts short a
    // heartbeat wait of several seconds. Bytes and outgoing packets have no deadline and depend on
    // the signal.
    if (!sources.disabled[2] && sources.transmit_deadline)
      deadline = std::min(deadline, *sources.transmit_deadline);
    co_await wake.wait_until(deadline);
  }
}

// ---- The loop ------------------------------------------------------------------------------------

Awaitable<void> send_goodbye(LoraNodePort& port, const std::string& name, TaskWake& wake) {
  if (auto written = co_await write_all(port, lora_node::goodbye_burst(), wake); !written) {
    log(LOG_MAIN).debug("{}: goodbye write failed (expected on disconnect): {}", name,
                        written.error().message());
  }
}

namespace {

std::string decimal_list(ByteView bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    // `std::to_string` promotes the byte to an integer, so 10 is printed as the number "10" and
    // not as a character.
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

// Waits for room on the node's channel; false when the node's end is gone.
Awaitable<bool> deliver_packet(Sender<Bytes>& inbound, Bytes packet, TaskWake& wake) {
  for (;;) {
    if (inbound.is_closed()) co_return false;
    // The loop is the channel's only producer while it runs: a free place stays free.
    if (inbound.free_places() > 0) co_return inbound.try_send(std::move(packet)) == SendResult::Sent;
    // There is no deadline here, so only the signal ends the wait. Until then the loop reads
    // nothing more from the port, sends no frames and no heartbeats: a full node channel holds up
    // the whole session.
    co_await wake.wait_until(Clock::time_point::max());
  }
}

// How a pass ends: `End` leaves without writing anything more, `Goodbye` writes the goodbye burst
// first.
enum class Next : std::uint8_t { Continue, End, Goodbye };

}  // namespace

// Each pass handles one event and then sends at most one frame. The coroutine owns the port, so
// the port closes when the session ends. Packets still in `outbound` go back to the caller with
// it, while frames already moved into the local queue are discarded.
Awaitable<Receiver<OutboundFrame>> csma_loop(std::string name, std::unique_ptr<LoraNodePort> port,
                                             Sender<Bytes> inbound, Receiver<OutboundFrame> outbound,
                                             std::shared_ptr<InterfaceTraffic> counters,
                                             std::uint64_t jitter_max_ms, bool flow_control, TaskWake& wake,
                                             const LoraNodeTimings& timings) {
  spdlog::logger& logger = log(LOG_MAIN);
  spdlog::logger& rx_trace = log(LOG_RX);
  spdlog::logger& tx_trace = log(LOG_TX);
  spdlog::logger& probe = log(LOG_PROBE);
  // Kept outside the loop so that a frame split over two reads can be completed by the later one.
  KissDecoder decoder = KissDecoder::with_capacity(lora_node::KISS_DECODER_CAPACITY);
  std::vector<std::uint8_t> buffer(LORA_NODE_READ_BUFFER_SIZE, 0);
  SendQueue queue(name, flow_control, jitter_max_ms, timings.min_spacing);
  auto heartbeat_deadline = Clock::now() + timings.heartbeat_interval;
  // Set once a heartbeat is written and cleared by the next detect response; it only decides
  // whether that response is logged.
  bool heartbeat_pending = false;

  for (;;) {
    EventSources sources{*port, buffer, outbound, queue.transmit_deadline(), heartbeat_deadline, {}};
    // Index 2 is `EventSource::TransmitTimer`; the array is indexed by the enum's values.
    sources.disabled[2] = !queue.transmit_deadline().has_value();
    LoraNodeEvent event = co_await wait_event(sources, wake);

    Next next = Next::Continue;
    switch (event.source) {
      case EventSource::Outgoing:
        if (!event.outgoing) {
          next = Next::Goodbye;
          break;
        }
        queue.enqueue(std::move(*event.outgoing), Clock::now());
        break;
      case EventSource::TransmitTimer:
        // This also clears the deadline, which would otherwise be due again on every pass. The
        // frame itself goes out in the sending step below the switch.
        queue.on_transmit_timer();
        break;
      case EventSource::Heartbeat:
        if (auto written = co_await write_all(*port, lora_node::heartbeat_frame(), wake); !written) {
          logger.warn("{}: heartbeat write error: {}", name, written.error().message());
          next = Next::End;
          break;
        }
        heartbeat_pending = true;
        logger.debug("{}: heartbeat sent", name);
        // The interval restarts after the write has finished, so a slow write does not cause
        // several heartbeats in a row.
        heartbeat_deadline = Clock::now() + timings.heartbeat_interval;
        break;
      case EventSource::DeviceRead: {
        if (!event.read) {
          logger.warn("{}: serial read error: {}", name, event.read.error().message());
          next = Next::End;
          break;
        }
        if (*event.read == 0) {
          logger.warn("{}: serial port EOF", name);
          next = Next::End;
          break;
        }
        for (KissFrame& frame : decoder.feed(ByteView(buffer.data(), *event.read))) {
          const std::uint8_t command = frame.command;
          switch (classify_device_frame(command, frame.data)) {
            case DeviceFrameKind::Data: {
              // The length has to be read before `frame.data` is moved into the delivery below.
              const std::size_t length = frame.data.size();
              logger.debug("{}: RX {} bytes from radio", name, length);
              rx_trace.debug("LORA_RX iface={} len={}", name, length);
              counters->rx_bytes += length;
              // A false result means the node's end is gone while the port may still work, hence
              // the goodbye.
              if (!co_await deliver_packet(inbound, std::move(frame.data), wake)) next = Next::Goodbye;
              break;
            }
            case DeviceFrameKind::DetectResponse:
              if (heartbeat_pending) {
                logger.debug("{}: heartbeat OK", name);
                heartbeat_pending = false;
              }
              break;
            case DeviceFrameKind::Ready:
              logger.debug("{}: CMD_READY received", name);
              queue.on_device_ready();
              break;
            case DeviceFrameKind::Reset:
              logger.warn("{}: device reset (0xF8)", name);
              next = Next::End;
              break;
            case DeviceFrameKind::EmptyError:
              logger.warn("{}: CMD_ERROR with empty payload", name);
              break;
            case DeviceFrameKind::Error: {
              // Reading the first byte relies on the classification having put empty payloads
              // under `EmptyError`.
              const DeviceErrorReport report = device_error_report(name, frame.data[0]);
              if (report.error_level) {
                logger.error("{}", report.text);
              } else {
                logger.warn("{}", report.text);
              }
              if (report.ends_session) next = Next::End;
              break;
            }
            case DeviceFrameKind::Stat:
              logger.trace("{}: stat cmd 0x{:02X} ({} bytes)", name, command, frame.data.size());
              break;
            case DeviceFrameKind::PhyParams:
              probe.debug("CSMA_PHY_RAW iface={} payload_len={} bytes={}", name, frame.data.size(),
                          decimal_list(frame.data));
              // The raw bytes are logged first, so a payload that cannot be decoded still leaves a
              // trace.
              if (auto phy = decode_phy_params(frame.data)) {
                probe.debug(
                    "CSMA_PHY iface={} symbol_time_ms={:.3f} symbol_rate={} preamble_symbols={} "
                    "preamble_time_ms={} "
                    "csma_slot_time_ms={} csma_difs_ms={}",
                    name, static_cast<float>(phy->symbol_time_us) / 1000.0F, phy->symbol_rate,
                    phy->preamble_symbols, phy->preamble_time_ms, phy->csma_slot_time_ms, phy->csma_difs_ms);
              }
              break;
            case DeviceFrameKind::CsmaStats:
              probe.debug("CSMA_STAT iface={} cw_band={} cw_min={} cw_max={}", name, frame.data[0],
                          frame.data[1], frame.data[2]);
              break;
            case DeviceFrameKind::Unhandled:
              logger.trace("{}: unhandled cmd 0x{:02X}", name, command);
              break;
            case DeviceFrameKind::Ignored:
              break;
          }
          // Once the session is to end, the remaining frames of the same read are dropped.
          if (next != Next::Continue) break;
        }
        break;
      }
    }
    if (next == Next::Goodbye) {
      co_await send_goodbye(*port, name, wake);
      break;
    }
    if (next == Next::End) break;

    // Checked after every kind of event, because a timer, a ready report or a priority packet can
    // each open the gate.
    if (!queue.may_transmit()) continue;
    std::optional<QueuedFrame> entry = queue.take_next();
    if (!entry) continue;
    // The frame has already left the queue, so a failed write loses it along with the session.
    if (auto written = co_await write_all(*port, entry->frame, wake); !written) {
      logger.warn("{}: write error: {}", name, written.error().message());
      break;
    }
    if (auto flushed = co_await flush(*port, wake); !flushed) {
      logger.warn("{}: flush error: {}", name, flushed.error().message());
      break;
    }
    // Counts the payload without KISS framing and escaping, and only after the flush has
    // succeeded.
    counters->tx_bytes += entry->payload_len;
    logger.debug("{}: TX {} bytes to serial", name, entry->payload_len);
    tx_trace.debug("LORA_TX iface={} len={}", name, entry->payload_len);
    // The clock is read again because the write and the flush may have taken time; the spacing
    // runs from the end of the transmission.
    queue.on_transmitted(Clock::now());
  }
  co_return std::move(outbound);
}

}  // namespace morva::mesh::lora
