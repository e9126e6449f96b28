// `HttpsTransport`: the edge's HTTPS transport ("http"). `send` POSTs one payload, unchanged, to
// the URL configured for its destination and judges the answer; `listen` runs the server when
// the transport has server settings and otherwise parks for good.
//
// Invariants: the transport does not change after construction; its one client is built once
// (TLS material read and checked then) and shared by every send; a payload over 8 MiB never
// opens a connection. Thread safety: sends may run concurrently with each other and `listen`.
#pragma once

#include "edge/transport.hpp"
#include "edge/transport/https_client.hpp"
#include "edge/transport/https_server.hpp"
#include "edge/transport/https_settings.hpp"

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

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
  [[nodiscard]] const std::optional<HttpServerConfig>& server_config() const { return server_; }

  // Ends a running `listen` with success: the server stops listening and closes its
  // connections. Safe from any thread; a later `listen` returns at once.
  void stop_serving() { control_->stop(); }
  // The same, returning once the socket and the connections are closed (at most 5 s).
  void stop_listening() override;

  // What the running server has counted (zero before `listen`).
  [[nodiscard]] const HttpsServerCounters& server_counters() const { return control_->counters(); }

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

// The HTTPS transport of an edge start: the development certificate minted in memory when asked
// for (its host: the listen address, "localhost" when unspecified), server
// settings with mutual TLS as asked, the bearer gate when a secret was given (this edge's key id
// as the audience, the secret required beside each token), a client without identity and with
// the 30-second limit, and no peer URLs. Errors (`Config`): "mint_dev_self_signed_pair: {}",
// "HTTPS transport: {}".
struct AssembledHttps {
  std::shared_ptr<HttpsTransport> transport;
};
// `on_listening` is told the bound address once the server's socket listens, `on_listen_failed`
// the error when it cannot listen.
[[nodiscard]] std::expected<AssembledHttps, TransportError> assemble_https_transport(
    const HttpsInitParams& params, std::string_view federation_key_id,
    std::shared_ptr<const persist::federation::FederationDirectory> directory,
    std::function<void(const asio::ip::tcp::endpoint&)> on_listening = {},
    std::function<void(const TransportError&)> on_listen_failed = {});

// The refusal kind of a rejected send's status: "unauthorized", "rate_limited", "client_error".
[[nodiscard]] std::string_view https_rejection_kind(std::uint32_t status);

}  // namespace morva::edge
