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

#include "base/large_blocks.hpp"
#include "edge/async_support.hpp"

#include <asio/ip/tcp.hpp>
#include <openssl/ssl.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morva::edge::https_serving {

// What a connection reads into and a request body is held in (its large blocks out of malloc).
using BodyText = LargeText;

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
  // Some bytes, appended to `into` once `grow(into, size + n)` made room for them; false, with
  // none, on a broken stream or once the client ended it, cleanly or not. `expect_wait`: the
  // client is not likely to have sent anything yet (it awaits an answer just written), so unless
  // OpenSSL holds bytes already the read waits for them before it tries the socket. The bytes
  // land first in a buffer of the calling thread's, filled and emptied within one step, so a
  // connection holds no landing of its own between reads.
  using Grow = void (*)(BodyText& buffer, std::size_t needed);
  // The most bytes one append brings.
  static constexpr std::size_t READ_CHUNK = 16 * 1024;
  Awaitable<bool> append_some(BodyText& into, Grow grow, bool expect_wait = false);
  // All of `bytes`; false on an error.
  Awaitable<bool> write(std::string_view bytes);
  // What goes at once, with no coroutine of its own: true once all of `bytes` went, false on an
  // error; none when the rest (left in `bytes`) waits for the socket, for `write` to finish.
  std::optional<bool> write_at_once(std::string_view& bytes);

  // While a reader of the listener's own serves the connection, Asio's reactor lets go of the
  // descriptor (a readiness it saw meanwhile would wake a worker for nothing) and takes it back
  // after; the socket is closed to Asio in between, its descriptor open. Lent, the reads and
  // writes go through the same OpenSSL object, from one thread at a time.
  int lend();
  // OpenSSL holds bytes read from the socket already: no readiness will tell of them.
  [[nodiscard]] bool holds_read() const { return SSL_has_pending(ssl_) != 0; }
  void take_back(int descriptor);
  // One read on the lent descriptor: bytes appended (none, `into` grown as `append_some` grows
  // it), the wait it asks for, or (none, `error` set) the end.
  std::optional<asio::socket_base::wait_type> read_lent(BodyText& into, Grow grow, asio::error_code& error);

 private:
  // Whether a read waits for readiness before it tries the socket: `expect_wait`, unless OpenSSL
  // holds bytes already.
  [[nodiscard]] bool waits_first(bool expect_wait) const;
  // One SSL_read_ex into `into` on an open socket: the bytes, or the wait it asks for, or (none)
  // the end with `error` set.
  std::optional<asio::socket_base::wait_type> try_read(std::span<char> into, std::size_t& n,
                                                       asio::error_code& error);
  // SSL_write_ex until all of `bytes` went (`bytes` then empty): else the wait the rest asks for,
  // or (none) an error.
  std::optional<asio::socket_base::wait_type> try_write(std::string_view& bytes);

  asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();  // the lent descriptor's, to take it back
  bool lent_ = false;
};

}  // namespace morva::edge::https_serving
