// The client over libcurl's multi interface, driven by one transfer thread per client.
#include "edge/transport/https_client.hpp"

#include "base/fork_pause.hpp"
#include "base/try.hpp"
#include "edge/transport/https_openssl.hpp"
#include "edge/transport/stopped_at_shutdown.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>
#include <vector>

namespace morva::edge {

namespace {

// Sends HTTPS POSTs through one libcurl multi handle that a single transfer thread drives.
// Creating a client reads and checks the TLS material first and starts the thread last. A post
// builds an easy handle on the caller's coroutine, ties the client to the caller's execution
// context, queues the request under a mutex and wakes the thread. The thread moves queued requests
// into the multi handle, turns finished transfers into results and sends them back through a
// one-shot channel the coroutine waits on. Stopping sets a flag under the same mutex, wakes the
// thread and joins it, and requests still open are answered with an error.
constexpr std::size_t RESPONSE_BODY_MAX = 64 * 1024;  // enough for a refusal text
// Idle connections the client keeps. libcurl's own default is four for each request under way
// when one ends, so after a quiet spell of one request at a time a burst of sends to one peer
// over HTTP/1.1 opened most of its connections again: a TLS handshake and a load of the trust
// roots each, on the one transfer thread every other request waits on.
constexpr long POOLED_CONNECTIONS_MAX = 64;

using Result = std::expected<HttpResponse, TransportError>;

// Parses the DER blocks found in the PEM text in their order, which later decides which
// certificate is the leaf. One block that does not parse fails the whole call. An empty list of
// blocks gives an empty vector, not an error, so a caller that needs a certificate must check for
// that.
std::expected<std::vector<ossl::X509Ptr>, TransportError> pem_x509s(ByteView pem) {
  auto der = pem_certificates(pem);
  MORVA_TRY(der);
  std::vector<ossl::X509Ptr> out;
  for (const Bytes& d : *der) {
    // d2i_X509 advances the pointer it is given, so it gets a copy.
    const unsigned char* p = d.data();
    ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(d.size())));
    if (!cert) return std::unexpected(TransportError::config(ossl::error_text()));
    out.push_back(std::move(cert));
  }
  return out;
}

// create() fills this with a non-empty chain whose first certificate matches the key;
// configure_ssl_ctx relies on that when it calls front() without a check.
struct Identity {
  std::vector<ossl::X509Ptr> chain;  // leaf first
  ossl::PkeyPtr key;
};

// Written before the transfer thread starts and only read afterwards, so the TLS callback uses it
// without a lock.
struct TlsMaterial {
  std::vector<ossl::X509Ptr> extra_roots;
  std::optional<Identity> identity;
};

