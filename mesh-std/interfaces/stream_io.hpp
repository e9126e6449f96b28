// The read/write loop of one HDLC-framed byte stream (a TCP connection or a local socket): one
// task serves both directions, taking whichever of readable socket and outgoing frame its fair
// wait reports first, reading without waiting, handing each complete frame to
// the driver (waiting for room, reading nothing meanwhile) and writing each outgoing frame whole,
// together with the frames queued behind it (one write for a window of parts, not one a frame).
//
// Invariants: `rx_bytes` counts every byte read, flags and escapes included; `tx_bytes` grows by
// the encoded length only after the whole frame is written; the loop ends on end of stream, any
// socket error, either channel closing, a passed deadline (when it runs under deadlines) or a TCP
// peer whose kernel has answered nothing for too long (the runtime's watch shuts such a socket
// down), and never closes the socket itself.
// Not here: connecting, accepting, reconnecting (the interface kinds).
// Internal to the interfaces.
#pragma once

#include "mesh-core/framing.hpp"
#include "mesh-std/interfaces/silence_watch.hpp"
#include "mesh-std/interfaces/task_support.hpp"

#include <spdlog/logger.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::mesh::iface {

inline constexpr std::size_t STREAM_READ_BUFFER = 16384;
inline constexpr std::size_t STREAM_ENCODE_CAPACITY = 1000;
// Frames already queued behind an outgoing one join its write up to this many encoded bytes.
inline constexpr std::size_t STREAM_WRITE_BATCH = 16384;

// What one wait of a stream loop ended with.
struct StreamEvent {
  enum class Source : std::uint8_t { Readable, Outgoing, Deadline, FoundDead };
  Source source = Source::Readable;
  asio::error_code error;              // Readable: the readiness error, if any
  std::optional<OutboundFrame> frame;  // Outgoing: none when every sender is gone
};

// Readiness of a socket for reading, reported by the socket's wait into the task's signal.
struct StreamReadiness {
  bool armed = false;
  bool readable = false;  // reported by the wait, or the last read filled its buffer
  asio::error_code error;
};

// What a peer's stream must keep up, measured from the peer's own bytes (none of the loop's
// waits for the driver count against it). Either may be off (zero).
struct StreamDeadlines {
  // Longest time without a complete frame.
  std::chrono::milliseconds idle{0};
  // Longest time from a frame's first byte to its closing flag; a slow frame earns nothing for
  // the next one.
  std::chrono::milliseconds frame{0};
  // Longest time from the start until the first complete frame.
  std::chrono::milliseconds first_frame{0};
  // TCP only: longest time the peer's kernel may send nothing, neither a byte nor the answer to a
  // keep-alive probe. A live peer's kernel answers the probes however quiet the peer is, so this
  // ends a dead connection whether or not this side has sent, also where the kernel's own
  // keep-alive never gives up on it (probes it counts as not sent) or its end went unreported.
  // The runtime's one watch (silence_watch.hpp) keeps it, not a timer of the loop's own.
  std::chrono::milliseconds unanswered{0};
};

// What a listener (or a client) watches of one of its connections: when its peer first and last
// completed a frame, in steady-clock ticks (zero: none yet).
struct StreamActivity {
  std::atomic<Clock::rep> first_frame{0};
  std::atomic<Clock::rep> last_frame{0};
  std::function<void()> first_framed;  // called on the loop's thread as the first frame completes
};

// The wait of a Local (and TCP) connection loop: readiness of the socket for reading (no bytes
// are read here, the caller reads) and the outgoing channel, visited from a random start; a
// `Deadline` event once `deadline` has passed, a `FoundDead` one once `watched` has its verdict.
// Readiness is the reactor's: the socket's wait is armed whenever the socket is not known
// readable, so a loop kept busy by outgoing frames still learns of incoming bytes (each write
// passes through the reactor's turn), and no wait asks the kernel itself.
template <typename Socket>
Awaitable<StreamEvent> wait_stream_event(Socket& socket, Receiver<OutboundFrame>& tx,
                                         const std::shared_ptr<StreamReadiness>& readiness,
                                         const std::shared_ptr<TaskSignal>& signal,
                                         Clock::time_point deadline = Clock::time_point::max(),
                                         const WatchedConnection* watched = nullptr) {
  using Source = StreamEvent::Source;
  for (;;) {
    if (watched != nullptr && watched->verdict() != WatchedConnection::Verdict::Answering)
      co_return StreamEvent{Source::FoundDead, {}, {}};
    if (!readiness->armed && !readiness->readable && !readiness->error) {
      readiness->armed = true;
      socket.async_wait(asio::socket_base::wait_read, [readiness, signal](const asio::error_code& error) {
        readiness->armed = false;
        if (!error) readiness->readable = true;
        if (error != asio::error::operation_aborted) readiness->error = error;
        signal->notify();
      });
    }
    auto event = poll_fairly<StreamEvent>(2, [&](unsigned index) -> std::optional<StreamEvent> {
      if (index == 0) {
        if (readiness->error) return StreamEvent{Source::Readable, readiness->error, {}};
        if (!readiness->readable) return std::nullopt;
        readiness->readable = false;
        return StreamEvent{Source::Readable, {}, {}};
      }
      Received<OutboundFrame> next = tx.try_recv();
      if (next.value || next.closed) return StreamEvent{Source::Outgoing, {}, std::move(next.value)};
      return std::nullopt;
    });
    if (event) co_return std::move(*event);
    if (Clock::now() >= deadline) co_return StreamEvent{Source::Deadline, {}, {}};
    (void)co_await signal->wait_until(deadline);
  }
}

