// A client's side of the HTTPS endpoint for tests and benchmarks (no test framework here, so
// benchmarks use it too): a TLS connection to a loopback port, and an nghttp2 client session
// over it whose callbacks the caller sets, with the POST head to "/edge/inbound".
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <vector>

namespace morva::edge::testing {

// A TLS connection to a loopback port, trusting `ca_file`, from the loopback address `from`
// (another address of 127.0.0.0/8 is another client to the server); reads give up after 20 seconds.
struct TlsConnection {
  static asio::ssl::context trusting(const std::string& ca_file) {
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.load_verify_file(ca_file);
    context.set_verify_mode(asio::ssl::verify_peer);
    return context;
  }

  asio::io_context io;
  asio::ssl::context tls;
  asio::ssl::stream<asio::ip::tcp::socket> stream;
  asio::error_code error;  // of the connect or the handshake, then of the last read or write

  TlsConnection(unsigned short port, const std::string& ca_file, bool offer_h2 = false,
                const char* from = "127.0.0.1")
      : tls(trusting(ca_file)), stream(io, tls) {
    auto& socket = stream.next_layer();
    if (socket.open(asio::ip::tcp::v4(), error) || socket.bind({asio::ip::make_address(from), 0}, error))
      return;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, error);
    if (error) return;
    read_timeout(std::chrono::seconds(20));
    if (offer_h2)
      SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>("\x02h2"), 3);
    stream.handshake(asio::ssl::stream_base::client, error);
  }

  // How long one read waits; past it the read fails with would_block.
  void read_timeout(std::chrono::microseconds limit) {
    const timeval at{static_cast<time_t>(limit.count() / 1'000'000),
                     static_cast<suseconds_t>(limit.count() % 1'000'000)};
    setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &at, sizeof at);
  }

  // One HTTP/1.1 POST to "/edge/inbound" of `body`; the status line of the answer ("" when none).
  std::string post(std::string_view body) {
    const std::string request = fmt::format(
        "POST /edge/inbound HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: {}\r\n\r\n{}", body.size(), body);
    asio::write(stream, asio::buffer(request), error);
    if (error) return {};
    asio::streambuf answer;
    asio::read_until(stream, answer, "\r\n", error);
    if (error) return {};
    std::string line(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
    return line.substr(0, line.find("\r\n"));
  }
};

inline nghttp2_nv http2_field(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                    value.size(), NGHTTP2_NV_FLAG_NONE};
}

// An nghttp2 client session over `connection`, its SETTINGS already submitted. The callbacks are
// the caller's (set by `callbacks`), called with `user`.
class Http2ClientSession {
 public:
  template <typename SetCallbacks>
  Http2ClientSession(TlsConnection& connection, unsigned short port, void* user,
                     const SetCallbacks& callbacks)
      : connection_(connection), authority_(fmt::format("127.0.0.1:{}", port)) {
    nghttp2_session_callbacks* set = nullptr;
    nghttp2_session_callbacks_new(&set);
    callbacks(set);
    nghttp2_session_client_new(&session_, set, user);
    nghttp2_session_callbacks_del(set);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  Http2ClientSession(const Http2ClientSession&) = delete;
  Http2ClientSession& operator=(const Http2ClientSession&) = delete;
  ~Http2ClientSession() { nghttp2_session_del(session_); }

  [[nodiscard]] nghttp2_session* get() const { return session_; }

  // The head of a POST to "/edge/inbound", with "content-length" when given; valid while the
  // session lives and until the next call.
  const std::vector<nghttp2_nv>& post_head(std::optional<std::uint64_t> content_length = std::nullopt) {
    length_ = content_length ? std::to_string(*content_length) : std::string();
    head_ = {http2_field(":method", "POST"), http2_field(":scheme", "https"),
             http2_field(":authority", authority_), http2_field(":path", "/edge/inbound")};
    if (content_length) head_.push_back(http2_field("content-length", length_));
    return head_;
  }

  // Writes all the session has to send; false once the connection failed.
  bool flush() {
    const std::uint8_t* data = nullptr;
    ssize_t n = 0;
    while (!connection_.error && (n = nghttp2_session_mem_send(session_, &data)) > 0)
      asio::write(connection_.stream, asio::buffer(data, static_cast<std::size_t>(n)), connection_.error);
    return !connection_.error;
  }

  // One read handed to the session. False when the read failed (`connection.error` says how; a
  // read time-out is would_block) or the session refused the bytes.
  bool read_once() {
    const std::size_t n = connection_.stream.read_some(asio::buffer(buffer_), connection_.error);
    if (n > 0 && nghttp2_session_mem_recv(session_, buffer_.data(), n) < 0) return false;
    return !connection_.error;
  }

 private:
  TlsConnection& connection_;
  nghttp2_session* session_ = nullptr;
  std::string authority_;
  std::string length_;
  std::vector<nghttp2_nv> head_;
  std::array<std::uint8_t, 64 * 1024> buffer_{};
};

}  // namespace morva::edge::testing
