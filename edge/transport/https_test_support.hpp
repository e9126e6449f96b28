// Test support for the HTTPS transport: TLS material made at test time with OpenSSL's C API
// (self-signed Ed25519 certificates for federation keys, an ECDSA certificate, PEM files in a
// private directory), tokens minted as peers mint them, a raw client whose headers and
// protocol version a test chooses, HTTP/2 clients (one that ignores the server's stream limit,
// one with h2load's shape) over the TLS connection of http2_client_test_support.hpp, and HTTP/2
// written frame by frame.
#pragma once

#include "base/json/json.hpp"
#include "base/test_must.hpp"
#include "edge/transport/http2_client_test_support.hpp"
#include "edge/transport/http2_frames.hpp"
#include "edge/transport/https_jwt.hpp"
#include "edge/transport/https_openssl.hpp"
#include "edge/transport/https_settings.hpp"
#include "morva-crypto/primitives.hpp"

#include <asio.hpp>
#include <asio/ssl.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace morva::edge::testing {

inline std::array<std::uint8_t, 32> seed_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(byte);
  return seed;
}

// Written whole, or the test fails there naming the file (a full disk, a read-only TMPDIR).
inline std::filesystem::path write_text(const std::filesystem::path& path, std::string_view text) {
  return morva::test::write_file(path, text);
}

// Certificate and key files of one holder.
struct PemFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// A listener's settings on a loopback port the system picks, serving `files`' certificate; the
// port it bound is set on `bound` once it listens.
inline HttpServerConfig loopback_server(const PemFiles& files, std::promise<unsigned short>& bound) {
  HttpServerConfig config;
  config.listen_addr = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  config.tls_cert_path = files.cert;
  config.tls_key_path = files.key;
  config.on_listening = [&bound](const asio::ip::tcp::endpoint& at) { bound.set_value(at.port()); };
  return config;
}

inline PemFiles write_pem_pair(const std::filesystem::path& dir, const std::string& name,
                               const SelfSignedPem& pem) {
  return {write_text(dir / (name + "-cert.pem"), pem.certificate_pem),
          write_text(dir / (name + "-key.pem"), pem.private_key_pem)};
}

