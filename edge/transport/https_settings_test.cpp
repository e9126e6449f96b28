// Validation of the HTTPS arguments, the PEM readers, the development certificate, the client's
// construction and the request-head reader.
#include "base/test_rows.hpp"
#include "edge/transport/https_auth.hpp"
#include "edge/transport/https_request_head.hpp"
#include "edge/transport/https_test_support.hpp"
#include "edge/transport/https_transport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace morva::edge {
namespace {

using testing::write_text;
using K = HttpsInitError::Kind;

using Opt = std::optional<std::string_view>;

// One row of arguments for `HttpsInitParams::parse` with its expected verdict. The mTLS flag and
// the bearer secret have no column: the test passes false and none for them in each row, so no row
// here shows their effect.
struct InitCase {
  const char* name;
  Opt addr, cert, key;
  bool dev;
  std::optional<K> error;  // none: accepted
};

// A function-local static is built on first use, so the table is complete for whoever asks first,
// whatever the initialization order of namespace-scope objects. The "nonsense" row breaks two
// rules at once, a bad address and the development flag beside a certificate path; expecting
// `ListenAddr` fixes the order of the checks. 65536 is one past the largest 16-bit port.
const std::vector<InitCase>& init_cases() {
  static const std::vector<InitCase> cases{
      {"no address ignores the rest", std::nullopt, "c", std::nullopt, true, std::nullopt},
      {"pair", "127.0.0.1:8443", "c", "k", false, std::nullopt},
      {"dev", "0.0.0.0:8443", std::nullopt, std::nullopt, true, std::nullopt},
      {"ipv6", "[::1]:8443", "c", "k", false, std::nullopt},
      {"host name", "localhost:8443", "c", "k", false, K::ListenAddr},
      {"address first, before the TLS conflict", "nonsense", "c", std::nullopt, true, K::ListenAddr},
      {"ipv6 without brackets", "::1:8443", "c", "k", false, K::ListenAddr},
      {"port too large", "127.0.0.1:65536", "c", "k", false, K::ListenAddr},
      {"dev with a key path", "127.0.0.1:1", std::nullopt, "k", true, K::DevSelfSignedWithPaths},
      {"cert without key", "127.0.0.1:1", "c", std::nullopt, false, K::IncompleteKeyPair},
      {"no TLS material", "127.0.0.1:1", std::nullopt, std::nullopt, false, K::NoTlsMaterial},
  };
  return cases;
}

class HttpsInitParamsRows : public ::testing::TestWithParam<InitCase> {};

TEST_P(HttpsInitParamsRows, ValidationTable) {
  const InitCase& c = GetParam();
  auto parsed = HttpsInitParams::parse(c.addr, c.cert, c.key, false, std::nullopt, c.dev);
  if (!c.error) {
    ASSERT_TRUE(parsed) << parsed.error().message();
    // Success has two layers: the outer value says the arguments were acceptable, the inner
    // optional says whether HTTPS was asked for. With no address the outer holds and the inner is
    // empty, which is not an error.
    EXPECT_EQ(parsed->has_value(), c.addr.has_value());
    return;
  }
  // An assertion that ends the test, because reading `error()` from a result that holds a value is
  // undefined.
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().kind(), *c.error);
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsInitParamsRows, ::testing::ValuesIn(init_cases()),
                         morva::test::row_names(init_cases(), &InitCase::name));

// These texts name the start-up arguments, so a rename of an argument has to reach them too. The
// first input fails in the address parser, whose own text follows the prefix; the second has a
// good address and so gets as far as the check for a lone certificate path.
TEST(HttpsInitParams, ValidationMessages) {
  EXPECT_EQ(HttpsInitParams::parse("x", {}, {}, false, {}, true).error().message(),
            "https_listen_addr parse: invalid socket address syntax");
  EXPECT_EQ(HttpsInitParams::parse("1.2.3.4:5", "c", {}, false, {}, false).error().message(),
            "https_tls_cert_path and https_tls_key_path must both be set (got only one)");
}

