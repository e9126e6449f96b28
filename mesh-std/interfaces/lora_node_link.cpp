// The byte streams of a LoRa node session (serial port, host pipes), the task's wake-up and the
// radio configuration with read-back.
#include "mesh-std/interfaces/lora_node_link.hpp"

#include "base/os_error.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "mesh-core/framing.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace morva::mesh {

// ---- BytePipe ------------------------------------------------------------------------------------

void BytePipe::changed() {
  // Call this with the mutex released: it takes the lock itself, and a std::mutex cannot be locked
  // twice by one thread. All waiters are woken because readers and writers share one condition
  // variable, and waking a single one could pick the wrong side.
  cv_.notify_all();
  std::function<void()> hook;
  {
    // The hook is copied under the lock, since set_hook may replace it from another thread, and
    // called after the lock is gone, so it may use the pipe itself.
    std::lock_guard lock(mutex_);
    hook = hook_;
  }
  if (hook) hook();
}

// Passes the data on in pieces as room appears. With a capacity of 4, ten bytes go in as 4, 4 and
// 2, each piece announced before the next wait. A false result can come after some pieces were
// already accepted.
bool BytePipe::write_blocking(ByteView bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    {
      std::unique_lock lock(mutex_);
      // Waking with the reader still open means there is room, so the piece below has at least one
      // byte and the loop makes progress.
      cv_.wait(lock, [&] { return !reader_open_ || bytes_.size() < capacity_; });
      if (!reader_open_) return false;
      const std::size_t n = std::min(capacity_ - bytes_.size(), bytes.size() - done);
      bytes_.insert(bytes_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(done),
                    bytes.begin() + static_cast<std::ptrdiff_t>(done + n));
      done += n;
    }
    changed();
  }
  return true;
}

