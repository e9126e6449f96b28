// The shared-instance RPC socket: accept loop, per-connection task, length-prefixed frames, the
// two-way HMAC-SHA256 challenge, and the request loop.
//
// Invariants: a declared frame length is checked against the phase's limit before anything is
// buffered; digests are compared in constant time; the node lock is held only around
// `handle_rpc_get`; one connection's failure never touches another.
// Not here: request decoding and answers (request.cpp, handlers.cpp).
#include "mesh-std/rpc/server.hpp"

#include "base/try.hpp"
#include "mesh-core/log.hpp"
#include "mesh-core/random.hpp"
#include "mesh-std/rpc/request.hpp"

#include <asio.hpp>
#include <spdlog/logger.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <sys/un.h>

namespace morva::mesh {

namespace {

using asio::local::stream_protocol;

constexpr std::string_view CHALLENGE = "#CHALLENGE#";
constexpr std::string_view SHA256_TAG = "{sha256}";
constexpr std::string_view WELCOME = "#WELCOME#";
constexpr std::string_view FAILURE = "#FAILURE#";

// The logger is looked up on first use and the reference kept for later calls; initialization of a
// function-local static is thread-safe.
spdlog::logger& rpc_log() {
  static spdlog::logger& logger = mesh_logger("mesh_std::rpc");
  return logger;
}

// Borrows the characters without copying. The tags passed through it have static storage, so the
// view stays valid while a send is suspended.
ByteView view(std::string_view s) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

bool starts_with(ByteView bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

template <typename T>
using Awaitable = asio::awaitable<T>;
using RpcResult = std::expected<void, RpcError>;

// Gives end of file a fixed text, so a peer that hangs up reads the same in the log whatever
// wording the platform uses.
RpcError io_error(const asio::error_code& ec) {
  if (ec == asio::error::eof) return RpcError(RpcError::Kind::Io, "unexpected end of file");
  return RpcError(RpcError::Kind::Io, ec.message());
}

// Reads one frame: a four-byte big-endian length, then that many bytes. `limit` is chosen by the
// caller for the current phase, and a refused frame leaves its body unread, so the stream cannot
// be used for further frames afterwards.
Awaitable<std::expected<Bytes, RpcError>> recv_message(stream_protocol::socket& socket, std::size_t limit) {
  std::array<std::uint8_t, 4> header{};
  asio::error_code ec;
  co_await asio::async_read(socket, asio::buffer(header), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(ec));
  // The length is a signed 32-bit number on the wire, so a set top bit means a negative value.
  // Refusing it keeps `length` below 2^31.
  if (header[0] & 0x80)
    co_return std::unexpected(RpcError(RpcError::Kind::InvalidMessage, "large message format not supported"));
  // Header 00 00 01 2C gives 256 + 44 = 300, which the handshake limit of 256 refuses and the
  // request limit accepts. The bytes are widened before shifting so that no shift happens in
  // `int`.
  const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                             (std::size_t{header[2]} << 8) | header[3];
  if (length > limit) {
    co_return std::unexpected(
        RpcError(RpcError::Kind::InvalidMessage,
                 fmt::format("message of {} bytes exceeds the limit of {}", length, limit)));
  }
  Bytes body(length);
  // A zero length is a valid frame and yields an empty body without a second read.
  if (length > 0) {
    co_await asio::async_read(socket, asio::buffer(body), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(io_error(ec));
  }
  co_return body;
}

// `body` is only viewed, so the caller must keep its bytes alive until the awaited send has
// finished.
Awaitable<RpcResult> send_message(stream_protocol::socket& socket, ByteView body) {
  // Matches the receiving side: a size of 2^31 or more would set the top bit of the header.
  if (body.size() >= (std::size_t{1} << 31))
    co_return std::unexpected(RpcError(RpcError::Kind::InvalidMessage, "message too large"));
  const std::array<std::uint8_t, 4> header{
      static_cast<std::uint8_t>(body.size() >> 24), static_cast<std::uint8_t>(body.size() >> 16),
      static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  // Header and body go out through one composed write, without first copying them into a joint
  // buffer. The header lives in the coroutine frame and so survives suspension.
  std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(body.data(), body.size())};
  asio::error_code ec;
  co_await asio::async_write(socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(io_error(ec));
  co_return RpcResult{};
}

// Returns the tag followed by the raw digest, 8 + 32 = 40 bytes. The tag in `message` is part of
// what is hashed; the one added here only labels the answer.
Bytes tagged_digest(const std::array<std::uint8_t, 32>& key, ByteView message) {
  const auto digest = crypto::hmac_sha256(key, message);
  Bytes out(SHA256_TAG.size() + digest.size());
  std::copy(digest.begin(), digest.end(), std::copy(SHA256_TAG.begin(), SHA256_TAG.end(), out.begin()));
  return out;
}

// Server challenges first, then answers the client's challenge. Only the SHA-256 form passes.
Awaitable<RpcResult> authenticate(stream_protocol::socket& socket, const std::array<std::uint8_t, 32>& key) {
  OsRandomSource random;
  const Bytes nonce = random.bytes(40);
  // The frame is 11 + 8 + 40 = 59 bytes: prefix, tag and a nonce drawn anew for each connection,
  // so an answer recorded earlier does not fit.
  Bytes challenge(CHALLENGE.size() + SHA256_TAG.size() + nonce.size());
  auto at = std::copy(CHALLENGE.begin(), CHALLENGE.end(), challenge.begin());
  std::copy(nonce.begin(), nonce.end(), std::copy(SHA256_TAG.begin(), SHA256_TAG.end(), at));
  if (auto sent = co_await send_message(socket, challenge); !sent) co_return sent;
  // The digest covers the tag and nonce but not the prefix, 48 bytes in all. The view points into
  // `challenge`, which must outlive it.
  const ByteView message = ByteView(challenge).subspan(CHALLENGE.size());

  auto answer = co_await recv_message(socket, RPC_HANDSHAKE_FRAME_LIMIT);
  MORVA_CO_TRY(answer);
  const Bytes expected = tagged_digest(key, message);
  // The expected length is a fixed 40 bytes and tells nothing about the digest, so it may be
  // compared first; the contents go through the constant-time comparison.
  const bool correct = answer->size() == expected.size() && crypto::constant_time_equal(*answer, expected);
  if (!correct) {
    // The peer is told of the refusal before the error return makes `serve_connection` close the
    // socket.
    if (auto sent = co_await send_message(socket, view(FAILURE)); !sent) co_return sent;
    co_return std::unexpected(RpcError(RpcError::Kind::AuthenticationFailed));
  }
  if (auto sent = co_await send_message(socket, view(WELCOME)); !sent) co_return sent;

  auto client_challenge = co_await recv_message(socket, RPC_HANDSHAKE_FRAME_LIMIT);
  MORVA_CO_TRY(client_challenge);
  // From here the roles are swapped: the client sends the challenge and the server proves that it
  // holds the key.
  if (!starts_with(*client_challenge, CHALLENGE)) {
    co_return std::unexpected(RpcError(RpcError::Kind::InvalidMessage, "missing #CHALLENGE# prefix"));
  }
  const ByteView client_message = ByteView(*client_challenge).subspan(CHALLENGE.size());
  // A challenge without the SHA-256 tag asks for the MD5 form: refused, no downgrade.
  if (!starts_with(client_message, SHA256_TAG))
    co_return std::unexpected(RpcError(RpcError::Kind::AuthenticationFailed));
  // The temporary digest lives until the end of the full expression, which includes the
  // `co_await`, so the view handed to `send_message` stays valid.
  if (auto sent = co_await send_message(socket, tagged_digest(key, client_message)); !sent) co_return sent;
  auto reply = co_await recv_message(socket, RPC_HANDSHAKE_FRAME_LIMIT);
  MORVA_CO_TRY(reply);
  // Equal size plus matching prefix amounts to equality, so a welcome with trailing bytes is
  // refused.
  if (!(reply->size() == WELCOME.size() && starts_with(*reply, WELCOME))) {
    co_return std::unexpected(RpcError(RpcError::Kind::AuthenticationFailed));
  }
  co_return RpcResult{};
}

// Has no successful exit: it runs until a read, parse, handler or send fails. A request that
// cannot be parsed or answered thus ends the connection without a reply.
Awaitable<RpcResult> request_loop(stream_protocol::socket& socket, const RpcServerContext& context) {
  for (;;) {
    auto body = co_await recv_message(socket, RPC_REQUEST_FRAME_LIMIT);
    MORVA_CO_TRY(body);
    auto request = parse_rpc_request(*body);
    MORVA_CO_TRY(request);
    rpc_log().debug("RPC request: {} ({})", request->first.debug_text(), codec_name(request->second));
    // A placeholder that lets the answer outlive the lock's scope; `handle_rpc_get` overwrites it
    // before it is read.
    std::expected<Bytes, RpcError> answer = std::unexpected(RpcError(RpcError::Kind::Io));
    {
      // Nothing in this block may `co_await`: a suspended coroutine would keep the mutex locked
      // and might resume on another thread. The peer-count callback also runs under this lock.
      std::lock_guard lock(context.node->mutex);
      RpcHandlerContext handler{context.start, context.handles, context.online,
                                context.auto_peer_count ? context.auto_peer_count() : 0};
      answer = handle_rpc_get(request->first, *context.node->node, handler, request->second);
    }
    MORVA_CO_TRY(answer);
    if (auto sent = co_await send_message(socket, *answer); !sent) co_return sent;
  }
}

// Socket and context are taken by value so that the detached task owns them. The inner coroutines
// borrow both by reference, which works because they are awaited here.
Awaitable<void> serve_connection(stream_protocol::socket socket, RpcServerContext context) {
  RpcResult result = co_await authenticate(socket, context.key);
  if (result) result = co_await request_loop(socket, context);
  // `result` holds an error on either path, since `request_loop` returns nothing else, so
  // `error()` is valid. An ordinary client disconnect is logged here too, hence the debug level.
  rpc_log().debug("RPC connection error: {}", result.error().message());
  asio::error_code ignored;
  socket.close(ignored);
}

class RpcServerImpl final : public RpcServer, public std::enable_shared_from_this<RpcServerImpl> {
 public:
  RpcServerImpl(asio::io_context& io, RpcServerContext context)
      : acceptor_(io), context_(std::move(context)) {}

  // `name` must fit `sun_path`, which `rpc_socket_name` has checked; the copy below does not check
  // again.
  std::expected<void, StackError> bind(const std::string& name) {
    asio::error_code ec;
    // Built by hand: asio's path constructor wants room for a terminator, which an abstract
    // name has none of, and would refuse the longest one.
    stream_protocol::endpoint endpoint;
    std::memcpy(reinterpret_cast<sockaddr_un*>(endpoint.data())->sun_path, name.data(), name.size());
    // The kernel takes an abstract name by its length, zeros included, so the endpoint must end
    // right after the last byte of the name.
    endpoint.resize(offsetof(sockaddr_un, sun_path) + name.size());
    acceptor_.open(endpoint.protocol(), ec);
    // Each step runs only while `ec` is clear, so the first failure is the one reported.
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(StackError::io(ec.message()));
    return {};
  }

  // Needs an owning `shared_ptr` to exist already, so it cannot be called from the constructor.
  // The loop holds its own reference and keeps the server alive while it runs.
  void start_accepting() {
    asio::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), asio::detached);
  }

  void stop() override {
    // Set before the close is posted, so the accept that the close aborts finds the flag set and
    // the loop ends without a warning. The posted handler holds a reference until the acceptor is
    // closed.
    stopped_ = true;
    asio::post(acceptor_.get_executor(), [self = shared_from_this()] {
      asio::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

 private:
  static Awaitable<void> accept_loop(std::shared_ptr<RpcServerImpl> self) {
    asio::steady_timer pause(self->acceptor_.get_executor());
    while (!self->stopped_) {
      asio::error_code ec;
      stream_protocol::socket socket =
          co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      // Checked before `ec` because stopping also shows up as an accept error. A connection
      // accepted at that moment is closed when `socket` is destroyed.
      if (self->stopped_) co_return;
      if (ec) {
        rpc_log().warn("RPC accept error: {}", ec.message());
        // Out of descriptors would otherwise spin this loop and flood the log.
        pause.expires_after(std::chrono::milliseconds(100));
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        continue;
      }
      // Each connection gets its own task and its own copy of the context, so a slow client does
      // not hold up the next accept.
      asio::co_spawn(self->acceptor_.get_executor(), serve_connection(std::move(socket), self->context_),
                     asio::detached);
    }
  }

  stream_protocol::acceptor acceptor_;
  RpcServerContext context_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

std::expected<std::string, StackError> rpc_socket_name(const std::string& instance) {
  // Instance "default" gives one zero byte plus "mesh/default/rpc", 17 bytes. With the 108-byte
  // `sun_path` of Linux, the 10 fixed bytes leave 98 for the instance.
  std::string name(1, '\0');
  name += "mesh/" + instance + "/rpc";
  // The leading zero byte takes one place of sun_path; the rest may fill it, unterminated.
  if (name.size() > sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(StackError::io("abstract socket name must be shorter than SUN_LEN"));
  }
  return name;
}

std::expected<std::shared_ptr<RpcServer>, StackError> RpcServer::start(asio::io_context& io,
                                                                       const std::string& instance,
                                                                       RpcServerContext context) {
  auto name = rpc_socket_name(instance);
  MORVA_TRY(name);
  // Binding comes before the accept loop is spawned, so a name already in use is returned to the
  // caller and leaves no task behind.
  auto server = std::make_shared<RpcServerImpl>(io, std::move(context));
  MORVA_TRY(server->bind(*name));
  // Skips the leading zero byte, which would otherwise end up in the log line.
  rpc_log().info("RPC server listening on socket {}", std::string_view(*name).substr(1));
  server->start_accepting();
  return server;
}

}  // namespace morva::mesh
