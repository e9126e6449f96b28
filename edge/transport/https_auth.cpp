// Client-certificate and bearer-token admission against the federation directory.
#include "edge/transport/https_auth.hpp"

#include "base/encoding.hpp"
#include "base/text_forms.hpp"
#include "edge/transport/https_jwt.hpp"
#include "edge/transport/https_openssl.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/key_in_force.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

namespace morva::edge {

namespace fed = persist::federation;

namespace {

// Decides whether a client is admitted, by certificate or by bearer token, against the keys in the
// federation directory. The certificate path has two steps: read_client_certificate extracts a
// claimed key id and Ed25519 key from the DER bytes without the directory, and verify_client_claim
// then holds that claim against it. authorize_bearer makes its whole check in one call: the form
// of the header, the shared secret, the directory, then the token's claims. Both paths get the key
// from lookup_federation_key.
bool is_character_string(int type) {
  switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
    case V_ASN1_VISIBLESTRING:
      return true;
    default:
      return false;
  }
}

// The first attribute of `nid` in the subject's order whose value is a character string.
std::optional<std::string> first_text_attribute(X509_NAME* subject, int nid) {
  const int count = X509_NAME_entry_count(subject);
  for (int i = 0; i < count; ++i) {
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != nid) continue;
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    // An entry of another type, or one that fails to convert below, is passed over and not
    // refused, so a later entry of the same attribute can still supply the text.
    if (!is_character_string(ASN1_STRING_type(value))) continue;
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) continue;
    std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
    // ASN1_STRING_to_UTF8 allocated this buffer, so it is freed here once the text is copied out;
    // a negative length leaves nothing to free.
    OPENSSL_free(utf8);
    return text;
  }
  return std::nullopt;
}

std::expected<ClientCertClaim, TransportError> read_certificate_facts(ByteView der) {
  // OpenSSL queues errors per thread; those left by earlier calls are dropped so that they are not
  // taken for this parse's.
  ERR_clear_error();
  const unsigned char* p = der.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past the bytes it consumed, so a p short of the end means that data follows
  // the certificate, and this is refused too.
  if (!cert || p != der.data() + der.size())
    return std::unexpected(TransportError::refused("x509 parse: " + ossl::error_text()));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  auto key_id = first_text_attribute(subject, NID_commonName);
  // The email address is tried when no common name gave usable text; the refusal below names the
  // CN even when both were missing.
  if (!key_id) key_id = first_text_attribute(subject, NID_pkcs9_emailAddress);
  if (!key_id) return std::unexpected(TransportError::refused("no CN RDN in subject"));

  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* key = nullptr;
  int key_length = 0;
  if (X509_PUBKEY_get0_param(&algorithm, &key, &key_length, nullptr, X509_get_X509_PUBKEY(cert.get())) != 1)
    return std::unexpected(TransportError::refused("x509 parse: " + ossl::error_text()));
  char oid[128];
  // The last argument asks for the dotted number instead of a name, which is what the comparison
  // below needs.
  OBJ_obj2txt(oid, sizeof oid, algorithm, 1);
  if (std::string_view(oid) != "1.3.101.112")
    return std::unexpected(TransportError::refused(
        fmt::format("client cert SPKI algorithm {} is not Ed25519 (1.3.101.112)", oid)));
  if (key_length != 32)
    return std::unexpected(
        TransportError::refused(fmt::format("client cert Ed25519 SPKI key length {} != 32", key_length)));
  ClientCertClaim claim{std::move(*key_id), {}};
  // The key pointer borrows from cert, so the bytes are copied before cert is released on return;
  // the length check above keeps this read within the key.
  std::copy(key, key + 32, claim.ed25519.begin());
  return claim;
}

}  // namespace