std::optional<std::size_t> BytePipe::try_write(ByteView bytes) {
  std::size_t n = 0;
  {
    std::lock_guard lock(mutex_);
    if (!reader_open_) return std::nullopt;
    // The stored size never exceeds the capacity, so this subtraction cannot wrap. With 3 of 4
    // places taken and 5 bytes offered, 1 is accepted and the caller keeps the other 4.
    n = std::min(capacity_ - bytes_.size(), bytes.size());
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (n > 0) changed();
  return n;
}

// Bytes already in the pipe stay there, so the reader gets them before it sees the end. A second
// close returns early and wakes nobody.
void BytePipe::close_writer() {
  {
    std::lock_guard lock(mutex_);
    if (!writer_open_) return;
    writer_open_ = false;
  }
  changed();
}

std::size_t BytePipe::read_blocking(std::span<std::uint8_t> buffer) {
  std::size_t n = 0;
  {
    std::unique_lock lock(mutex_);
    // The last condition lets close_reader release a reader blocked in another thread. That close
    // also empties the pipe, so such a reader gets 0, the same as at the end of the stream.
    cv_.wait(lock, [&] { return !writer_open_ || !bytes_.empty() || !reader_open_; });
    n = std::min(buffer.size(), bytes_.size());
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (n > 0) changed();
  return n;
}

std::optional<std::size_t> BytePipe::try_read(std::span<std::uint8_t> buffer) {
  std::size_t n = 0;
  {
    std::lock_guard lock(mutex_);
    // Emptiness is tested before the writer's flag, so the end is reported only after the last
    // stored byte has been taken.
    if (bytes_.empty()) {
      if (writer_open_) return std::nullopt;
      return 0;
    }
    n = std::min(buffer.size(), bytes_.size());
    std::copy_n(bytes_.begin(), n, buffer.begin());
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Room has appeared, which may free a writer blocked on a full pipe.
  changed();
  return n;
}

void BytePipe::close_reader() {
  {
    std::lock_guard lock(mutex_);
    if (!reader_open_) return;
    reader_open_ = false;
    // Nobody will read these bytes any more. A writer blocked on the full pipe is woken below and
    // returns false.
    bytes_.clear();
  }
  changed();
}

// Replacing the hook does not recall a call in progress: another thread may have copied the old
// one in changed() and can still run it once. A hook must therefore stay callable after it has
// been removed.
void BytePipe::set_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

namespace lora {

using iface::log;

// ---- Waits ---------------------------------------------------------------------------------------

Awaitable<void> TaskWake::wait_until(Clock::time_point deadline) {
  // Checked on both sides of the wait: before it, so that a task already detached does not go to
  // sleep, and after it, because the detach may be what ended the wait. Returning early is normal,
  // so callers test their own condition again.
  check_detached();
  (void)co_await signal_->wait_until(deadline);
  check_detached();
}

// Channel and port activity wakes the task too, so one wait is not enough. If a 5000 ms pause is
// interrupted after 1200 ms, the loop waits again for the same deadline.
Awaitable<void> TaskWake::sleep(std::chrono::milliseconds duration) {
  const auto deadline = Clock::now() + duration;
  while (Clock::now() < deadline) co_await wait_until(deadline);
  // Covers a duration of zero or less, where the loop body never runs.
  check_detached();
}

// Ten bytes may go out as 4, then a wait, then 6. Empty input succeeds without touching the port,
// and an error can come after part of the data has been sent.
Awaitable<std::expected<void, StackError>> write_all(LoraNodePort& port, ByteView bytes, TaskWake& wake) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto written = port.try_write(bytes.subspan(done));
    MORVA_CO_TRY(written);
    if (!*written) {
      // No deadline is needed: a port that reports itself full has arranged for the signal to be
      // raised when there is room. Other events may end the wait as well, and the write is then
      // simply tried again.
      co_await wake.wait_until(Clock::time_point::max());
      continue;
    }
    // No wake-up is arranged for a write that took nothing, so trying again could spin forever.
    if (**written == 0) co_return std::unexpected(StackError::text("write zero"));
    done += **written;
  }
  co_return std::expected<void, StackError>{};
}

Awaitable<std::expected<void, StackError>> flush(LoraNodePort& port, TaskWake& wake) {
  for (;;) {
    // An empty result means output is still pending; success and failure both end the loop.
    if (auto done = port.try_flush()) co_return *done;
    // Draining has no readiness to wait for; look again shortly.
    co_await wake.wait_until(Clock::now() + std::chrono::milliseconds(1));
  }
}

// For log lines: the bytes 0x0a and 0xff give "[0a, ff]", and no bytes give "[]".
std::string hex_list(ByteView bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{:02x}", bytes[i]);
  }
  out += "]";
  return out;
}

// ---- Ports ---------------------------------------------------------------------------------------

namespace {

StackError errno_error(int value) { return StackError::text(os_error_text(value)); }

// Serial side of a session on a non-blocking descriptor. Reads and writes are tried directly, and
// only one that would block sets up a wait, whose completion wakes the task to try again. The port
// owns the descriptor and closes it when destroyed.
class SerialPort final : public LoraNodePort {
 public:
  SerialPort(int fd, std::shared_ptr<iface::TaskSignal> signal)
      : descriptor_(iface::runtime(), fd), signal_(std::move(signal)), armed_(std::make_shared<Armed>()) {}
  ~SerialPort() override {
    asio::error_code ignored;
    descriptor_.close(ignored);
  }

  std::optional<ReadResult> try_read(std::span<std::uint8_t> buffer) override {
    const ssize_t n = ::read(descriptor_.native_handle(), buffer.data(), buffer.size());
    // Zero is passed on as it is and means the end of the stream to the caller, unlike an empty
    // result, which means try again later.
    if (n >= 0) return ReadResult(static_cast<std::size_t>(n));
    // An interrupted call is handled like one that would block: the wait is set up and the caller
    // comes back after the wake-up.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      arm(asio::posix::descriptor_base::wait_read, armed_->read);
      return std::nullopt;
    }
    return ReadResult(std::unexpected(errno_error(errno)));
  }

  std::expected<std::optional<std::size_t>, StackError> try_write(ByteView bytes) override {
    const ssize_t n = ::write(descriptor_.native_handle(), bytes.data(), bytes.size());
    if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      arm(asio::posix::descriptor_base::wait_write, armed_->write);
      return std::optional<std::size_t>();
    }
    return std::unexpected(errno_error(errno));
  }

  std::optional<std::expected<void, StackError>> try_flush() override {
    const std::expected<bool, int> drained = iface::output_drained(descriptor_.native_handle());
    if (!drained) return std::expected<void, StackError>(std::unexpected(errno_error(drained.error())));
    if (!*drained) return std::nullopt;
    return std::expected<void, StackError>{};
  }

 private:
  // Kept behind a shared pointer because a wait cancelled by closing the descriptor still
  // completes later, possibly after the port is gone, and clears its flag then.
  struct Armed {
    bool read = false;
    bool write = false;
  };

  void arm(asio::posix::descriptor_base::wait_type type, bool& armed) {
    // At most one wait per direction is pending. Without this, each retry after an unrelated
    // wake-up would add another.
    if (armed) return;
    armed = true;
    const bool is_read = type == asio::posix::descriptor_base::wait_read;
    // The handler captures the flags and the signal, not the port, which may no longer exist. It
    // ignores the error and wakes the task in any case, since the next read or write reports what
    // is wrong.
    descriptor_.async_wait(type, [flags = armed_, signal = signal_, is_read](const asio::error_code&) {
      (is_read ? flags->read : flags->write) = false;
      signal->notify();
    });
  }

  asio::posix::stream_descriptor descriptor_;
  std::shared_ptr<iface::TaskSignal> signal_;
  std::shared_ptr<Armed> armed_;
};

