// The HTTPS transport on loopback: two edges with mutual TLS exchanging signed envelopes over
// HTTP/1.1 and HTTP/2 on one port each; the refusals of the endpoint with their status codes;
// how a send judges the answer it gets.
#include "edge/transport/https_transport.hpp"

#include "base/byte_strings.hpp"
#include "base/test_ports.hpp"
#include "base/test_rows.hpp"
#include "base/test_wait.hpp"
#include "edge/detector/dispatch.hpp"
#include "edge/edge_test_support.hpp"
#include "edge/envelope_signing.hpp"
#include "edge/send_paths.hpp"
#include "edge/transport/https_server.hpp"
#include "edge/transport/https_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace morva::edge {
namespace {
namespace https_transport_cases {

using namespace testing;
namespace ft = persist::federation::testing;

// The in-memory directory with its key reads serialised: handshakes, gates and the inbound
// pipeline read it from several runtime threads at once.
class SharedDirectory final : public ft::FakeDirectory {
 public:
  persist::federation::Result<std::optional<rec::KeyRecord>> lookup_public_key(
      std::string_view key_id) const override {
    std::scoped_lock lock(mutex_);
    return FakeDirectory::lookup_public_key(key_id);
  }
  persist::federation::Result<std::vector<rec::Revocation>> revocations_for(
      std::string_view key_id) const override {
    std::scoped_lock lock(mutex_);
    return FakeDirectory::revocations_for(key_id);
  }

