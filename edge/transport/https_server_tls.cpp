#include "edge/transport/https_server_tls.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl/error.hpp>
#include <openssl/err.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace morva::edge::https_serving {

namespace {

// OpenSSL's own socket BIO writes without MSG_NOSIGNAL: a client gone mid-answer would raise
// SIGPIPE in the host process. This one sends and receives on the descriptor, nothing more.
int descriptor_of(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

int send_to_socket(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  BIO_clear_retry_flags(bio);
  ssize_t n = 0;
  do {
    n = ::send(descriptor_of(bio), data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
  return 0;
}

int receive_from_socket(BIO* bio, char* data, std::size_t length, std::size_t* read) {
  BIO_clear_retry_flags(bio);
  ssize_t n = 0;
  do {
    n = ::recv(descriptor_of(bio), data, length, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    *read = static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

long control_socket(BIO* bio, int command, long, void*) {
  if (command == BIO_CTRL_FLUSH) return 1;
  if (command == BIO_CTRL_EOF) return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
  return 0;
}

const BIO_METHOD* socket_method() {
  static const BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "morva https socket");
    if (m == nullptr) return static_cast<BIO_METHOD*>(nullptr);
    BIO_meth_set_write_ex(m, &send_to_socket);
    BIO_meth_set_read_ex(m, &receive_from_socket);
    BIO_meth_set_ctrl(m, &control_socket);
    return m;
  }();
  return method;
}

using Wait = asio::socket_base::wait_type;

// The thread's error queue is empty before each call whose failure SSL_get_error reads. Clearing
// walks every entry of the queue even when it is empty (some 800 instructions, twice a
// request), so it is only looked at then.
void clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// What an OpenSSL call that returned `result` asks for: the readiness to wait for, or (none)
// the end, with `error` set. Runs before anything else touches the thread's error queue.
std::optional<Wait> wait_for(SSL* ssl, int result, asio::error_code& error) {
  const int reason = SSL_get_error(ssl, result);
  if (reason == SSL_ERROR_WANT_READ) return Wait::wait_read;
  if (reason == SSL_ERROR_WANT_WRITE) return Wait::wait_write;
  if (reason == SSL_ERROR_ZERO_RETURN) {
    error = asio::error::eof;
  } else if (reason == SSL_ERROR_SYSCALL && errno != 0) {
    error = asio::error_code(errno, asio::system_category());
  } else if (reason == SSL_ERROR_SYSCALL) {
    error = asio::error::eof;
  } else {
    const unsigned long code = ERR_get_error();
    error = code == 0 ? asio::error_code(asio::error::connection_aborted)
                      : asio::error_code(static_cast<int>(code), asio::error::get_ssl_category());
  }
  ERR_clear_error();
  return std::nullopt;
}

}  // namespace

TlsSocket::TlsSocket(asio::ip::tcp::socket socket, SSL_CTX* context)
    : socket_(std::move(socket)), ssl_(SSL_new(context)) {
  if (ssl_ == nullptr) return;
  asio::error_code error;
  socket_.non_blocking(true, error);
  // The descriptor stays the socket's: the BIO only borrows it.
  const BIO_METHOD* method = socket_method();
  BIO* bio = error || method == nullptr ? nullptr : BIO_new(method);
  if (bio == nullptr) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    ERR_clear_error();
    return;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(socket_.native_handle())));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);  // the one reference goes to the SSL object
  SSL_set_accept_state(ssl_);
  // One receive takes what the client has sent, not a record's header and then its body.
  SSL_set_read_ahead(ssl_, 1);
  // Its record buffers (about 34 KiB) go back to the allocator once drained, where the next
  // connection to read or write takes them warm: kept-alive connections share a few blocks
  // instead of each holding its own between requests.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

TlsSocket::~TlsSocket() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

Awaitable<asio::error_code> TlsSocket::handshake() {
  const auto token = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    if (!socket_.is_open()) co_return asio::error::bad_descriptor;
    clear_errors();
    const int result = SSL_do_handshake(ssl_);
    if (result == 1) co_return asio::error_code{};
    asio::error_code error;
    const auto wait = wait_for(ssl_, result, error);
    if (!wait) co_return error;
    auto [waited] = co_await socket_.async_wait(*wait, token);
    if (waited) co_return waited;
  }
}

// The readiness wait sees bytes that came before it started: nothing is missed by not trying
// first.
bool TlsSocket::waits_first(bool expect_wait) const {
  return expect_wait && socket_.is_open() && SSL_has_pending(ssl_) == 0;
}

std::optional<Wait> TlsSocket::try_read(std::span<char> into, std::size_t& n, asio::error_code& error) {
  n = 0;
  // A closed socket's descriptor may already be another connection's. A lent one is not looked
  // at: its strand may touch the socket object meanwhile (a stop's close of what it released).
  if (!lent_ && !socket_.is_open()) {
    error = asio::error::bad_descriptor;
    return std::nullopt;
  }
  clear_errors();
  const int result = SSL_read_ex(ssl_, into.data(), into.size(), &n);
  if (result == 1) return std::nullopt;
  return wait_for(ssl_, result, error);
}

namespace {

// Not inlined: a coroutine resumed on another thread must not reuse the address of the thread
// it started on.
[[gnu::noinline]] std::span<char> thread_landing() {
  thread_local std::array<char, TlsSocket::READ_CHUNK> landing;
  return landing;
}

}  // namespace

Awaitable<bool> TlsSocket::append_some(BodyText& into, Grow grow, bool expect_wait) {
  const auto token = asio::experimental::as_tuple(asio::use_awaitable);
  if (waits_first(expect_wait)) {
    auto [waited] = co_await socket_.async_wait(Wait::wait_read, token);
    if (waited) co_return false;
  }
  for (;;) {
    std::size_t n = 0;
    asio::error_code error;
    const std::span<char> landing = thread_landing();
    const auto wait = try_read(landing, n, error);
    if (!wait) {
      if (n == 0) co_return false;
      grow(into, into.size() + n);
      into.append(landing.data(), n);
      co_return true;
    }
    auto [waited] = co_await socket_.async_wait(*wait, token);
    if (waited) co_return false;
  }
}

std::optional<Wait> TlsSocket::try_write(std::string_view& bytes) {
  while (!bytes.empty()) {
    if (!lent_ && !socket_.is_open()) return std::nullopt;
    clear_errors();
    std::size_t n = 0;
    const int result = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n);
    if (result != 1) {
      asio::error_code error;
      return wait_for(ssl_, result, error);
    }
    bytes.remove_prefix(n);
  }
  return std::nullopt;
}