// A self-signed certificate over a fresh P-256 key with the given subject attributes (short
// names, in order), e.g. {{"CN", "a"}, {"emailAddress", "b"}}; DER.
inline Bytes certificate_der(const std::vector<std::pair<std::string, std::string>>& subject, bool ecdsa,
                             std::optional<std::array<std::uint8_t, 32>> ed25519_seed = std::nullopt) {
  ossl::PkeyPtr key(ecdsa ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                    : ed25519_seed
                        ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, ed25519_seed->data(), 32)
                        : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) throw morva::test::StepFailed("making the certificate's key");
  ossl::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_NAME* name = X509_get_subject_name(cert.get());
  for (const auto& [field, value] : subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
  }
  X509_set_issuer_name(cert.get(), name);
  // Long expired: the check does not look at validity.
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "20000101000000Z");
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "20010101000000Z");
  X509_set_pubkey(cert.get(), key.get());
  X509_sign(cert.get(), key.get(), ecdsa ? EVP_sha256() : nullptr);
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert.get(), &der);
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// A compact token as a peer mints it: header and claims JSON texts, signed with `seed`'s key.
inline std::string mint_token(std::string_view header_json, std::string_view claims_json,
                              const std::array<std::uint8_t, 32>& seed) {
  const auto b = [](std::string_view s) {
    return base64url_encode(ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  std::string signing_input = b(header_json) + "." + b(claims_json);
  const auto signature = morva::test::must(
      crypto::ed25519_sign(
          seed, ByteView(reinterpret_cast<const std::uint8_t*>(signing_input.data()), signing_input.size())),
      "signing the token");
  return signing_input + "." + base64url_encode(signature);
}

inline std::string claims_json(std::string_view iss, std::string_view aud, std::int64_t iat,
                               std::int64_t exp) {
  return fmt::format(R"({{"aud":"{}","iss":"{}","sub":"{}","iat":{},"exp":{}}})", aud, iss, iss, iat, exp);
}

inline std::string eddsa_header(std::string_view kid) {
  return fmt::format(R"({{"alg":"EdDSA","kid":"{}"}})", kid);
}

// One POST by a raw client. Either the status and body, or curl's error code.
struct RawAnswer {
  long status = 0;
  std::string body;
  CURLcode error = CURLE_OK;
  long http_version = 0;  // CURL_HTTP_VERSION_1_1 or CURL_HTTP_VERSION_2_0 as used
  std::string headers;    // the answer's header lines as received
};

struct RawClient {
  std::string ca_file;               // trusted roots
  std::optional<PemFiles> identity;  // client certificate
  long version = CURL_HTTP_VERSION_1_1;

  RawAnswer post(const std::string& url, std::string_view body, const std::vector<std::string>& headers = {},
                 std::string_view method = "POST") const {
    RawAnswer answer;
    CURL* e = curl_easy_init();
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 20000L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, version);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    if (identity) {
      curl_easy_setopt(e, CURLOPT_SSLCERT, identity->cert.c_str());
      curl_easy_setopt(e, CURLOPT_SSLKEY, identity->key.c_str());
    }
    curl_easy_setopt(
        e, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(
        e, CURLOPT_HEADERFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &answer.headers);
    answer.error = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &answer.http_version);
    curl_slist_free_all(list);
    curl_easy_cleanup(e);
    return answer;
  }
};

// How the streams of one HTTP/2 burst ended.
struct Http2Burst {
  int answered_202 = 0;
  int refused = 0;  // reset by the server with REFUSED_STREAM before any answer
  int other = 0;
};

// Opens `streams` POSTs to "/edge/inbound" on one connection before reading anything (so the
// server's stream limit is not yet known, let alone obeyed), then gives each stream the server
// kept open a one-byte body.
inline Http2Burst http2_burst(unsigned short port, const std::string& ca_file, int streams) {
  struct Seen {
    std::map<std::int32_t, int> status;
    std::map<std::int32_t, std::uint32_t> closed;  // error code
  } seen;
  TlsConnection connection(port, ca_file, true);
  EXPECT_FALSE(connection.error) << connection.error.message();
  Http2ClientSession session(connection, port, &seen, [](nghttp2_session_callbacks* callbacks) {
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        +[](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
            const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status")
            static_cast<Seen*>(user)->status[frame->hd.stream_id] =
                std::stoi(std::string(reinterpret_cast<const char*>(value), value_length));
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, +[](nghttp2_session*, std::int32_t id, std::uint32_t code, void* user) {
          static_cast<Seen*>(user)->closed[id] = code;
          return 0;
        });
  });
  // Reads until `done` or the connection fails or falls silent.
  const auto read_until = [&](const auto& done) {
    while (!done() && session.read_once()) session.flush();
  };
  const auto& head = session.post_head();
  std::vector<std::int32_t> ids;
  for (int i = 0; i < streams; ++i)
    ids.push_back(nghttp2_submit_headers(session.get(), NGHTTP2_FLAG_NONE, -1, nullptr, head.data(),
                                         head.size(), nullptr));
  session.flush();
  // The server answers the streams it keeps only once their bodies end; the others it refuses.
  read_until([&] { return seen.closed.size() + HTTP2_MAX_CONCURRENT_STREAMS >= ids.size(); });
  nghttp2_data_provider one_byte{};
  one_byte.read_callback = +[](nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t,
                               std::uint32_t* flags, nghttp2_data_source*, void*) -> ssize_t {
    buffer[0] = 'x';
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 1;
  };
  for (const std::int32_t id : ids) {
    if (!seen.closed.contains(id)) nghttp2_submit_data(session.get(), NGHTTP2_FLAG_END_STREAM, id, &one_byte);
  }
  session.flush();
  read_until([&] { return seen.closed.size() >= ids.size(); });
  Http2Burst burst;
  for (const std::int32_t id : ids) {
    const auto closed = seen.closed.find(id);
    const auto status = seen.status.find(id);
    if (closed != seen.closed.end() && closed->second == NGHTTP2_NO_ERROR && status != seen.status.end() &&
        status->second == 202)
      ++burst.answered_202;
    else if (closed != seen.closed.end() && closed->second == NGHTTP2_REFUSED_STREAM &&
             status == seen.status.end())
      ++burst.refused;
    else
      ++burst.other;
  }
  return burst;
}

// What h2load does on one connection: `total` POSTs of a small body to "/edge/inbound", at most
// `concurrent` open at once, a new one as each is answered. The number answered 202; it stops
// early when the server falls silent for five seconds.
inline int http2_load(unsigned short port, const std::string& ca_file, int total, int concurrent) {
  struct Load {
    int answered = 0;
    int closed = 0;
  } load;
  TlsConnection connection(port, ca_file, true);
  if (connection.error) return 0;
  connection.read_timeout(std::chrono::seconds(5));
  Http2ClientSession session(connection, port, &load, [](nghttp2_session_callbacks* callbacks) {
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks,
        +[](nghttp2_session*, const nghttp2_frame*, const std::uint8_t* name, std::size_t name_length,
            const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
          if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status" &&
              std::string_view(reinterpret_cast<const char*>(value), value_length) == "202")
            ++static_cast<Load*>(user)->answered;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, +[](nghttp2_session*, std::int32_t, std::uint32_t, void* user) {
          ++static_cast<Load*>(user)->closed;
          return 0;
        });
  });
  const auto& head = session.post_head(64);
  nghttp2_data_provider body{};
  body.read_callback = +[](nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void*) -> ssize_t {
    const std::size_t n = std::min<std::size_t>(length, 64);
    std::memset(buffer, 'l', n);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  int submitted = 0;
  while (load.closed < total) {
    while (submitted < total && submitted - load.closed < concurrent) {
      nghttp2_submit_request(session.get(), nullptr, head.data(), head.size(), &body, nullptr);
      ++submitted;
    }
    if (!session.flush() || !session.read_once()) break;
  }
  return load.answered;
}

// HTTP/2 written frame by frame, as a misbehaving client writes it, and the server's frames read
// back as they come.
struct RawHttp2 {
  struct Frame {
    Http2FrameHeader head;
    std::string payload;
  };

  TlsConnection connection;
  std::string pending;  // server bytes not yet a whole frame

  RawHttp2(unsigned short port, const std::string& ca_file) : connection(port, ca_file, true) {
    EXPECT_FALSE(connection.error) << connection.error.message();
    write(std::string(HTTP2_PREFACE) + frame(0x4, 0, 0, ""));
  }

  static std::string frame(std::uint8_t type, std::uint8_t flags, std::int32_t stream,
                           std::string_view payload) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(payload.size());
    out += static_cast<char>(n >> 16);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8)
      out += static_cast<char>(static_cast<std::uint32_t>(stream) >> shift);
    out += payload;
    return out;
  }
  // A request head for POST `path` in HPACK from the static table only (no table state).
  static std::string post_block(std::string_view path) {
    std::string block = "\x83\x87";  // :method POST, :scheme https
    block += '\x04';                 // :path, literal value, not indexed
    block += static_cast<char>(path.size());
    block += path;
    block += "\x01\x01x";  // :authority "x"
    return block;
  }
  static std::string code_of(std::uint32_t code) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(code >> shift);
    return out;
  }
  static std::uint32_t read_code(std::string_view at) {
    std::uint32_t code = 0;
    for (int i = 0; i < 4; ++i) code = (code << 8) | static_cast<std::uint8_t>(at[i]);
    return code;
  }

  bool write(std::string_view bytes) {
    asio::write(connection.stream, asio::buffer(bytes.data(), bytes.size()), connection.error);
    return !connection.error;
  }

  // Reads frames until `done` takes one, the connection ends or falls silent; true when taken.
  bool read_until(const std::function<bool(const Frame&)>& done) {
    std::array<char, 16 * 1024> buffer{};
    for (;;) {
      while (pending.size() >= HTTP2_FRAME_HEADER_SIZE) {
        const Http2FrameHeader head = read_http2_frame_header(pending);
        if (pending.size() < HTTP2_FRAME_HEADER_SIZE + head.length) break;
        Frame f{head, pending.substr(HTTP2_FRAME_HEADER_SIZE, head.length)};
        pending.erase(0, HTTP2_FRAME_HEADER_SIZE + head.length);
        if (done(f)) return true;
      }
      const std::size_t n = connection.stream.read_some(asio::buffer(buffer), connection.error);
      if (connection.error) return false;
      pending.append(buffer.data(), n);
    }
  }
};

}  // namespace morva::edge::testing
