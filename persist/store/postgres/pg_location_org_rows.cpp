// The decoders read through one small reader that keeps the first failure, so each record is a
// flat list of its columns.
#include "persist/store/postgres/pg_location_org_rows.hpp"

#include "base/json/json.hpp"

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
using Error = rec::federation::Error;

// Turns location-proof, organisation, membership and partner rows into records. Each decoder wraps
// its row in one reader, assigns the fields in the order whose first failure should be reported,
// and hands record and reader to finish. A failed column does not stop the reading: the reader
// stores the error, supplies a default value, and finish later discards the record in favour of
// that error. Helpers that fill part of a record take the same reader by reference, so a failure
// before or inside them still counts.
class RowReader {
 public:
  explicit RowReader(PgRow row) : row_(row) {}

  [[nodiscard]] const std::optional<Error>& error() const { return error_; }

  // Returns a value-initialised T when the column fails, so callers can assign without checking.
  // That placeholder is only acceptable because the stored error makes finish drop the record.
  // Once an error is held, later ones are ignored.
  template <class T>
  T get(std::string_view column) {
    auto value = pg_dir_get<T>(row_, column);
    if (value) return std::move(*value);
    if (!error_) error_ = std::move(value.error());
    return T();
  }

  // An integer column that must lie in [low, high].
  template <class Int>
  std::int64_t bounded(std::string_view column, std::int64_t low, std::int64_t high) {
    // If the column itself fails to read, get yields 0. Every range used here starts at 0, so the
    // placeholder passes the test and adds no misleading range message.
    const std::int64_t value = get<Int>(column);
    if (value >= low && value <= high) return value;
    damaged(fmt::format("decode column {}: stored value {} is outside {}..{}", column, value, low, high));
    return 0;
  }

  void damaged(std::string text) {
    if (!error_) error_ = rec::federation::backend(std::move(text));
  }

 private:
  PgRow row_;
  std::optional<Error> error_;
};

// Each decoder must return through here, since a record looks complete even when columns failed.
// The error is copied because the reader is const; the record is moved into the result.
template <class T>
federation::Result<T> finish(const RowReader& r, T&& record) {
  if (r.error()) return std::unexpected(*r.error());
  return federation::Result<T>(std::in_place, std::move(record));
}

// The status, validity, signing and hash columns an organisation and a membership row share.
template <class Record>
void read_signed_columns(RowReader& r, Record& out) {
  // Both record types must have fields with these names and types, as the template assigns them
  // directly. Callers run it after their own columns, so a bad org_id is reported before a bad
  // status.
  out.status = r.get<std::string>("status");
  out.asserted_at = r.get<Timestamp>("asserted_at");
  out.valid_until = r.get<std::optional<Timestamp>>("valid_until");
  out.attesting_key_id = r.get<std::string>("attesting_key_id");
  out.signed_envelope = r.get<json::Value>("signed_envelope");
  out.ed25519_signature_base64 = r.get<std::string>("ed25519_signature_base64");
  out.mldsa65_signature_base64 = r.get<std::optional<std::string>>("mldsa65_signature_base64");
  out.withdrawn_at = r.get<std::optional<Timestamp>>("withdrawn_at");
  out.persist_row_hash = r.get<std::string>("persist_row_hash");
}

// Always returns a record, even after a failure; the caller must check the reader, which it does
// through finish. It is shared by the plain and the signed decoder, so a column added here reaches
// both.
rec::PartnerRecord pg_read_partner_record(RowReader& r) {
  constexpr std::int64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
  rec::PartnerRecord p;
  // The integer columns first, then the rest in record order: the first failing column decides.
  p.revision = static_cast<std::uint64_t>(r.get<std::int64_t>("revision"));
  // Read as 64 bits because the upper bound, 4294967295, does not fit a signed 32-bit integer. The
  // check must come before the cast: 4294967296 would otherwise wrap to 0 instead of being
  // reported.
  p.deployment_limit = static_cast<std::uint32_t>(r.bounded<std::int64_t>("deployment_limit", 0, U32_MAX));
  p.offline_grace_hours =
      static_cast<std::uint32_t>(r.bounded<std::int64_t>("offline_grace_hours", 0, U32_MAX));
  p.attestation_id = r.get<std::string>("attestation_id");
  p.license_id = r.get<std::string>("license_id");
  p.partner_id = r.get<std::string>("partner_id");
  p.org_id = r.get<std::string>("org_id");
  p.license_type = r.get<std::string>("license_type");
  p.max_autonomy_tier = r.get<std::string>("max_autonomy_tier");
  p.requires_supervisor = r.get<bool>("requires_supervisor");
  p.status = r.get<std::string>("status");
  p.issued_at = r.get<Timestamp>("issued_at");
  p.expires_at = r.get<Timestamp>("expires_at");
  p.asserted_at = r.get<Timestamp>("asserted_at");
  p.signed_envelope = r.get<json::Value>("signed_envelope");
  p.withdrawn_at = r.get<std::optional<Timestamp>>("withdrawn_at");
  p.persist_row_hash = r.get<std::string>("persist_row_hash");
  return p;
}

}  // namespace

