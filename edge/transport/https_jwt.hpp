// Compact JSON Web Tokens as peers present them to the HTTPS endpoint: the header read alone
// (to find the signer's key id before any lookup), and the full check of an Ed25519-signed token
// against the signer's key and a validation profile.
//
// Invariants: nothing of the claims is believed before the signature over the first two
// segments verified; base64url segments are read strictly (no padding, canonical); every time
// check uses the profile's clock with its leeway. Pure: no I/O.
#pragma once

#include "base/bytes.hpp"
#include "base/time.hpp"
#include "edge/edge_error.hpp"
#include "edge/wire/claims.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace morva::edge {

struct JwtHeader {
  std::string alg;
  std::optional<std::string> kid;
};

// The three segments, then the header's JSON: `alg` must be a known JWS algorithm name, `kid`
// (optional) a string. Errors (`Malformed`): the decoder's text.
[[nodiscard]] std::expected<JwtHeader, TransportError> decode_jwt_header(std::string_view token);

struct JwtProfile {
  std::string audience;  // the token's `aud` must equal it
  Timestamp now;
  std::int64_t leeway_secs = 60;         // for `exp`, `iat` and `nbf`
  std::int64_t max_lifetime_secs = 300;  // `exp` - `iat`
};

// Checks, in order: `alg` is "EdDSA"; the Ed25519 signature under `public_key`; the claims read
// as `FederationJwtClaims` with `aud` present; `exp` not before now - leeway; `iat` not after
// now + leeway; `nbf`, when present, an integer not after now + leeway; `exp` - `iat` within
// 0..max lifetime; `aud` equal to the profile's. Errors: the decoder's text (`Malformed` for a
// header that does not read, `Refused` past it).
[[nodiscard]] std::expected<wire::FederationJwtClaims, TransportError> decode_jwt(
    std::string_view token, const std::array<std::uint8_t, 32>& public_key, const JwtProfile& profile);

// Strict base64url without padding. Error (`Malformed`): "Invalid base64url".
[[nodiscard]] std::expected<Bytes, TransportError> base64url_decode(std::string_view text);
[[nodiscard]] std::string base64url_encode(ByteView bytes);

}  // namespace morva::edge
