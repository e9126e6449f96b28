// The HTTPS transport's settings and TLS material: the start-up arguments validated into
// `HttpsInitParams`, the server and client settings records, the PEM readers for certificate
// chains and private keys, and the development self-signed certificate with its private
// directory.
//
// Invariants: a validated `HttpsInitParams` has both TLS paths or the development flag, never
// both; a private key file is written 0600 from creation (never wider, not even briefly); every
// file error names the file. TLS material is read once, when a server or client is built.
// Not here: the server and the client themselves, the checks of the two gates.
#pragma once

#include "base/bytes.hpp"
#include "edge/bootstrap.hpp"
#include "edge/edge_error.hpp"

#include <asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::federation {
class FederationDirectory;
}  // namespace morva::persist::federation

namespace morva::edge {

inline constexpr std::string_view HTTP_LOG_TARGET = "morva_edge::transport::http";
inline constexpr std::string_view HTTP_TRANSPORT_ID = "http";
// The largest request body the endpoint takes and the largest payload a send posts.
inline constexpr std::size_t HTTPS_MAX_BODY_BYTES = 8'388'608;

class HttpsInitError {
 public:
  enum class Kind : std::uint8_t { ListenAddr, DevSelfSignedWithPaths, IncompleteKeyPair, NoTlsMaterial };
  HttpsInitError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] std::string message() const;

 private:
  Kind kind_;
  std::string detail_;  // the address parser's text (ListenAddr)
};

struct HttpsInitParams {
  asio::ip::tcp::endpoint listen_addr;
  std::optional<std::string> tls_cert_path;
  std::optional<std::string> tls_key_path;
  std::optional<Bytes> bearer_secret;
  bool mtls_required = false;
  bool dev_self_signed = false;

  // None without a listen address (the other arguments are then ignored). A listen address
  // with neither TLS paths nor the development flag is refused (`NoTlsMaterial`).
  [[nodiscard]] static std::expected<std::optional<HttpsInitParams>, HttpsInitError> parse(
      std::optional<std::string_view> https_listen_addr, std::optional<std::string_view> https_tls_cert_path,
      std::optional<std::string_view> https_tls_key_path, bool https_mtls_required,
      std::optional<ByteView> https_bearer_secret, bool https_dev_self_signed);
};

// The bearer-token gate's settings. A token must name `expected_audience` (the receiving edge)
// and, when a shared secret is configured, the request must present it too.
struct BearerAuth {
  std::string expected_audience;
  std::optional<std::array<std::uint8_t, 32>> secret_sha256;  // of the configured secret
  std::shared_ptr<const persist::federation::FederationDirectory> directory;
  std::chrono::seconds max_token_lifetime{300};
};

// Concurrent requests of one HTTP/2 connection (SETTINGS_MAX_CONCURRENT_STREAMS): a connection
// buffers no more bodies than this many HTTP/1.1 connections would.
inline constexpr std::uint32_t HTTP2_MAX_CONCURRENT_STREAMS = 8;

