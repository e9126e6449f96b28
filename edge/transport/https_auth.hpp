// The two admission gates of the HTTPS endpoint, both judged against the federation directory
// through the one key lookup that applies a key's validity window and revocations:
// - client certificates (mutual TLS): the subject's common name (else its email address) names
//   a federation key, and the certificate's Ed25519 key must be exactly that key, in force now;
// - bearer tokens: an Ed25519-signed JWT whose `kid` names a federation key in force now, for
//   this edge's audience, short-lived, issued by the key it names, and, when the edge has a
//   shared secret, accompanied by that secret (compared in constant time).
//
// Invariants: the certificate's facts are read during the handshake without any I/O; the
// directory is asked afterwards, on the task that serves the connection. The bearer gate does
// no I/O before its first directory read, and nothing is cached between requests.
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "edge/transport/https_request_head.hpp"
#include "edge/transport/https_settings.hpp"

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::edge {

// The request header that carries the shared secret beside the token (matched without regard to
// case; the name as the documentation writes it).
inline constexpr std::string_view BEARER_SECRET_HEADER = "x-edge-bearer-secret";
inline constexpr std::string_view BEARER_SECRET_HEADER_NAME = "X-Edge-Bearer-Secret";

// A federation key as the directory holds it now.
struct FederationKey {
  enum class Standing : std::uint8_t { InForce, Unknown, NotInForce };
  Standing standing = Standing::Unknown;
  std::array<std::uint8_t, 32> ed25519{};  // InForce and NotInForce
};

// Errors (`Io`): the directory's text; "federation_keys.pubkey_ed25519_base64 decode for
// key_id={}: {}"; "federation_keys.pubkey_ed25519 length != 32 for key_id={} (got {})".
[[nodiscard]] std::expected<FederationKey, TransportError> lookup_federation_key(
    const persist::federation::FederationDirectory& directory, std::string_view key_id, Timestamp now);

// What a client certificate claims: the key id of its subject and its Ed25519 key.
struct ClientCertClaim {
  std::string key_id;
  std::array<std::uint8_t, 32> ed25519{};
};

// Reads the end-entity certificate. Errors (`Refused`), each already inside "federation cn
// parse: {}":
// "x509 parse: {}", "no CN RDN in subject", "client cert SPKI algorithm {} is not Ed25519
// (1.3.101.112)", "client cert Ed25519 SPKI key length {} != 32".
[[nodiscard]] std::expected<ClientCertClaim, TransportError> read_client_certificate(ByteView der);

// The directory half: the key id, or (`Refused`) "directory error: {}", "client cert CN={} not in
// federation_keys directory", "client cert CN={} key is outside its validity window or revoked",
// "client cert CN={} SPKI does not match federation_keys.pubkey_ed25519_base64".
[[nodiscard]] std::expected<std::string, TransportError> verify_client_claim(
    const persist::federation::FederationDirectory& directory, const ClientCertClaim& claim, Timestamp now);

// The bearer gate over the request's headers: the authenticated key id, or the refusal reason
// (`Refused`), which names the step that refused and, where the client sent the wrong form, what
// was expected.
//
// What a client sends: "Authorization: Bearer <JWT>", a compact JWS signed with Ed25519 (`alg`
// "EdDSA") by a federation key registered at this edge and in force, its header's `kid` naming
// that key; claims `aud` (this edge's federation key id), `iss` (equal to `kid`), `sub`, `iat` and
// `exp` (integer Unix seconds; `exp` - `iat` within 0..max_token_lifetime; `exp` and `iat` judged
// with 60 s of clock skew; `nbf` optional); and, when the edge has a secret, that secret in the
// header X-Edge-Bearer-Secret.
[[nodiscard]] std::expected<std::string, TransportError> authorize_bearer(const BearerAuth& auth,
                                                                          const HttpHeaders& headers,
                                                                          Timestamp now);

[[nodiscard]] std::array<std::uint8_t, 32> bearer_secret_digest(ByteView secret);

// The steps a refusal reason starts with, in the gate's order: what a refused token is counted
// under, whatever else its reason names.
inline constexpr std::string_view BEARER_REFUSAL_STEPS[] = {"missing Authorization header",
                                                            "Authorization header not ASCII",
                                                            "Authorization header missing Bearer scheme",
                                                            "jwt header decode",
                                                            "jwt header missing kid",
                                                            "bearer secret missing or wrong",
                                                            "directory lookup_public_key",
                                                            "federation_keys row missing",
                                                            "federation key kid",
                                                            "jwt decode",
                                                            "jwt iss"};
// The step of a refusal reason authorize_bearer gave; "other" for any other text.
[[nodiscard]] std::string_view bearer_refusal_step(std::string_view reason);

}  // namespace morva::edge
