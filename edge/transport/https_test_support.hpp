// Test support for the HTTPS transport: TLS material made at test time with OpenSSL's C API
// (self-signed Ed25519 certificates for federation keys, an ECDSA certificate, PEM files in a
// private directory), tokens minted as peers mint them, and a raw client whose headers and
// protocol version a test chooses.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <array>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/json/json.hpp"
#include "edge/transport/https_jwt.hpp"
#include "edge/transport/https_openssl.hpp"
#include "edge/transport/https_settings.hpp"
#include "morva-crypto/primitives.hpp"

namespace morva::edge::testing {

inline std::array<std::uint8_t, 32> seed_of(std::uint8_t byte) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(byte);
  return seed;
}

inline std::filesystem::path write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return path;
}

// Certificate and key files of one holder.
struct PemFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};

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
  EXPECT_TRUE(key);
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
  auto signature = crypto::ed25519_sign(
      seed, ByteView(reinterpret_cast<const std::uint8_t*>(signing_input.data()), signing_input.size()));
  EXPECT_TRUE(signature);
  return signing_input + "." + base64url_encode(*signature);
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
    answer.error = curl_easy_perform(e);
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &answer.http_version);
    curl_slist_free_all(list);
    curl_easy_cleanup(e);
    return answer;
  }
};

}  // namespace morva::edge::testing