// Host side of a session. There is no wait to set up here: the hooks placed on both pipes wake the
// task whenever bytes, room or a close appear.
class PipePort final : public LoraNodePort {
 public:
  PipePort(LoraNodeChannelEnds ends, const std::shared_ptr<iface::TaskSignal>& signal)
      : ends_(std::move(ends)) {
    if (ends_.reader) ends_.reader->set_hook(signal->hook());
    if (ends_.writer) ends_.writer->set_hook(signal->hook());
  }
  ~PipePort() override {
    if (ends_.reader) {
      // The hook is removed before closing, because the close announces itself and would otherwise
      // wake the task about its own doing.
      ends_.reader->set_hook({});
      ends_.reader->close_reader();
    }
    if (ends_.writer) {
      ends_.writer->set_hook({});
      ends_.writer->close_writer();
    }
  }

  std::optional<ReadResult> try_read(std::span<std::uint8_t> buffer) override {
    // A missing pipe acts like a finished one: reading reports the end of the stream, and writing
    // fails with a broken pipe, as it does when the host has closed its reading end.
    if (!ends_.reader) return ReadResult(0);
    auto n = ends_.reader->try_read(buffer);
    if (!n) return std::nullopt;
    return ReadResult(*n);
  }

  std::expected<std::optional<std::size_t>, StackError> try_write(ByteView bytes) override {
    if (!ends_.writer) return std::unexpected(errno_error(EPIPE));
    auto n = ends_.writer->try_write(bytes);
    if (!n) return std::unexpected(errno_error(EPIPE));
    if (*n == 0 && !bytes.empty()) return std::optional<std::size_t>();  // full: the pump wakes us
    return std::optional<std::size_t>(*n);
  }

  std::optional<std::expected<void, StackError>> try_flush() override {
    // There is no device queue to drain, so this succeeds even while the host still has bytes to
    // collect from the pipe.
    return std::expected<void, StackError>{};
  }

 private:
  LoraNodeChannelEnds ends_;
};

}  // namespace