 private:
  mutable std::mutex mutex_;
};

using ::morva::test::free_port;

std::string url_of(unsigned short port, std::string_view path = "/edge/inbound") {
  return fmt::format("https://127.0.0.1:{}{}", port, path);
}

// A server's certificate files, the identity files of a federation key, and a root file that
// trusts the listed servers.
struct Material {
  std::shared_ptr<PrivateTempDir> dir =
      morva::test::must(PrivateTempDir::create("morva-https-wire-"), "the TLS material's directory");
  PemFiles server(const std::string& name) {
    return write_pem_pair(
        dir->path(), name + "-server",
        morva::test::must(self_signed_ed25519(name + "-server", "127.0.0.1"), "a server certificate"));
  }
  PemFiles identity(const std::string& key_id, std::uint8_t seed) {
    return write_pem_pair(dir->path(), key_id + "-" + std::to_string(seed),
                          morva::test::must(self_signed_ed25519(key_id, "127.0.0.1", seed_of(seed)),
                                            "an identity certificate"));
  }
  std::filesystem::path roots(const std::string& name, const std::vector<PemFiles>& servers) {
    std::string all;
    for (const auto& s : servers) {
      std::ifstream in(s.cert);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return write_text(dir->path() / name, all);
  }
};

// Runs a transport's listen on the runtime and waits until its socket listens; the future
// reports the end of `listen`.
std::future<void> start_listening(Runtime& runtime, const std::shared_ptr<EdgeTransport>& transport,
                                  InboundSender sender, std::future<void> listening) {
  auto done = asio::co_spawn(
      runtime.io_context(),
      [transport, sender]() mutable -> Awaitable<void> {
        (void)co_await transport->listen(std::move(sender));
      },
      asio::use_future);
  EXPECT_EQ(listening.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return done;
}

struct HttpsEdges {
  std::shared_ptr<Runtime> runtime = test_runtime();
  Material material;
  TestIdentity alice_id{"alice", 11};
  TestIdentity bob_id{"bob", 12};
  std::shared_ptr<SharedDirectory> directory = std::make_shared<SharedDirectory>();
  PemFiles alice_server = material.server("alice");
  PemFiles bob_server = material.server("bob");
  std::filesystem::path roots = material.roots("roots.pem", {alice_server, bob_server});
  unsigned short alice_port = free_port();
  unsigned short bob_port = free_port();
  std::shared_ptr<FakeOutboundQueue> alice_queue = std::make_shared<FakeOutboundQueue>();
  std::shared_ptr<FakeOutboundQueue> bob_queue = std::make_shared<FakeOutboundQueue>();
  std::shared_ptr<Edge> alice;
  std::shared_ptr<Edge> bob;
  ListenerTasks alice_tasks;
  ListenerTasks bob_tasks;

  explicit HttpsEdges(HttpVersionChoice version) {
    directory->keys.push_back(alice_id.row());
    directory->keys.push_back(bob_id.row());
    std::promise<void> alice_up;
    std::promise<void> bob_up;
    alice = make(alice_id, alice_server, alice_port, {"bob", url_of(bob_port)}, version, alice_up);
    bob = make(bob_id, bob_server, bob_port, {"alice", url_of(alice_port)}, version, bob_up);
    alice_tasks = spawn_listeners(alice, *runtime);
    bob_tasks = spawn_listeners(bob, *runtime);
    EXPECT_EQ(alice_up.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(bob_up.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
  std::vector<std::shared_ptr<HttpsTransport>> transports;

  ~HttpsEdges() {
    for (auto& t : transports) t->stop_serving();
    // Every sender is gone: both loops end.
    if (morva::test::ends_within(alice_tasks.run, "alice's listen loops")) alice_tasks.run.get();
    if (morva::test::ends_within(bob_tasks.run, "bob's listen loops")) bob_tasks.run.get();
  }

  std::shared_ptr<Edge> make(const TestIdentity& id, const PemFiles& server_files, unsigned short port,
                             std::pair<std::string, std::string> peer, HttpVersionChoice version,
                             std::promise<void>& up) {
    HttpServerConfig server;
    server.listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    server.tls_cert_path = server_files.cert;
    server.tls_key_path = server_files.key;
    server.directory = directory;
    server.mtls_required = true;
    server.on_listening = [&up](const asio::ip::tcp::endpoint&) { up.set_value(); };
    const PemFiles own = material.identity(id.key_id, id.key_id == "alice" ? 11 : 12);
    HttpClientConfig client{roots, own.cert, own.key, std::chrono::milliseconds(20'000), version};
    auto transport =
        morva::test::must(HttpsTransport::create(server, client, {{peer.first, peer.second}}), "a transport");
    transports.push_back(transport);
    auto built = build_edge(EdgeBuilder()
                                .with_directory(directory)
                                .with_outbound_queue(id.key_id == "alice" ? alice_queue : bob_queue)
                                .with_local_signer(id.identity)
                                .with_transport(transport)
                                .with_inbound_pipeline(std::make_shared<DispatchPipeline>()));
    return morva::test::must(std::move(built), "an edge");
  }
};

class MutualTls : public ::testing::TestWithParam<HttpVersionChoice> {};

TEST_P(MutualTls, EnvelopesBothWaysAndAnswerFindsItsRequest) {
  HttpsEdges t(GetParam());
  t.bob->register_opaque_handler(
      42, std::make_shared<const OpaqueHandler>([](std::string_view sender, ByteView payload) {
        Bytes echoed(sender.begin(), sender.end());
        echoed.insert(echoed.end(), payload.begin(), payload.end());
        return wire::OpaqueResponse{42, 200, echoed};
      }));
  for (int round = 0; round < 3; ++round) {  // pooled connections carry later requests
    auto answer =
        run_on(*t.runtime, send_opaque_request(t.alice, "bob", 42, Bytes{'!'}, std::chrono::seconds(20)));
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(answer->payload, (Bytes{'a', 'l', 'i', 'c', 'e', '!'}));
  }
  EXPECT_EQ(t.bob->metrics().snapshot().envelopes_received_total.at("OpaqueRequest"), 3u);
  EXPECT_EQ(t.alice->metrics().snapshot().envelopes_received_total.at("OpaqueResponse"), 3u);
}

// A signed envelope of `from`, addressed to `to`, as a transport sends it.
Bytes envelope_of(const TestIdentity& from, const std::string& to, const json::Value& body) {
  auto env = build_envelope(wire::MessageType::OpaqueEvent, from.key_id, to, body, std::nullopt);
  EXPECT_TRUE(env);
  EXPECT_TRUE(sign_envelope(*from.identity, *env));
  std::string text;
  env->to_writer(text);
  return to_bytes(text);
}

json::Value event_body(std::uint32_t kind) {
  return json::to_value(wire::OpaqueEvent{kind, Bytes{'h', 'i'}});
}

// Alice's acknowledgement was lost and she sends the event again, freshly signed over the same
// body and message id: bob's subscriber sees it once, and bob's answer is queued again for alice.
TEST_P(MutualTls, AResentDurableEventReachesTheSubscriberOnceAndIsAnsweredAgain) {
  HttpsEdges t(GetParam());
  auto [events_id, events] = t.bob->subscribe_opaque(1);
  auto [markers_id, markers] = t.bob->subscribe_opaque(2);
  const auto send = [&](const Bytes& envelope) {
    auto sent = run_on(*t.runtime, t.transports.front()->send("bob", envelope));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(sent->kind, TransportSendOutcome::Kind::Delivered);
  };
  const json::Value body = event_body(1);
  const Bytes first = envelope_of(t.alice_id, "bob", body);
  send(first);
  ASSERT_TRUE(events.recv_for(std::chrono::seconds(20)));
  DurableSendOptions ack;
  ack.in_reply_to = digest_of(wire::EdgeEnvelope::from_slice(first)->body);
  auto answer = send_durable(*t.bob, "alice", wire::MessageType::OpaqueEvent, event_body(99), ack);
  ASSERT_TRUE(answer) << answer.error().message();
  t.bob_queue->set_status(answer->queue_id, rec::OutboundStatus::Delivered);  // sent, then lost

  // The resend as alice's dispatcher makes it: freshly timed and signed, the same message id.
  auto resent = reseal_envelope(*t.alice_id.identity, first);
  ASSERT_TRUE(resent && *resent);
  send(**resent);
  // Bob's inbound loop is serial: once this marker is delivered, the resend was dispatched.
  send(envelope_of(t.alice_id, "bob", event_body(2)));
  ASSERT_TRUE(markers.recv_for(std::chrono::seconds(20)));
  EXPECT_FALSE(events.recv_for(std::chrono::milliseconds(0)));
  {
    std::scoped_lock lock(t.bob_queue->mutex);
    ASSERT_EQ(t.bob_queue->rows.size(), 2u);
    EXPECT_EQ(t.bob_queue->rows[1].destination_key_id, "alice");
    EXPECT_EQ(t.bob_queue->rows[1].envelope_bytes, t.bob_queue->rows[0].envelope_bytes);
  }
  // The same payload sent again is a message of its own.
  send(envelope_of(t.alice_id, "bob", body));
  EXPECT_TRUE(events.recv_for(std::chrono::seconds(20)));
}

INSTANTIATE_TEST_SUITE_P(Versions, MutualTls,
                         ::testing::Values(HttpVersionChoice::Http1Only, HttpVersionChoice::Http2Only,
                                           HttpVersionChoice::Negotiate));

// Whose certificate a raw client shows, and which roots it trusts.
enum class Shown : std::uint8_t { RegisteredKey, OtherKey, Nothing };

struct HandshakeCase {
  const char* name;
  Shown shown;
  bool other_roots;  // trusts another server's certificate only
  long version;
  CURLcode expected;  // CURLE_OK: any failure without an HTTP answer
};

const std::vector<HandshakeCase>& handshake_cases() {
  static const std::vector<HandshakeCase> cases{
      {"registered key", Shown::RegisteredKey, false, CURL_HTTP_VERSION_2TLS, CURLE_OK},
      {"no client certificate", Shown::Nothing, false, CURL_HTTP_VERSION_1_1, CURLE_OK},
      {"key not the registered one", Shown::OtherKey, false, CURL_HTTP_VERSION_1_1, CURLE_OK},
      {"server not under the client's roots", Shown::RegisteredKey, true, CURL_HTTP_VERSION_1_1,
       CURLE_PEER_FAILED_VERIFICATION},
  };
  return cases;
}

class MutualTlsRefusals : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(MutualTlsRefusals, HandshakeLevelRefusalsReachNoEndpoint) {
  const HandshakeCase& c = GetParam();
  HttpsEdges t(HttpVersionChoice::Negotiate);
  std::optional<PemFiles> shown;
  if (c.shown == Shown::RegisteredKey) shown = t.material.identity("alice", 11);
  if (c.shown == Shown::OtherKey) shown = t.material.identity("alice", 99);  // names alice, holds another key
  const std::string roots = c.other_roots ? t.material.server("other").cert.string() : t.roots.string();
  const RawAnswer answer = RawClient{roots, shown, c.version}.post(url_of(t.bob_port), "not an envelope");
  if (std::string_view(c.name) == "registered key") {
    // Past the handshake the edge judges the body, and this one is no envelope.
    EXPECT_EQ(answer.status, 400) << curl_easy_strerror(answer.error);
    return;
  }
  EXPECT_EQ(answer.status, 0);
  EXPECT_NE(answer.error, CURLE_OK);
  if (c.expected != CURLE_OK) {
    EXPECT_EQ(answer.error, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MutualTlsRefusals, ::testing::ValuesIn(handshake_cases()),
                         morva::test::row_names(handshake_cases(), &HandshakeCase::name));

// The transport's own send reports a refused server certificate as unreachable.
TEST(MutualTlsRefusal, ARefusedServerCertificateIsUnreachable) {
  HttpsEdges t(HttpVersionChoice::Negotiate);
  PemFiles other_server = t.material.server("other");
  auto wrong_roots = HttpsTransport::create(std::nullopt, {other_server.cert, std::nullopt, std::nullopt},
                                            {{"bob", url_of(t.bob_port)}});
  ASSERT_TRUE(wrong_roots);
  auto sent = run_on(*t.runtime, (*wrong_roots)->send("bob", Bytes{'x'}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), TransportError::Kind::Unreachable) << sent.error().message();
}

// 202 is the receiving edge's word that it took the envelope: one it refuses is no delivery (a
// durable row sent so is retried, never marked delivered), and the answer says why.
TEST_P(MutualTls, OnlyAnEnvelopeTheReceiverTookIsDelivered) {
  HttpsEdges t(GetParam());
  const TestIdentity stranger("stranger", 77);  // not in the directory
  const Bytes taken = envelope_of(t.alice_id, "bob", event_body(1));
  Bytes forged = envelope_of(t.alice_id, "bob", event_body(2));
  auto parsed = wire::EdgeEnvelope::from_slice(forged);
  ASSERT_TRUE(parsed);
  parsed->body = wire::EdgeEnvelope::from_slice(envelope_of(t.alice_id, "bob", event_body(3)))->body;
  std::string forged_text;
  parsed->to_writer(forged_text);
  const std::string junk = "not an envelope";
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t refused;  // 0: delivered
    ::testing::Matcher<const std::string&> reason;
    std::string refusal = {};  // the token the sender takes from the body
  };
  const std::vector<Case> cases{
      {"taken", taken, 0, ::testing::_},
      {"not an envelope", to_bytes(junk), 400,
       ::testing::AllOf(::testing::StartsWith(
                            "HTTP 400 Bad Request: schema_invalid: the receiver could not read the envelope: "
                            "envelope parse: "),
                        ::testing::EndsWith("; send a signed envelope as an edge writes it")),
       "schema_invalid"},
      {"unknown signer", envelope_of(stranger, "bob", event_body(1)), 403,
       ::testing::Eq(
           "HTTP 403 Forbidden: unknown_key: sender key not registered at the receiver (key_id=stranger); "
           "register it there with Engine.register_federation_key() (its signed key record)"),
       "unknown_key"},
      {"for another edge", envelope_of(t.alice_id, "carol", event_body(1)), 403,
       ::testing::Eq("HTTP 403 Forbidden: misrouted: the envelope is addressed to another edge "
                     "(destination_key_id=carol); send it to that edge's own address"),
       "misrouted"},
      {"signatures over another body", to_bytes(forged_text), 403,
       ::testing::AllOf(
           ::testing::StartsWith(
               "HTTP 403 Forbidden: signature_mismatch: the envelope's signatures do not verify "
               "against the key the receiver holds (key_id=alice): "),
           ::testing::EndsWith(
               "; sign it with the key registered there under that key_id (its Ed25519 and ML-DSA-65 "
               "halves)")),
       "signature_mismatch"},
      {"the taken one replayed", taken, 403,
       ::testing::StartsWith(
           "HTTP 403 Forbidden: replay_detected: the receiver has taken these signed bytes already, "
           "or their sent_at lies outside its replay window (key_id=alice); "),
       "replay_detected"},
  };
  for (const Case& c : cases) {
    auto sent = run_on(*t.runtime, t.transports.front()->send("bob", c.bytes));
    ASSERT_TRUE(sent) << c.name << ": " << sent.error().message();
    if (c.refused == 0) {
      EXPECT_EQ(sent->kind, TransportSendOutcome::Kind::Delivered) << c.name;
      continue;
    }
    EXPECT_EQ(sent->kind, TransportSendOutcome::Kind::Rejected) << c.name;
    EXPECT_EQ(sent->code, c.refused) << c.name;
    EXPECT_THAT(sent->reason, c.reason) << c.name;
    EXPECT_EQ(sent->refusal, c.refusal) << c.name;
  }
}

// A server with the bearer block, feeding a bare inbound channel: the bearer gate alone, or mutual
// TLS beside the block (the certificate is then the only check; the block lends its directory).
struct BearerServer {
  std::shared_ptr<Runtime> runtime = test_runtime();
  Material material;
  PemFiles server_files = material.server("gate");
  std::shared_ptr<SharedDirectory> directory = std::make_shared<SharedDirectory>();
  unsigned short port = free_port();
  std::optional<InboundReceiver> receiver;
  std::shared_ptr<HttpsTransport> transport;
  std::future<void> listen_done;

  explicit BearerServer(bool mutual_tls = false) {
    TestIdentity alice("alice", 11);
    TestIdentity revoked("revoked", 13);
    directory->keys.push_back(alice.row());
    directory->keys.push_back(revoked.row());
    directory->revoke_key("revoked", Timestamp::from_unix_seconds(1'500'000'000));
    HttpServerConfig server;
    server.listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    server.tls_cert_path = server_files.cert;
    server.tls_key_path = server_files.key;
    server.bearer_auth = BearerAuth{"bob", std::nullopt, directory, std::chrono::seconds(300)};
    server.mtls_required = mutual_tls;
    std::promise<void> up;
    server.on_listening = [&up](const asio::ip::tcp::endpoint&) { up.set_value(); };
    transport = morva::test::must(
        HttpsTransport::create(server, {server_files.cert, std::nullopt, std::nullopt},
                               {{"bob", url_of(port)}, {"bob-elsewhere", url_of(port, "/other")}}),
        "the bearer server's transport");
    auto [sender, rx] = make_inbound_channel(runtime->io_context().get_executor(), 4);
    receiver.emplace(std::move(rx));
    listen_done = start_listening(*runtime, transport, std::move(sender), up.get_future());
  }
  ~BearerServer() {
    transport->stop_serving();
    if (morva::test::ends_within(listen_done, "the bearer server's listen loop")) listen_done.get();
  }
  std::string token(std::int64_t exp_offset = 100, std::uint8_t seed = 11) const {
    const std::int64_t now = Timestamp::now().unix_seconds();
    return mint_token(eddsa_header("alice"), claims_json("alice", "bob", now - 5, now + exp_offset),
                      seed_of(seed));
  }
};

// The HTTP versions a raw client asks for, by name.
const std::vector<std::pair<const char*, long>>& client_versions() {
  static const std::vector<std::pair<const char*, long>> versions{{"HTTP/1.1", CURL_HTTP_VERSION_1_1},
                                                                  {"HTTP/2", CURL_HTTP_VERSION_2TLS}};
  return versions;
}

// The bearer token a request carries.
enum class BearerToken : std::uint8_t { None, Valid, OtherSigner, Expired };

struct BearerCase {
  const char* name;
  std::string path;
  std::string method;
  std::size_t body_size;
  BearerToken token;
  bool chunked;
  long status;
  std::string body_prefix;
  bool queued;
};

struct BearerRow {
  std::string name;
  BearerCase c;
  long version;
};

// Every case over both versions, each request on one port.
const std::vector<BearerRow>& bearer_rows() {
  static const std::string limit_text = "Failed to buffer the request body: length limit exceeded";
  static const std::vector<BearerCase> cases{
      {"accepted", "/edge/inbound", "POST", 10, BearerToken::Valid, false, 202, "", true},
      {"exactly the limit", "/edge/inbound", "POST", HTTPS_MAX_BODY_BYTES, BearerToken::Valid, false, 202, "",
       true},
      {"one byte over, even with no token", "/edge/inbound", "POST", HTTPS_MAX_BODY_BYTES + 1,
       BearerToken::None, false, 413, limit_text, false},
      // Without a declared length (chunks on HTTP/1.1, bare DATA frames on HTTP/2) the limit
      // applies while the body arrives.
      {"undeclared length within", "/edge/inbound", "POST", 1000, BearerToken::Valid, true, 202, "", true},
      {"undeclared length past the limit", "/edge/inbound", "POST", HTTPS_MAX_BODY_BYTES + 1,
       BearerToken::Valid, true, 413, limit_text, false},
      {"no token", "/edge/inbound", "POST", 10, BearerToken::None, false, 401,
       "missing Authorization header; expected \"Authorization: Bearer <JWT>\"", false},
      {"bad token", "/edge/inbound", "POST", 10, BearerToken::OtherSigner, false, 401,
       "jwt decode: InvalidSignature", false},
      {"expired token", "/edge/inbound", "POST", 10, BearerToken::Expired, false, 401,
       "jwt decode: ExpiredSignature", false},
      // Both versions name the route in the body.
      {"GET", "/edge/inbound", "GET", 0, BearerToken::Valid, false, 405,
       "method not allowed: the only route is POST /edge/inbound", false},
      {"trailing slash", "/edge/inbound/", "POST", 10, BearerToken::Valid, false, 404,
       "not found: the only route is POST /edge/inbound", false},
      {"the root", "/", "GET", 0, BearerToken::None, false, 404,
       "not found: the only route is POST /edge/inbound", false},
  };
  static const std::vector<BearerRow> rows = [] {
    std::vector<BearerRow> out;
    for (const auto& [version_name, version] : client_versions())
      for (const BearerCase& c : cases)
        out.push_back({fmt::format("{} {}", c.name, version_name), c, version});
    return out;
  }();
  return rows;
}

class BearerEndpoint : public ::testing::TestWithParam<BearerRow> {};

TEST_P(BearerEndpoint, RefusalsAndAcceptanceOnOnePortOverBothVersions) {
  const BearerCase& c = GetParam().c;
  const long version = GetParam().version;
  BearerServer s;
  std::vector<std::string> headers;
  if (c.token == BearerToken::Valid) headers.push_back("Authorization: Bearer " + s.token());
  if (c.token == BearerToken::OtherSigner) headers.push_back("Authorization: Bearer " + s.token(100, 12));
  if (c.token == BearerToken::Expired) headers.push_back("Authorization: Bearer " + s.token(-120));
  if (c.chunked) headers.emplace_back("Transfer-Encoding: chunked");
  RawClient client{s.server_files.cert.string(), std::nullopt, version};
  const std::string body(c.body_size, 'e');
  const RawAnswer answer = client.post(url_of(s.port, c.path), body, headers, c.method);
  EXPECT_EQ(answer.status, c.status) << curl_easy_strerror(answer.error);
  EXPECT_EQ(answer.http_version,
            version == CURL_HTTP_VERSION_1_1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2_0);
  EXPECT_TRUE(answer.body.starts_with(c.body_prefix)) << answer.body;
  auto frame = s.receiver->try_receive();
  EXPECT_EQ(frame.has_value(), c.queued);
  if (frame) {
    EXPECT_EQ(frame->bytes.size(), c.body_size);
    EXPECT_EQ(frame->peer_text, std::optional<std::string>("alice"));
    EXPECT_EQ(frame->transport_id, "http");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, BearerEndpoint, ::testing::ValuesIn(bearer_rows()),
                         morva::test::row_names(bearer_rows(), &BearerRow::name));

// No listener loop left: a valid request is answered 503.
TEST(BearerEndpointAlone, AValidRequestWithNoListenerLoopIs503) {
  BearerServer s;
  s.receiver.reset();
  RawClient client{s.server_files.cert.string(), std::nullopt, CURL_HTTP_VERSION_1_1};
  EXPECT_EQ(client.post(url_of(s.port), "x", {"Authorization: Bearer " + s.token()}).status, 503);
}

// The client identity a mutual-TLS request shows.
enum class ClientIdentity : std::uint8_t { Registered, OtherKey, UnknownKeyId, Revoked, Nothing };

struct CertifiedCase {
  const char* name;
  ClientIdentity identity;
  std::vector<std::string> headers;
  bool queued;  // else refused in the handshake, with no HTTP answer
};

struct CertifiedRow {
  std::string name;
  CertifiedCase c;
  long version;
};

const std::vector<CertifiedRow>& certified_rows() {
  static const std::vector<CertifiedCase> cases{
      {"registered key, no token", ClientIdentity::Registered, {}, true},
      {"registered key, a token that would fail",
       ClientIdentity::Registered,
       {"Authorization: Bearer nonsense"},
       true},
      {"key not the registered one", ClientIdentity::OtherKey, {}, false},
      {"unknown key id", ClientIdentity::UnknownKeyId, {}, false},
      {"revoked key", ClientIdentity::Revoked, {}, false},
      {"no client certificate", ClientIdentity::Nothing, {}, false},
  };
  static const std::vector<CertifiedRow> rows = [] {
    std::vector<CertifiedRow> out;
    for (const auto& [version_name, version] : client_versions())
      for (const CertifiedCase& c : cases)
        out.push_back({fmt::format("{} {}", c.name, version_name), c, version});
    return out;
  }();
  return rows;
}

class MutualTlsEndpoint : public ::testing::TestWithParam<CertifiedRow> {};

TEST_P(MutualTlsEndpoint, FramesCarryTheCertifiedKeyIdOverBothVersions) {
  const CertifiedCase& c = GetParam().c;
  BearerServer s(true);
  std::optional<PemFiles> identity;
  if (c.identity == ClientIdentity::Registered) identity = s.material.identity("alice", 11);
  if (c.identity == ClientIdentity::OtherKey) identity = s.material.identity("alice", 99);
  if (c.identity == ClientIdentity::UnknownKeyId) identity = s.material.identity("carol", 14);
  if (c.identity == ClientIdentity::Revoked) identity = s.material.identity("revoked", 13);
  RawClient client{s.server_files.cert.string(), identity, GetParam().version};
  const RawAnswer answer = client.post(url_of(s.port), "not an envelope", c.headers);
  EXPECT_EQ(answer.status, c.queued ? 202 : 0) << curl_easy_strerror(answer.error);
  auto frame = s.receiver->try_receive();
  ASSERT_EQ(frame.has_value(), c.queued);
  if (frame) {
    EXPECT_EQ(frame->peer_text, std::optional<std::string>("alice"));
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, MutualTlsEndpoint, ::testing::ValuesIn(certified_rows()),
                         morva::test::row_names(certified_rows(), &CertifiedRow::name));

// Replication frames as the edge's inbound loop hands them on.
class RecordingReplicationSink final : public ReplicationFrameSink {
 public:
  void replication_frame(const std::string& sender_key_id, Bytes frame) override {
    std::scoped_lock lock(mutex_);
    if (!seen_) first_.set_value({sender_key_id, std::move(frame)});
    seen_ = true;
  }
  std::future<std::pair<std::string, Bytes>> first() { return first_.get_future(); }

 private:
  std::mutex mutex_;  // guards seen_, first_
  bool seen_ = false;
  std::promise<std::pair<std::string, Bytes>> first_;
};

TEST_P(MutualTls, ReplicationFrameReachesTheSinkWithItsSender) {
  HttpsEdges t(GetParam());
  auto sink = std::make_shared<RecordingReplicationSink>();
  auto first = sink->first();
  t.bob->set_replication_frame_sink(sink);
  const std::string text = "MRPL\x01{}";
  const Bytes frame(text.begin(), text.end());
  auto sent = run_on(*t.runtime, t.transports[0]->send("bob", frame));
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_EQ(sent->kind, TransportSendOutcome::Kind::Delivered);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const auto [sender, bytes] = first.get();
  EXPECT_EQ(sender, "alice");
  EXPECT_EQ(bytes, frame);
}

// A server without gates whose inbound channel a task drains, and a sending transport. `tweak`
// changes the server's settings; `drain_every`, when set, makes the listener loop slow: it takes
// what is queued only that often.
struct OpenServer {
  std::shared_ptr<Runtime> runtime = test_runtime();
  Material material;
  PemFiles server_files = material.server("open");
  unsigned short port = free_port();
  std::shared_ptr<HttpsTransport> transport;
  std::future<void> listen_done;
  std::future<std::size_t> drained;

  explicit OpenServer(const std::function<void(HttpServerConfig&)>& tweak = {}, std::size_t channel = 64,
                      std::chrono::milliseconds drain_every = {}) {
    HttpServerConfig server;
    server.listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
    server.tls_cert_path = server_files.cert;
    server.tls_key_path = server_files.key;
    std::promise<void> up;
    server.on_listening = [&up](const asio::ip::tcp::endpoint&) { up.set_value(); };
    if (tweak) tweak(server);
    transport =
        morva::test::must(HttpsTransport::create(server, {server_files.cert, std::nullopt, std::nullopt}, {}),
                          "the open server's transport");
    auto [sender, rx] = make_inbound_channel(runtime->io_context().get_executor(), channel);
    drained = asio::co_spawn(
        runtime->io_context(),
        [r = std::move(rx), drain_every]() mutable -> Awaitable<std::size_t> {
          std::size_t frames = 0;
          while (co_await r.receive()) {
            ++frames;
            if (drain_every.count() == 0) continue;
            asio::steady_timer pause(co_await asio::this_coro::executor, drain_every);
            (void)co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            while (r.try_receive()) ++frames;
          }
          co_return frames;
        },
        asio::use_future);
    listen_done = start_listening(*runtime, transport, std::move(sender), up.get_future());
  }
  ~OpenServer() {
    if (listen_done.valid()) frames_after_stop();
  }
  // Stops the server; the number of frames it queued.
  std::size_t frames_after_stop() {
    transport->stop_serving();
    if (morva::test::ends_within(listen_done, "the open server's listen loop")) listen_done.get();
    if (!morva::test::ends_within(drained, "the open server's drain")) return 0;
    return drained.get();
  }
  std::shared_ptr<HttpsTransport> sender(HttpVersionChoice version,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return morva::test::must(
        HttpsTransport::create(std::nullopt,
                               {server_files.cert, std::nullopt, std::nullopt, timeout, version},
                               {{"peer", url_of(port)}}),
        "a sender");
  }
};

// Well past the thousand resets after which nghttp2's guard would end a connection.
TEST(HttpsSend, ManySendsShareOneHttp2Connection) {
  OpenServer s;
  auto client = s.sender(HttpVersionChoice::Http2Only);
  int failed = 0;
  for (int i = 0; i < 1500 && failed < 3; ++i) {
    auto sent = run_on(*s.runtime, client->send("peer", Bytes(200, 'e')));
    if (!sent || sent->kind != TransportSendOutcome::Kind::Delivered) {
      ++failed;
      ADD_FAILURE() << "send " << i << ": " << (sent ? sent->reason : sent.error().message());
    }
  }
  const HttpsServerCounters& seen = s.transport->server_counters();
  EXPECT_EQ(seen.connections_accepted.load(), 1u);
  EXPECT_EQ(seen.http2_resets_of_open_streams.load(), 0u);
}

// Bursts of sends to one peer over HTTP/1.1, with quiet spells of one send at a time between
// them, run on the connections the first burst opened: a connection dropped between bursts costs
// a handshake on the one transfer thread, which every other send then waits for.
TEST(HttpsSend, BurstsToOnePeerOverHttp1KeepTheirConnections) {
  constexpr int WIDTH = 8;
  OpenServer s;
  auto client = s.sender(HttpVersionChoice::Http1Only);
  std::atomic<int> failed{0};
  const auto one_sender = [&]() -> Awaitable<void> {
    for (int i = 0; i < 3; ++i) {
      auto sent = co_await client->send("peer", Bytes(200, 'b'));
      if (!sent || sent->kind != TransportSendOutcome::Kind::Delivered) ++failed;
    }
  };
  for (int round = 0; round < 4; ++round) {
    auto alone = run_on(*s.runtime, client->send("peer", Bytes(200, 'a')));
    ASSERT_TRUE(alone && alone->kind == TransportSendOutcome::Kind::Delivered);
    std::vector<std::future<void>> burst;
    for (int i = 0; i < WIDTH; ++i)
      burst.push_back(asio::co_spawn(s.runtime->io_context(), one_sender(), asio::use_future));
    for (auto& f : burst) f.get();
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_LE(s.transport->server_counters().connections_accepted.load(), std::uint64_t{WIDTH});
}

TEST(HttpsServerLimits, StreamsPerHttp2ConnectionAreBounded) {
  OpenServer s;
  const Http2Burst burst = http2_burst(s.port, s.server_files.cert.string(), 20);
  EXPECT_EQ(burst.answered_202, static_cast<int>(HTTP2_MAX_CONCURRENT_STREAMS));
  EXPECT_EQ(burst.refused, 20 - static_cast<int>(HTTP2_MAX_CONCURRENT_STREAMS));
  EXPECT_EQ(burst.other, 0);
  EXPECT_EQ(s.frames_after_stop(), HTTP2_MAX_CONCURRENT_STREAMS);
}

TEST(HttpsServerLimits, ConnectionsPastTheLimitAreRefused) {
  OpenServer s([](HttpServerConfig& c) { c.max_connections = 2; });
  const std::string ca = s.server_files.cert.string();
  auto first = std::make_unique<TlsConnection>(s.port, ca);
  auto second = std::make_unique<TlsConnection>(s.port, ca);
  ASSERT_FALSE(first->error) << first->error.message();
  ASSERT_FALSE(second->error) << second->error.message();
  // Past the limit a connection waits for a slot; past the queue (as long as the limit) it is
  // refused at once.
  std::vector<std::future<bool>> waiting;  // whether each was served in the end
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      TlsConnection c(s.port, ca);
      return !c.error && c.post("w") == "HTTP/1.1 202 Accepted";
    }));
  }
  const auto until = SteadyClock::now() + std::chrono::seconds(20);
  while (s.transport->server_counters().connections_waiting.load() < 2 && SteadyClock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  TlsConnection fifth(s.port, ca);
  EXPECT_TRUE(fifth.error) << "a fifth connection completed its handshake";
  EXPECT_EQ(s.transport->server_counters().connections_refused.load(), 1u);
  // The connections held are served as before; the waiting ones once slots free.
  EXPECT_EQ(first->post("x"), "HTTP/1.1 202 Accepted");
  first.reset();
  for (auto& w : waiting) EXPECT_TRUE(w.get());
  // Once one ends, a new one is taken (the server notices the close on its own time).
  second.reset();
  bool taken = false;
  for (int attempt = 0; attempt < 100 && !taken; ++attempt) {
    TlsConnection next(s.port, ca);
    taken = !next.error && next.post("y") == "HTTP/1.1 202 Accepted";
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(taken);
}

// What h2load saw: a few HTTP/2 connections with many requests each, behind a listener loop slow
// enough to keep the inbound channel full (the connections' requests wait for room together).
// Every request is answered; none is left waiting after its client.
TEST(HttpsServerLimits, ManyRequestsOverFewHttp2ConnectionsNeverHang) {
  OpenServer s({}, 4, std::chrono::milliseconds(2));
  constexpr int CONNECTIONS = 4;
  constexpr int EACH = 600;
  std::vector<std::future<int>> loads;
  for (int i = 0; i < CONNECTIONS; ++i)
    loads.push_back(std::async(std::launch::async,
                               [&s] { return http2_load(s.port, s.server_files.cert.string(), EACH, 8); }));
  for (auto& load : loads) EXPECT_EQ(load.get(), EACH);
  EXPECT_EQ(s.frames_after_stop(), static_cast<std::size_t>(CONNECTIONS * EACH));
}

// The same load through our own client: four transports, eight sends at a time each, all over
// HTTP/2 behind the slow listener loop. Every send is delivered within its time-out (a client
// that opened a connection per send, each waiting on the full channel, saw time-outs).
TEST(HttpsServerLimits, ManySendsOverFewHttp2ClientsAllDelivered) {
  OpenServer s({}, 4, std::chrono::milliseconds(2));
  constexpr int CLIENTS = 4;
  constexpr int CONCURRENT = 8;
  constexpr int EACH = 40;
  std::atomic<int> delivered{0};
  std::vector<std::string> failures;
  std::mutex failures_lock;
  std::vector<std::shared_ptr<HttpsTransport>> clients;
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(s.sender(HttpVersionChoice::Http2Only, std::chrono::seconds(5)));
    for (int j = 0; j < CONCURRENT; ++j) {
      tasks.push_back(asio::co_spawn(
          s.runtime->io_context(),
          [client = clients.back(), &delivered, &failures, &failures_lock]() -> Awaitable<void> {
            for (int k = 0; k < EACH; ++k) {
              auto sent = co_await client->send("peer", Bytes(64, 'h'));

              if (!sent || sent->kind != TransportSendOutcome::Kind::Delivered) {
                std::scoped_lock lock(failures_lock);
                failures.push_back(sent ? sent->reason : sent.error().message());
                continue;
              }
              ++delivered;
            }
          },
          asio::use_future));
    }
  }
  for (auto& task : tasks) ASSERT_EQ(task.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_EQ(delivered.load(), CLIENTS * CONCURRENT * EACH);
  EXPECT_EQ(s.frames_after_stop(), static_cast<std::size_t>(delivered.load()));
  // One connection per client: requests sent together share it rather than each opening one.
  EXPECT_EQ(s.transport->server_counters().connections_accepted.load(), static_cast<std::uint64_t>(CLIENTS));
}

HttpServerDeadlines short_deadlines() {
  using std::chrono::milliseconds;
  return {milliseconds(300), milliseconds(300), 1000, milliseconds(300), milliseconds(300)};
}

std::string post_head(std::size_t length) {
  return fmt::format("POST /edge/inbound HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: {}\r\n\r\n", length);
}

// Everything the server sends until it ends the connection, and how the end came.
struct Ending {
  std::string bytes;
  asio::error_code error;
  SteadyClock::duration after{};
};

Ending read_to_end(TlsConnection& c) {
  Ending end;
  const auto started = SteadyClock::now();
  std::array<char, 4096> buffer{};
  while (!end.error) {
    const std::size_t n = c.stream.read_some(asio::buffer(buffer), end.error);
    end.bytes.append(buffer.data(), n);
  }
  end.after = SteadyClock::now() - started;
  return end;
}

// A client that goes quiet (before its head ends, in its body, between requests) is closed at
// its deadline, and the slots such clients hold are free again for others.
TEST(HttpsServerDeadlines, QuietClientsAreClosedAndTheirSlotsFreed) {
  OpenServer s([](HttpServerConfig& c) {
    c.max_connections = 2;
    c.deadlines = short_deadlines();
  });
  const std::string ca = s.server_files.cert.string();
  struct Case {
    const char* name;
    std::string sent;
    std::string answer;  // the start of what the server sends first
  };
  const std::vector<Case> cases{
      {"one byte of a head", "P", ""},
      {"a head and part of its body", post_head(100'000) + "0123456789", ""},
      {"a whole request, then idle keep-alive", post_head(1) + "x", "HTTP/1.1 202 Accepted"},
  };
  for (const auto& c : cases) {
    TlsConnection connection(s.port, ca);
    ASSERT_FALSE(connection.error) << c.name << ": " << connection.error.message();
    asio::write(connection.stream, asio::buffer(c.sent), connection.error);
    ASSERT_FALSE(connection.error) << c.name;
    const Ending end = read_to_end(connection);
    EXPECT_TRUE(end.bytes.starts_with(c.answer)) << c.name << ": " << end.bytes;
    // Closed by the server, not given up on by this client's 20-second read limit.
    EXPECT_NE(end.error, asio::error::would_block) << c.name;
    EXPECT_NE(end.error, asio::error::try_again) << c.name;
    EXPECT_LT(end.after, std::chrono::seconds(10)) << c.name;
  }
  // Both slots held by clients that sent one byte each: a new client is served once they go.
  std::vector<std::unique_ptr<TlsConnection>> quiet;
  for (int i = 0; i < 2; ++i) {
    quiet.push_back(std::make_unique<TlsConnection>(s.port, ca));
    ASSERT_FALSE(quiet.back()->error) << quiet.back()->error.message();
    asio::write(quiet.back()->stream, asio::buffer(std::string_view("P")), quiet.back()->error);
  }
  bool served = false;
  const auto until = SteadyClock::now() + std::chrono::seconds(10);
  while (!served && SteadyClock::now() < until) {
    TlsConnection next(s.port, ca);
    served = !next.error && next.post("y") == "HTTP/1.1 202 Accepted";
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(served);
  EXPECT_GE(s.transport->server_counters().connections_timed_out.load(),
            4u);  // the second quiet one may go later
}

// PINGs keep no HTTP/2 connection: one that never reads their replies is closed when idle.
TEST(HttpsServerDeadlines, Http2ConnectionThatOnlyPingsIsClosed) {
  OpenServer s([](HttpServerConfig& c) { c.deadlines = short_deadlines(); });
  RawHttp2 h2(s.port, s.server_files.cert.string());
  const auto started = SteadyClock::now();
  bool closed = false;
  while (!closed && SteadyClock::now() - started < std::chrono::seconds(10)) {
    closed = !h2.write(RawHttp2::frame(0x6, 0, 0, "pingpong"));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(s.transport->server_counters().connections_timed_out.load(), 1u);
}

// Request bytes held by all connections together stay within the budget: past it a request is
// refused (503), and what a request held is given back when it ends.
TEST(HttpsServerLimits, BufferedBytesHaveOneBudgetAcrossConnections) {
  OpenServer s([](HttpServerConfig& c) { c.max_buffered_bytes = 64 * 1024; });
  const std::string ca = s.server_files.cert.string();
  const HttpsServerCounters& seen = s.transport->server_counters();
  const auto status_line = [](TlsConnection& c) {
    asio::streambuf answer;
    asio::read_until(c.stream, answer, "\r\n", c.error);
    const std::string line(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
    return line.substr(0, line.find("\r\n"));
  };
  const auto wait_for_held = [&](auto done) {
    const auto until = SteadyClock::now() + std::chrono::seconds(10);
    while (!done(seen.buffered_bytes.load()) && SteadyClock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done(seen.buffered_bytes.load());
  };
  TlsConnection first(s.port, ca);
  asio::write(first.stream, asio::buffer(post_head(60'000) + std::string(50'000, 'a')), first.error);
  ASSERT_TRUE(wait_for_held([](std::uint64_t held) { return held >= 50'000; }));
  TlsConnection second(s.port, ca);
  asio::write(second.stream, asio::buffer(post_head(60'000) + std::string(30'000, 'b')), second.error);
  EXPECT_EQ(status_line(second), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(seen.requests_over_budget.load(), 1u);
  asio::write(first.stream, asio::buffer(std::string(10'000, 'a')), first.error);
  EXPECT_EQ(status_line(first), "HTTP/1.1 202 Accepted");
  EXPECT_TRUE(wait_for_held([](std::uint64_t held) { return held == 0; }));
  // Given back: whole bodies pass again, over both versions; alone past the budget, an HTTP/2
  // stream is refused too.
  const RawClient h1{ca, std::nullopt};
  const RawClient h2{ca, std::nullopt, CURL_HTTP_VERSION_2TLS};
  EXPECT_EQ(h1.post(url_of(s.port), std::string(60'000, 'c')).status, 202);
  EXPECT_EQ(h2.post(url_of(s.port), std::string(60'000, 'd')).status, 202);
  const RawAnswer over = h2.post(url_of(s.port), std::string(100'000, 'e'));
  EXPECT_EQ(over.status, 503);
  EXPECT_EQ(over.http_version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(seen.requests_over_budget.load(), 2u);
  EXPECT_TRUE(wait_for_held([](std::uint64_t held) { return held == 0; }));
}

// The budget bounds what request buffers take, not only the bytes in them: a buffer grows to the
// next power of two, so a 70,000-byte body takes 131,072 bytes and passes a 100,000-byte budget
// that its bytes alone would fit.
struct BufferCase {
  const char* name;
  long version;
  std::size_t body;
  long status;
};

const std::vector<BufferCase>& buffer_cases() {
  static const std::vector<BufferCase> cases{
      {"HTTP/1.1 60000", CURL_HTTP_VERSION_1_1, 60'000, 202},
      {"HTTP/2 60000", CURL_HTTP_VERSION_2TLS, 60'000, 202},
      {"HTTP/1.1 70000", CURL_HTTP_VERSION_1_1, 70'000, 503},
      {"HTTP/2 70000", CURL_HTTP_VERSION_2TLS, 70'000, 503},
  };
  return cases;
}

class HttpsServerBodyBuffers : public ::testing::TestWithParam<BufferCase> {};

// The budget bounds what request buffers take, not only the bytes in them: a buffer grows to the
// next power of two, so a 70,000-byte body takes 131,072 bytes and passes a 100,000-byte budget
// that its bytes alone would fit.
TEST_P(HttpsServerBodyBuffers, TheBudgetCountsWhatBodyBuffersTake) {
  const BufferCase& c = GetParam();
  OpenServer s([](HttpServerConfig& config) { config.max_buffered_bytes = 100'000; });
  const RawClient client{s.server_files.cert.string(), std::nullopt, c.version};
  EXPECT_EQ(client.post(url_of(s.port), std::string(c.body, 'x')).status, c.status);
  EXPECT_EQ(s.transport->server_counters().requests_over_budget.load(), c.status == 503 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsServerBodyBuffers, ::testing::ValuesIn(buffer_cases()),
                         morva::test::row_names(buffer_cases(), &BufferCase::name));

// A rapid-reset flood ends the connection with GOAWAY(ENHANCE_YOUR_CALM); a header block of
// 20,000 fields resets its stream with ENHANCE_YOUR_CALM and the connection goes on.
TEST(HttpsServerLimits, Http2AbuseIsRefusedWithTheCodesPeersExpect) {
  OpenServer s;
  const std::string ca = s.server_files.cert.string();
  {
    RawHttp2 h2(s.port, ca);
    std::string flood;
    for (std::int32_t id = 1; id < 2 * 1200; id += 2) {
      flood += RawHttp2::frame(0x1, 0x4, id, RawHttp2::post_block("/edge/inbound"));
      flood += RawHttp2::frame(0x3, 0, id, RawHttp2::code_of(NGHTTP2_CANCEL));
    }
    ASSERT_TRUE(h2.write(flood));
    std::optional<std::uint32_t> goaway;
    h2.read_until([&](const RawHttp2::Frame& f) {
      if (f.head.type == 0x7) goaway = RawHttp2::read_code(std::string_view(f.payload).substr(4));
      return goaway.has_value();
    });
    EXPECT_EQ(goaway, std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  }
  {
    RawHttp2 h2(s.port, ca);
    // "accept-encoding: gzip, deflate" from the static table, 20,000 times.
    const std::string block = RawHttp2::post_block("/edge/inbound") + std::string(20'000, '\x90');
    std::string frames;
    for (std::size_t at = 0; at < block.size(); at += 16'384) {
      const bool last = at + 16'384 >= block.size();
      frames +=
          RawHttp2::frame(at == 0 ? 0x1 : 0x9, last ? 0x4 : 0, 1, std::string_view(block).substr(at, 16'384));
    }
    // Then an ordinary request with an empty body on the same connection.
    frames += RawHttp2::frame(0x1, 0x5, 3, RawHttp2::post_block("/edge/inbound"));
    ASSERT_TRUE(h2.write(frames));
    std::optional<std::uint32_t> reset;
    bool answered = false;
    h2.read_until([&](const RawHttp2::Frame& f) {
      if (f.head.type == 0x3 && f.head.stream_id == 1) reset = RawHttp2::read_code(f.payload);
      if (f.head.type == 0x1 && f.head.stream_id == 3) answered = true;
      return reset.has_value() && answered;
    });
    EXPECT_EQ(reset, std::optional<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
    EXPECT_TRUE(answered);
  }
}

struct JudgedCase {
  const char* name;
  std::string destination;
  std::size_t size;
  std::optional<TransportSendOutcome> outcome;
  std::optional<TransportError::Kind> error;
  std::string text;
};

const std::vector<JudgedCase>& judged_cases() {
  static const std::vector<JudgedCase> cases{
      {"gate refuses the tokenless send", "bob", 5,
       TransportSendOutcome::rejected(
           401,
           "HTTP 401: missing Authorization header; expected \"Authorization: Bearer <JWT>\": a compact JWS "
           "<header>.<claims>.<signature> (base64url, no padding) signed with Ed25519 by a federation key "
           "registered at this edge, header {\"alg\":\"EdDSA\",\"kid\":<that key id>}"),
       std::nullopt, ""},
      // Over HTTP/2 (the client's choice here) a refusal names itself in its body.
      {"another path", "bob-elsewhere", 5,
       TransportSendOutcome::rejected(404,
                                      "HTTP 404 Not Found: not found: the only route is POST /edge/inbound"),
       std::nullopt, ""},
      {"no URL", "carol", 5, std::nullopt, TransportError::Kind::Unreachable,
       "destination unreachable: no HTTPS URL configured for destination_key_id=carol"},
      {"too large, no request", "bob", HTTPS_MAX_BODY_BYTES + 1, std::nullopt,
       TransportError::Kind::EnvelopeTooLarge, "envelope too large: 8388609 bytes > 8388608"},
  };
  return cases;
}

class HttpsSendJudged : public ::testing::TestWithParam<JudgedCase> {};

TEST_P(HttpsSendJudged, JudgesTheAnswer) {
  const JudgedCase& c = GetParam();
  BearerServer s;
  auto sent = run_on(*s.runtime, s.transport->send(c.destination, Bytes(c.size, 'p')));
  if (c.outcome) {
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, *c.outcome) << sent->reason;
  } else {
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), *c.error);
    EXPECT_EQ(sent.error().message(), c.text);
  }
  EXPECT_FALSE(s.receiver->try_receive());
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsSendJudged, ::testing::ValuesIn(judged_cases()),
                         morva::test::row_names(judged_cases(), &JudgedCase::name));

TEST(HttpsSend, JudgesASilentPeerAndNamesRejections) {
  BearerServer s;
  // A peer that takes the connection and never answers: the client's limit, as a time-out.
  asio::ip::tcp::acceptor silent(s.runtime->io_context(), {asio::ip::make_address("127.0.0.1"), 0});
  auto quiet = HttpsTransport::create(
      std::nullopt, {std::nullopt, std::nullopt, std::nullopt, std::chrono::milliseconds(1500)},
      {{"silent", url_of(silent.local_endpoint().port())}});
  ASSERT_TRUE(quiet) << quiet.error().message();
  auto timed_out = run_on(*s.runtime, (*quiet)->send("silent", Bytes{'x'}));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "transport timeout after 1.5s");

  EXPECT_EQ(https_rejection_kind(401), "unauthorized");
  EXPECT_EQ(https_rejection_kind(429), "rate_limited");
  EXPECT_EQ(https_rejection_kind(413), "client_error");
  EXPECT_FALSE(s.receiver->try_receive());
}

// A pipeline whose judging of the first envelope (of the first with body `held_body`, when
// set) holds its thread, as a verification does for its length, until `go_on` is set (or 20 s
// pass: then `held_too_long`).
class HoldingPipeline final : public InboundPipeline {
 public:
  Awaitable<InboundOutcome> dispatch(std::shared_ptr<Edge>, InboundEnvelope envelope,
                                     TrustSettings) override {
    const ByteView bytes = envelope.bytes.view();
    const bool holds = held_body.empty() || std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                                             bytes.size()) == held_body;
    if (holds && !started_once.exchange(true)) {
      started.set_value();
      held_too_long = go_on.wait_for(std::chrono::seconds(20)) != std::future_status::ready;
    }
    envelope.judge(InboundVerdict::taken_now());
    co_return InboundOutcome::Received;
  }
  std::shared_ptr<ProbePatternObserver> make_probe_observer(
      std::shared_ptr<const persist::federation::FederationDirectory>, ProbePatternConfig,
      std::shared_ptr<DetectionSink>) override {
    return nullptr;
  }
  std::string held_body;
  std::atomic<bool> started_once{false};
  std::promise<void> started;
  std::shared_future<void> go_on;
  std::atomic<bool> held_too_long{false};
};

// The listener on a thread of its own (so with one reader), the edge's inbound loop on a runtime
// taking its channel and judging through a pipeline that holds one envelope until `go_on`.
struct OneThreadListener {
  explicit OneThreadListener(const std::string& name, std::string held_body = {}) {
    pipeline->held_body = std::move(held_body);
    pipeline->go_on = go_on.get_future().share();
    directory->keys.push_back(me.row());
    auto built = build_edge(EdgeBuilder()
                                .with_directory(directory)
                                .with_outbound_queue(std::make_shared<FakeOutboundQueue>())
                                .with_local_signer(me.identity)
                                .with_transport(std::make_shared<ScriptedTransport>())
                                .with_inbound_pipeline(pipeline));
    if (!built) {
      ADD_FAILURE() << "the edge was not built";
      return;
    }
    edge = *built;
    auto [sender, receiver] = make_inbound_channel(runtime->io_context().get_executor(),
                                                   INBOUND_CHANNEL_CAPACITY, InboundJudging::Reported);
    loop = asio::co_spawn(runtime->io_context(), run_inbound_loop(edge, std::move(receiver), 2),
                          asio::use_future);
    files = material.server(name);
    std::promise<unsigned short> bound;
    HttpServerConfig config = loopback_server(files, bound);
    served = asio::co_spawn(reading, serve_https(config, std::move(sender), control), asio::use_future);
    thread = std::thread([this] { reading.run(); });
    port = bound.get_future().get();
  }
  OneThreadListener(const OneThreadListener&) = delete;
  OneThreadListener& operator=(const OneThreadListener&) = delete;
  ~OneThreadListener() {
    if (!thread.joinable()) return;
    if (!stopped) stop();
    // The loop ends once the connections' frames, still unwinding on the listener's thread after
    // the stop, have let the channel go; what is left then is the verdicts' timer, armed for 20 s.
    EXPECT_EQ(loop.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    reading.stop();
    thread.join();
  }
  void stop() {
    stopped = true;
    control->stop();
    EXPECT_TRUE(served.get());
  }
  TlsConnection connect() const { return {port, files.cert.string()}; }
  // Returns once what the listener's thread was running has ended: a connection whose answer
  // the client has read is lent by then, in the same step that wrote it.
  void settle() { asio::post(reading, asio::use_future).get(); }

  std::shared_ptr<Runtime> runtime = test_runtime();
  Material material;
  PemFiles files;
  TestIdentity me{"me", 1};
  std::shared_ptr<SharedDirectory> directory = std::make_shared<SharedDirectory>();
  std::shared_ptr<HoldingPipeline> pipeline = std::make_shared<HoldingPipeline>();
  std::promise<void> go_on;
  std::shared_ptr<Edge> edge;
  std::future<void> loop;
  asio::io_context reading;
  std::shared_ptr<HttpsServerControl> control = std::make_shared<HttpsServerControl>();
  std::future<std::expected<void, TransportError>> served;
  std::thread thread;
  unsigned short port = 0;
  bool stopped = false;
};

// Writes `request` and reads the answer up to `until` (its end, for an answer with no body):
// its status line ("" when none).
std::string answered(TlsConnection& c, const std::string& request, std::string_view until) {
  asio::write(c.stream, asio::buffer(request), c.error);
  if (c.error) return {};
  asio::streambuf answer;
  asio::read_until(c.stream, answer, until, c.error);
  if (c.error) return {};
  const std::string line(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
  return line.substr(0, line.find("\r\n"));
}

// A POST to a route that is not the endpoint's.
std::string post_elsewhere(TlsConnection& c) {
  return answered(c, "POST /elsewhere HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 0\r\n\r\n", "\r\n");
}

// A POST on a kept-alive connection, its whole answer read (a 202 has no body).
std::string post_kept(TlsConnection& c, std::string_view body) {
  return answered(
      c,
      fmt::format("POST /edge/inbound HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: {}\r\n\r\n{}",
                  body.size(), body),
      "\r\n\r\n");
}

// The listener on one thread, the edge's inbound loop taking its channel: the envelope that
// thread read is taken there, and its judging, which holds a thread as long as it runs, runs
// elsewhere. So the same thread goes on serving its other connections meanwhile: another
// client's handshake and answer come while the first envelope's judging still runs, and that
// envelope is then answered 202.
TEST(HttpsInboundLoop, ASlowJudgingHoldsNoOtherConnectionOfTheThreadThatReadIt) {
  OneThreadListener s("one-thread");
  auto first = std::async(std::launch::async, [&] {
    TlsConnection a = s.connect();
    return a.post("the first envelope");
  });
  ASSERT_EQ(s.pipeline->started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  {
    TlsConnection b = s.connect();
    ASSERT_FALSE(b.error) << b.error.message();
    EXPECT_THAT(post_elsewhere(b), ::testing::StartsWith("HTTP/1.1 404"));
  }
  s.go_on.set_value();
  EXPECT_THAT(first.get(), ::testing::StartsWith("HTTP/1.1 202"));
  EXPECT_FALSE(s.pipeline->held_too_long.load());
}

// The same on kept-alive connections, whose later requests the listener's one reader takes: while
// one connection's envelope is judged, the reader takes the request of another connection lent to
// it (one the channel's order does not put behind the first: refused at its route), and the first
// is answered 202 once its judging ends. The server's stop ends a loan: it closes the connection.
TEST(HttpsInboundLoop, ASlowJudgingHoldsNoOtherConnectionOfTheReaderThatTookIt) {
  OneThreadListener s("one-reader", "slow");
  TlsConnection a = s.connect();
  TlsConnection b = s.connect();
  ASSERT_FALSE(a.error || b.error);
  // Each first request is the connection's loop's; after it the connection is lent.
  EXPECT_THAT(post_kept(a, "a warms up"), ::testing::StartsWith("HTTP/1.1 202"));
  EXPECT_THAT(post_kept(b, "b warms up"), ::testing::StartsWith("HTTP/1.1 202"));
  s.settle();
  auto slow = std::async(std::launch::async, [&] { return post_kept(a, "slow"); });
  ASSERT_EQ(s.pipeline->started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_THAT(post_elsewhere(b), ::testing::StartsWith("HTTP/1.1 404"));
  s.go_on.set_value();
  EXPECT_THAT(slow.get(), ::testing::StartsWith("HTTP/1.1 202"));
  EXPECT_FALSE(s.pipeline->held_too_long.load());
  // Lent again, and served as before.
  EXPECT_THAT(post_kept(a, "a again"), ::testing::StartsWith("HTTP/1.1 202"));

  s.stop();
  std::array<char, 64> byte{};
  a.stream.read_some(asio::buffer(byte), a.error);
  EXPECT_TRUE(a.error == asio::ssl::error::stream_truncated || a.error == asio::error::eof)
      << a.error.message();
}

// A listener whose thread stops for good while a connection is lent to its reader (its loop's
// frame ends unresumed with the context): the reader lets the connection go and ends, and its
// descriptor is closed, so the client sees the connection end.
TEST(HttpsInboundLoop, AConnectionLentWhenItsListenerEndsIsClosed) {
  Material material;
  const PemFiles server_files = material.server("ends-lent");
  auto [sender, receiver] = make_inbound_channel(asio::system_executor(), 8, InboundJudging::Reported);
  receiver.take_in_place(InboundTaking{
      .has_room = [] { return true; },
      .take = [](InboundEnvelope&& envelope) { envelope.judge(InboundVerdict::taken_now()); },
      .closed = [] {},
  });
  std::optional<TlsConnection> client;
  {
    asio::io_context reading;
    std::promise<unsigned short> bound;
    HttpServerConfig config = loopback_server(server_files, bound);
    asio::co_spawn(reading, serve_https(config, std::move(sender), std::make_shared<HttpsServerControl>()),
                   asio::detached);
    std::thread thread([&reading] { reading.run(); });
    client.emplace(bound.get_future().get(), server_files.cert.string());
    ASSERT_FALSE(client->error);
    EXPECT_THAT(post_kept(*client, "one"), ::testing::StartsWith("HTTP/1.1 202"));
    // What the listener's thread was running has ended: the answer's step lent the connection.
    asio::post(reading, asio::use_future).get();
    reading.stop();
    thread.join();
  }
  std::array<char, 64> byte{};
  client->stream.read_some(asio::buffer(byte), client->error);
  EXPECT_TRUE(client->error == asio::ssl::error::stream_truncated || client->error == asio::error::eof)
      << client->error.message();
}

// A lent connection's request whose verdict never comes is answered by its reader at the verdict's
// time limit: 503 with a time to come back, as the loop answers it. The connection is kept, and its
// next request is taken. Waits out the limit.
TEST(HttpsInboundLoop, ALentRequestNotJudgedInTimeIsAnswered503AndTheConnectionKept) {
  Material material;
  const PemFiles server_files = material.server("lent-unjudged");
  // Made first, so gone last: a held envelope's charge, given back as it goes, asks the listener's
  // context for a timer.
  asio::io_context reading;
  std::mutex lock;
  std::vector<InboundEnvelope> held;  // never judged while the test runs
  auto [sender, receiver] = make_inbound_channel(asio::system_executor(), 8, InboundJudging::Reported);
  receiver.take_in_place(InboundTaking{
      .has_room = [] { return true; },
      .take =
          [&](InboundEnvelope&& envelope) {
            const ByteView bytes = envelope.bytes.view();
            if (std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()) == "held") {
              std::scoped_lock guard(lock);
              held.push_back(std::move(envelope));
              return;
            }
            envelope.judge(InboundVerdict::taken_now());
          },
      .closed = [] {},
  });
  std::promise<unsigned short> bound;
  HttpServerConfig config = loopback_server(server_files, bound);
  asio::co_spawn(reading, serve_https(config, std::move(sender), std::make_shared<HttpsServerControl>()),
                 asio::detached);
  std::thread thread([&reading] { reading.run(); });
  TlsConnection client(bound.get_future().get(), server_files.cert.string());
  ASSERT_FALSE(client.error);
  EXPECT_THAT(post_kept(client, "one"), ::testing::StartsWith("HTTP/1.1 202"));
  asio::post(reading, asio::use_future).get();  // the answer's step lent the connection
  const auto started = SteadyClock::now();
  asio::write(client.stream,
              asio::buffer(std::string(
                  "POST /edge/inbound HTTP/1.1\r\nhost: 127.0.0.1\r\ncontent-length: 4\r\n\r\nheld")),
              client.error);
  client.read_timeout(INBOUND_VERDICT_WAIT + std::chrono::seconds(10));
  asio::streambuf answer;
  asio::read_until(client.stream, answer, "retry later", client.error);
  ASSERT_FALSE(client.error) << client.error.message();
  const std::string text(asio::buffers_begin(answer.data()), asio::buffers_end(answer.data()));
  EXPECT_THAT(text, ::testing::StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(text, ::testing::HasSubstr("retry-after: 1\r\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("envelope not judged; retry later"));
  const auto waited = SteadyClock::now() - started;
  EXPECT_GE(waited, INBOUND_VERDICT_WAIT);
  EXPECT_LT(waited, INBOUND_VERDICT_WAIT + std::chrono::seconds(10));
  EXPECT_THAT(post_kept(client, "two"), ::testing::StartsWith("HTTP/1.1 202"));
  reading.stop();
  thread.join();
}

}  // namespace https_transport_cases
}  // namespace
}  // namespace morva::edge
