// The serial task (prepare, open, radio configuration, packet loop, reopen), the airtime credit
// set-up and the parity text.
#include "mesh-std/interfaces/serial.hpp"

#include "mesh-core/framing.hpp"
#include "mesh-core/lora_node.hpp"
#include "mesh-std/interfaces/task_support.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>

// Handed to posix_spawnp so that stty runs with the node's own environment.
extern char** environ;

namespace morva::mesh {

namespace {

using iface::Awaitable;
using iface::Clock;
using iface::deliver;
using iface::error_text;
using iface::log;
using iface::make_slot_channels;
using iface::output_drained;
using iface::poll_fairly;
using iface::runtime;
using iface::SlotChannels;
using iface::spawn;
using iface::TaskSignal;
using iface::watch_channels;

// One byte past the MTU, so a partial frame holding exactly SERIAL_HW_MTU bytes is kept and can
// still be closed.
constexpr std::size_t PARTIAL_FRAME_LIMIT = SERIAL_HW_MTU + 1;
constexpr int CONFIG_ATTEMPTS = 3;
constexpr auto ACK_WAIT = std::chrono::seconds(2);
constexpr std::size_t ACK_READ_SIZE = 64;
constexpr std::size_t READ_BUFFER = 1024;
constexpr std::size_t WRITE_CAPACITY = 1000;
constexpr auto FRAME_TIMEOUT = std::chrono::milliseconds(100);
// Stands for "no deadline" while no frame is open; when it does run out, the packet loop just goes
// round again.
constexpr auto IDLE_TIMER = std::chrono::seconds(3600);
constexpr auto REOPEN_PAUSE = std::chrono::seconds(5);
constexpr auto FLUSH_POLL = std::chrono::milliseconds(1);
constexpr std::array<std::uint8_t, 3> CONFIG_ACK{0xA4, 0xA4, 0x01};

// `stty -F <port> low_latency`, waited for; its outcome does not matter.
void prepare_port(const std::string& port) {
  // The child's standard streams go to /dev/null, so stty can neither read the node's input nor
  // write into its output.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // argv takes pointers to writable characters, so each argument lives in a local string that
  // outlasts the spawn.
  std::string program = "stty";
  std::string flag = "-F";
  std::string path = port;
  std::string option = "low_latency";
  char* argv[] = {program.data(), flag.data(), path.data(), option.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "stty", &actions, nullptr, argv, environ) == 0) {
    int status = 0;
    // A signal can interrupt the wait; trying again on EINTR makes sure the child is reaped and
    // leaves no zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
}

// Opens and sets up the port, stopping at the first step that fails. Returns that error with the
// port closed again, or nothing when the port is ready.
std::optional<asio::error_code> open_port(asio::serial_port& port, const SerialSettings& settings) {
  asio::error_code ec;
  port.open(settings.port, ec);
  if (ec) return ec;
  using base = asio::serial_port_base;
  port.set_option(base::baud_rate(settings.speed), ec);
  if (!ec) port.set_option(base::character_size(settings.data_bits), ec);
  if (!ec) {
    const auto parity = settings.parity == Parity::Odd    ? base::parity::odd
                        : settings.parity == Parity::Even ? base::parity::even
                                                          : base::parity::none;
    port.set_option(base::parity(parity), ec);
  }
  if (!ec) {
    port.set_option(
        base::stop_bits(settings.stop_bits == StopBits::Two ? base::stop_bits::two : base::stop_bits::one),
        ec);
  }
  if (!ec) port.set_option(base::flow_control(base::flow_control::none), ec);
  // No other process may open the port while this task holds it.
  if (!ec && ::ioctl(port.native_handle(), TIOCEXCL) != 0)
    ec = asio::error_code(errno, asio::system_category());
  if (ec) {
    // The close reports into its own variable so that the caller still gets the error that made
    // the set-up fail.
    asio::error_code ignored;
    port.close(ignored);
    return ec;
  }
  return std::nullopt;
}

// Waits until the port has sent what was written. Looked at on a short timer rather than with a
// blocking drain: a slow line would hold up every other task of the node's thread meanwhile.
Awaitable<std::optional<asio::error_code>> flush_port(asio::serial_port& port, TaskSignal& signal) {
  // Looks before it waits, so an already empty output queue returns at once. Being woken early by
  // the signal only means one more look.
  for (;;) {
    const std::expected<bool, int> drained = output_drained(port.native_handle());
    if (!drained) co_return asio::error_code(drained.error(), asio::system_category());
    if (*drained) co_return std::nullopt;
    (void)co_await signal.wait_until(Clock::now() + FLUSH_POLL);
  }
}

// One outstanding read of the port at a time; its result waits here until the task takes it.
struct PortRead {
  // Both flags false: a read may start. `pending`: asio owns the buffer. `done`: a result is
  // waiting, and the task must clear the flag before the next read can start.
  bool pending = false;
  bool done = false;
  asio::error_code error;
  std::size_t length = 0;
  std::array<std::uint8_t, READ_BUFFER> buffer{};
};

// Can be called on every turn of a loop: it does nothing while a read is outstanding or its result
// has not been taken, so the buffer is not overwritten under its reader.
void start_read(asio::serial_port& port, const std::shared_ptr<PortRead>& read, std::size_t limit,
                const std::shared_ptr<TaskSignal>& signal) {
  if (read->pending || read->done) return;
  read->pending = true;
  // The handler holds `read` and `signal` by shared pointer, so the buffer and flags outlive a
  // task that has already left the loop.
  port.async_read_some(asio::buffer(read->buffer.data(), std::min(limit, read->buffer.size())),
                       [read, signal](const asio::error_code& error, std::size_t length) {
                         read->pending = false;
                         read->done = true;
                         read->error = error;
                         read->length = length;
                         signal->notify();
                       });
}

// What the task keeps across reopenings of the port; the port itself and its PortRead are made
// anew each time.
struct SerialState {
  SerialSettings settings;
  Sender<Bytes> rx;
  Receiver<OutboundFrame> tx;
  std::shared_ptr<InterfaceTraffic> traffic;
  std::shared_ptr<AirtimeCredit> airtime;
  std::shared_ptr<TaskSignal> signal;
  bool opened_before = false;
};

// The signal also wakes for channel and read events, so only the clock ends the loop. A channel
// that closes meanwhile does not cut the pause short.
Awaitable<void> serial_pause(std::chrono::milliseconds duration, TaskSignal& signal) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) (void)co_await signal.wait_until(deadline);
}

