// Declarations of the partner record and its signed form.
#include "persist/records/groups/partner_record.hpp"

#include "base/json/record.hpp"

namespace rec = morva::persist::records;
using morva::json::defaulted;
using morva::json::required;

template <>
struct morva::json::Record<rec::PartnerRecord> {
  using T = rec::PartnerRecord;
  static constexpr std::string_view name = "PartnerRecord";
  static constexpr auto fields = std::tuple{
      required("attestation_id", &T::attestation_id),
      required("license_id", &T::license_id),
      required("partner_id", &T::partner_id),
      required("org_id", &T::org_id),
      required("license_type", &T::license_type),
      required("max_autonomy_tier", &T::max_autonomy_tier),
      required("requires_supervisor", &T::requires_supervisor),
      required("deployment_limit", &T::deployment_limit),
      required("offline_grace_hours", &T::offline_grace_hours),
      required("status", &T::status),
      required("revision", &T::revision),
      required("issued_at", &T::issued_at),
      required("expires_at", &T::expires_at),
      required("asserted_at", &T::asserted_at),
      required("signed_envelope", &T::signed_envelope),
      defaulted("withdrawn_at", &T::withdrawn_at),
      defaulted("persist_row_hash", &T::persist_row_hash),
  };
};

template <>
struct morva::json::Record<rec::SignedPartnerRecord> {
  using T = rec::SignedPartnerRecord;
  static constexpr std::string_view name = "SignedPartnerRecord";
  static constexpr auto fields = std::tuple{
      required("partner_record", &T::partner_record),
      required("steward_signatures", &T::steward_signatures),
      required("threshold", &T::threshold),
  };
};

template struct morva::json::Codecs<rec::PartnerRecord>;
template struct morva::json::Codecs<std::vector<rec::PartnerRecord>>;
template struct morva::json::Codecs<rec::SignedPartnerRecord>;
template struct morva::json::Codecs<std::vector<rec::SignedPartnerRecord>>;