// Fresh TLS material for one test. No seed is passed, so `a` and `b` have different keys, which
// the mismatched identity row relies on. The directory handle is a member, so the files written
// through `file` last as long as this object and go with it, provided no other handle was taken.
struct Files {
  std::shared_ptr<PrivateTempDir> dir =
      morva::test::must(PrivateTempDir::create("morva-https-test-"), "the TLS material's directory");
  SelfSignedPem a = morva::test::must(self_signed_ed25519("a", "127.0.0.1"), "certificate a");
  SelfSignedPem b = morva::test::must(self_signed_ed25519("b", "127.0.0.1"), "certificate b");
  std::filesystem::path file(const std::string& name, const std::string& text) {
    return write_text(dir->path() / name, text);
  }
};

TEST(TlsMaterial, CertificateChainsAndKeys) {
  Files f;
  // A key is well-formed PEM, so the reader skips it without a syntax error and ends with nothing;
  // the empty result is what becomes the error, and its text carries the full path.
  EXPECT_EQ(
      load_cert_chain(f.file("key-only", f.a.private_key_pem)).error().message(),
      "transport configuration error: no certificates parsed from " + (f.dir->path() / "key-only").string());
  // The key stands ahead of both certificates, so a reader that stopped at the first foreign
  // section would return none. Two are expected, `a` and then `b`.
  auto two = load_cert_chain(
      f.file("key-two-certs", f.a.private_key_pem + f.a.certificate_pem + f.b.certificate_pem));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // Pins file order as well as content: `b` was written last, so its DER must equal entry 1 of the
  // chain, not entry 0.
  EXPECT_EQ(*pem_certificates(ByteView(reinterpret_cast<const std::uint8_t*>(f.b.certificate_pem.data()),
                                       f.b.certificate_pem.size())),
            std::vector<Bytes>{(*two)[1]});
  EXPECT_TRUE(load_cert_chain(f.dir->path() / "missing")
                  .error()
                  .message()
                  .starts_with("transport configuration error: read cert chain "));
  // The markers are right but "!!!" is not base64, so this has to fail as a syntax error and not
  // pass for a file without certificates.
  EXPECT_TRUE(
      load_cert_chain(f.file("broken", "-----BEGIN CERTIFICATE-----\n!!!\n-----END CERTIFICATE-----\n"))
          .error()
          .message()
          .starts_with("transport configuration error: parse cert chain PEM: "));

  // The mirror of the chain reader's skipping: a certificate ahead of the key must not stop the
  // key reader. The same certificate alone, next, gives "no private key found", not a parse error.
  EXPECT_TRUE(load_private_key(f.file("cert-then-key", f.a.certificate_pem + f.a.private_key_pem)));
  const auto certs_only = f.file("certs-only", f.a.certificate_pem);
  EXPECT_EQ(load_private_key(certs_only).error().message(),
            "transport configuration error: no private key found in " + certs_only.string());
  EXPECT_TRUE(load_private_key(f.dir->path() / "nokey")
                  .error()
                  .message()
                  .starts_with("transport configuration error: read tls key "));
}

// `host` is both the input for the certificate and the label of the row. `san_type` is the OpenSSL
// general-name type expected for it: an address literal has to give an IP entry, anything else a
// DNS entry.
struct DevCertCase {
  const char* host;
  int san_type;
};

const std::vector<DevCertCase>& dev_cert_cases() {
  static const std::vector<DevCertCase> cases{
      {"127.0.0.1", GEN_IPADD}, {"::1", GEN_IPADD}, {"localhost", GEN_DNS}};
  return cases;
}

class TlsMaterialDevCert : public ::testing::TestWithParam<DevCertCase> {};

TEST_P(TlsMaterialDevCert, DevelopmentCertificate) {
  const DevCertCase& c = GetParam();
  Files f;
  auto paths = mint_dev_self_signed_pair(f.dir->path(), "kid-1", c.host);
  ASSERT_TRUE(paths) << paths.error().message();
  EXPECT_EQ(paths->key.filename(), "dev-self-signed-kid-1-key.pem");
  struct stat st{};
  ASSERT_EQ(::stat(paths->key.c_str(), &st), 0);
  // `st_mode` also carries the file type, so the mask leaves the permission bits alone to compare:
  // read and write for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto der = load_cert_chain(paths->cert);
  ASSERT_TRUE(der);
  // `d2i_X509` moves the pointer it is given past the bytes it consumed, so it gets a separate
  // variable and not the buffer's own pointer.
  const unsigned char* p = (*der)[0].data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>((*der)[0].size())));
  // The call returns a newly allocated list that the caller owns, hence the explicit free below.
  // It returns null when the extension is absent; a null list does not count as one entry, so the
  // assertion after it stops the test before entry 0 is read.
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  EXPECT_EQ(sk_GENERAL_NAME_value(names, 0)->type, c.san_type);
  GENERAL_NAMES_free(names);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);
  // The id handed to the minting step has to come back out of the certificate itself, not just out
  // of the file name: this is the reader that turns a peer's certificate into a key id.
  EXPECT_EQ(read_client_certificate((*der)[0])->key_id, "kid-1");
}