// Makes up to three attempts, each a write, a flush and a wait for the ACK. It returns normally
// even if all fail, and the caller goes on to the packet loop either way.
Awaitable<void> configure_radio(SerialState& st, asio::serial_port& port,
                                const std::shared_ptr<PortRead>& read) {
  const SerialSettings& settings = st.settings;
  const SerialRadioSettings& radio = *settings.radio;
  const auto content = serial_radio_frame(radio);
  Bytes framed;
  hdlc_encode(content, framed);
  for (int attempt = 1; attempt <= CONFIG_ATTEMPTS; ++attempt) {
    log().info("Serial {}: sending radio config (attempt {}/3): freq={} sf={} bw={} cr={} txp={}",
               settings.name, attempt, radio.frequency, radio.spreading_factor, radio.bandwidth,
               radio.coding_rate, radio.tx_power);
    asio::error_code ec;
    co_await asio::async_write(port, asio::buffer(framed), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      log().warn("Serial {}: config write failed: {}", settings.name, error_text(ec));
      continue;
    }
    if (auto failed = co_await flush_port(port, *st.signal)) {
      log().warn("Serial {}: config flush failed: {}", settings.name, error_text(*failed));
      continue;
    }
    // Counted from the end of the flush, so the time the config spends on a slow line does not use
    // up the two seconds.
    const auto deadline = Clock::now() + ACK_WAIT;
    // New for each attempt, so half a frame left from the last one cannot run into this one's ACK.
    HdlcDecoder decoder;
    bool acknowledged = false;
    bool failed = false;
    while (!acknowledged && !failed) {
      if (Clock::now() >= deadline) {
        log().warn("Serial {}: config ACK timeout (attempt {})", settings.name, attempt);
        break;
      }
      // After a timed-out attempt the old read may still be outstanding; this call then leaves it
      // alone, and its result counts for the current attempt.
      start_read(port, read, ACK_READ_SIZE, st.signal);
      (void)co_await st.signal->wait_until(deadline);
      // Woken by something other than the read, or by the deadline: the loop's top decides which.
      if (!read->done) continue;
      read->done = false;
      // A read of no bytes without an error is treated like end of file. Either ends this attempt
      // only; the next one writes the config again.
      if (read->error == asio::error::eof || (!read->error && read->length == 0)) {
        failed = true;
      } else if (read->error) {
        log().warn("Serial {}: config ACK read error: {}", settings.name, error_text(read->error));
        failed = true;
      } else {
        // One read may complete several frames, so all are looked at. Only a frame equal to
        // CONFIG_ACK byte for byte counts; the rest are passed over.
        for (const Bytes& frame : decoder.feed(ByteView(read->buffer.data(), read->length))) {
          if (std::ranges::equal(frame, CONFIG_ACK)) acknowledged = true;
        }
      }
    }
    if (!acknowledged) continue;
    log().info("Serial {}: radio config ACK received", settings.name);
    // The credit is recomputed only once the radio has confirmed these parameters; without an ACK
    // it stays as it was.
    if (st.airtime)
      reset_airtime_parameters(*st.airtime, radio.bandwidth, radio.spreading_factor, radio.coding_rate);
    co_return;
  }
  log().error("Serial {}: radio config failed after 3 attempts", settings.name);
  log().warn("Serial {}: radio config not acknowledged, T114 uses defaults", settings.name);
}

