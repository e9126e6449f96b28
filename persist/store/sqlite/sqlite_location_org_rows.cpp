// The decoders read through the row layer's reader, which keeps the first failure, so each
// record is a flat list of its columns in its read order.
#include "persist/store/sqlite/sqlite_location_org_rows.hpp"

#include "base/json/record.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::store {
namespace {

namespace rec = records;

// The times and the envelope an organisation and a membership row read first.
template <class Record>
void read_signed_head(SqliteRowReader& r, Record& out) {
  // The reader keeps the first failure, so the order of these statements decides which column a
  // row with several bad ones reports. Moving a line changes the error, not the record of a good
  // row.
  out.asserted_at = r.time("asserted_at");
  out.valid_until = r.optional_time("valid_until");
  out.withdrawn_at = r.optional_time("withdrawn_at");
  out.signed_envelope = r.json("signed_envelope");
}

// The status, signing and hash columns they read last.
template <class Record>
void read_signed_tail(SqliteRowReader& r, Record& out) {
  // Called after the record's own columns, so a bad signature or hash column is reported only when
  // everything before it has read.
  out.status = r.text("status");
  out.attesting_key_id = r.text("attesting_key_id");
  out.ed25519_signature_base64 = r.text("ed25519_signature_base64");
  out.mldsa65_signature_base64 = r.optional_text("mldsa65_signature_base64");
  out.persist_row_hash = r.text("persist_row_hash");
}

// Works on the caller's reader and does not call finish, so the caller can read more columns under
// the same first-failure rule. The record returned here counts only once the caller's finish has
// accepted it.
rec::PartnerRecord sqlite_read_partner_record(SqliteRowReader& r) {
  // Held as a 64-bit value so that the range check runs before the narrowing cast. Unchecked, a
  // stored 4294967296 would become 0 and -1 would become 4294967295.
  constexpr std::int64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
  rec::PartnerRecord p;
  p.issued_at = r.time("issued_at");
  p.expires_at = r.time("expires_at");
  p.asserted_at = r.time("asserted_at");
  p.withdrawn_at = r.optional_time("withdrawn_at");
  // All 64 bits: a negative INTEGER is a revision of 2^63 or more.
  p.revision = static_cast<std::uint64_t>(r.read<std::int64_t>("revision"));
  p.deployment_limit = static_cast<std::uint32_t>(r.integer_in("deployment_limit", 0, U32_MAX, "u32"));
  p.offline_grace_hours = static_cast<std::uint32_t>(r.integer_in("offline_grace_hours", 0, U32_MAX, "u32"));
  p.requires_supervisor = r.read<bool>("requires_supervisor");
  p.signed_envelope = r.json("signed_envelope");
  p.attestation_id = r.text("attestation_id");
  p.license_id = r.text("license_id");
  p.partner_id = r.text("partner_id");
  p.org_id = r.text("org_id");
  p.license_type = r.text("license_type");
  p.max_autonomy_tier = r.text("max_autonomy_tier");
  p.status = r.text("status");
  p.persist_row_hash = r.text("persist_row_hash");
  return p;
}

}  // namespace

std::expected<rec::LocationProof, SqliteError> sqlite_row_to_location_proof(const SqliteStatement& row) {
  // The table name is given to the reader for its conversion errors, which name the table and the
  // column.
  SqliteRowReader r(row, "federation_location_proofs");
  rec::LocationProof p;
  p.asserted_at = r.time("asserted_at");
  p.valid_until = r.optional_time("valid_until");
  p.withdrawn_at = r.optional_time("withdrawn_at");
  // Checked against 0 to 255 first, since the cast alone would turn 256 into 0.
  p.cell_resolution = static_cast<std::uint8_t>(r.integer_in("cell_resolution", 0, 255, "u8"));
  p.subject_key_id = r.text("subject_key_id");
  p.cell_id = r.text("cell_id");
  p.attestation_evidence = r.read<std::optional<Bytes>>("attestation_evidence");
  p.persist_row_hash = r.text("persist_row_hash");
  // The reads above are not checked one by one; finish is where a kept failure replaces the
  // record.
  return r.finish(std::move(p));
}

std::expected<rec::Organization, SqliteError> sqlite_row_to_organization(const SqliteStatement& row) {
  SqliteRowReader r(row, "federation_organizations");
  rec::Organization o;
  // The shared head and tail enclose the organisation's own columns, which keeps the order of
  // times, then JSON, then the rest.
  read_signed_head(r, o);
  o.attestation_id = r.text("attestation_id");
  o.org_id = r.text("org_id");
  o.name = r.text("name");
  o.org_type = r.text("org_type");
  o.parent_org_id = r.optional_text("parent_org_id");
  o.partner_id = r.optional_text("partner_id");
  read_signed_tail(r, o);
  return r.finish(std::move(o));
}

// Same frame as the organisation decoder, with the membership's four own columns between head and
// tail.
std::expected<rec::OrgMembership, SqliteError> sqlite_row_to_org_membership(const SqliteStatement& row) {
  SqliteRowReader r(row, "federation_org_memberships");
  rec::OrgMembership m;
  read_signed_head(r, m);
  m.attestation_id = r.text("attestation_id");
  m.user_id = r.text("user_id");
  m.org_id = r.text("org_id");
  m.role = r.text("role");
  read_signed_tail(r, m);
  return r.finish(std::move(m));
}

std::expected<rec::PartnerRecord, SqliteError> sqlite_row_to_partner_record(const SqliteStatement& row) {
  SqliteRowReader r(row, "federation_partner_records");
  rec::PartnerRecord p = sqlite_read_partner_record(r);
  return r.finish(std::move(p));
}

std::expected<rec::SignedPartnerRecord, SqliteError> sqlite_row_to_signed_partner_record(
    const SqliteStatement& row) {
  SqliteRowReader r(row, "federation_partner_records");
  rec::SignedPartnerRecord s;
  // Uses the same reader as the two columns below, so a bad status in the partner part is reported
  // ahead of a bad threshold.
  s.partner_record = sqlite_read_partner_record(r);
  s.steward_signatures = r.json_as<std::vector<verify::ThresholdSignature>>("steward_signatures");
  // Unlike revision, a negative value is refused here: -1 fails the range check and does not
  // become 2^64 - 1. The upper bound is the largest value an SQLite INTEGER can hold.
  s.threshold = static_cast<std::uint64_t>(
      r.integer_in("threshold", 0, std::numeric_limits<std::int64_t>::max(), "u64"));
  return r.finish(std::move(s));
}

}  // namespace morva::persist::store