INSTANTIATE_TEST_SUITE_P(Rows, TlsMaterialDevCert, ::testing::ValuesIn(dev_cert_cases()),
                         morva::test::row_names(dev_cert_cases(), &DevCertCase::host));

TEST(TlsMaterial, DevelopmentCertificate) {
  Files f;
  // A fresh key each time.
  auto first = load_private_key(mint_dev_self_signed_pair(f.dir->path(), "k", "127.0.0.1")->key);
  // Both calls use the same directory and id, hence the same two file names. The comparison works
  // because the first key's bytes were already loaded into `first` before this call writes its
  // own.
  auto second = load_private_key(mint_dev_self_signed_pair(f.dir->path(), "k", "127.0.0.1")->key);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(dev_cert_host(*parse_socket_address("0.0.0.0:1")), "localhost");
  EXPECT_EQ(dev_cert_host(*parse_socket_address("[::]:1")), "localhost");
  // A specific address keeps its text, and without the brackets the socket syntax needs: "[::1]:1"
  // gives "::1", the form the certificate rows above use for an IP entry.
  EXPECT_EQ(dev_cert_host(*parse_socket_address("[::1]:1")), "::1");

  // The directory goes with its last handle.
  const auto path = f.dir->path();
  // `path` is a copy, so it stays valid after the object that returned it by reference is
  // destroyed here.
  f.dir.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

// The files of a client configuration, made by the test: absent, a certificate, its key, another key.
enum class ClientFile : std::uint8_t { Missing, Pem, Key, OtherKey };

// An empty optional leaves the setting out of the configuration; `Missing` sets it to a path where
// no file exists. The two lead to different errors. `error_prefix` omits the "transport
// configuration error: " that the test puts in front.
struct ClientCase {
  const char* name;
  std::optional<ClientFile> ca_pool, client_cert, client_key;
  std::string error_prefix;
};

// The rows pin the order of the checks. A lone certificate path that does not exist reports the
// half pair, not the read, so the pairing check precedes the identity reads. Adding a missing pool
// to the same half pair reports the pool, so that comes earlier still. In the last row both files
// are well formed by themselves and only their pairing is wrong.
const std::vector<ClientCase>& client_cases() {
  using F = ClientFile;
  static const std::vector<ClientCase> cases{
      {"half pair, checked before any read", std::nullopt, F::Missing, std::nullopt,
       "client_cert and client_key must be set together (got only one)"},
      {"pool before identity", F::Missing, F::Missing, std::nullopt, "read ca_pool "},
      {"unreadable cert", std::nullopt, F::Missing, F::Key, "read client_cert "},
      {"unreadable key", std::nullopt, F::Pem, F::Missing, "read client_key "},
      {"key of another certificate", std::nullopt, F::Pem, F::OtherKey, "parse client identity PEM: "},
  };
  return cases;
}

class HttpsTransportClientErrors : public ::testing::TestWithParam<ClientCase> {};

TEST_P(HttpsTransportClientErrors, ClientConstructionErrors) {
  const ClientCase& c = GetParam();
  Files f;
  // Turns a row's choice into a path, writing the file at the moment of the call, so a test's
  // directory holds just what its row names.
  const auto path = [&f](std::optional<ClientFile> which) -> std::optional<std::filesystem::path> {
    if (!which) return std::nullopt;
    switch (*which) {
      case ClientFile::Missing:
        return f.dir->path() / "missing";
      case ClientFile::Pem:
        return f.file("a.pem", f.a.certificate_pem);
      case ClientFile::Key:
        return f.file("a-key.pem", f.a.private_key_pem);
      case ClientFile::OtherKey:
        return f.file("b-key.pem", f.b.private_key_pem);
    }
    // Reached only by a value outside the enumerators; without it the lambda could run off its end
    // with no value to return.
    return std::nullopt;
  };
  auto made =
      HttpsTransport::create(std::nullopt, {path(c.ca_pool), path(c.client_cert), path(c.client_key)}, {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), TransportError::Kind::Config);
  EXPECT_TRUE(made.error().message().starts_with("transport configuration error: " + c.error_prefix))
      << made.error().message();
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpsTransportClientErrors, ::testing::ValuesIn(client_cases()),
                         morva::test::row_names(client_cases(), &ClientCase::name));

TEST(HttpsTransport, ClientConstruction) {
  Files f;
  const auto pem = f.file("a.pem", f.a.certificate_pem);
  const auto key = f.file("a-key.pem", f.a.private_key_pem);
  // The self-signed certificate serves as trust pool and as client identity at once, this time
  // with its own key, so the pairing that fails in the rows above succeeds. A zero timeout is a
  // legal setting that stands for the default.
  auto made = HttpsTransport::create(std::nullopt, {pem, pem, key, std::chrono::milliseconds(0)}, {});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made)->id(), "http");
}