std::expected<FederationKey, TransportError> lookup_federation_key(const fed::FederationDirectory& directory,
                                                                   std::string_view key_id, Timestamp now) {
  auto found = fed::signing_key_in_force(directory, key_id, now);
  if (!found) return std::unexpected(TransportError::io(found.error().message()));
  FederationKey out;
  // An unknown key is a normal result and not an error, and it returns before found->key is
  // dereferenced.
  if (found->standing == fed::SigningKey::Standing::unknown) return out;
  // Whatever is neither unknown nor in force becomes NotInForce, so a standing added later would
  // be refused until it is handled here.
  out.standing = found->standing == fed::SigningKey::Standing::in_force ? FederationKey::Standing::InForce
                                                                        : FederationKey::Standing::NotInForce;
  // The key is decoded for NotInForce as well, so unreadable stored text gives an error even for a
  // key that is out of force.
  auto key = base64_decode(found->key->pubkey_ed25519_base64);
  if (!key)
    return std::unexpected(
        TransportError::io(fmt::format("federation_keys.pubkey_ed25519_base64 decode for key_id={}: {}",
                                       text::one_line(key_id), key.error().message())));
  if (key->size() != 32)
    return std::unexpected(
        TransportError::io(fmt::format("federation_keys.pubkey_ed25519 length != 32 for key_id={} (got {})",
                                       text::one_line(key_id), key->size())));
  std::copy(key->begin(), key->end(), out.ed25519.begin());
  return out;
}

std::expected<ClientCertClaim, TransportError> read_client_certificate(ByteView der) {
  auto facts = read_certificate_facts(der);
  if (!facts) return std::unexpected(TransportError::refused("federation cn parse: " + facts.error().text()));
  return facts;
}

std::expected<std::string, TransportError> verify_client_claim(const fed::FederationDirectory& directory,
                                                               const ClientCertClaim& claim, Timestamp now) {
  auto key = lookup_federation_key(directory, claim.key_id, now);
  // A directory failure turns from Io into Refused here: a client that cannot be checked is not
  // admitted.
  if (!key) return std::unexpected(TransportError::refused("directory error: " + key.error().text()));
  switch (key->standing) {
    case FederationKey::Standing::Unknown:
      return std::unexpected(TransportError::refused(
          fmt::format("client cert CN={} not in federation_keys directory", text::one_line(claim.key_id))));
    case FederationKey::Standing::NotInForce:
      return std::unexpected(TransportError::refused(fmt::format(
          "client cert CN={} key is outside its validity window or revoked", text::one_line(claim.key_id))));
    case FederationKey::Standing::InForce:
      break;
  }
  // Naming a registered key id is not enough: the certificate must carry the very key the
  // directory holds for it.
  if (CRYPTO_memcmp(key->ed25519.data(), claim.ed25519.data(), 32) != 0)
    return std::unexpected(TransportError::refused(
        fmt::format("client cert CN={} SPKI does not match federation_keys.pubkey_ed25519_base64",
                    text::one_line(claim.key_id))));
  return claim.key_id;
}

// authorize_bearer hashes the presented secret with this, so BearerAuth's secret_sha256 must hold
// the same digest over the same bytes.
std::array<std::uint8_t, 32> bearer_secret_digest(ByteView secret) { return crypto::sha256(secret); }

namespace {

// What a client sends, said after the refusals of the form so that a client learns it from the
// first answer.
constexpr std::string_view TOKEN_FORM =
    "expected \"Authorization: Bearer <JWT>\": a compact JWS <header>.<claims>.<signature> (base64url, "
    "no padding) signed with Ed25519 by a federation key registered at this edge, header "
    "{\"alg\":\"EdDSA\",\"kid\":<that key id>}";

// The reason is the 401's body and the log's: each text the client chose in it is shown by
// text::one_line, so that none breaks a line.
TransportError bearer_refused(std::string reason) { return TransportError::refused(std::move(reason)); }

}  // namespace

std::string_view bearer_refusal_step(std::string_view reason) {
  // The result is the table's own view, so it outlives the reason. A reason starting "jwt iss=a
  // does not match" gives "jwt iss"; rewording the start of a refusal in authorize_bearer without
  // changing the table would count it as "other".
  for (const std::string_view step : BEARER_REFUSAL_STEPS)
    if (reason.starts_with(step)) return step;
  return "other";
}