federation::Result<rec::LocationProof> pg_row_to_location_proof(PgRow row) {
  RowReader r(row);
  rec::LocationProof p;
  // The 16-bit column is wider than the 8-bit field. A stored 300 gives "decode column
  // cell_resolution: stored value 300 is outside 0..255"; a bare cast would have kept 44.
  p.cell_resolution = static_cast<std::uint8_t>(r.bounded<std::int16_t>("cell_resolution", 0, 255));
  p.subject_key_id = r.get<std::string>("subject_key_id");
  p.cell_id = r.get<std::string>("cell_id");
  p.asserted_at = r.get<Timestamp>("asserted_at");
  p.valid_until = r.get<std::optional<Timestamp>>("valid_until");
  p.attestation_evidence = r.get<std::optional<Bytes>>("attestation_evidence");
  p.withdrawn_at = r.get<std::optional<Timestamp>>("withdrawn_at");
  p.persist_row_hash = r.get<std::string>("persist_row_hash");
  return finish(r, std::move(p));
}

federation::Result<rec::Organization> pg_row_to_organization(PgRow row) {
  RowReader r(row);
  rec::Organization o;
  o.attestation_id = r.get<std::string>("attestation_id");
  o.org_id = r.get<std::string>("org_id");
  o.name = r.get<std::string>("name");
  o.org_type = r.get<std::string>("org_type");
  o.parent_org_id = r.get<std::optional<std::string>>("parent_org_id");
  o.partner_id = r.get<std::optional<std::string>>("partner_id");
  read_signed_columns(r, o);
  return finish(r, std::move(o));
}

federation::Result<rec::OrgMembership> pg_row_to_org_membership(PgRow row) {
  RowReader r(row);
  rec::OrgMembership m;
  m.attestation_id = r.get<std::string>("attestation_id");
  m.user_id = r.get<std::string>("user_id");
  m.org_id = r.get<std::string>("org_id");
  m.role = r.get<std::string>("role");
  read_signed_columns(r, m);
  return finish(r, std::move(m));
}

federation::Result<rec::PartnerRecord> pg_row_to_partner_record(PgRow row) {
  RowReader r(row);
  rec::PartnerRecord p = pg_read_partner_record(r);
  return finish(r, std::move(p));
}

// Read order decides the error: the signature list and its shape, then the threshold, then the
// partner columns. A list of the wrong shape is therefore reported even if the threshold is
// negative too.
federation::Result<rec::SignedPartnerRecord> pg_row_to_signed_partner_record(PgRow row) {
  constexpr std::int64_t I32_MAX = std::numeric_limits<std::int32_t>::max();
  RowReader r(row);
  rec::SignedPartnerRecord s;
  const json::Value signatures = r.get<json::Value>("steward_signatures");
  // After a failed read, signatures holds only the default value, so there is nothing worth
  // parsing. The vector is assigned only when the whole list converts.
  if (!r.error()) {
    if (auto list = json::read_value<std::vector<verify::ThresholdSignature>>(signatures)) {
      s.steward_signatures = std::move(*list);
    } else {
      r.damaged(fmt::format("deserialize steward signatures: {}", list.error().text()));
    }
  }
  // The upper bound is the column type's own maximum, so only negative values can fail. Without
  // the check, -1 would become 18446744073709551615 in the unsigned field.
  s.threshold = static_cast<std::uint64_t>(r.bounded<std::int32_t>("threshold", 0, I32_MAX));
  s.partner_record = pg_read_partner_record(r);
  return finish(r, std::move(s));
}

}  // namespace morva::persist::store
