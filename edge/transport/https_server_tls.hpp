// The listener's TLS stream: OpenSSL reads and writes the socket's descriptor itself (through a
// BIO that sends without raising SIGPIPE), instead of through a pair of memory buffers that
// Asio's stream copies to and from the socket. A read or write that can go on at once goes on
// in the caller's step; only one that would block waits on the reactor, for readiness alone.
// Private to the listener (https_server*.cpp).
//
// Threads: touched from one strand only, like the socket it owns; a close of the socket (a
// deadline, the server's stop) ends a pending wait, and no OpenSSL call reaches a closed
// descriptor.
#pragma once

#include "edge/async_support.hpp"

#include <asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace morva::edge::https_serving {

class TlsSocket {
 public:
  // The server side of a TLS connection over `socket`; `valid()` is false when OpenSSL could
  // not make its object (the connection is then only closed).
  TlsSocket(asio::ip::tcp::socket socket, SSL_CTX* context);
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;
  ~TlsSocket();

  [[nodiscard]] bool valid() const { return ssl_ != nullptr; }
  [[nodiscard]] SSL* native_handle() const { return ssl_; }
  asio::ip::tcp::socket& lowest_layer() { return socket_; }

  Awaitable<asio::error_code> handshake();
  // Some bytes (at most `into.size()`), or an error with none: `eof` once the client ended
  // the stream, cleanly or not. `expect_wait`: the client is not likely to have sent anything
  // yet (it awaits an answer just written), so unless OpenSSL holds bytes already the read
  // waits for them before it tries the socket.
  Awaitable<std::pair<asio::error_code, std::size_t>> read_some(std::span<char> into,
                                                                bool expect_wait = false);
  // All of `bytes`, or an error.
  Awaitable<asio::error_code> write(std::string_view bytes);

 private:
  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
};

}  // namespace morva::edge::https_serving
