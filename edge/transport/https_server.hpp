// The HTTPS transport's server: one TLS port that serves HTTP/1.1 and HTTP/2 (chosen by ALPN,
// else by the HTTP/2 connection preface) with the single route POST "/edge/inbound", whose
// bodies go unread into the edge's inbound channel tagged "http".
//
// Invariants, per request, in this order: the route (404, 405), the declared body length
// (413, before any body byte is read), the bearer gate when it is in force (401, before any
// body byte is read), then the body, read under the 8 MiB limit as it arrives (413 the moment
// it is passed), then the frame queued and, on a channel that judges (the edge's), the answer
// only once the edge verified the envelope: 202 taken, 400/403/413 refused (the body names the
// refusal), 503 when it could not be checked or was not judged within 20 s; on a channel that
// only takes frames, 202 once queued. A closed channel is 503. With mutual
// TLS the handshake demands a client certificate whose facts are read without I/O; the
// directory is asked once the handshake is done, on the connection's own task on the edge's
// runtime, and a refused client's connection is closed before any request is read. A frame
// carries the sender its transport proved: the client certificate's key id with mutual TLS (the
// bearer gate then does not run), the token's key id under the bearer gate, else none. A client
// that has not finished the handshake after 10 seconds is disconnected. No thread is started.
// At most `max_connections` connections hold a slot at once, of one client (an IPv4 address, an
// IPv6 /64) at most `max_connections_per_client`; one accepted past either waits for a slot within
// its handshake limit (a freed slot goes to the waiting client holding the fewest, and idle
// keep-alive connections are closed to make room), and one past the queue is closed at once,
// before TLS. An HTTP/2 connection has at most HTTP2_MAX_CONCURRENT_STREAMS requests open.
// Before any gate runs, every connection is under a deadline of `deadlines` (head, body at a
// minimum rate over a sliding window, idle, write; an HTTP/2 stream is under the body deadline
// from its first HEADERS frame, and frames that open no request keep no connection), and the
// request bytes held until their requests are answered and the edge is done with their
// envelopes (queued ones included, judged or not) stay within
// `max_buffered_bytes`, of one client within `max_buffered_bytes_per_client` (a request past
// either is answered 503); memory goes back to the system once they are released. An HTTP/2
// peer that resets streams faster than the reset budget allows is sent GOAWAY with
// ENHANCE_YOUR_CALM, and a stream past REQUEST_HEADERS_MAX header fields is reset with
// ENHANCE_YOUR_CALM.
#pragma once

#include "edge/async_support.hpp"
#include "edge/edge_error.hpp"
#include "edge/transport.hpp"
#include "edge/transport/https_settings.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

namespace morva::edge {

// What a server has seen since it started; read from any thread.
struct HttpsServerCounters {
  std::atomic<std::uint64_t> connections_accepted{0};
  std::atomic<std::uint64_t> connections_refused{0};    // queue full, or no slot within the handshake limit
  std::atomic<std::uint64_t> connections_waiting{0};    // queued for a slot now
  std::atomic<std::uint64_t> connections_timed_out{0};  // closed at one of their deadlines
  std::atomic<std::uint64_t> requests_over_budget{0};   // refused past the buffered-bytes budget
  std::atomic<std::uint64_t> buffered_bytes{0};         // request bytes held now, all connections
  // RST_STREAM frames from clients: of streams still open (each counts against the
  // connection's reset budget), and of streams already closed on both sides (dropped unread).
  std::atomic<std::uint64_t> http2_resets_of_open_streams{0};
  std::atomic<std::uint64_t> http2_resets_of_closed_streams{0};
};

// Ends a server from outside: it stops listening, closes its open connections and `serve_https`
// returns success, releasing its inbound sender. Safe from any thread, before or while serving.
class HttpsServerControl {
 public:
  void stop();
  // Stops, then waits (at most `limit`) until the server's listening socket is closed and each
  // open connection has been closed; true when that happened, or when no server was serving.
  // Not from the server's own executor.
  bool stop_and_wait(std::chrono::milliseconds limit);

  [[nodiscard]] HttpsServerCounters& counters() { return counters_; }
  [[nodiscard]] const HttpsServerCounters& counters() const { return counters_; }

  // Internal: `serve_https` registers how to stop it; run at once when already stopped.
  void on_stop(std::function<void()> stopper);
  // Internal: the stop has closed the socket and the connections.
  void closed();

 private:
  std::mutex mutex_;  // guards stopped_, serving_, closed_, stopper_
  std::condition_variable closed_changed_;
  bool stopped_ = false;
  bool serving_ = false;  // a server registered its stop
  bool closed_ = false;
  std::function<void()> stopper_;
  HttpsServerCounters counters_;
};

// Runs the server on the calling coroutine's executor until binding or accepting fails.
// Start-up errors (configuration): those of load_cert_chain and load_private_key,
// "mtls_required=true requires HttpServerConfig::directory to be set (the federation directory
// used to resolve client cert CN → pubkey)", "install server certificate: {}". Serving errors
// (i/o): "serve https {addr}: {}".
Awaitable<std::expected<void, TransportError>> serve_https(
    HttpServerConfig config, InboundSender sender, std::shared_ptr<HttpsServerControl> control = nullptr);

// The start-up checks of `serve_https` that need no socket (the TLS material loads and installs,
// the mTLS directory and CA pool are there), with the same errors, which name the file. A
// transport runs them when it is made, so a listener that could never serve fails its start.
[[nodiscard]] std::expected<void, TransportError> check_server_config(const HttpServerConfig& config);

}  // namespace morva::edge
