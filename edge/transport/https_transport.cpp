// Sending by POST and the listen task of the HTTPS transport.
#include "edge/transport/https_transport.hpp"

#include "base/log.hpp"
#include "base/try.hpp"
#include "edge/transport/https_auth.hpp"
#include "edge/transport/https_server.hpp"

#include <fmt/format.h>

namespace morva::edge {

namespace {

// The refusal token a receiving edge's body leads with ("<token>: ..." or the token alone), when
// it is one of the refusal tokens; empty for any other body (a proxy's page, an older peer's text).
std::string_view body_refusal(std::string_view body) {
  // With no colon, find gives npos and substr takes the whole body, so a bare token works too.
  // "misrouted: the envelope is addressed..." gives "misrouted". The result is a view into the
  // body and lasts only as long as it does.
  const std::string_view lead = body.substr(0, body.find(':'));
  return known_refusal_token(lead) == lead ? lead : std::string_view();
}

}  // namespace

std::expected<std::shared_ptr<HttpsTransport>, TransportError> HttpsTransport::create(
    std::optional<HttpServerConfig> server, HttpClientConfig client_config,
    std::map<std::string, std::string, std::less<>> peer_urls) {
  // Server settings are checked here, so a bad listener configuration fails at construction and
  // not later in listen.
  if (server) {
    MORVA_TRY(check_server_config(*server));
  }
  auto client = HttpsClient::create(client_config);
  MORVA_TRY(client);
  // The constructor is private, so std::make_shared cannot reach it. client_config is moved only
  // now because the client above is built from it.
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
  // The limit itself still passes: 8388608 bytes go out, 8388609 are refused before the client is
  // asked for anything.
  if (envelope.size() > HTTPS_MAX_BODY_BYTES)
    co_return std::unexpected(TransportError::envelope_too_large(envelope.size(), HTTPS_MAX_BODY_BYTES));
  // This copy keeps the client alive across the wait even if the transport is dropped meanwhile;
  // no member is read after the wait.
  std::shared_ptr<HttpsClient> client = client_;
  auto response = co_await client->post(url->second, std::move(envelope));
  MORVA_CO_TRY(response);
  const long status = response->status;
  const auto code = static_cast<std::uint32_t>(status);
  if (status >= 200 && status <= 299) co_return TransportSendOutcome::delivered();
  // 401 and 429 must come before the general 4xx branch: their reasons are worded differently (429
  // leaves the body out) and they carry no refusal token. A 403 with body "misrouted: ..." falls
  // through to that branch and gets the refusal "misrouted".
  if (status == 401) co_return TransportSendOutcome::rejected(code, "HTTP 401: " + response->body);
  if (status == 429) co_return TransportSendOutcome::rejected(code, "HTTP " + http_status_text(status));
  if (status >= 400 && status <= 499)
    co_return TransportSendOutcome::rejected(
        code, fmt::format("HTTP {}: {}", http_status_text(status), response->body),
        body_refusal(response->body));
  // What is left, such as a redirect or a 503, is an error and not a rejection: the peer has not
  // judged the envelope itself.
  co_return std::unexpected(TransportError::io("HTTP " + http_status_text(status)));
}

Awaitable<std::expected<void, TransportError>> HttpsTransport::listen(InboundSender sender) {
  if (server_) co_return co_await serve_https(*server_, std::move(sender), control_);
  log::log_event(HTTP_LOG_TARGET, log::LogLevel::Info,
                 "HTTPS transport in client-only mode; listener parking");
  // Parked for good: a wait that nothing ever signals, holding the sender until the task is dropped.
  Notifier never(co_await asio::this_coro::executor);
  // The loop starts the wait again should it ever return, so the coroutine never runs off its end
  // without a result. Nothing here consults control_.
  for (;;) (void)co_await never.wait_until(SteadyClock::time_point::max());
}

void HttpsTransport::stop_listening() {
  constexpr auto LIMIT = std::chrono::seconds(5);
  // This blocks the calling thread. When the limit runs out, the only trace is this log entry with
  // waited_ms 5000; the caller gets no result to test.
  if (!control_->stop_and_wait(LIMIT))
    log::log_event(
        HTTP_LOG_TARGET, log::LogLevel::Debug, "HTTPS listener not closed within its wait",
        {log::LogField("waited_ms", static_cast<std::int64_t>(std::chrono::milliseconds(LIMIT).count()))});
}

std::expected<AssembledHttps, TransportError> assemble_https_transport(
    const HttpsInitParams& params, std::string_view federation_key_id,
    std::shared_ptr<const persist::federation::FederationDirectory> directory,
    std::function<void(const asio::ip::tcp::endpoint&)> on_listening,
    std::function<void(const TransportError&)> on_listen_failed) {
  AssembledHttps out;
  HttpServerConfig server;
  server.listen_addr = params.listen_addr;
  server.on_listening = std::move(on_listening);
  server.on_listen_failed = std::move(on_listen_failed);
  if (params.dev_self_signed) {
    auto pair = dev_self_signed_pair(federation_key_id, dev_cert_host(params.listen_addr));
    if (!pair)
      return std::unexpected(TransportError::config("mint_dev_self_signed_pair: " + pair.error().message()));
    server.tls_pair = std::move(*pair);
    server.dev_self_signed = true;
  } else {
    // Precondition: without dev_self_signed, params holds both paths.
    server.tls_cert_path = *params.tls_cert_path;
    server.tls_key_path = *params.tls_key_path;
  }
  if (params.bearer_secret) {
    // The settings keep a digest of the secret, not its text. The directory is copied, not moved,
    // because mutual TLS below may need it too.
    server.bearer_auth =
        BearerAuth{std::string(federation_key_id), bearer_secret_digest(*params.bearer_secret), directory};
  }
  if (params.mtls_required) server.directory = directory;
  server.mtls_required = params.mtls_required;
  // With an empty peer map, each send on this transport ends as unreachable at its URL lookup.
  auto transport = HttpsTransport::create(std::move(server), HttpClientConfig{}, {});
  // Whatever kind of error create reports, the caller sees Config; only the message is carried
  // over.
  if (!transport)
    return std::unexpected(TransportError::config("HTTPS transport: " + transport.error().message()));
  out.transport = std::move(*transport);
  return out;
}

// Meant for the code of a rejected send, which is 4xx. The range is not checked: 413 gives
// "client_error", and so would 500.
std::string_view https_rejection_kind(std::uint32_t status) {
  if (status == 401) return "unauthorized";
  if (status == 429) return "rate_limited";
  return "client_error";
}

}  // namespace morva::edge