TEST(HttpsTransport, AssembledFromTheStartArguments) {
  auto params = HttpsInitParams::parse("0.0.0.0:8443", std::nullopt, std::nullopt, false,
                                       ByteView(reinterpret_cast<const std::uint8_t*>("pw"), 2), true);
  // Checks both layers of the result, since `**params` below dereferences the expected and then
  // the optional.
  ASSERT_TRUE(params && *params);
  auto assembled = assemble_https_transport(**params, "edge-key", nullptr);
  ASSERT_TRUE(assembled) << assembled.error().message();
  const auto& server = *assembled->transport->server_config();
  EXPECT_TRUE(server.dev_self_signed);
  // The development pair is held in memory: no file names it, so no stop can leave its key behind.
  ASSERT_TRUE(server.tls_pair);
  EXPECT_TRUE(server.tls_cert_path.empty() && server.tls_key_path.empty());
  EXPECT_EQ(read_client_certificate(server.tls_pair->chain[0])->key_id, "edge-key");
  // The configuration check has to accept two empty file paths as long as the in-memory pair is
  // set.
  EXPECT_TRUE(check_server_config(server).has_value());
  ASSERT_TRUE(server.bearer_auth);
  EXPECT_EQ(server.bearer_auth->expected_audience, "edge-key");
  // The configuration holds a digest of the secret, not the secret. The explicit length 2 keeps
  // the literal's terminating zero out of the hash; with it the digests would differ.
  EXPECT_EQ(server.bearer_auth->secret_sha256,
            bearer_secret_digest(ByteView(reinterpret_cast<const std::uint8_t*>("pw"), 2)));
  EXPECT_FALSE(server.mtls_required);
}

// The defaults describe a head that reads, has no body and keeps the connection open, so a row
// states only where it departs from that. For a row with an `error` the last three fields are not
// compared.
struct HeadCase {
  const char* name;
  std::string head;
  std::string error;  // empty: reads
  RequestHead::Body body = RequestHead::Body::None;
  std::uint64_t length = 0;
  bool keep_alive = true;
};

