// Compact JWS reading over the shared base64 and JSON readers and the Ed25519 primitive.
#include "edge/transport/https_jwt.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace morva::edge {

namespace {

// Reads compact three-segment tokens and checks their Ed25519 signature. decode_jwt_header splits
// the token and parses the header alone, verifying nothing, so a caller can pick a key from it.
// decode_jwt runs that same step again, verifies the signature over the token's raw text, and only
// then decodes the claims and judges them against the profile's clock, limits and audience. Both
// go through split_token and base64url_decode, failures come back as TransportError values, and no
// state is kept between calls.
constexpr std::array<std::string_view, 12> KNOWN_ALGORITHMS{"HS256", "HS384", "HS512", "ES256",
                                                            "ES384", "RS256", "RS384", "RS512",
                                                            "PS256", "PS384", "PS512", "EdDSA"};

// Views into the token, still base64url text and without the dots; they are valid only as long as
// the token's storage.
struct Segments {
  std::string_view header;
  std::string_view claims;
  std::string_view signature;
};

// Accepts exactly two dots. For "a.b.c" they sit at 1 and 3, giving "a", "b" and "c". Empty
// segments pass here ("a..c" has empty claims) and are left to the later steps.
std::expected<Segments, TransportError> split_token(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos)
    return std::unexpected(TransportError::malformed("InvalidToken: expected three segments"));
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return std::unexpected(TransportError::malformed("InvalidToken: expected three segments"));
  return Segments{token.substr(0, first), token.substr(first + 1, second - first - 1),
                  token.substr(second + 1)};
}

}  // namespace

std::expected<Bytes, TransportError> base64url_decode(std::string_view text) {
  std::string standard;
  standard.reserve(text.size() + 3);
  for (const char c : text) {
    // The standard alphabet's own characters are refused before the mapping below; after it, a '+'
    // could no longer be told from a '-', and one value would have two spellings.
    if (c == '+' || c == '/' || c == '=')
      return std::unexpected(TransportError::malformed("Invalid base64url"));
    standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
  }
  // Four characters carry three bytes, so a remainder of 2 or 3 is completed with "==" or "=". A
  // remainder of 1 holds only six bits, less than a byte, and no padding can complete it.
  if (standard.size() % 4 == 1) return std::unexpected(TransportError::malformed("Invalid base64url"));
  while (standard.size() % 4 != 0) standard.push_back('=');
  auto decoded = base64_decode(standard);
  if (!decoded) return std::unexpected(TransportError::malformed("Invalid base64url"));
  return std::move(*decoded);
}

