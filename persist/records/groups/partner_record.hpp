// The partner record (one row of federation_partner_records: one licence revision under which a
// partner organisation runs agents, the indexed projection of its signed_envelope) and the
// signed form that carries it with the stewards' threshold signatures.
//
// Invariants: declaration order is the written member order and the array-form order.
// withdrawn_at is left out when none; every other member is always written, persist_row_hash
// even when empty; signed_envelope is kept as read (any JSON value, null included). The array
// form of PartnerRecord takes 15, 16 or 17 elements. Readers check JSON types only; peers hash
// the written form of SignedPartnerRecord, so it must not change.
// Not here: admission (clock skew, payment-processor identifiers, set order, steward quorum,
// rollback), which belongs to the directory's write.
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "morva-verify-core/threshold.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {

struct PartnerRecord {
  std::string attestation_id;  // primary key; smallest wins a tie of asserted_at
  std::string license_id;
  std::string partner_id;
  std::string org_id;
  std::string license_type;
  std::string max_autonomy_tier;  // "A0".."A4" in use; open text
  bool requires_supervisor = false;
  std::uint32_t deployment_limit = 0;
  std::uint32_t offline_grace_hours = 0;
  std::string status;  // "active", "suspended", "revoked" in use; open text
  std::uint64_t revision = 0;
  Timestamp issued_at;
  Timestamp expires_at;
  Timestamp asserted_at;
  json::Value signed_envelope;  // what the stewards signed
  std::optional<Timestamp> withdrawn_at;
  std::string persist_row_hash;  // "" when absent on reading
  friend bool operator==(const PartnerRecord&, const PartnerRecord&) = default;
};

struct SignedPartnerRecord {
  PartnerRecord partner_record;
  std::vector<verify::ThresholdSignature> steward_signatures;  // may be empty
  std::uint64_t threshold = 0;                                 // M of the M-of-N steward quorum
  friend bool operator==(const SignedPartnerRecord&, const SignedPartnerRecord&) = default;
};

// Engine.put_partner_record refuses an unreadable signed_json with this prefix and the reader's
// message.
inline constexpr std::string_view SIGNED_PARTNER_RECORD_DECODE_PREFIX = "SignedPartnerRecord JSON decode: ";

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::PartnerRecord>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::PartnerRecord>>;
extern template struct morva::json::Codecs<morva::persist::records::SignedPartnerRecord>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::SignedPartnerRecord>>;
