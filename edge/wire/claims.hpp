// Two records the edge only reads: a peer's `FountainHoldingClaim` (an envelope body) and the
// payload claims of a federation token. Neither looks inside its strings: the claim's signature
// members and the token's issuer are checked by their callers.
#pragma once

#include "base/bytes.hpp"
#include "base/json/json.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace morva::edge::wire {

struct FountainHoldingClaim {
  std::string peer_id;
  std::string content_id;
  std::vector<std::uint32_t> symbol_ids;
  std::uint64_t observed_at_unix_ms = 0;
  std::uint32_t claim_version = 0;
  std::string signature;            // absent: empty; null is a type error
  std::string signature_ml_dsa_65;  // the same
  std::string pqc_key_id;           // the same

  [[nodiscard]] static std::expected<FountainHoldingClaim, json::ReadError> deserialize_str_e(
      std::string_view text);
  friend bool operator==(const FountainHoldingClaim&, const FountainHoldingClaim&) = default;
};

struct FederationJwtClaims {
  std::string iss;
  std::string sub;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
  std::optional<std::string> aud;

  [[nodiscard]] static std::expected<FederationJwtClaims, json::ReadError> deserialize_slice_e(
      ByteView bytes);
  friend bool operator==(const FederationJwtClaims&, const FederationJwtClaims&) = default;
};

}  // namespace morva::edge::wire

extern template struct morva::json::Codecs<morva::edge::wire::FountainHoldingClaim>;
extern template struct morva::json::Codecs<morva::edge::wire::FederationJwtClaims>;