// What one wait of the packet loop ended with.
struct SerialEvent {
  // A Read event carries no data: the result stays in PortRead, where the packet loop picks it up.
  enum class Source : std::uint8_t { Read, Outgoing, FrameTimer };
  Source source = Source::Read;
  std::optional<OutboundFrame> frame;  // Outgoing: none when every sender is gone
};

// The packet loop's wait: the port read (started before the wait, its result in `read`), the
// outgoing channel and the frame timer, visited from a random start; the first ready one wins.
Awaitable<SerialEvent> wait_serial_event(const PortRead& read, Receiver<OutboundFrame>& tx,
                                         Clock::time_point frame_deadline, TaskSignal& signal) {
  using Source = SerialEvent::Source;
  // Polls all three sources before each wait, so something that became ready earlier is found
  // without needing another signal.
  for (;;) {
    const auto now = Clock::now();
    auto event = poll_fairly<SerialEvent>(3, [&](unsigned index) -> std::optional<SerialEvent> {
      switch (index) {
        case 0:
          if (read.done) return SerialEvent{Source::Read, {}};
          return std::nullopt;
        case 1: {
          // try_recv takes the frame off the channel, so a frame found here has to leave with the
          // event or it would be lost.
          Received<OutboundFrame> next = tx.try_recv();
          // A closed channel also makes an event, with an empty `frame`, so the loop learns that
          // nothing more will come.
          if (next.value || next.closed) return SerialEvent{Source::Outgoing, std::move(next.value)};
          return std::nullopt;
        }
        default:
          if (now >= frame_deadline) return SerialEvent{Source::FrameTimer, {}};
          return std::nullopt;
      }
    });
    if (event) co_return std::move(*event);
    (void)co_await signal.wait_until(frame_deadline);
  }
}

