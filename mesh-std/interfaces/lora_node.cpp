// The LoRa node interface task (sessions, reconnects, detach) and its spawners.
#include "mesh-std/interfaces/lora_node.hpp"

#include "mesh-std/interfaces/lora_node_link.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <cmath>

namespace morva::mesh {

namespace {

using iface::log;
using lora::Awaitable;
using lora::Detached;
using lora::LOG_MAIN;
using lora::LoraNodePort;
using lora::TaskWake;

// Keeps one radio in service from a single long-lived coroutine. The public spawners only fill in
// settings; they end in spawn_task, which refuses bad radio parameters, builds this state and
// starts run_task. From there session_loop repeats one round: open a link, configure the radio,
// lend the link and the outbound queue to csma_loop, then pause. Two things end it: an inbound
// channel found closed after a round, or a detach, which surfaces as an exception from a wait. The
// state outlives every session, while a port belongs to just one.
struct TaskState {
  LoraNodeSettings settings;
  std::uint64_t jitter_max_ms = 500;
  std::optional<std::string> port_path;             // serial variant
  std::shared_ptr<LoraNodeChannelFactory> factory;  // host-channel variant
  std::shared_ptr<DetachSignal> detach;             // runtime-attached radios only
  Sender<Bytes> inbound;
  Receiver<OutboundFrame> outbound;
  std::shared_ptr<InterfaceTraffic> counters;
  std::shared_ptr<iface::TaskSignal> signal;
  std::shared_ptr<std::atomic<bool>> detached = std::make_shared<std::atomic<bool>>(false);
};

// Gives one session its own port. Exactly one source applies: a serial path if there is one,
// otherwise the factory, which the channel spawner has already checked for null. Failures of
// either source become serial errors, so session_loop treats both kinds of radio alike.
Awaitable<std::expected<std::unique_ptr<LoraNodePort>, LoraNodeError>> open_link(TaskState& st,
                                                                                 TaskWake& wake) {
  using Result = std::expected<std::unique_ptr<LoraNodePort>, LoraNodeError>;
  if (st.port_path) {
    auto port = lora::open_serial_port(*st.port_path, st.signal);
    if (!port) co_return Result(std::unexpected(LoraNodeError::serial(port.error().message())));
    // Only a serial link pays this pause (2000 ms by default), and it comes before the first byte
    // is written. A pipe is usable at once.
    co_await wake.sleep(st.settings.timings.serial_open_settle);
    co_return Result(std::move(*port));
  }
  // A fresh pair of pipes is needed each time, because the port closes both when it is dropped and
  // a closed pipe cannot be opened again.
  auto ends = st.factory->open();
  if (!ends) co_return Result(std::unexpected(LoraNodeError::serial(ends.error().message())));
  co_return Result(lora::pipe_port(std::move(*ends), st.signal));
}

// Reports a radio that is configured again after an earlier session. An invalid sender means that
// nobody wants these notices.
void notify_reconnect(TaskState& st) {
  Sender<InterfaceId>& notices = st.settings.reconnect;
  if (!notices.valid()) return;
  // A full channel is passed over in silence, so the radio task never waits for whoever reads the
  // notices. Only a closed one is worth a warning.
  switch (notices.send_distinct(st.settings.id)) {
    case SendResult::Sent:
    case SendResult::Full:
      return;
    case SendResult::Closed:
      log(LOG_MAIN).warn("{}: reconnect notify failed: {}", st.settings.name, "channel closed");
      return;
  }
}

Awaitable<void> session_loop(TaskState& st, TaskWake& wake) {
  spdlog::logger& logger = log(LOG_MAIN);
  const LoraNodeSettings& settings = st.settings;
  const RadioConfig& radio = settings.radio;
  logger.debug("{}: bitrate={} bps, min_spacing={}ms, jitter_max={}ms (airtime-based)", settings.name,
               lora_bitrate_bps(radio.spreading_factor, radio.coding_rate, radio.bandwidth),
               settings.timings.min_spacing.count(), st.jitter_max_ms);
  // Set by the first successful configuration and never cleared. The first session therefore
  // starts without a reconnect notice, and each later one sends it, even if failed attempts lie
  // between.
  bool configured_once = false;
  for (;;) {
    std::optional<LoraNodeError> failure;
    // Declared inside the loop, so no port survives into the next round. A detach thrown from any
    // wait below also releases it while unwinding.
    auto port = co_await open_link(st, wake);
    if (!port) {
      failure = port.error();
    } else {
      auto info = co_await lora::configure_radio(**port, radio, settings.name, wake, settings.timings);
      if (!info) {
        failure = info.error();
        // Closes the link before the pause at the end of the round. Otherwise the port would stay
        // open, and a serial device held exclusively, for the whole delay.
        port->reset();
      } else {
        if (info->firmware) {
          logger.info("{}: configured (FW {}.{}, freq={} Hz, bw={} Hz, sf={}, cr={}, txp={} dBm)",
                      settings.name, info->firmware->first, info->firmware->second, radio.frequency,
                      radio.bandwidth, radio.spreading_factor, radio.coding_rate, radio.tx_power);
        }
        if (configured_once) notify_reconnect(st);
        configured_once = true;
        // The port is given away for good, but the receiver is only lent: csma_loop returns it,
        // and storing it back keeps packets still queued for the next session. The call returns
        // when the session is over.
        st.outbound = co_await lora::csma_loop(settings.name, std::move(*port), st.inbound,
                                               std::move(st.outbound), st.counters, st.jitter_max_ms,
                                               settings.flow_control, wake, settings.timings);
        logger.warn("{}: disconnected", settings.name);
        // The node ends what rode the session now, not by a link's stale time.
        if (!st.inbound.is_closed() && settings.lost.valid()) {
          Sender<InterfaceId> lost = settings.lost;
          (void)lost.send_distinct(settings.id);
        }
      }
    }
    // Set only when opening or configuring failed. A session that ran and then ended has had its
    // own warning above.
    if (failure) logger.warn("{}: configuration failed: {}", settings.name, failure->message());
    // Tested after every round, whether it failed or ran, so a node that has shut down does not
    // get another attempt after the pause.
    if (st.inbound.is_closed()) {
      logger.debug("{}: event loop shut down, stopping reconnect", settings.name);
      co_return;
    }
    co_await wake.sleep(settings.timings.reconnect_delay);
  }
}

// Takes the state by value so that the coroutine frame owns it. The inner coroutines hold plain
// references to it and to the wake object, which stay valid because both outlive the awaited loop.
Awaitable<void> run_task(std::shared_ptr<TaskState> state) {
  TaskWake wake(state->signal, state->detached);
  try {
    co_await session_loop(*state, wake);
  } catch (const Detached&) {
    // Whatever the session held is released on the way out; nothing more goes to the radio.
  }
  // Reached on both ways out, the normal return and the detach, so the node sees the channels end
  // in either case.
  state->outbound.close();
  state->inbound.reset();
}

// Shared end of both spawners: either the path or the factory is set, and detach may be null.
// Everything that can be refused is refused before a channel or task exists, so an error leaves
// nothing to undo.
std::expected<InterfaceSlot, StackError> spawn_task(LoraNodeSettings settings,
                                                    std::optional<std::string> port_path,
                                                    std::shared_ptr<LoraNodeChannelFactory> factory,
                                                    std::shared_ptr<DetachSignal> detach) {
  const RadioConfig& radio = settings.radio;
  if (auto valid = RadioConfig::validate(radio.frequency, radio.bandwidth, radio.tx_power,
                                         radio.spreading_factor, radio.coding_rate);
      !valid) {
    return std::unexpected(StackError::config(valid.error().message()));
  }
  iface::SlotChannels channels =
      iface::make_slot_channels(settings.id, settings.name, std::max<std::size_t>(settings.buffer_size, 1));
  channels.slot.mtu = LORA_NODE_HW_MTU;
  auto state = std::make_shared<TaskState>();
  // Must come before the settings are moved, since radio is a reference into them. The same holds
  // for the name and id used for the channels above.
  state->jitter_max_ms = lora_jitter_max_ms(radio.bandwidth, radio.spreading_factor);
  state->settings = std::move(settings);
  state->port_path = std::move(port_path);
  state->factory = std::move(factory);
  state->inbound = std::move(channels.rx);
  state->outbound = std::move(channels.tx);
  // Shared with the slot rather than moved, so the task and the node work on the same counters.
  state->counters = channels.slot.traffic;
  state->signal = iface::TaskSignal::create();
  // Needs the signal and both channel ends in their final place in the state, and has to be done
  // before the task starts waiting on that signal.
  iface::watch_channels(state->outbound, state->inbound, state->signal);
  if (detach) {
    state->detach = detach;
    // The flag is stored before the wake-up, so the woken task finds it set. Holding it weakly
    // lets the signal outlive the task: once the state is gone, only the wake-up call is left.
    detach->on_fire([flag = std::weak_ptr<std::atomic<bool>>(state->detached), wake = state->signal->hook()] {
      if (auto detached = flag.lock()) detached->store(true);
      wake();
    });
  }
  // The state is gone from here on. The slot was kept apart from it and is what the caller gets.
  iface::spawn(run_task(std::move(state)));
  return std::move(channels.slot);
}

}  // namespace

// Examples: 1.5 gives 150, 12.345 gives 1234, 0.005 gives 0, -3 gives 0 and 700 gives 65535. Both
// bounds are tested before the cast, because converting a floating value outside the target's
// range is undefined.
std::uint16_t airtime_limit_value(double percent) {
  const double scaled = std::trunc(percent * 100.0);
  // Written as a negated comparison because every comparison with NaN is false; a plain "scaled <=
  // 0" would let it through to the cast.
  if (!(scaled > 0.0)) return 0;  // also NaN
  if (scaled >= 65535.0) return 65535;
  return static_cast<std::uint16_t>(scaled);
}

std::expected<InterfaceSlot, StackError> spawn_lora_node_serial_interface(LoraNodeSettings settings,
                                                                          std::string port_path) {
  return spawn_task(std::move(settings), std::move(port_path), nullptr, nullptr);
}

std::expected<InterfaceSlot, StackError> spawn_lora_node_channel_interface_task(
    LoraNodeSettings settings, std::shared_ptr<LoraNodeChannelFactory> factory,
    std::shared_ptr<DetachSignal> detach) {
  if (!factory)
    return std::unexpected(StackError::config("LoRa node channel interface needs a channel factory"));
  return spawn_task(std::move(settings), std::nullopt, std::move(factory), std::move(detach));
}

InterfaceSpawner lora_node_interface_spawner() {
  return [](const InterfaceConfig& config, InterfaceId id, const std::string& name,
            StartContext& context) -> std::expected<std::optional<InterfaceSlot>, StackError> {
    if (!config.port) return std::unexpected(StackError::config("LoraNodeInterface requires port"));
    // Has to precede the cast to an unsigned byte further down, which would turn -1 into 255. A
    // missing value counts as the default of 17.
    if (config.tx_power.value_or(17) < 0) {
      return std::unexpected(StackError::config("LoraNodeInterface: TX power out of range (0-37 dBm)"));
    }
    // An explicit 0 is an error in a configuration entry, although spawn_task would quietly raise
    // it to 1. A missing value takes the default instead.
    if (config.buffer_size && *config.buffer_size == 0) {
      return std::unexpected(StackError::config("LoraNodeInterface buffer_size must be at least 1"));
    }
    LoraNodeSettings settings;
    settings.name = name;
    settings.id = id;
    RadioConfig& radio = settings.radio;
    // A missing frequency becomes 0 and is left to the range check in spawn_task, as no default
    // would make sense for it.
    radio.frequency = static_cast<std::uint32_t>(config.frequency.value_or(0));
    radio.bandwidth = config.bandwidth.value_or(125000);
    radio.spreading_factor = config.spreading_factor.value_or(7);
    radio.coding_rate = config.coding_rate.value_or(5);
    radio.tx_power = static_cast<std::uint8_t>(config.tx_power.value_or(17));
    if (config.airtime_limit_short)
      radio.short_term_airtime_limit = airtime_limit_value(*config.airtime_limit_short);
    if (config.airtime_limit_long)
      radio.long_term_airtime_limit = airtime_limit_value(*config.airtime_limit_long);
    settings.flow_control = config.flow_control.value_or(true);
    settings.buffer_size = config.buffer_size.value_or(LORA_NODE_CONFIG_BUFFER_SIZE);
    settings.reconnect = context.reconnect;
    settings.lost = context.lost;
    log(LOG_MAIN).info("LoRa node interface on {} (freq={} Hz, sf={}, bw={} Hz, cr={}, txp={} dBm)",
                       *config.port, radio.frequency, radio.spreading_factor, radio.bandwidth,
                       radio.coding_rate, radio.tx_power);
    auto slot = spawn_lora_node_serial_interface(std::move(settings), *config.port);
    // Repeats the error under the entry's type name, so the message tells which kind of entry was
    // refused.
    if (!slot) return std::unexpected(StackError::config("LoraNodeInterface: " + slot.error().detail()));
    return std::optional<InterfaceSlot>(std::move(*slot));
  };
}

LoraNodeChannelSpawner lora_node_channel_spawner() {
  return [](const LoraNodeChannelSpec& spec, InterfaceId id, const std::string& name,
            Sender<InterfaceId> reconnect, Sender<InterfaceId> lost, std::shared_ptr<DetachSignal> detach,
            asio::io_context& io) -> std::expected<InterfaceSlot, StackError> {
    const NodeRuntimeScope scope(io);  // the task runs on the node it is attached to
    LoraNodeSettings settings;
    settings.name = name;
    settings.id = id;
    settings.radio.frequency = spec.frequency_hz;
    settings.radio.bandwidth = spec.bandwidth_hz;
    settings.radio.tx_power = static_cast<std::uint8_t>(spec.tx_power_dbm);
    settings.radio.spreading_factor = spec.sf;
    settings.radio.coding_rate = spec.cr;
    settings.radio.short_term_airtime_limit = spec.st_alock;
    settings.radio.long_term_airtime_limit = spec.lt_alock;
    settings.flow_control = spec.flow_control;
    // The maximum is taken in 64 bits, the width of the host's value, and narrowed afterwards.
    settings.buffer_size = static_cast<std::size_t>(std::max<std::uint64_t>(spec.buffer_size, 1));
    settings.reconnect = std::move(reconnect);
    settings.lost = std::move(lost);
    // Refers into the settings, so the log line has to stay ahead of the move below.
    const RadioConfig& radio = settings.radio;
    log(LOG_MAIN).info("{}: channel-backed LoRa node (freq={} Hz, sf={}, bw={} Hz, cr={}, txp={} dBm)", name,
                       radio.frequency, radio.spreading_factor, radio.bandwidth, radio.coding_rate,
                       radio.tx_power);
    return spawn_lora_node_channel_interface_task(std::move(settings), spec.factory, std::move(detach));
  };
}

}  // namespace morva::mesh
