// Fuzz target: a bearer token as a peer presents it to the HTTPS endpoint: its header read
// alone, and the full check against a fixed key.
// Properties: the full check accepts only what the header read accepts, with "EdDSA" as the
// algorithm; nothing verifies under a key that signed nothing; base64url text survives a
// decode and encode unchanged.
#include "edge/transport/https_jwt.hpp"
#include "fuzz/fuzz_check.hpp"

#include <string>

using morva::fuzz::check;
namespace edge = morva::edge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view token = morva::fuzz::as_text(data, size);
  auto header = edge::decode_jwt_header(token);
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> k{};
    k.fill(0x42);
    return k;
  }();
  const edge::JwtProfile profile{"edge", morva::Timestamp::from_unix_seconds(1'900'000'000), 60, 300};
  auto claims = edge::decode_jwt(token, key, profile);
  if (claims) {
    check(header.has_value() && header->alg == "EdDSA", "accepted without an EdDSA header");
    check(false, "a token verified under a key that signed nothing");
  }
  if (auto bytes = edge::base64url_decode(token)) {
    check(edge::base64url_encode(*bytes) == token, "base64url text does not survive its bytes");
  }
  return 0;
}