std::expected<std::string, TransportError> authorize_bearer(const BearerAuth& auth,
                                                            const HttpHeaders& headers, Timestamp now) {
  const std::string* value = headers.first("authorization");
  if (value == nullptr)
    return std::unexpected(bearer_refused(fmt::format("missing Authorization header; {}", TOKEN_FORM)));
  for (const char c : *value) {
    // Through unsigned char a byte such as 0xC3 compares as 195. Tab and 0x20 to 0x7E pass; other
    // control characters and bytes from 0x7F up are refused.
    const auto u = static_cast<unsigned char>(c);
    if (!(u == 0x09 || (u >= 0x20 && u <= 0x7E)))
      return std::unexpected(bearer_refused("Authorization header not ASCII"));
  }
  if (!value->starts_with("Bearer "))
    return std::unexpected(
        bearer_refused(fmt::format("Authorization header missing Bearer scheme; {}", TOKEN_FORM)));
  // 7 is the length of "Bearer " with its space. The scheme is matched with its case, so "bearer
  // x" was refused above.
  const std::string_view token = std::string_view(*value).substr(7);
  auto header = decode_jwt_header(token);
  if (!header)
    return std::unexpected(bearer_refused(
        fmt::format("jwt header decode: {}; {}", text::one_line(header.error().text()), TOKEN_FORM)));
  if (!header->kid)
    return std::unexpected(bearer_refused(
        "jwt header missing kid; expected the header's kid to name the signing federation key"));
  // Until decode_jwt has run, kid is just the client's word; it serves to choose the key the token
  // is checked with.
  const std::string& kid = *header->kid;

  // Checked before the directory, so a request with a wrong secret costs no lookup. When the edge
  // has no secret, the header is not looked at.
  if (auth.secret_sha256) {
    // Digests of equal length compare in constant time whatever the presented length.
    const std::string* presented = headers.first(BEARER_SECRET_HEADER);
    const auto digest = bearer_secret_digest(
        presented == nullptr
            ? ByteView()
            : ByteView(reinterpret_cast<const std::uint8_t*>(presented->data()), presented->size()));
    // The null test refuses an absent header by itself, whatever the digest comparison would give.
    if (presented == nullptr || CRYPTO_memcmp(digest.data(), auth.secret_sha256->data(), 32) != 0)
      return std::unexpected(bearer_refused(fmt::format(
          "bearer secret missing or wrong; expected this edge's https_bearer_secret, exactly, in the header "
          "{} beside the token",
          BEARER_SECRET_HEADER_NAME)));
  }

  if (!auth.directory) return std::unexpected(bearer_refused("directory lookup_public_key: no directory"));
  auto key = lookup_federation_key(*auth.directory, kid, now);
  if (!key) return std::unexpected(bearer_refused("directory lookup_public_key: " + key.error().text()));
  if (key->standing == FederationKey::Standing::Unknown)
    return std::unexpected(bearer_refused(fmt::format(
        "federation_keys row missing for kid={}; expected kid to name a federation key registered at this "
        "edge",
        text::one_line(kid))));
  if (key->standing == FederationKey::Standing::NotInForce)
    return std::unexpected(bearer_refused(
        fmt::format("federation key kid={} is outside its validity window or revoked", text::one_line(kid))));

  // The same now serves the key lookup and the token's times, so both are judged at one instant.
  JwtProfile profile{auth.expected_audience, now, 60, auth.max_token_lifetime.count()};
  auto claims = decode_jwt(token, key->ed25519, profile);
  if (!claims) return std::unexpected(bearer_refused("jwt decode: " + claims.error().text()));
  // The key was chosen by kid, so without this check the holder of one key could present a token
  // that names another issuer.
  if (claims->iss != kid)
    return std::unexpected(
        bearer_refused(fmt::format("jwt iss={} does not match kid={}; expected iss equal to kid",
                                   text::one_line(claims->iss), text::one_line(kid))));
  return kid;
}

}  // namespace morva::edge
