// The read/write loop of one HDLC-framed byte stream (a TCP connection or a local socket): one
// task serves both directions in turn, reading without waiting, handing each complete frame to
// the driver (waiting for room, reading nothing meanwhile) and writing one outgoing frame at a
// time, whole.
//
// Invariants: `rx_bytes` counts every byte read, flags and escapes included; `tx_bytes` grows by
// the encoded length only after the whole frame is written; the loop ends on end of stream, any
// socket error, or either channel closing, and never closes the socket itself.
// Not here: connecting, accepting, reconnecting (the interface kinds).
// Internal to the interfaces.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "mesh-core/framing.hpp"
#include "mesh-std/interfaces/task_support.hpp"

// g++ 12 pairs Asio's coroutine-frame allocation with the wrong deallocation when it inlines
// this loop and warns about a mismatch that is not there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace morva::mesh::iface {

inline constexpr std::size_t STREAM_READ_BUFFER = 2000;
inline constexpr std::size_t STREAM_ENCODE_CAPACITY = 1000;

// `label` begins the log lines: "TCP interface", "Local interface".
template <typename Socket>
Awaitable<void> run_stream_io(Socket& socket, std::string_view label, const std::string& name,
                              Sender<Bytes>& rx, Receiver<OutboundFrame>& tx,
                              std::shared_ptr<InterfaceTraffic> traffic, std::shared_ptr<TaskSignal> signal) {
  struct Readiness {
    bool armed = false;
    asio::error_code error;
  };
  auto readiness = std::make_shared<Readiness>();
  HdlcDecoder decoder;
  std::array<std::uint8_t, STREAM_READ_BUFFER> buffer{};
  Bytes encoded;
  encoded.reserve(STREAM_ENCODE_CAPACITY);
  asio::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) {
    log().debug("{} {} readability error: {}", label, name, error_text(ec));
    co_return;
  }
  for (;;) {
    bool served = false;
    const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
    if (ec == asio::error::eof) {
      log().debug("{} {} disconnected (EOF)", label, name);
      co_return;
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      log().debug("{} {} read error: {}", label, name, error_text(ec));
      co_return;
    }
    if (!ec) {
      served = true;
      if (n == 0) {
        log().debug("{} {} disconnected (EOF)", label, name);
        co_return;
      }
      traffic->rx_bytes += n;
      for (Bytes& frame : decoder.feed(ByteView(buffer.data(), n))) {
        if (!co_await deliver(rx, std::move(frame), *signal)) co_return;
      }
    }

    Received<OutboundFrame> next = tx.try_recv();
    if (next.value) {
      served = true;
      hdlc_encode(next.value->bytes, encoded);
      co_await asio::async_write(socket, asio::buffer(encoded),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        log().debug("{} {} write error: {}", label, name, error_text(ec));
        co_return;
      }
      traffic->tx_bytes += encoded.size();
    } else if (next.closed) {
      log().debug("{} {} outgoing channel closed", label, name);
      co_return;
    }
    if (served) continue;

    if (!readiness->armed) {
      readiness->armed = true;
      socket.async_wait(asio::socket_base::wait_read, [readiness, signal](const asio::error_code& error) {
        readiness->armed = false;
        if (error != asio::error::operation_aborted) readiness->error = error;
        signal->notify();
      });
    }
    co_await signal->wait();
    if (readiness->error) {
      log().debug("{} {} readability error: {}", label, name, error_text(readiness->error));
      co_return;
    }
  }
}

}  // namespace morva::mesh::iface

#pragma GCC diagnostic pop