// How long a client may take over each step, per connection; past a deadline the connection is
// closed. The server's own waits (a full inbound channel) run under none.
struct HttpServerDeadlines {
  // A request head: a connection's first from the end of the handshake, a later one from its
  // first byte.
  std::chrono::milliseconds request_head{10'000};
  // A request body's minimum rate, measured over a sliding window this long: a body still
  // arriving a window after its start must bring `body_min_rate` bytes a second within every
  // window; what it sent before earns it no time.
  std::chrono::milliseconds request_body{30'000};
  std::uint64_t body_min_rate = 4096;  // bytes per second; zero is taken as one
  // A connection with no request arriving (HTTP/1.1 keep-alive; HTTP/2 whatever frames come).
  std::chrono::milliseconds idle{60'000};
  // The bytes of one write taken up by the client.
  std::chrono::milliseconds write{30'000};
};

// A certificate chain and its private key as DER, held in memory only; the key is wiped when the
// last holder lets go.
struct TlsPairDer {
  std::vector<Bytes> chain;
  Bytes key_pkcs8;
  TlsPairDer() = default;
  TlsPairDer(const TlsPairDer&) = delete;
  TlsPairDer& operator=(const TlsPairDer&) = delete;
  ~TlsPairDer();
};

struct HttpServerConfig {
  asio::ip::tcp::endpoint listen_addr;
  std::filesystem::path tls_cert_path;
  std::filesystem::path tls_key_path;
  // Used in place of the two files when set (the development certificate: its key is never
  // written anywhere, so no stop of the process can leave it on a disk).
  std::shared_ptr<const TlsPairDer> tls_pair;
  std::optional<std::filesystem::path> ca_pool;
  std::optional<BearerAuth> bearer_auth;
  std::shared_ptr<const persist::federation::FederationDirectory> directory;
  bool mtls_required = false;
  bool dev_self_signed = false;
  // Open connections at most, and of one client (an IPv4 address, an IPv6 /64) at most. One
  // accepted past either waits, before TLS and within its handshake limit, for a slot: a freed
  // slot goes to the waiting client that holds the fewest, and idle keep-alive connections are
  // closed to make room. The queue holds `max_connections` at most, and of one client its
  // share; one more is closed at once.
  std::size_t max_connections = 128;
  std::size_t max_connections_per_client = 64;
  HttpServerDeadlines deadlines;
  // Request bytes held, across all connections at once, from their first read until the request
  // is answered (queued and waiting for its verdict included); a request that would pass it is
  // refused (503).
  std::size_t max_buffered_bytes = 128 * 1024 * 1024;
  // The part of that budget one client may hold (requests past it are refused the same way).
  std::size_t max_buffered_bytes_per_client = 32 * 1024 * 1024;
  // Told the bound address once the socket listens (tests and benchmarks bind port 0).
  std::function<void(const asio::ip::tcp::endpoint&)> on_listening;
  // Told the error when the socket cannot be opened, bound or set listening (a start waits for
  // one of the two); `serve_https` then returns that error.
  std::function<void(const TransportError&)> on_listen_failed;
};

enum class HttpVersionChoice : std::uint8_t { Negotiate, Http1Only, Http2Only };

struct HttpClientConfig {
  std::optional<std::filesystem::path> ca_pool;
  std::optional<std::filesystem::path> client_cert;
  std::optional<std::filesystem::path> client_key;
  std::chrono::milliseconds timeout{0};  // zero: 30 seconds
  HttpVersionChoice http_version = HttpVersionChoice::Negotiate;
};

// The whole content of a file. Error (`Io`): the system's text for why it could not be read.
[[nodiscard]] std::expected<Bytes, TransportError> read_whole_file(const std::filesystem::path& path);

// The certificates of a PEM file as DER, in file order; other sections are skipped.
// Errors (configuration): "read cert chain {}: {}", "parse cert chain PEM: {}",
// "no certificates parsed from {}".
[[nodiscard]] std::expected<std::vector<Bytes>, TransportError> load_cert_chain(
    const std::filesystem::path& path);

// The certificates of PEM text as DER; "" when the text holds none. Error (`Config`): the PEM
// reader's text.
[[nodiscard]] std::expected<std::vector<Bytes>, TransportError> pem_certificates(ByteView pem);

// The first private key (PKCS#1, PKCS#8 or SEC1) of a PEM file, as PKCS#8 DER. Errors
// (configuration): "read tls key {}: {}", "parse private key PEM: {}", "no private key found in {}".
[[nodiscard]] std::expected<Bytes, TransportError> load_private_key(const std::filesystem::path& path);

// The first private key of PEM text as PKCS#8 DER; none when there is none; the reader's text
// (`Config`) on a syntax error.
[[nodiscard]] std::expected<std::optional<Bytes>, TransportError> pem_private_key(ByteView pem);

struct SelfSignedPem {
  std::string certificate_pem;
  std::string private_key_pem;  // PKCS#8; a secret
};

// A self-signed Ed25519 certificate: common name `common_name`, one subject alternative name
// (an IP entry when `host` parses as an IP address, else a DNS entry), valid from
// 1975-01-01T00:00:00Z to 4096-01-01T00:00:00Z, not a CA. A fresh key unless `seed` is given.
// Errors (`Config`): "key pair generation: {}", "certificate parameters: {}", ...
[[nodiscard]] std::expected<SelfSignedPem, TransportError> self_signed_ed25519(
    std::string_view common_name, std::string_view host,
    std::optional<std::array<std::uint8_t, 32>> seed = std::nullopt);

struct DevCertPaths {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A fresh self_signed_ed25519 pair named `key_id` for `host`, in memory. Errors (configuration):
// the generator step's text, "dev pair PEM: {}".
[[nodiscard]] std::expected<std::shared_ptr<const TlsPairDer>, TransportError> dev_self_signed_pair(
    std::string_view key_id, std::string_view host);

// Writes "dev-self-signed-{key_id}-cert.pem" and "dev-self-signed-{key_id}-key.pem" (0600) into
// `dir`. Errors (configuration): the generator step's text, "write dev cert {}: {}",
// "write dev key {}: {}".
[[nodiscard]] std::expected<DevCertPaths, TransportError> mint_dev_self_signed_pair(
    const std::filesystem::path& dir, std::string_view key_id, std::string_view host);

// A fresh directory (0700) in the system's temporary location, removed with everything in it
// when the last handle goes. Error (`Io`): the system's text.
class PrivateTempDir {
 public:
  [[nodiscard]] static std::expected<std::shared_ptr<PrivateTempDir>, TransportError> create(
      std::string_view prefix);
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  ~PrivateTempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The host a development certificate names for a listen address: its text, or "localhost" for
// the unspecified address.
[[nodiscard]] std::string dev_cert_host(const asio::ip::tcp::endpoint& listen_addr);

}  // namespace morva::edge