// Several tests share this table, and `FieldsAndLimits` takes row 0 by position for its content
// length of 12, so that row must stay first. Rows without a closing empty line are passed over by
// the test that reads a head in front of other bytes.
const std::vector<HeadCase>& head_cases() {
  static const std::vector<HeadCase> cases{
      {"length", "POST /edge/inbound HTTP/1.1\r\nHost: x\r\nContent-Length: 12\r\n\r\n", "",
       RequestHead::Body::Length, 12},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "", RequestHead::Body::Chunked},
      {"no body, close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "", RequestHead::Body::None, 0,
       false},
      {"1.0 closes", "GET / HTTP/1.0\r\n\r\n", "", RequestHead::Body::None, 0, false},
      {"length and chunks", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "both content-length and chunked"},
      {"two lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n",
       "conflicting content-length"},
      {"signed length", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\n", "malformed content-length"},
      {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
       "unsupported transfer-encoding"},
      {"space before colon", "POST / HTTP/1.1\r\nHost : x\r\n\r\n", "malformed header name"},
      {"control byte", "POST / HTTP/1.1\r\nX: a\x01\r\n\r\n", "control byte in header value"},
      {"bare CR in a value", "POST / HTTP/1.1\r\nX: a\rb\r\n\r\n", "control byte in header value"},
      {"no colon", "POST / HTTP/1.1\r\nHost x\r\n\r\n", "malformed header field"},
      {"empty name", "POST / HTTP/1.1\r\n: x\r\n\r\n", "malformed header field"},
      {"line ends unended", "POST / HTTP/1.1\r\nX: a\r\n", "header section unterminated"},
      {"length between blanks", "POST / HTTP/1.1\r\ncontent-LENGTH:\t 12 \t\r\n\r\n", "",
       RequestHead::Body::Length, 12},
      {"HTTP/2 line", "POST / HTTP/2.0\r\n\r\n", "unsupported HTTP version"},
      {"extra space", "POST  / HTTP/1.1\r\n\r\n", "malformed request line"},
      {"expects continue", "PUT /a?b HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 1\r\nA: b\r\n\r\n",
       "", RequestHead::Body::Length, 1, false},
      {"line unended", "POST / HTTP/1.1", "request line unterminated"},
      {"no version", "POST /\r\n\r\n", "malformed request line"},
      {"space after the version", "POST / HTTP/1.1 \r\n\r\n", "malformed request line"},
      {"no method", " / HTTP/1.1\r\n\r\n", "malformed method"},
      {"no target", "POST  HTTP/1.1\r\n\r\n", "malformed request target"},
      {"tab in the target", "POST /a\tb HTTP/1.1\r\n\r\n", "malformed request target"},
      {"version in lower case", "POST / http/1.1\r\n\r\n", "unsupported HTTP version"},
      {"version 1.2", "POST / HTTP/1.2\r\n\r\n", "unsupported HTTP version"},
      {"version then a bare CR", "POST / HTTP/1.1\r\r\n\r\n", "unsupported HTTP version"},
      {"long target and names",
       "POST /" + std::string(40, 'a') + " HTTP/1.1\r\nX-Forwarded-For-Something-Long: " +
           std::string(40, 'v') + " \r\nCONTENT-LENGTH: 7\r\n\r\n",
       "", RequestHead::Body::Length, 7},
  };
  return cases;
}