std::expected<std::unique_ptr<LoraNodePort>, StackError> open_serial_port(
    const std::string& path, const std::shared_ptr<iface::TaskSignal>& signal) {
  // Non-blocking mode is what makes reads and writes return at once, on which the port's wait
  // logic depends. The other flags keep the device from becoming the controlling terminal and from
  // leaking into child processes.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error(errno));
  termios tio{};
  // Holds the first error. Each later step is skipped once it is set, and the value is saved
  // because closing the descriptor may overwrite errno.
  int failed = 0;
  if (::tcgetattr(fd, &tio) != 0) failed = errno;
  if (failed == 0) {
    ::cfmakeraw(&tio);
    // The size bits form a mask and must be cleared before CS8 is set. The rest gives one stop
    // bit, no parity and no hardware flow control.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CRTSCTS | CSIZE);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    // With software flow control on, the bytes 0x11 and 0x13 would be taken as control characters
    // and lost from the binary stream.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    ::cfsetispeed(&tio, B115200);
    ::cfsetospeed(&tio, B115200);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) failed = errno;
  }
  // No other opener while this session holds the port.
  if (failed == 0 && ::ioctl(fd, TIOCEXCL) != 0) failed = errno;
  // No port object owns the descriptor yet, so it has to be closed by hand.
  if (failed != 0) {
    ::close(fd);
    return std::unexpected(errno_error(failed));
  }
  return std::unique_ptr<LoraNodePort>(std::make_unique<SerialPort>(fd, signal));
}

std::unique_ptr<LoraNodePort> pipe_port(LoraNodeChannelEnds ends,
                                        const std::shared_ptr<iface::TaskSignal>& signal) {
  return std::make_unique<PipePort>(std::move(ends), signal);
}

// ---- Radio configuration -------------------------------------------------------------------------

namespace {

using FrameHandler = std::function<void(std::uint8_t command, ByteView payload)>;

// Reads frames for `window` and hands each to `handler`; ends early only at the end of the
// stream. Errors: a failed read.
Awaitable<std::expected<void, LoraNodeError>> read_frames_until(LoraNodePort& port,
                                                                std::chrono::milliseconds window,
                                                                const FrameHandler& handler, TaskWake& wake) {
  spdlog::logger& logger = log(LOG_MAIN);
  // Lives for one call: a frame split over several reads is put together within the window, but an
  // unfinished one is not carried into the next call.
  KissDecoder decoder = KissDecoder::with_capacity(lora_node::KISS_DECODER_CAPACITY);
  std::array<std::uint8_t, READ_CHUNK_SIZE> buffer{};
  const auto deadline = Clock::now() + window;
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) break;
    // The bound of this read, as the time-out line reports it.
    const auto remaining = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    std::optional<ReadResult> read;
    // Tries the port before looking at the clock, so bytes already waiting are still taken at the
    // deadline. Wake-ups for other reasons just lead to another try.
    for (;;) {
      read = port.try_read(buffer);
      if (read || Clock::now() >= deadline) break;
      co_await wake.wait_until(deadline);
    }
    // Running out of time is the usual end of a window and not an error. The caller judges by what
    // the handler has collected.
    if (!read) {
      // Split into whole seconds and the rest: 1500000000 ns becomes 1 s and 500000000 ns.
      const auto nanos = static_cast<std::uint64_t>(remaining.count());
      logger.debug("lora_node read timeout ({} remaining)",
                   text::debug_duration(
                       Duration{nanos / 1000000000u, static_cast<std::uint32_t>(nanos % 1000000000u)}));
      break;
    }
    if (!*read) co_return std::unexpected(LoraNodeError::serial(read->error().message()));
    const std::size_t n = **read;
    // The end of the stream also counts as success here, leaving missing replies to the caller's
    // checks.
    if (n == 0) break;
    const ByteView got(buffer.data(), n);
    logger.info("lora_node read {} bytes: {}", n, hex_list(got.first(std::min(n, READ_LOG_PREVIEW))));
    // One read may complete several frames or none, so the handler can run any number of times per
    // chunk.
    for (const KissFrame& frame : decoder.feed(got)) {
      logger.debug("lora_node KISS frame: cmd=0x{:02x} len={}", frame.command, frame.data.size());
      handler(frame.command, frame.data);
    }
  }
  co_return std::expected<void, LoraNodeError>{};
}

}  // namespace

