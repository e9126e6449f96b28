// `HttpsTransport`: the edge's HTTPS transport ("http"). `send` POSTs one payload, unchanged, to
// the URL configured for its destination and judges the answer; `listen` runs the server when
// the transport has server settings and otherwise parks for good.
//
// Invariants: the transport does not change after construction; its one client is built once
// (TLS material read and checked then) and shared by every send; a payload over 8 MiB never
// opens a connection. Thread safety: sends may run concurrently with each other and `listen`.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "edge/transport.hpp"
#include "edge/transport/https_client.hpp"
#include "edge/transport/https_server.hpp"
#include "edge/transport/https_settings.hpp"

namespace morva::edge {

class HttpsTransport final : public EdgeTransport {
 public:
  // Errors: those of HttpsClient::create.
  [[nodiscard]] static std::expected<std::shared_ptr<HttpsTransport>, TransportError> create(
      std::optional<HttpServerConfig> server, HttpClientConfig client_config,
      std::map<std::string, std::string, std::less<>> peer_urls);

  [[nodiscard]] std::string_view id() const override { return HTTP_TRANSPORT_ID; }

  // Delivered for 2xx; rejected (code: the status, reason: "HTTP 401: {body}", "HTTP 429 Too
  // Many Requests", "HTTP {status}: {body}") for 4xx; failures: unreachable "no HTTPS URL
  // configured for destination_key_id={}", envelope too large, the client's, and io "HTTP
  // {status}" for any other status.
  Awaitable<std::expected<TransportSendOutcome, TransportError>> send(std::string destination_key_id,
                                                                      Bytes envelope) override;

  Awaitable<std::expected<void, TransportError>> listen(InboundSender sender) override;

  [[nodiscard]] const HttpClientConfig& client_config() const { return client_config_; }

  // Ends a running `listen` with success: the server stops listening and closes its
  // connections. Safe from any thread; a later `listen` returns at once.
  void stop_serving() { control_->stop(); }

 private:
  HttpsTransport(std::optional<HttpServerConfig> server, HttpClientConfig client_config,
                 std::map<std::string, std::string, std::less<>> peer_urls,
                 std::shared_ptr<HttpsClient> client)
      : server_(std::move(server)),
        client_config_(std::move(client_config)),
        peer_urls_(std::move(peer_urls)),
        client_(std::move(client)) {}

  std::optional<HttpServerConfig> server_;
  HttpClientConfig client_config_;
  std::map<std::string, std::string, std::less<>> peer_urls_;
  std::shared_ptr<HttpsClient> client_;
  std::shared_ptr<HttpsServerControl> control_ = std::make_shared<HttpsServerControl>();
};

// The refusal kind of a rejected send's status: "unauthorized", "rate_limited", "client_error".
[[nodiscard]] std::string_view https_rejection_kind(std::uint32_t status);

}  // namespace morva::edge
