// Sending by POST and the listen task of the HTTPS transport.
#include "edge/transport/https_transport.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "edge/transport/https_server.hpp"

namespace morva::edge {

std::expected<std::shared_ptr<HttpsTransport>, TransportError> HttpsTransport::create(
    std::optional<HttpServerConfig> server, HttpClientConfig client_config,
    std::map<std::string, std::string, std::less<>> peer_urls) {
  auto client = HttpsClient::create(client_config);
  if (!client) return std::unexpected(client.error());
  return std::shared_ptr<HttpsTransport>(new HttpsTransport(std::move(server), std::move(client_config),
                                                            std::move(peer_urls), std::move(*client)));
}

Awaitable<std::expected<TransportSendOutcome, TransportError>> HttpsTransport::send(
    std::string destination_key_id, Bytes envelope) {
  auto url = peer_urls_.find(destination_key_id);
  if (url == peer_urls_.end()) {
    co_return std::unexpected(TransportError::unreachable(
        fmt::format("no HTTPS URL configured for destination_key_id={}", destination_key_id)));
  }
  if (envelope.size() > HTTPS_MAX_BODY_BYTES)
    co_return std::unexpected(TransportError::envelope_too_large(envelope.size(), HTTPS_MAX_BODY_BYTES));
  std::shared_ptr<HttpsClient> client = client_;
  auto response = co_await client->post(url->second, std::move(envelope));
  if (!response) co_return std::unexpected(response.error());
  const long status = response->status;
  const auto code = static_cast<std::uint32_t>(status);
  if (status >= 200 && status <= 299) co_return TransportSendOutcome::delivered();
  if (status == 401) co_return TransportSendOutcome::rejected(code, "HTTP 401: " + response->body);
  if (status == 429) co_return TransportSendOutcome::rejected(code, "HTTP " + http_status_text(status));
  if (status >= 400 && status <= 499)
    co_return TransportSendOutcome::rejected(
        code, fmt::format("HTTP {}: {}", http_status_text(status), response->body));
  co_return std::unexpected(TransportError::io("HTTP " + http_status_text(status)));
}

Awaitable<std::expected<void, TransportError>> HttpsTransport::listen(InboundSender sender) {
  if (server_) co_return co_await serve_https(*server_, std::move(sender), control_);
  log::log_event(HTTP_LOG_TARGET, log::LogLevel::Info,
                 "HTTPS transport in client-only mode; listener parking");
  // Parked for good: a wait that nothing ever signals, holding the sender until the task is dropped.
  Notifier never(co_await asio::this_coro::executor);
  for (;;) (void)co_await never.wait_until(SteadyClock::time_point::max());
}

std::string_view https_rejection_kind(std::uint32_t status) {
  if (status == 401) return "unauthorized";
  if (status == 429) return "rate_limited";
  return "client_error";
}

}  // namespace morva::edge