// libcurl calls this while setting up a TLS connection, after its own options are applied and
// before the handshake, so the extra roots add to the built-in ones. A return other than CURLE_OK
// fails the transfer, and finish() reports CURLE_SSL_CERTPROBLEM as unreachable.
CURLcode configure_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* tls = static_cast<const TlsMaterial*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& root : tls->extra_roots) {
    // OpenSSL's error queue belongs to the thread; an entry left here could make a later TLS call
    // on the transfer thread look failed.
    if (X509_STORE_add_cert(store, root.get()) != 1) ERR_clear_error();  // a duplicate of a built-in root
  }
  if (tls->identity) {
    const Identity& id = *tls->identity;
    if (SSL_CTX_use_certificate(ctx, id.chain.front().get()) != 1) return CURLE_SSL_CERTPROBLEM;
    // Index 0 is the leaf set above, so a chain of three adds the certificates at 1 and 2.
    for (std::size_t i = 1; i < id.chain.size(); ++i) {
      // The add1 form takes its own reference. The add0 form would hand over ownership of a
      // certificate that `tls` still owns and that later connections use again.
      if (SSL_CTX_add1_chain_cert(ctx, id.chain[i].get()) != 1) return CURLE_SSL_CERTPROBLEM;
    }
    if (SSL_CTX_use_PrivateKey(ctx, id.key.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// Keeps the first 65,536 bytes and drops the rest, yet reports the whole block as consumed,
// because libcurl fails a transfer whose callback returns a smaller count. With 60,000 bytes held
// and 10,000 arriving, 5,536 are appended and 10,000 is returned.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() < RESPONSE_BODY_MAX) body->append(data, std::min(n, RESPONSE_BODY_MAX - body->size()));
  return n;
}

}  // namespace

// Owned by one unique_ptr that moves from post() to `pending` to the thread's `active` list. The
// object itself stays at one heap address, which matters because the easy handle keeps raw
// pointers to `body`, `response` and `error`.
struct Request {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  Bytes body;
  std::string response;
  char error[CURL_ERROR_SIZE] = {};
  std::optional<OneShotSender<Result>> reply;
  // The easy handle goes first, as it still refers to the header list and the buffers. It must be
  // out of the multi handle by then.
  ~Request() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

// Tied to each context a request comes from: the thread resumes the request's wait there, and
// at that context's shutdown it ends, as what it resumes may be gone from then on.
struct HttpsClient::Impl final : StoppedAtShutdown, std::enable_shared_from_this<Impl> {
  TlsMaterial tls;
  std::chrono::milliseconds timeout{30'000};
  HttpVersionChoice version = HttpVersionChoice::Negotiate;
  // Once the thread runs, other threads call just curl_multi_wakeup on this, the multi function
  // libcurl allows from another thread.
  CURLM* multi = nullptr;
  std::mutex mutex;  // guards pending, stopping, tied
  std::deque<std::unique_ptr<Request>> pending;
  bool stopping = false;
  // Weak, so that the client does not keep a context's list alive.
  std::vector<std::weak_ptr<AtShutdown>> tied;
  // Held by the thread too: a reply it sends may end the client's last owner (a waiting frame
  // dropped there, its strand shut down), on the thread itself.
  std::thread thread;
  // A copy of the thread's id, so stop() can compare it without reading `thread` while another
  // caller may be joining it.
  std::thread::id thread_id;
  std::mutex join_lock;  // one join of `thread` at a time; never taken on that thread

  // False once the client stops or `context` has shut down: no request of it is taken then.
  bool serve(asio::execution_context& context) {
    const std::shared_ptr<AtShutdown> list = AtShutdown::of(context);
    std::scoped_lock lock(mutex);
    if (stopping) return false;
    for (const auto& known : tied)
      if (known.lock() == list) return true;
    if (!list->tie(shared_from_this())) return false;
    // Pruned when a new context is added, so a long-lived client does not gather entries for
    // contexts that are gone.
    std::erase_if(tied, [](const std::weak_ptr<AtShutdown>& known) { return known.expired(); });
    tied.push_back(list);
    return true;
  }

  // Ends the thread once its round is done and joins it, unless this is that thread: a reply of
  // its own ended the client, and the contexts it is tied to join it at their shutdown.
  void stop() override {
    {
      std::scoped_lock lock(mutex);
      stopping = true;
    }
    // Without the wake-up the thread could sleep in its poll for up to a second before it sees
    // `stopping`.
    if (multi != nullptr) curl_multi_wakeup(multi);
    if (std::this_thread::get_id() == thread_id) return;
    {
      // The client's destructor and a context's shutdown may both stop the client. The second
      // waits here until the first has joined, then finds the thread no longer joinable, so both
      // return after the thread has ended.
      std::scoped_lock joining(join_lock);
      if (thread.joinable()) thread.join();
    }
    std::vector<std::weak_ptr<AtShutdown>> left;
    {
      std::scoped_lock lock(mutex);
      // Swapped out under the lock, so when two stops overlap an entry is left by one of them.
      left.swap(tied);
    }
    for (const auto& known : left)
      if (const auto list = known.lock()) list->leave(*this);
  }
  // Stopped already; its last owner is the thread as it ends, which is let go, or one that
  // finds it ended.
  ~Impl() override {
    // Destroying a std::thread that is still joinable terminates the process, so it is detached or
    // joined first.
    if (thread.joinable()) {
      if (std::this_thread::get_id() == thread_id) {
        thread.detach();
      } else {
        stop();
      }
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Turns libcurl's outcome into the caller's result. CURLE_OK means that an HTTP answer arrived,
  // whatever its status: a 503 becomes an HttpResponse with status 503, and judging it is left to
  // the caller.
  void finish(Request& request, CURLcode code) {
    Result result;
    if (code == CURLE_OK) {
      HttpResponse response;
      // libcurl writes a long through this pointer, so `status` has to stay a long.
      curl_easy_getinfo(request.easy, CURLINFO_RESPONSE_CODE, &response.status);
      response.body = std::move(request.response);
      result = std::move(response);
    } else {
      // The request's own buffer holds the more specific text; libcurl may leave it empty, and the
      // general text for the code is used then.
      const std::string text =
          request.error[0] != '\0' ? std::string(request.error) : curl_easy_strerror(code);
      switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
          // Reports the configured limit, not the time that passed.
          result = std::unexpected(
              TransportError::timeout(Duration::from_millis(static_cast<std::uint64_t>(timeout.count()))));
          break;
        // These codes mean that no usable connection came about. Failures outside this group, such
        // as a reset during the answer, fall to the io case below.
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
          result = std::unexpected(TransportError::unreachable(text));
          break;
        default:
          result = std::unexpected(TransportError::io(text));
      }
    }
    if (request.reply) request.reply->send(std::move(result));
  }

  void run() {
    // Touched by the transfer thread alone, so it needs no lock.
    std::vector<std::unique_ptr<Request>> active;
    for (;;) {
      // Working, not while it polls: a fork waits for the one and not for the other.
      std::optional<fork_pause::Active> working(std::in_place);
      std::deque<std::unique_ptr<Request>> added;
      {
        std::scoped_lock lock(mutex);
        if (stopping) break;
        // Takes the whole queue at once, so the mutex is free while libcurl works and replies go
        // out, and callers of post() are not held up by transfers.
        added.swap(pending);
      }
      for (auto& request : added) {
        if (curl_multi_add_handle(multi, request->easy) != CURLM_OK) {
          finish(*request, CURLE_FAILED_INIT);
          continue;
        }
        active.push_back(std::move(request));
      }
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        // The handle and code are copied out first because the message does not survive
        // curl_multi_remove_handle.
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi, easy);
        for (auto it = active.begin(); it != active.end(); ++it) {
          if ((*it)->easy != easy) continue;
          // finish() still reads the easy handle, so it runs before erase() destroys the request
          // and the handle with it.
          finish(**it, code);
          active.erase(it);
          break;
        }
      }
      working.reset();
      // Returns early on socket activity, libcurl's own timers or a wake-up. A wake-up sent before
      // the poll begins makes it return at once, so a request queued since the swap above does not
      // wait out the 1,000 ms.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Transfers under way are cut off, not finished: a request with 60 s left is answered as soon
    // as the loop ends.
    for (auto& request : active) {
      curl_multi_remove_handle(multi, request->easy);
      if (request->reply) request->reply->send(std::unexpected(TransportError::io("http client stopped")));
    }
    std::scoped_lock lock(mutex);
    for (auto& request : pending) {
      if (request->reply) request->reply->send(std::unexpected(TransportError::io("http client stopped")));
    }
    pending.clear();
  }
};

HttpsClient::HttpsClient(std::shared_ptr<Impl> impl, std::chrono::milliseconds timeout)
    : impl_(std::move(impl)), timeout_(timeout) {}

// The Impl may outlive this object, since the thread's closure shares it.
HttpsClient::~HttpsClient() { impl_->stop(); }

std::expected<std::shared_ptr<HttpsClient>, TransportError> HttpsClient::create(
    const HttpClientConfig& config) {
  // libcurl's global setup has to precede its other calls; the flag runs it once even when clients
  // are created at the same time.
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto impl = std::make_shared<Impl>();
  // libcurl reads a time-out of 0 as no limit, so a zero setting selects 30 s instead.
  impl->timeout = config.timeout.count() == 0 ? std::chrono::milliseconds(30'000) : config.timeout;
  impl->version = config.http_version;

  if (config.ca_pool) {
    auto pem = read_whole_file(*config.ca_pool);
    if (!pem)
      return std::unexpected(TransportError::config(
          fmt::format("read ca_pool {}: {}", config.ca_pool->string(), pem.error().text())));
    auto roots = pem_x509s(*pem);
    if (!roots) return std::unexpected(TransportError::config("parse ca_pool PEM: " + roots.error().text()));
    impl->tls.extra_roots = std::move(*roots);
  }
  if (config.client_cert.has_value() != config.client_key.has_value())
    return std::unexpected(
        TransportError::config("client_cert and client_key must be set together (got only one)"));
  if (config.client_cert) {
    auto cert = read_whole_file(*config.client_cert);
    if (!cert)
      return std::unexpected(TransportError::config(
          fmt::format("read client_cert {}: {}", config.client_cert->string(), cert.error().text())));
    auto key = read_whole_file(*config.client_key);
    if (!key)
      return std::unexpected(TransportError::config(
          fmt::format("read client_key {}: {}", config.client_key->string(), key.error().text())));
    // Both files are read as one PEM text, so the key may stand in either. The certificate file
    // comes first, which makes its first certificate the leaf.
    Bytes joined = std::move(*cert);
    // A certificate file may lack a final newline, and its END line would then run into the key's
    // BEGIN line.
    joined.push_back('\n');
    joined.insert(joined.end(), key->begin(), key->end());
    OPENSSL_cleanse(key->data(), key->size());
    auto chain = pem_x509s(joined);
    auto pkcs8 = pem_private_key(joined);
    // Wiped ahead of the error checks, so the returns below leave no key text in this buffer.
    OPENSSL_cleanse(joined.data(), joined.size());
    if (!chain)
      return std::unexpected(TransportError::config("parse client identity PEM: " + chain.error().text()));
    if (!pkcs8)
      return std::unexpected(TransportError::config("parse client identity PEM: " + pkcs8.error().text()));
    if (chain->empty() || !*pkcs8)
      return std::unexpected(TransportError::config(
          "parse client identity PEM: a private key and a certificate are both needed"));
    const unsigned char* p = (*pkcs8)->data();
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
        d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>((*pkcs8)->size())), &PKCS8_PRIV_KEY_INFO_free);
    // The parsed structure holds its own copy, so the DER bytes are no longer needed.
    OPENSSL_cleanse((*pkcs8)->data(), (*pkcs8)->size());
    // A null `info` gives a null key, so one check covers both parse failures.
    ossl::PkeyPtr pkey(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
    if (!pkey)
      return std::unexpected(TransportError::config("parse client identity PEM: " + ossl::error_text()));
    // A mismatched pair is caught here, at start-up, rather than in the first handshake.
    if (X509_check_private_key(chain->front().get(), pkey.get()) != 1)
      return std::unexpected(
          TransportError::config("parse client identity PEM: key does not match the certificate"));
    impl->tls.identity = Identity{std::move(*chain), std::move(pkey)};
  }

  impl->multi = curl_multi_init();
  if (impl->multi == nullptr)
    return std::unexpected(TransportError::config("http client build: curl_multi_init failed"));
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, POOLED_CONNECTIONS_MAX);
  try {
    // The closure's shared_ptr keeps the Impl alive until run() returns, even if the client is
    // dropped earlier.
    impl->thread = std::thread([held = impl] {
      // Linux allows 15 characters plus the terminator, and this name uses all 15; a longer one
      // would be rejected.
      pthread_setname_np(pthread_self(), "morva-https-cli");
      held->run();
    });
    impl->thread_id = impl->thread.get_id();
  } catch (const std::system_error& error) {
    return std::unexpected(TransportError::config(std::string("http client build: ") + error.what()));
  }
  // Read before `impl` is moved from in the next statement.
  const auto timeout = impl->timeout;
  return std::shared_ptr<HttpsClient>(new HttpsClient(std::move(impl), timeout));
}

// Once the request is queued it belongs to the transfer thread. After the wait the coroutine uses
// its locals and no member, so the client may end while a post is suspended.
Awaitable<std::expected<HttpResponse, TransportError>> HttpsClient::post(std::string url, Bytes body) {
  auto request = std::make_unique<Request>();
  request->easy = curl_easy_init();
  if (request->easy == nullptr) co_return std::unexpected(TransportError::io("curl_easy_init failed"));
  request->body = std::move(body);
  request->headers = curl_slist_append(nullptr, "content-type: application/json");
  // A header name with no value removes libcurl's own "Expect: 100-continue", which would make
  // larger bodies wait for an interim answer.
  request->headers = curl_slist_append(request->headers, "Expect:");
  CURL* e = request->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals, which do not work with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes, so they point into the request, which lives as long as the
  // handle.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request->body.data()));
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request->body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, request->headers);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(impl_->timeout.count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, request->error);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &collect_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &request->response);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &configure_ssl_ctx);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &impl_->tls);
  const long version = impl_->version == HttpVersionChoice::Http1Only   ? CURL_HTTP_VERSION_1_1
                       : impl_->version == HttpVersionChoice::Http2Only ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE
                                                                        : CURL_HTTP_VERSION_2TLS;
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, version);
  // Requests sent together wait for the first connection to say whether it multiplexes, rather
  // than each opening a connection of its own while it is being set up.
  if (impl_->version != HttpVersionChoice::Http1Only) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);

  auto [sender, receiver] = make_one_shot<Result>();
  request->reply.emplace(std::move(sender));
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // Tied before queueing, so that the context's shutdown can already stop the thread by the time a
  // reply may resume this coroutine.
  if (!impl_->serve(asio::query(executor, asio::execution::context)))
    co_return std::unexpected(TransportError::io("http client stopped"));
  {
    std::scoped_lock lock(impl_->mutex);
    // Checked again because serve() has released the lock. If a stop came in between, the thread
    // may have emptied `pending` for the last time, and a request added now would wait for a reply
    // that nobody sends.
    if (impl_->stopping) co_return std::unexpected(TransportError::io("http client stopped"));
    impl_->pending.push_back(std::move(request));
  }
  curl_multi_wakeup(impl_->multi);
  // No limit is set here because the transfer's own time-out or the client's stop ends the wait.
  auto [how, value] = co_await receiver.receive_for(std::chrono::milliseconds::max());
  if (how != OneShotWait::Value || !value)
    co_return std::unexpected(TransportError::io("http client stopped"));
  co_return std::move(*value);
}

