// Trust grants: what a grantor asks for (TrustGrant), the grant as the store keeps it in the
// trust columns of the key's federation_keys row (TrustRow), and the filter of the trusted-key
// listing in its wire form and its checked form.
//
// Invariants: trust_type and trust_relationship are the closed enumerations PeerIdentityType
// ("temporary", "partnered", "anonymous") and TrustRelationship ("direct", "registry"), matched
// exactly. TrustRow is only written: trust_domains and expires_at are left out when none. The
// wire filter carries the two enumerations as free text; to_trust_filter refuses an unknown
// spelling. Readers check JSON types and spellings only.
// Not here: the grant admission rules (non-empty keys, no self-trust, the domain rule), stamping
// trusted_at, the listing query.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/enums.hpp"
#include "persist/records/federation_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

struct TrustGrant {
  std::string key;  // the grantee
  PeerIdentityType trust_type = PeerIdentityType::temporary;
  TrustRelationship trust_relationship = TrustRelationship::direct;
  std::optional<std::vector<std::string>> trust_domains;  // registry grants need a non-empty list
  std::string trusted_by;                                 // the grantor
  std::optional<Timestamp> expires_at;                    // none: no expiry
  friend bool operator==(const TrustGrant&, const TrustGrant&) = default;
};

struct TrustRow {
  std::string key;
  PeerIdentityType trust_type = PeerIdentityType::temporary;
  TrustRelationship trust_relationship = TrustRelationship::direct;
  std::optional<std::vector<std::string>> trust_domains;
  std::string trusted_by;
  Timestamp trusted_at;  // set by the store
  std::optional<Timestamp> expires_at;
  friend bool operator==(const TrustRow&, const TrustRow&) = default;
};

// The filter as it arrives; every member may be absent (object form, or an array of up to four).
struct TrustFilterWire {
  std::optional<std::string> trust_type;
  std::optional<std::string> trust_relationship;
  std::optional<std::string> domain;
  bool include_expired = false;
  friend bool operator==(const TrustFilterWire&, const TrustFilterWire&) = default;
};

// The listing's filter: none means no restriction.
struct TrustFilter {
  std::optional<PeerIdentityType> trust_type;
  std::optional<TrustRelationship> trust_relationship;
  std::optional<std::string> domain;  // kept when trust_domains contains it
  bool include_expired = false;
  friend bool operator==(const TrustFilter&, const TrustFilter&) = default;
};

// Engine.federation_grant_trust refuses an unreadable grant with this prefix and the reader's
// message.
inline constexpr std::string_view TRUST_GRANT_DECODE_PREFIX = "TrustGrant JSON decode: ";

// Checks the two spellings: "unknown trust_type: {}" or "unknown trust_relationship: {}" (the
// given text), compared exactly and case-sensitively.
[[nodiscard]] std::expected<TrustFilter, federation::Error> to_trust_filter(TrustFilterWire wire);

// Reads a trust_filter_json argument and checks it: "TrustFilter JSON decode: {reader message}"
// or the messages of to_trust_filter.
[[nodiscard]] std::expected<TrustFilter, federation::Error> parse_trust_filter(std::string_view text);

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::TrustGrant>;
extern template struct morva::json::Codecs<morva::persist::records::TrustRow>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::TrustRow>>;
extern template struct morva::json::Codecs<morva::persist::records::TrustFilterWire>;