std::optional<bool> TlsSocket::write_at_once(std::string_view& bytes) {
  const auto wait = try_write(bytes);
  if (bytes.empty()) return true;
  if (!wait) return false;
  return std::nullopt;
}

int TlsSocket::lend() {
  asio::error_code error;
  const auto at = socket_.local_endpoint(error);
  if (!error) protocol_ = at.protocol();
  const int descriptor = socket_.release(error);
  lent_ = !error;
  return error ? -1 : descriptor;
}

void TlsSocket::take_back(int descriptor) {
  lent_ = false;
  asio::error_code error;
  socket_.assign(protocol_, descriptor, error);
  if (error) {
    ::close(descriptor);
    return;
  }
  socket_.non_blocking(true, error);
}

std::optional<Wait> TlsSocket::read_lent(BodyText& into, Grow grow, asio::error_code& error) {
  std::size_t n = 0;
  const std::span<char> landing = thread_landing();
  auto wait = try_read(landing, n, error);
  if (!wait && n > 0) {
    grow(into, into.size() + n);
    into.append(landing.data(), n);
  }
  return wait;
}

Awaitable<bool> TlsSocket::write(std::string_view bytes) {
  const auto token = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    // Retried after a wait with the same bytes, as OpenSSL asks.
    const auto wait = try_write(bytes);
    if (bytes.empty()) co_return true;
    if (!wait) co_return false;
    auto [waited] = co_await socket_.async_wait(*wait, token);
    if (waited) co_return false;
  }
}

}  // namespace morva::edge::https_serving