// Runs until the port fails or reaches its end, the outgoing channel closes, or a frame cannot be
// delivered. It returns nothing to tell these apart; run_serial looks at the rx channel to decide
// whether to go on.
Awaitable<void> packet_loop(SerialState& st, asio::serial_port& port, const std::shared_ptr<PortRead>& read) {
  using Source = SerialEvent::Source;
  const std::string& name = st.settings.name;
  HdlcDecoder decoder;
  Bytes encoded;
  encoded.reserve(WRITE_CAPACITY);
  auto last_rx = Clock::now();
  for (;;) {
    // After an outgoing frame or a timer event the earlier read is usually still outstanding, and
    // this call leaves it running.
    start_read(port, read, READ_BUFFER, st.signal);
    // The frame timer runs only while a frame is open; otherwise it is far away.
    const auto frame_deadline = decoder.in_frame() ? last_rx + FRAME_TIMEOUT : Clock::now() + IDLE_TIMER;
    SerialEvent event = co_await wait_serial_event(*read, st.tx, frame_deadline, *st.signal);
    switch (event.source) {
      case Source::FrameTimer:
        // The idle timer ends here too, with no frame open and nothing to discard.
        if (decoder.in_frame()) {
          log().trace("Serial {}: frame timeout, discarding partial frame", name);
          decoder.reset();
        }
        break;
      case Source::Read: {
        // Lets the next turn start a new read. The buffer is used up within this case, before that
        // read can overwrite it.
        read->done = false;
        if (read->error == asio::error::eof || (!read->error && read->length == 0)) {
          log().debug("Serial interface {} EOF", name);
          co_return;
        }
        if (read->error) {
          log().debug("Serial interface {} read error: {}", name, error_text(read->error));
          co_return;
        }
        // Each arrival moves the frame deadline: pieces at 0, 80 and 160 ms keep one frame open
        // until 260 ms, though it has lasted longer than FRAME_TIMEOUT.
        last_rx = Clock::now();
        for (Bytes& frame : decoder.feed(ByteView(read->buffer.data(), read->length))) {
          // Counts decoded bytes, before delivery; tx_bytes below counts encoded ones, framing
          // included.
          st.traffic->rx_bytes += frame.size();
          if (!co_await deliver(st.rx, std::move(frame), *st.signal)) co_return;
        }
        // Checked after the complete frames are taken out, so only the unfinished rest is
        // measured. This bounds what a stream without an end of frame can make the decoder hold.
        if (decoder.in_frame() && decoder.pending_size() >= PARTIAL_FRAME_LIMIT) {
          log().trace("Serial {}: frame exceeds HW_MTU ({}), discarding", name, decoder.pending_size());
          decoder.reset();
        }
        break;
      }
      case Source::Outgoing: {
        if (!event.frame) {
          log().debug("Serial interface {} outgoing channel closed", name);
          co_return;
        }
        log().debug("Serial interface {} TX {} bytes", name, event.frame->bytes.size());
        hdlc_encode(event.frame->bytes, encoded);
        asio::error_code ec;
        // The loop waits for the write and the flush, so the next outgoing frame stays in the
        // channel until this one has left the port.
        co_await asio::async_write(port, asio::buffer(encoded),
                                   asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
          log().debug("Serial interface {} write error: {}", name, error_text(ec));
          co_return;
        }
        if (auto failed = co_await flush_port(port, *st.signal)) {
          log().debug("Serial interface {} flush error: {}", name, error_text(*failed));
          co_return;
        }
        // Reached only after the flush, so a frame whose write or flush failed is not counted.
        st.traffic->tx_bytes += encoded.size();
        break;
      }
    }
  }
}

// The coroutine's own parameter keeps the state alive, so the references below hold across every
// suspension. The task ends only when the rx channel is found closed.
Awaitable<void> run_serial(std::shared_ptr<SerialState> state) {
  SerialState& st = *state;
  const SerialSettings& settings = st.settings;
  for (;;) {
    prepare_port(settings.port);
    asio::serial_port port(runtime());
    if (auto failed = open_port(port, settings)) {
      log().warn("Serial interface {}: open {} failed: {}", settings.name, settings.port,
                 error_text(*failed));
    } else {
      log().info("Serial interface {} online on {}", settings.name, settings.port);
      // Sent from the second successful opening on; the first is a start, not a reconnection.
      if (st.opened_before && settings.reconnected.valid()) {
        Sender<InterfaceId> notices = settings.reconnected;
        (void)notices.send_distinct(settings.id);
      }
      st.opened_before = true;
      // A new one for each opening: the old port's cancelled read may complete late, and its
      // handler then marks the old PortRead rather than this one.
      auto read = std::make_shared<PortRead>();
      // Comes before the packet loop because both take results from `read`; the ACK has to be
      // looked for while nothing else consumes input.
      if (settings.radio) co_await configure_radio(st, port, read);
      co_await packet_loop(st, port, read);
      log().warn("Serial interface {}: port lost, will reconnect", settings.name);
      asio::error_code ignored;
      port.close(ignored);
      // The node ends what rode the port now, not by a link's stale time.
      if (!st.rx.is_closed() && settings.lost.valid()) {
        Sender<InterfaceId> lost = settings.lost;
        (void)lost.send_distinct(settings.id);
      }
    }
    // Reached after a failed open as well as after a lost port, so the task also ends while the
    // device is absent.
    if (st.rx.is_closed()) {
      log().debug("Serial interface {}: event loop shut down", settings.name);
      co_return;
    }
    log().info("Serial interface {}: reconnecting in {}s", settings.name, REOPEN_PAUSE.count());
    co_await serial_pause(REOPEN_PAUSE, *st.signal);
  }
}