class RequestHeadRows : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadRows, ReadTable) {
  const HeadCase& c = GetParam();
  auto head = parse_request_head(c.head);
  if (!c.error.empty()) {
    ASSERT_FALSE(head);
    // A `Malformed` error's message is the bare reason, with no prefix, unlike the configuration
    // errors above; the table can therefore be compared in full.
    EXPECT_EQ(head.error().kind(), TransportError::Kind::Malformed);
    EXPECT_EQ(head.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->body, c.body);
  EXPECT_EQ(head->content_length, c.length);
  EXPECT_EQ(head->keep_alive, c.keep_alive);
}

INSTANTIATE_TEST_SUITE_P(Rows, RequestHeadRows, ::testing::ValuesIn(head_cases()),
                         morva::test::row_names(head_cases(), &HeadCase::name));

// A head read into the room earlier ones left reads as a fresh one does: nothing of an earlier
// head (its fields, framing, version, expectation) is left in it, after a refused head too.
TEST(RequestHead, ReadIntoEarlierRoomAsFresh) {
  // Both objects live outside the loop on purpose: each read starts from whatever the previous
  // head left behind.
  RequestHead reused;
  RequestHead framed;  // read for the framing alone: the same verdict and framing, no field kept
  std::vector<const HeadCase*> order;
  for (const HeadCase& c : head_cases()) order.push_back(&c);
  // Going back through the table in reverse lets each row follow its other neighbour too, so a
  // long head is read after a short one and the other way round, and a good one after a refused
  // one. The pointers stay valid because the table is static.
  for (auto it = head_cases().rbegin(); it != head_cases().rend(); ++it) order.push_back(&*it);
  for (const HeadCase* c : order) {
    const auto fresh = parse_request_head(c->head);
    const auto into = parse_request_head(c->head, reused);
    const auto framing = parse_request_head(c->head, framed, HeadFields::FramingOnly);
    ASSERT_EQ(into.has_value(), fresh.has_value()) << c->name;
    ASSERT_EQ(framing.has_value(), fresh.has_value()) << c->name;
    if (!fresh) {
      EXPECT_EQ(into.error().message(), fresh.error().message()) << c->name;
      EXPECT_EQ(framing.error().message(), fresh.error().message()) << c->name;
      // After a refusal the contents of the reused objects are not compared; what counts is that
      // the next head that reads shows no trace of them.
      continue;
    }
    // Leaving the fields out must not cost the framing: the length, chunking, connection and
    // expectation headers still have to be acted on while they pass, though none is stored.
    EXPECT_TRUE(framed.headers.fields.empty()) << c->name;
    EXPECT_EQ(framed.body, fresh->body) << c->name;
    EXPECT_EQ(framed.content_length, fresh->content_length) << c->name;
    EXPECT_EQ(framed.keep_alive, fresh->keep_alive) << c->name;
    EXPECT_EQ(framed.expects_continue, fresh->expects_continue) << c->name;
    EXPECT_EQ(framed.target, fresh->target) << c->name;
    EXPECT_EQ(reused.method, fresh->method) << c->name;
    EXPECT_EQ(reused.target, fresh->target) << c->name;
    EXPECT_EQ(reused.minor_version, fresh->minor_version) << c->name;
    EXPECT_EQ(reused.headers.fields, fresh->headers.fields) << c->name;
    EXPECT_EQ(reused.body, fresh->body) << c->name;
    EXPECT_EQ(reused.content_length, fresh->content_length) << c->name;
    EXPECT_EQ(reused.keep_alive, fresh->keep_alive) << c->name;
    EXPECT_EQ(reused.expects_continue, fresh->expects_continue) << c->name;
  }
}

// Read at the front of what a connection holds (its body, the next request), a head reads as it
// does alone and ends where its end is found; one not all there yet, or past the limit, is refused.
TEST(RequestHead, ReadAtTheFrontOfWhatFollows) {
  RequestHead front;
  for (const HeadCase& c : head_cases()) {
    const auto end = request_head_end(c.head);
    if (!end) continue;  // the unended ones: no head to find
    // The trailing request brings an empty line of its own, so a reader that looked for the last
    // one instead of the first would run over the body.
    const std::string held = c.head + "body!" + "GET / HTTP/1.1\r\n\r\n";
    const auto alone = parse_request_head(c.head);
    const auto at_front = parse_request_head_at_front(held, front);
    ASSERT_EQ(at_front.has_value(), alone.has_value()) << c.name;
    if (!alone) continue;
    // The value returned is the count of bytes the head took, which is where the body starts. For
    // "GET / HTTP/1.0" and its two line ends that is 14 + 4 = 18, the offset of "body!".
    EXPECT_EQ(*at_front, *end) << c.name;
    EXPECT_EQ(front.body, alone->body) << c.name;
    EXPECT_EQ(front.content_length, alone->content_length) << c.name;
    EXPECT_EQ(front.keep_alive, alone->keep_alive) << c.name;
    EXPECT_EQ(front.headers.fields, alone->headers.fields) << c.name;
    // Tries each proper prefix, from nothing at all up to a head that lacks only its last line
    // feed; a head that arrives in pieces must not be taken for complete at any of them.
    for (std::size_t cut = 0; cut < c.head.size(); ++cut)
      EXPECT_FALSE(parse_request_head_at_front(std::string_view(c.head).substr(0, cut), front))
          << c.name << " cut at " << cut;
  }
  // Complete and well formed, but the value alone fills the limit and the 23 bytes around it go
  // past, so size is the one reason to refuse it.
  const std::string long_head = "GET / HTTP/1.1\r\nX: " + std::string(REQUEST_HEAD_MAX, 'v') + "\r\n\r\n";
  EXPECT_FALSE(parse_request_head_at_front(long_head, front));
}

// Every byte in each place of a head, against the grammar's own sets: a method or field name is a
// token (letters, digits and "!#$%&'*+-.^_`|~"), a target holds no control byte or space, a field
// value no control byte but tab (a byte past ASCII is obs-text and reads).
TEST(RequestHead, EachByteInEachPlace) {
  // The token set is written out here instead of being borrowed from the parser, so that the two
  // can disagree.
  const auto token = [](unsigned char b) {
    return (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(b)) != std::string_view::npos;
  };
  // Counts in an `int`, since an `unsigned char` would wrap from 255 to 0 and the loop would not
  // end.
  for (int i = 0; i < 256; ++i) {
    const auto b = static_cast<unsigned char>(i);
    // Built from a length and a byte, so the zero byte is a real one-character string and gets
    // tested like the rest.
    const std::string c(1, static_cast<char>(b));
    const auto reads = [&](const std::string& head) { return parse_request_head(head).has_value(); };
    EXPECT_EQ(reads("P" + c + "ST / HTTP/1.1\r\n\r\n"), token(b)) << "method byte " << i;
    EXPECT_EQ(reads("POST /a" + c + "b HTTP/1.1\r\n\r\n"), b > 0x20 && b != 0x7F) << "target byte " << i;
    // A colon ends the name: what follows it is the value.
    if (b != ':') {
      EXPECT_EQ(reads("POST / HTTP/1.1\r\nX" + c + "y: v\r\n\r\n"), token(b)) << "name byte " << i;
    }
    const bool value_byte = b == '\t' || (b >= 0x20 && b != 0x7F);
    EXPECT_EQ(reads("POST / HTTP/1.1\r\nX: a" + c + "b\r\n\r\n"), value_byte) << "value byte " << i;
    // In each place of a long value, which is looked at several bytes at a time.
    for (std::size_t at = 0; at < 24; ++at) {
      std::string value(24, 'v');
      value[at] = static_cast<char>(b);
      EXPECT_EQ(reads("POST / HTTP/1.1\r\nX: " + value + "\r\n\r\n"), value_byte)
          << "value byte " << i << " at " << at;
    }
  }
}

// The head ends at the first empty line wherever it falls against the blocks it is looked for in,
// past line ends and lone CRs and LFs.
TEST(RequestHead, EndFoundAtEachOffset) {
  for (std::size_t at = 0; at < 48; ++at) {
    std::string bytes;
    // The literal has six characters, and index 6 is its terminating zero, so the filler repeats
    // in a period of seven and includes a zero byte.
    for (std::size_t i = 0; i < at; ++i) bytes += "a\r\r\n\nb"[i % 7];
    const std::string text = bytes + "\r\n\r\n" + "tail\r\n\r\n";
    // The expectation is searched for, not computed as `at + 4`, because filler and terminator can
    // join up. At 4 the text starts "a\r\r\n\r\n\r\n": the first empty line begins at offset 2, so
    // the end is 6, not 8.
    EXPECT_EQ(request_head_end(text), text.find("\r\n\r\n") + 4) << "at " << at;
    // One byte short of the first end there is no complete empty line left, so nothing may be
    // found.
    EXPECT_EQ(request_head_end(text.substr(0, text.find("\r\n\r\n") + 3)), std::nullopt) << "at " << at;
  }
}

TEST(RequestHead, FieldsAndLimits) {
  // The head spells the name "Content-Length"; looking it up in lower case shows that the case
  // sent does not matter.
  EXPECT_EQ(*parse_request_head(head_cases()[0].head)->headers.first("content-length"), "12");
  // Authorization keeps what follows its scheme, trailing blanks included; other fields are trimmed.
  auto bearer = parse_request_head("GET / HTTP/1.1\r\nAuthorization:  Bearer \r\nX:  y \r\n\r\n");
  ASSERT_TRUE(bearer) << bearer.error().message();
  EXPECT_EQ(*bearer->headers.first("authorization"), "Bearer ");
  EXPECT_EQ(*bearer->headers.first("x"), "y");
  std::string many = "GET / HTTP/1.1\r\n";
  // The `<=` makes one field more than the limit. The repeated name shows that the count is of
  // fields, not of distinct names.
  for (std::size_t i = 0; i <= REQUEST_HEADERS_MAX; ++i) many += "a: b\r\n";
  EXPECT_EQ(parse_request_head(many + "\r\n").error().kind(), TransportError::Kind::Malformed);
  EXPECT_EQ(parse_request_head(many + "\r\n").error().message(), "too many header fields");
  // Chunk sizes are hexadecimal, 1 * 16 + 10 = 26, and the extension after the semicolon is
  // ignored.
  EXPECT_EQ(*parse_chunk_size("1A;x=y"), 26u);
  // More digits than 64 bits can hold must be refused, not wrapped into a smaller size that would
  // put the chunk's end in the wrong place.
  EXPECT_FALSE(parse_chunk_size("fffffffffffffffff"));
}

}  // namespace
}  // namespace morva::edge