// Inverse of base64url_decode: a single byte encodes to four characters ending in "==", and two
// remain once the padding is stripped.
std::string base64url_encode(ByteView bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// The result owns copies of its strings, so it may outlive the token. Both fields are only what
// the sender wrote until decode_jwt has verified the signature.
std::expected<JwtHeader, TransportError> decode_jwt_header(std::string_view token) {
  auto segments = split_token(token);
  MORVA_TRY(segments);
  auto bytes = base64url_decode(segments->header);
  if (!bytes)
    return std::unexpected(TransportError::malformed("InvalidToken: header: " + bytes.error().text()));
  auto value = json::parse_bytes(*bytes);
  if (!value)
    return std::unexpected(TransportError::malformed("InvalidToken: header: " + value.error().text()));
  if (!value->is_object())
    return std::unexpected(TransportError::malformed("InvalidToken: header is not an object"));
  const json::Value* alg = value->find("alg");
  if (alg == nullptr)
    return std::unexpected(TransportError::malformed("InvalidToken: header: missing field `alg`"));
  if (!alg->is_string())
    return std::unexpected(TransportError::malformed("InvalidToken: header: `alg` is not a string"));
  // Separates an unknown name from a known one that is not supported: "HS256" passes here and is
  // refused later by decode_jwt, while a name outside the list is already malformed.
  if (std::find(KNOWN_ALGORITHMS.begin(), KNOWN_ALGORITHMS.end(), alg->as_string()) == KNOWN_ALGORITHMS.end())
    return std::unexpected(TransportError::malformed("InvalidAlgorithmName: unknown variant of `alg`"));
  JwtHeader header{std::string(alg->as_string()), std::nullopt};
  // A null `kid` counts as absent; any other value that is not a string is an error.
  if (const json::Value* kid = value->find("kid"); kid != nullptr && !kid->is_null()) {
    if (!kid->is_string())
      return std::unexpected(TransportError::malformed("InvalidToken: header: `kid` is not a string"));
    header.kid = kid->as_string();
  }
  return header;
}

// The header's `kid` is not compared with anything here, so the caller must pass the key that
// belongs to it.
std::expected<wire::FederationJwtClaims, TransportError> decode_jwt(
    std::string_view token, const std::array<std::uint8_t, 32>& public_key, const JwtProfile& profile) {
  auto header = decode_jwt_header(token);
  MORVA_TRY(header);
  // The header never selects the verification method: Ed25519 is the only one run, and a token
  // naming another is turned away before any signature work.
  if (header->alg != "EdDSA")
    return std::unexpected(TransportError::refused(
        fmt::format("InvalidAlgorithm: expected alg EdDSA, got {}", text::one_line(header->alg))));
  // Dereferenced unchecked because decode_jwt_header has already split this same token
  // successfully.
  const Segments segments = *split_token(token);
  constexpr std::string_view SIGNATURE_EXPECTED =
      "InvalidSignature: expected an Ed25519 signature over <header>.<claims> by the key registered for "
      "kid";
  auto signature = base64url_decode(segments.signature);
  if (!signature) return std::unexpected(TransportError::refused(std::string(SIGNATURE_EXPECTED)));
  // The signature covers the encoded text as received, not the decoded JSON. With a 20-character
  // header and 100-character claims this is the token's first 121 bytes, the dot between them
  // included.
  const std::string_view signed_part = token.substr(0, segments.header.size() + 1 + segments.claims.size());
  auto valid = crypto::ed25519_verify(
      public_key, ByteView(reinterpret_cast<const std::uint8_t*>(signed_part.data()), signed_part.size()),
      *signature);
  // A check that could not be carried out and one that answered false end in the same refusal.
  if (!valid || !*valid) return std::unexpected(TransportError::refused(std::string(SIGNATURE_EXPECTED)));

  auto claim_bytes = base64url_decode(segments.claims);
  if (!claim_bytes)
    return std::unexpected(
        TransportError::refused("InvalidToken: claims: " + text::one_line(claim_bytes.error().text())));
  auto claims = wire::FederationJwtClaims::deserialize_slice_e(*claim_bytes);
  constexpr std::string_view CLAIMS_EXPECTED = " (expected the claims aud, iss, sub, iat and exp)";
  if (!claims)
    return std::unexpected(TransportError::refused(
        fmt::format("Json: {}{}", text::one_line(claims.error().text()), CLAIMS_EXPECTED)));
  // The record holds `aud` as optional, so its absence is caught here; the audience comparison at
  // the end dereferences it without a further test.
  if (!claims->aud)
    return std::unexpected(
        TransportError::refused(fmt::format("Json: missing field `aud`{}", CLAIMS_EXPECTED)));
  auto tree = json::parse_bytes(*claim_bytes);  // for `nbf`, which the record does not carry
  if (!tree) return std::unexpected(TransportError::refused("Json: " + text::one_line(tree.error().text())));

  const std::int64_t now = profile.now.unix_seconds();
  // Values above INT64_MAX are clamped, since a plain cast would make them negative. Both times
  // then lie in 0..INT64_MAX, so exp - iat below cannot overflow.
  const auto as_i64 = [](std::uint64_t v) {
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
  };
  const std::int64_t exp = as_i64(claims->exp);
  const std::int64_t iat = as_i64(claims->iat);
  // The bounds are inclusive: with now 1000 and a leeway of 60, an exp of 940 passes and 939 is
  // refused, and below an iat of 1060 passes and 1061 is refused.
  if (exp < now - profile.leeway_secs)
    return std::unexpected(TransportError::refused(fmt::format(
        "ExpiredSignature: exp {} is more than {} s before now ({})", exp, profile.leeway_secs, now)));
  if (iat > now + profile.leeway_secs)
    return std::unexpected(TransportError::refused(fmt::format(
        "ImmatureSignature: iat {} is more than {} s after now ({})", iat, profile.leeway_secs, now)));
  if (const json::Value* nbf = tree->find("nbf"); nbf != nullptr) {
    auto value = nbf->as_i64();
    if (!value) return std::unexpected(TransportError::refused("Json: `nbf` is not an integer"));
    if (*value > now + profile.leeway_secs)
      return std::unexpected(TransportError::refused(fmt::format(
          "ImmatureSignature: nbf {} is more than {} s after now ({})", *value, profile.leeway_secs, now)));
  }
  // No leeway applies to the lifetime. With the default 300 and iat 1000, exp may be 1000 to 1300.
  // The first test is needed because a negative difference would slip under the maximum.
  if (exp < iat || exp - iat > profile.max_lifetime_secs)
    return std::unexpected(TransportError::refused(fmt::format(
        "InvalidLifetime: exp - iat = {} s, allowed 0 to {} s", exp - iat, profile.max_lifetime_secs)));
  if (*claims->aud != profile.audience)
    return std::unexpected(TransportError::refused(fmt::format(
        "InvalidAudience: expected aud {}, the receiving edge's key id", text::debug_str(profile.audience))));
  return std::move(*claims);
}

}  // namespace morva::edge
