// Validation of the HTTPS arguments, the PEM readers and the development certificate.
#include "edge/transport/https_settings.hpp"

#include "base/ascii.hpp"
#include "base/os_error.hpp"
#include "base/secret_file.hpp"
#include "base/try.hpp"
#include "edge/transport/https_openssl.hpp"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace morva::edge {

namespace {

// Turns the HTTPS listener's optional arguments into checked parameters, and certificate and key
// files or a freshly made development pair into DER. File loading runs from raw bytes through one
// PEM splitter to a filter by section label, so certificates and keys share the same parsing and
// end-of-text rule. Self-signed pairs come from one generator that returns PEM text; one caller
// parses that text back into memory through the same readers, the other writes it to two files.
// Failures come back as error values, with OpenSSL's thread error queue supplying the text of many
// of them. Buffers that held private key text are wiped once their content has been handed on.
std::string display_path(const std::filesystem::path& path) { return path.string(); }

// One PEM section: its label and decoded bytes.
struct PemSection {
  // The text between BEGIN and the dashes, such as "EC PRIVATE KEY"; callers compare it exactly.
  std::string label;
  Bytes der;
};

// Every section of the text in order. The end of the text is the only clean stop.
std::expected<std::vector<PemSection>, TransportError> pem_sections(ByteView pem) {
  // An older failure left on this thread's queue must not be mistaken for one from this parse.
  ERR_clear_error();
  // The BIO reads the caller's memory in place, so `pem` has to stay alive and unchanged until the
  // loop ends.
  ossl::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return std::unexpected(TransportError::config(ossl::error_text()));
  std::vector<PemSection> out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      const unsigned long code = ERR_peek_last_error();
      // PEM_read_bio reports the end of input as a failure to find another BEGIN line. Text with
      // two sections therefore succeeds twice and stops here on the third call, and text with no
      // BEGIN line gives an empty list, not an error. A section that began but is cut short has
      // another reason code and fails the whole parse.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return out;
      }
      return std::unexpected(TransportError::config(ossl::error_text()));
    }
    // The section keeps its own copy, because the three buffers belong to this loop and are freed
    // right after.
    out.push_back({name, Bytes(data, data + length)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

// A private key section in PKCS#8 DER, or none for a section of another kind.
std::expected<std::optional<Bytes>, TransportError> section_private_key(const PemSection& section) {
  // EVP_PKEY_NONE doubles as the mark of a section that is no key. "EC PARAMETERS", which often
  // precedes an EC key, and "ENCRYPTED PRIVATE KEY" both keep it and give none.
  int type = EVP_PKEY_NONE;
  // Already PKCS#8, so the bytes pass through undecoded; malformed content under this label is not
  // noticed here.
  if (section.label == "PRIVATE KEY") return std::optional<Bytes>(section.der);
  if (section.label == "RSA PRIVATE KEY") type = EVP_PKEY_RSA;
  if (section.label == "EC PRIVATE KEY") type = EVP_PKEY_EC;
  if (type == EVP_PKEY_NONE) return std::optional<Bytes>();
  // d2i_PrivateKey moves the pointer it is given past what it read, hence a separate variable.
  const unsigned char* p = section.der.data();
  ossl::PkeyPtr key(d2i_PrivateKey(type, nullptr, &p, static_cast<long>(section.der.size())));
  if (!key) return std::unexpected(TransportError::config(ossl::error_text()));
  // The older RSA and EC forms are wrapped again as PKCS#8, so callers get a single format
  // whatever the label was.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key.get()),
                                                                                 &PKCS8_PRIV_KEY_INFO_free);
  if (!info) return std::unexpected(TransportError::config(ossl::error_text()));
  // Starting from null makes OpenSSL allocate the output, which is then this function's to free;
  // it holds the key, so it is cleared as it is freed.
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
  if (length <= 0) return std::unexpected(TransportError::config(ossl::error_text()));
  Bytes out(der, der + length);
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return std::optional<Bytes>(std::move(out));
}

// Checks length and alphabet only, not the shape of the labels between dots. Wildcards,
// underscores and colons are refused, so an IPv6 literal has to be recognised as an address before
// this is asked.
bool is_dns_name(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const bool ok = is_ascii_alnum(c) || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// `value` uses OpenSSL's configuration syntax, where commas separate items and a leading
// "critical," sets that flag. No configuration database is attached, so the value must stand by
// itself.
bool add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Issuer and subject are the same certificate, as it signs itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed whether or not it was added; -1 appends
  // it at the end.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// Copies the text out, since the pointer obtained here still belongs to the BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

// An empty file is a success with no bytes; it is for the callers to decide whether that is
// enough. Streams do not promise to set errno, so a zero is replaced by a likely code rather than
// reported as success.
std::expected<Bytes, TransportError> read_whole_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(TransportError::io(os_error_text(errno == 0 ? ENOENT : errno)));
  Bytes content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(TransportError::io(os_error_text(errno == 0 ? EIO : errno)));
  return content;
}

// Only the listen address case carries a detail; the other texts are fixed.
std::string HttpsInitError::message() const {
  switch (kind_) {
    case Kind::ListenAddr:
      return "https_listen_addr parse: " + detail_;
    case Kind::DevSelfSignedWithPaths:
      return "conflicting TLS config: dev_self_signed and cert paths cannot both be set";
    case Kind::IncompleteKeyPair:
      return "https_tls_cert_path and https_tls_key_path must both be set (got only one)";
    case Kind::NoTlsMaterial:
      return "https_listen_addr needs https_tls_cert_path and https_tls_key_path, or https_dev_self_signed";
  }
  return {};
}

// Without a listen address the result is an empty optional, and the remaining arguments are not
// looked at. An argument counts as set when it is present, even if its text is empty. Paths are
// only stored: no file is opened here.
std::expected<std::optional<HttpsInitParams>, HttpsInitError> HttpsInitParams::parse(
    std::optional<std::string_view> https_listen_addr, std::optional<std::string_view> https_tls_cert_path,
    std::optional<std::string_view> https_tls_key_path, bool https_mtls_required,
    std::optional<ByteView> https_bearer_secret, bool https_dev_self_signed) {
  if (!https_listen_addr) return std::optional<HttpsInitParams>();
  auto addr = parse_socket_address(*https_listen_addr);
  if (!addr) return std::unexpected(HttpsInitError(HttpsInitError::Kind::ListenAddr, addr.error().text()));
  const bool has_cert = https_tls_cert_path.has_value();
  const bool has_key = https_tls_key_path.has_value();
  // Tested before the pair check, so the development flag with just a certificate path is reported
  // as a conflict, not as an incomplete pair.
  if (https_dev_self_signed && (has_cert || has_key))
    return std::unexpected(HttpsInitError(HttpsInitError::Kind::DevSelfSignedWithPaths));
  if (!https_dev_self_signed && has_cert != has_key)
    return std::unexpected(HttpsInitError(HttpsInitError::Kind::IncompleteKeyPair));
  // Past the previous check both paths are set or both are absent, so looking at the certificate
  // alone is enough.
  if (!https_dev_self_signed && !has_cert)
    return std::unexpected(HttpsInitError(HttpsInitError::Kind::NoTlsMaterial));
  HttpsInitParams params;
  params.listen_addr = *addr;
  if (has_cert) params.tls_cert_path = std::string(*https_tls_cert_path);
  if (has_key) params.tls_key_path = std::string(*https_tls_key_path);
  if (https_bearer_secret)
    params.bearer_secret = Bytes(https_bearer_secret->begin(), https_bearer_secret->end());
  params.mtls_required = https_mtls_required;
  params.dev_self_signed = https_dev_self_signed;
  return std::optional<HttpsInitParams>(std::move(params));
}

// Keeps the order of the text and skips other labels, so a file that also holds a key is accepted.
// Finding no certificate is not an error at this level; `load_cert_chain` makes it one.
std::expected<std::vector<Bytes>, TransportError> pem_certificates(ByteView pem) {
  auto sections = pem_sections(pem);
  MORVA_TRY(sections);
  std::vector<Bytes> out;
  for (auto& section : *sections) {
    if (section.label == "CERTIFICATE") out.push_back(std::move(section.der));
  }
  return out;
}

std::expected<std::vector<Bytes>, TransportError> load_cert_chain(const std::filesystem::path& path) {
  auto content = read_whole_file(path);
  if (!content)
    return std::unexpected(TransportError::config(
        fmt::format("read cert chain {}: {}", display_path(path), content.error().text())));
  auto certs = pem_certificates(*content);
  if (!certs) return std::unexpected(TransportError::config("parse cert chain PEM: " + certs.error().text()));
  if (certs->empty())
    return std::unexpected(
        TransportError::config(fmt::format("no certificates parsed from {}", display_path(path))));
  return std::move(*certs);
}

// The first section that yields a key wins and later ones are not examined. The outer layer tells
// of a failed parse, the inner optional of text without a usable key.
std::expected<std::optional<Bytes>, TransportError> pem_private_key(ByteView pem) {
  auto sections = pem_sections(pem);
  MORVA_TRY(sections);
  for (const auto& section : *sections) {
    auto key = section_private_key(section);
    MORVA_TRY(key);
    if (*key) return key;
  }
  return std::optional<Bytes>();
}

std::expected<Bytes, TransportError> load_private_key(const std::filesystem::path& path) {
  auto content = read_whole_file(path);
  if (!content)
    return std::unexpected(TransportError::config(
        fmt::format("read tls key {}: {}", display_path(path), content.error().text())));
  auto key = pem_private_key(*content);
  // The file's bytes are overwritten before the result is examined, so the error returns below
  // pass through this too.
  std::fill(content->begin(), content->end(), 0);
  if (!key) return std::unexpected(TransportError::config("parse private key PEM: " + key.error().text()));
  if (!*key)
    return std::unexpected(
        TransportError::config(fmt::format("no private key found in {}", display_path(path))));
  return std::move(**key);
}

// A seed fixes the key pair, so the same seed gives the same public key; the certificate still
// differs between calls because its serial is random. `host` becomes the subject alternative name,
// `common_name` both subject and issuer.
std::expected<SelfSignedPem, TransportError> self_signed_ed25519(
    std::string_view common_name, std::string_view host, std::optional<std::array<std::uint8_t, 32>> seed) {
  ERR_clear_error();
  ossl::PkeyPtr key(seed ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size())
                         : EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return std::unexpected(TransportError::config("key pair generation: " + ossl::error_text()));

  const auto params_failed = [] {
    return std::unexpected(TransportError::config("certificate parameters: " + ossl::error_text()));
  };
  ossl::X509Ptr cert(X509_new());
  // X.509 counts versions from zero: 2 means v3, which the extensions added below require.
  if (!cert || X509_set_version(cert.get(), 2) != 1) return params_failed();
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), serial.size()) != 1) return params_failed();
  serial[0] &= 0x7F;  // a positive serial
  // Keeps the leading byte from being zero, so the number has all 16 bytes: 0x80 becomes 0x00
  // under the mask and then 0x01.
  serial[0] |= 0x01;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial_bn(BN_bin2bn(serial.data(), serial.size(), nullptr),
                                                        &BN_free);
  if (!serial_bn || BN_to_ASN1_INTEGER(serial_bn.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return params_failed();
  // This points into the certificate, so adding the entry changes the subject in place.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1)
    return params_failed();
  // Fixed bounds keep validity independent of the host's clock. The X509 variant of the call picks
  // the time encoding the standard wants for each year.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1)
    return params_failed();
  asio::error_code not_ip;
  (void)asio::ip::make_address(std::string(host), not_ip);
  // The name check also protects the extension syntax below: a comma in `host` would otherwise
  // split it into several entries.
  if (not_ip && !is_dns_name(host))
    return std::unexpected(TransportError::config(fmt::format(
        "certificate parameters: host {} is neither an IP address nor a DNS name", std::string(host))));
  // "localhost" does not parse as an address and gives "DNS:localhost"; clients match the two
  // kinds differently, so the prefix has to be right.
  const std::string san = (not_ip ? "DNS:" : "IP:") + std::string(host);
  if (X509_set_pubkey(cert.get(), key.get()) != 1 || !add_extension(cert.get(), NID_subject_alt_name, san) ||
      !add_extension(cert.get(), NID_basic_constraints, "critical,CA:FALSE"))
    return params_failed();
  // Ed25519 does its own hashing, so no digest may be named. The call returns the signature's
  // length, hence the test against zero. It comes last because it covers all the fields set above.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0)
    return std::unexpected(TransportError::config("certificate signing: " + ossl::error_text()));

  ossl::BioPtr cert_bio(BIO_new(BIO_s_mem()));
  ossl::BioPtr key_bio(BIO_new(BIO_s_secmem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::unexpected(TransportError::config("certificate encoding: " + ossl::error_text()));
  // The key text leaves the BIO as an ordinary string, which the caller has to wipe after use.
  return SelfSignedPem{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

// Wipes the key when the last shared owner lets go of the pair.
TlsPairDer::~TlsPairDer() { OPENSSL_cleanse(key_pkcs8.data(), key_pkcs8.size()); }

// Nothing touches the disk: the generated PEM goes through the same readers as a configured file,
// so the pair has the same DER form as a loaded one.
std::expected<std::shared_ptr<const TlsPairDer>, TransportError> dev_self_signed_pair(std::string_view key_id,
                                                                                      std::string_view host) {
  auto pem = self_signed_ed25519(key_id, host);
  MORVA_TRY(pem);
  auto pair = std::make_shared<TlsPairDer>();
  const auto bytes = [](const std::string& text) {
    return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  };
  auto chain = pem_certificates(bytes(pem->certificate_pem));
  auto key = pem_private_key(bytes(pem->private_key_pem));
  // Must follow the parse, which reads this string through a view, and precede the checks, so that
  // a failed parse leaves the function with the text wiped as well.
  OPENSSL_cleanse(pem->private_key_pem.data(), pem->private_key_pem.size());
  if (!chain) return std::unexpected(TransportError::config("dev pair PEM: " + chain.error().text()));
  if (!key) return std::unexpected(TransportError::config("dev pair PEM: " + key.error().text()));
  if (chain->empty() || !*key)
    return std::unexpected(TransportError::config("dev pair PEM: no certificate or key"));
  pair->chain = std::move(*chain);
  pair->key_pkcs8 = std::move(**key);
  return pair;
}

// For a key id of "k1" the files are "dev-self-signed-k1-cert.pem" and
// "dev-self-signed-k1-key.pem"; existing ones are replaced. The certificate is written first, so
// it stays behind if writing the key fails.
std::expected<DevCertPaths, TransportError> mint_dev_self_signed_pair(const std::filesystem::path& dir,
                                                                      std::string_view key_id,
                                                                      std::string_view host) {
  auto pem = self_signed_ed25519(key_id, host);
  MORVA_TRY(pem);
  DevCertPaths paths{dir / fmt::format("dev-self-signed-{}-cert.pem", key_id),
                     dir / fmt::format("dev-self-signed-{}-key.pem", key_id)};
  {
    std::ofstream out(paths.cert, std::ios::binary | std::ios::trunc);
    out << pem->certificate_pem;
    // Buffered output can fail as late as this; without the flush such an error would appear only
    // in the destructor, where nobody sees it.
    out.flush();
    if (!out) {
      return std::unexpected(TransportError::config(fmt::format(
          "write dev cert {}: {}", display_path(paths.cert), os_error_text(errno == 0 ? EIO : errno))));
    }
  }
  const ByteView key_bytes(reinterpret_cast<const std::uint8_t*>(pem->private_key_pem.data()),
                           pem->private_key_pem.size());
  auto written = write_secret_file(paths.key, key_bytes, ReplaceMode::Replace);
  // `key_bytes` is a view of this string, so the wipe has to wait until the write has returned.
  OPENSSL_cleanse(pem->private_key_pem.data(), pem->private_key_pem.size());
  if (!written) {
    return std::unexpected(TransportError::config(
        fmt::format("write dev key {}: {}", display_path(paths.key), os_error_text(written.error().error))));
  }
  return paths;
}

std::expected<std::shared_ptr<PrivateTempDir>, TransportError> PrivateTempDir::create(
    std::string_view prefix) {
  std::error_code error;
  std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) return std::unexpected(TransportError::io(os_error_text(error)));
  // mkdtemp replaces the six X characters in place, so the string must be writable and holds the
  // real path afterwards.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr)
    return std::unexpected(TransportError::io(os_error_text(errno)));  // mode 0700
  return std::shared_ptr<PrivateTempDir>(new PrivateTempDir(pattern));
}

// Removes the directory with everything in it. The overload taking an error code keeps a failed
// removal from throwing out of the destructor.
PrivateTempDir::~PrivateTempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A wildcard listen address is not a name clients connect to, so the certificate is made for
// "localhost" instead. Any other address is returned as text, without the port, which
// `self_signed_ed25519` takes as an IP entry.
std::string dev_cert_host(const asio::ip::tcp::endpoint& listen_addr) {
  if (listen_addr.address().is_unspecified()) return "localhost";
  return listen_addr.address().to_string();
}

}  // namespace morva::edge
