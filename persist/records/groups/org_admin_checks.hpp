// Admission checks of the operational directory records: no payment-processor identifier inside
// a signed envelope, the organisation-admin authority of the writer of an organisation or
// membership, and the sorted set-valued arrays and steward quorum of a partner record.
//
// Invariants: pure functions of their arguments; the first refusal is returned. The refusal of a
// payment identifier names only the matched prefix, never the text that held it.
// Not here: the membership chain and quorum verification themselves
// (morva-verify-core/org_authority.hpp), the directory listings, the skew bound
// (write_scope_gate.hpp).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "morva-verify-core/threshold.hpp"
#include "persist/records/federation_error.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace morva::persist::records {

struct OrgMembership;
struct SignedPartnerRecord;

// The one of the 17 payment-processor prefixes ("ch_", "cus_", ...) that `text` begins with and
// extends by at least one byte; case-sensitive.
[[nodiscard]] std::optional<std::string_view> payment_identifier_prefix(std::string_view text);

// Depth-first over `value` (array elements in order; object members in byte order of their
// names, each name before its value); the first match refuses with PaymentProcessorIdentifier.
[[nodiscard]] std::expected<void, federation::Error> find_payment_identifier(const json::Value& value);

// `actor` is a root steward, or holds an anchored "org_admin" grant in `org_id` among the
// memberships in force at `now` (per user the latest asserted_at, ties to the smallest
// attestation_id; not withdrawn; valid_until absent or not before `now`). Otherwise
// OperationalAuthority "actor {} lacks OrgAdmin in org {} (reason: {})".
[[nodiscard]] std::expected<void, federation::Error> require_org_admin(
    std::string_view actor, std::string_view org_id, std::span<const OrgMembership> memberships,
    std::span<const verify::ThresholdMember> key_directory, std::span<const std::string> root_stewards,
    Timestamp now);

// The envelope's set-valued arrays are sorted (SetSemanticsUnsorted), then the steward quorum
// over its RFC 8785 bytes holds (OperationalAuthority "partner_record quorum: {}").
[[nodiscard]] std::expected<void, federation::Error> verify_partner_record_quorum(
    const SignedPartnerRecord& record, std::span<const verify::ThresholdMember> steward_roster);

}  // namespace morva::persist::records
