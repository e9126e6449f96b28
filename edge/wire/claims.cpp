// The two records' JSON readers; the signature members are optional, judged by the caller.
#include "edge/wire/claims.hpp"

#include "base/json/record.hpp"

namespace wire = morva::edge::wire;

namespace morva::json {

template <>
struct Record<wire::FountainHoldingClaim> {
  using C = wire::FountainHoldingClaim;
  static constexpr std::string_view name = "FountainHoldingClaim";
  // The order here is also the order of the array form. The defaulted fields must stay last: a
  // five-element array then fills the required ones and leaves the signature members empty, while
  // four elements are an invalid length.
  static constexpr auto fields = std::tuple{
      required("peer_id", &C::peer_id),
      required("content_id", &C::content_id),
      required("symbol_ids", &C::symbol_ids),
      required("observed_at_unix_ms", &C::observed_at_unix_ms),
      required("claim_version", &C::claim_version),
      defaulted("signature", &C::signature),
      defaulted("signature_ml_dsa_65", &C::signature_ml_dsa_65),
      defaulted("pqc_key_id", &C::pqc_key_id),
  };
};

template <>
struct Record<wire::FederationJwtClaims> {
  using C = wire::FederationJwtClaims;
  static constexpr std::string_view name = "FederationJwtClaims";
  // Order decides which missing field is reported first. `aud` may be absent or null, and both
  // leave it unset.
  static constexpr auto fields =
      std::tuple{required("iss", &C::iss), required("sub", &C::sub), required("iat", &C::iat),
                 required("exp", &C::exp), defaulted("aud", &C::aud)};
};

}  // namespace morva::json

// The header declares these instantiations `extern`, so other units link to the ones made here.
// They must come after the `Record` specialisations they use.
template struct morva::json::Codecs<wire::FountainHoldingClaim>;
template struct morva::json::Codecs<wire::FederationJwtClaims>;

namespace morva::edge::wire {

std::expected<FountainHoldingClaim, json::ReadError> FountainHoldingClaim::deserialize_str_e(
    std::string_view text) {
  return json::read_text<FountainHoldingClaim>(text);
}

std::expected<FederationJwtClaims, json::ReadError> FederationJwtClaims::deserialize_slice_e(ByteView bytes) {
  return json::read_bytes<FederationJwtClaims>(bytes);
}

}  // namespace morva::edge::wire