// Airtime of one frame of `frame_length` bytes, cut to whole milliseconds. It takes no lock
// itself; its caller already holds the credit's mutex.
std::int64_t reference_airtime(const AirtimeCredit& credit) {
  return static_cast<std::int64_t>(
      lora_airtime_ms(credit.frame_length, credit.bandwidth_hz, credit.spreading_factor, credit.coding_rate));
}

}  // namespace

// Ignores case, so "EVEN" and "e" both give Even. Any other text, a misspelling or an empty one
// included, gives None rather than an error.
Parity parse_parity(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "even" || lower == "e") return Parity::Even;
  if (lower == "odd" || lower == "o") return Parity::Odd;
  return Parity::None;
}

std::array<std::uint8_t, 17> serial_radio_frame(const SerialRadioSettings& radio) {
  lora_node::SerialRadioRecord record;
  // The record holds 32 bits, so a larger frequency would lose its high bits.
  record.frequency = static_cast<std::uint32_t>(radio.frequency);
  record.bandwidth = radio.bandwidth;
  record.spreading_factor = radio.spreading_factor;
  record.coding_rate = radio.coding_rate;
  // A negative power travels as its two's complement byte: -1 becomes 255.
  record.tx_power = static_cast<std::uint8_t>(radio.tx_power);
  record.setting16 = radio.setting16;
  record.setting8 = radio.csma ? 1 : 0;
  return lora_node::serial_radio_config_frame(record);
}

std::shared_ptr<AirtimeCredit> make_airtime_credit(std::uint32_t bandwidth, std::uint8_t spreading_factor,
                                                   std::uint8_t coding_rate) {
  auto credit = std::make_shared<AirtimeCredit>();
  // Has to be set before the reset below, which computes the airtime from this length.
  credit->frame_length = SERIAL_HW_MTU;
  credit->balance = 0;
  credit->last_charge = 0;
  reset_airtime_parameters(*credit, bandwidth, spreading_factor, coding_rate);
  return credit;
}

// Holds the mutex because the interface slot shares the same credit. Leaves balance and
// last_charge alone, so a reset on a reopened port does not refill what was spent.
void reset_airtime_parameters(AirtimeCredit& credit, std::uint32_t bandwidth, std::uint8_t spreading_factor,
                              std::uint8_t coding_rate) {
  std::lock_guard lock(credit.mutex);
  credit.bandwidth_hz = bandwidth;
  credit.spreading_factor = spreading_factor;
  credit.coding_rate = coding_rate;
  // Zero bandwidth skips the airtime formula and gives a floor and capacity of zero. Otherwise an
  // airtime of 400 ms gives a floor of -400 and a capacity of 800.
  const std::int64_t a = bandwidth == 0 ? 0 : reference_airtime(credit);
  credit.floor = -a;
  credit.capacity = 2 * a;
}

// Returns without reporting whether the port opened: a failed open is logged and tried again by
// the task.
InterfaceSlot spawn_serial_interface(SerialSettings settings) {
  SlotChannels channels = make_slot_channels(settings.id, settings.name, settings.capacity);
  channels.slot.mtu = SERIAL_HW_MTU;
  if (settings.radio) {
    channels.slot.airtime = make_airtime_credit(settings.radio->bandwidth, settings.radio->spreading_factor,
                                                settings.radio->coding_rate);
  }
  auto state = std::make_shared<SerialState>();
  state->rx = std::move(channels.rx);
  state->tx = std::move(channels.tx);
  // Traffic and airtime are shared with the returned slot, so its holder sees the task's counts
  // and the recomputed credit.
  state->traffic = channels.slot.traffic;
  state->airtime = channels.slot.airtime;
  state->signal = TaskSignal::create();
  // Moved only now, because the lines above still read the id, name, capacity and radio from it.
  state->settings = std::move(settings);
  // Has to come before the spawn, which moves `state` away.
  watch_channels(state->tx, state->rx, state->signal);
  spawn(run_serial(std::move(state)));
  return std::move(channels.slot);
}

}  // namespace morva::mesh