// The order matters: probe and confirm the device, send the settings, let them drain and settle,
// then compare what the radio reports. Any failure returns at once and leaves the port to the
// caller, which closes it.
Awaitable<std::expected<LoraNodeDeviceInfo, LoraNodeError>> configure_radio(LoraNodePort& port,
                                                                            const RadioConfig& radio,
                                                                            const std::string& name,
                                                                            TaskWake& wake,
                                                                            const LoraNodeTimings& timings) {
  using Result = std::expected<LoraNodeDeviceInfo, LoraNodeError>;
  spdlog::logger& logger = log(LOG_MAIN);

  const auto probe = lora_node::detect_sequence();
  if (auto written = co_await write_all(port, probe, wake); !written) {
    co_return Result(std::unexpected(LoraNodeError::serial(written.error().message())));
  }
  LoraNodeDeviceInfo info;
  auto detect = co_await read_frames_until(
      port, timings.detect_window,
      [&info](std::uint8_t command, ByteView payload) { note_detect_reply(info, command, payload); }, wake);
  if (!detect) co_return Result(std::unexpected(detect.error()));
  // Nothing but the probe has been sent so far, so a device that does not pass this test receives
  // no configuration bytes.
  if (auto gate = check_detected(info); !gate) co_return Result(std::unexpected(gate.error()));
  // Repeats the check of spawn_task for callers that come here directly, again before any setting
  // goes out.
  if (auto valid = RadioConfig::validate(radio.frequency, radio.bandwidth, radio.tx_power,
                                         radio.spreading_factor, radio.coding_rate);
      !valid) {
    co_return Result(std::unexpected(LoraNodeError::config_mismatch(valid.error().message())));
  }

  const Bytes burst = lora_node::config_burst(radio);
  logger.info("lora_node: sending {} config bytes", burst.size());
  if (auto written = co_await write_all(port, burst, wake); !written) {
    co_return Result(std::unexpected(LoraNodeError::serial(written.error().message())));
  }
  // Makes the settling time start when the bytes have left the output queue, not when they were
  // merely handed over.
  if (auto flushed = co_await flush(port, wake); !flushed) {
    co_return Result(std::unexpected(LoraNodeError::serial(flushed.error().message())));
  }
  logger.info("lora_node: config sent and flushed");
  co_await wake.sleep(timings.config_settle);

  // Replies that arrive during the settling pause wait in the port and are collected here.
  RadioReadback readback;
  auto verify = co_await read_frames_until(
      port, timings.readback_window,
      [&readback](std::uint8_t command, ByteView payload) {
        note_readback_reply(readback, command, payload);
      },
      wake);
  if (!verify) co_return Result(std::unexpected(verify.error()));
  // A missing confirmation is only noted for diagnosis. Whether the session may go on is decided
  // by check_readback below.
  if (!readback.frequency) logger.debug("{}: no frequency confirmation received", name);
  if (!readback.bandwidth) logger.debug("{}: no bandwidth confirmation received", name);
  if (!readback.tx_power) logger.debug("{}: no tx_power confirmation received", name);
  if (!readback.spreading_factor) logger.debug("{}: no spreading factor confirmation received", name);
  if (!readback.coding_rate) logger.debug("{}: no coding rate confirmation received", name);
  if (!readback.radio_state) logger.debug("{}: no radio_state confirmation received", name);
  if (auto agreed = check_readback(radio, readback); !agreed)
    co_return Result(std::unexpected(agreed.error()));
  co_await wake.sleep(timings.post_verify);
  co_return Result(info);
}

}  // namespace lora

}  // namespace morva::mesh
