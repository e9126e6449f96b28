// Declarations of the trust grant, the trust row and the wire filter, and the filter's check.
#include "persist/records/attestations/trust_grant.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::required;

// Maps the grant, the stored row and the wire filter to JSON through member tables, and turns a
// host's filter argument into the checked filter. The work has two stages: parse_trust_filter
// reads the text into TrustFilterWire, where both enumerations are still strings, and
// to_trust_filter then converts them. A bad spelling therefore gets its own message, without the
// decode prefix or a line and column.
template <>
struct morva::json::Record<rec::TrustGrant> {
  using T = rec::TrustGrant;
  static constexpr std::string_view name = "TrustGrant";
  static constexpr auto fields = std::tuple{
      required("key", &T::key),
      required("trust_type", &T::trust_type),
      required("trust_relationship", &T::trust_relationship),
      defaulted("trust_domains", &T::trust_domains),
      required("trusted_by", &T::trusted_by),
      defaulted("expires_at", &T::expires_at),
  };
};

template <>
struct morva::json::Record<rec::TrustRow> {
  using T = rec::TrustRow;
  static constexpr std::string_view name = "TrustRow";
  static constexpr auto fields = std::tuple{
      required("key", &T::key),
      required("trust_type", &T::trust_type),
      required("trust_relationship", &T::trust_relationship),
      defaulted("trust_domains", &T::trust_domains),
      required("trusted_by", &T::trusted_by),
      required("trusted_at", &T::trusted_at),
      defaulted("expires_at", &T::expires_at),
  };
};

// Every member is defaulted, so "{}" reads as a filter without restrictions. The table order also
// gives the array positions: type, relationship, domain, include_expired.
template <>
struct morva::json::Record<rec::TrustFilterWire> {
  using T = rec::TrustFilterWire;
  static constexpr std::string_view name = "TrustFilterWire";
  // A host's argument: a member it does not name is refused, never dropped.
  static constexpr auto unknown_members = morva::json::UnknownMembers::refused;
  static constexpr auto fields = std::tuple{
      defaulted("trust_type", &T::trust_type),
      defaulted("trust_relationship", &T::trust_relationship),
      defaulted("domain", &T::domain),
      defaulted("include_expired", &T::include_expired),
  };
};

// These match the extern template declarations in the header; without one of them, code that
// relies on that declaration would not link.
template struct morva::json::Codecs<rec::TrustGrant>;
template struct morva::json::Codecs<rec::TrustRow>;
template struct morva::json::Codecs<std::vector<rec::TrustRow>>;
template struct morva::json::Codecs<rec::TrustFilterWire>;

namespace morva::persist::records {

std::expected<TrustFilter, federation::Error> to_trust_filter(TrustFilterWire wire) {
  TrustFilter filter;
  if (wire.trust_type) {
    filter.trust_type = from_text_form<PeerIdentityType>(*wire.trust_type);
    // An empty result must stop here: in TrustFilter none means no restriction, so a misspelt type
    // would otherwise widen the listing.
    if (!filter.trust_type)
      return std::unexpected(federation::malformed("unknown trust_type: " + *wire.trust_type));
  }
  if (wire.trust_relationship) {
    filter.trust_relationship = from_text_form<TrustRelationship>(*wire.trust_relationship);
    if (!filter.trust_relationship)
      return std::unexpected(
          federation::malformed("unknown trust_relationship: " + *wire.trust_relationship));
  }
  // Taken over unchecked; an empty text stays a present domain and is not turned into none.
  filter.domain = std::move(wire.domain);
  filter.include_expired = wire.include_expired;
  return filter;
}

std::expected<TrustFilter, federation::Error> parse_trust_filter(std::string_view text) {
  auto wire = json::read_text<TrustFilterWire>(text);
  // Tested before the general failure because both carry the same prefix and differ only in error
  // kind: invalid_argument for an unknown member, malformed for the rest.
  if (!wire && json::is_unknown_member(wire.error()))
    return std::unexpected(federation::invalid_argument("TrustFilter JSON decode: " + wire.error().text()));
  if (!wire) return std::unexpected(federation::malformed("TrustFilter JSON decode: " + wire.error().text()));
  return to_trust_filter(std::move(*wire));
}

}  // namespace morva::persist::records