// `label` begins the log lines: "TCP interface", "Local interface".
template <typename Socket>
Awaitable<void> run_stream_io(Socket& socket, std::string_view label, const std::string& name,
                              Sender<Bytes>& rx, Receiver<OutboundFrame>& tx,
                              std::shared_ptr<InterfaceTraffic> traffic, std::shared_ptr<TaskSignal> signal,
                              StreamDeadlines deadlines = {}, StreamActivity* activity = nullptr) {
  using Source = StreamEvent::Source;
  using std::chrono::milliseconds;
  Clock::time_point last_frame_at = Clock::now();
  const Clock::time_point started_at = last_frame_at;
  bool framed = false;
  std::optional<Clock::time_point> frame_started_at;
  // Time spent waiting for room on `rx` is the driver's, not the peer's: it moves the clocks on.
  auto next_deadline = [&] {
    Clock::time_point at = Clock::time_point::max();
    if (deadlines.idle > milliseconds(0)) at = last_frame_at + deadlines.idle;
    if (deadlines.first_frame > milliseconds(0) && !framed)
      at = std::min(at, started_at + deadlines.first_frame);
    if (deadlines.frame > milliseconds(0) && frame_started_at)
      at = std::min(at, *frame_started_at + deadlines.frame);
    return at;
  };
  auto readiness = std::make_shared<StreamReadiness>();
  HdlcDecoder decoder;
  std::array<std::uint8_t, STREAM_READ_BUFFER> buffer{};
  Bytes encoded;
  encoded.reserve(STREAM_ENCODE_CAPACITY);
  Bytes scratch;
  asio::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) {
    log().debug("{} {} readability error: {}", label, name, error_text(ec));
    co_return;
  }
  // The watch shuts a connection it finds dead down, so the loop ends by its end of stream
  // wherever it waits; the line says why.
  const std::shared_ptr<WatchedConnection> watched =
      deadlines.unanswered > milliseconds(0)
          ? watch_peer_silence(socket.native_handle(), deadlines.unanswered, signal)
          : nullptr;
  const auto ended = [&](std::string_view how) {
    const WatchedConnection::Verdict verdict =
        watched ? watched->verdict() : WatchedConnection::Verdict::Answering;
    if (verdict == WatchedConnection::Verdict::Closed)
      log().debug("{} {} closed: its kernel had ended the connection unreported", label, name);
    else if (verdict == WatchedConnection::Verdict::Silent)
      log().debug("{} {} closed: its peer answered nothing for {} ms", label, name,
                  watched->silent().count());
    else
      log().debug("{} {} {}", label, name, how);
  };
  for (;;) {
    StreamEvent event =
        co_await wait_stream_event(socket, tx, readiness, signal, next_deadline(), watched.get());
    if (event.source == Source::FoundDead) {
      ended("");
      co_return;
    }
    if (event.source == Source::Deadline) {
      const auto now = Clock::now();
      const bool idle = deadlines.idle > milliseconds(0) && last_frame_at + deadlines.idle <= now;
      const bool first =
          deadlines.first_frame > milliseconds(0) && !framed && started_at + deadlines.first_frame <= now;
      const bool frame =
          deadlines.frame > milliseconds(0) && frame_started_at && *frame_started_at + deadlines.frame <= now;
      if (!idle && !first && !frame) continue;
      log().debug("{} {} closed: {} deadline passed", label, name,
                  first ? "first frame" : (idle ? "idle" : "frame"));
      co_return;
    }
    if (event.source == Source::Outgoing) {
      if (!event.frame) {
        log().debug("{} {} outgoing channel closed", label, name);
        co_return;
      }
      hdlc_encode(event.frame->bytes, encoded);
      // A closed channel seen here is seen again by the next wait, which ends the loop.
      while (encoded.size() < STREAM_WRITE_BATCH) {
        Received<OutboundFrame> next = tx.try_recv();
        if (!next.value) break;
        hdlc_encode(next.value->bytes, scratch);
        encoded.insert(encoded.end(), scratch.begin(), scratch.end());
      }
      co_await asio::async_write(socket, asio::buffer(encoded),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        ended("write error: " + error_text(ec));
        co_return;
      }
      traffic->tx_bytes += encoded.size();
      continue;
    }
    if (event.error) {
      ended("readability error: " + error_text(event.error));
      co_return;
    }
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec == asio::error::eof || (!ec && n == 0)) {
      ended("disconnected (EOF)");
      co_return;
    }
    if (ec) {
      ended("read error: " + error_text(ec));
      co_return;
    }
    traffic->rx_bytes += n;
    // A full buffer may have left bytes behind: read again before waiting.
    if (n == buffer.size()) readiness->readable = true;
    const auto read_at = Clock::now();
    std::vector<Bytes> frames = decoder.feed(ByteView(buffer.data(), n));
    if (!frames.empty()) {
      last_frame_at = read_at;
      framed = true;
      frame_started_at.reset();
      if (activity != nullptr) {
        const Clock::rep at = read_at.time_since_epoch().count();
        if (activity->first_frame.load() == 0) {
          activity->first_frame = at;
          if (activity->first_framed) activity->first_framed();
        }
        activity->last_frame = at;
      }
    }
    if (decoder.pending_size() == 0) {
      frame_started_at.reset();
    } else if (!frame_started_at) {
      frame_started_at = read_at;
    }
    for (Bytes& frame : frames) {
      if (!co_await deliver(rx, std::move(frame), *signal)) co_return;
    }
    if (!frames.empty()) {
      const auto waited = Clock::now() - read_at;
      last_frame_at += waited;
      if (frame_started_at) *frame_started_at += waited;
    }
  }
}

}  // namespace morva::mesh::iface