std::string http_status_text(long status) {
  const char* reason = "";
  switch (status) {
    case 100:
      reason = "Continue";
      break;
    case 101:
      reason = "Switching Protocols";
      break;
    case 200:
      reason = "OK";
      break;
    case 201:
      reason = "Created";
      break;
    case 202:
      reason = "Accepted";
      break;
    case 204:
      reason = "No Content";
      break;
    case 301:
      reason = "Moved Permanently";
      break;
    case 302:
      reason = "Found";
      break;
    case 304:
      reason = "Not Modified";
      break;
    case 307:
      reason = "Temporary Redirect";
      break;
    case 308:
      reason = "Permanent Redirect";
      break;
    case 400:
      reason = "Bad Request";
      break;
    case 401:
      reason = "Unauthorized";
      break;
    case 403:
      reason = "Forbidden";
      break;
    case 404:
      reason = "Not Found";
      break;
    case 405:
      reason = "Method Not Allowed";
      break;
    case 408:
      reason = "Request Timeout";
      break;
    case 411:
      reason = "Length Required";
      break;
    case 413:
      reason = "Payload Too Large";
      break;
    case 415:
      reason = "Unsupported Media Type";
      break;
    case 429:
      reason = "Too Many Requests";
      break;
    case 431:
      reason = "Request Header Fields Too Large";
      break;
    case 500:
      reason = "Internal Server Error";
      break;
    case 501:
      reason = "Not Implemented";
      break;
    case 502:
      reason = "Bad Gateway";
      break;
    case 503:
      reason = "Service Unavailable";
      break;
    case 504:
      reason = "Gateway Timeout";
      break;
    default:
      break;
  }
  // A code missing from the table gives the number alone: 418 becomes "418".
  if (*reason == '\0') return std::to_string(status);
  return fmt::format("{} {}", status, reason);
}

}  // namespace morva::edge
