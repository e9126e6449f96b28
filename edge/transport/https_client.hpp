// The HTTPS transport's client: POSTs of a byte body to a URL under one whole-request time-out,
// over pooled connections, trusting the built-in public roots plus the configured extra roots,
// and presenting the configured client identity.
//
// Invariants: the TLS material is read and checked once, at construction; every request runs
// on the client's one transfer thread, so a slow peer never holds a worker of the caller's
// runtime; a request's waiter is woken exactly once (answer, failure, or the client's end). The
// transfer thread ends at the shutdown of any execution context a request came from, before
// that context destroys its services (the thread resumes waits there): from then on a request
// fails as "http client stopped". Thread safety: `post` may be called from any thread at once.
#pragma once

#include "base/bytes.hpp"
#include "edge/async_support.hpp"
#include "edge/edge_error.hpp"
#include "edge/transport/https_settings.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace morva::edge {

struct HttpResponse {
  long status = 0;
  std::string body;  // read for 4xx answers other than 429
};

class HttpsClient {
 public:
  // Errors (configuration): "read ca_pool {}: {}", "parse ca_pool PEM: {}", "client_cert and
  // client_key must be set together (got only one)", "read client_cert {}: {}", "read
  // client_key {}: {}", "parse client identity PEM: {}", "http client build: {}".
  [[nodiscard]] static std::expected<std::shared_ptr<HttpsClient>, TransportError> create(
      const HttpClientConfig& config);

  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;
  ~HttpsClient();

  // One POST with "content-type: application/json". Failures: timeout (the effective time-out),
  // unreachable (no connection, TLS handshake refused), io ("http client stopped" once the
  // client ended, anything else).
  Awaitable<std::expected<HttpResponse, TransportError>> post(std::string url, Bytes body);

  [[nodiscard]] std::chrono::milliseconds timeout() const { return timeout_; }

  struct Impl;

 private:
  HttpsClient(std::shared_ptr<Impl> impl, std::chrono::milliseconds timeout);
  std::shared_ptr<Impl> impl_;
  std::chrono::milliseconds timeout_;
};

// "404 Not Found": the status code and its standard reason phrase.
[[nodiscard]] std::string http_status_text(long status);

}  // namespace morva::edge
