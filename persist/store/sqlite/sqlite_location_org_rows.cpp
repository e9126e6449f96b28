// The decoders read through one small reader that keeps the first failure, so each record is a
// flat list of its columns.
#include "persist/store/sqlite/sqlite_location_org_rows.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.hpp"
#include "base/text_forms.hpp"
#include "base/time.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

namespace morva::persist::store {
namespace {

namespace rec = records;

class RowReader {
 public:
  RowReader(const SqliteStatement& row, std::string_view table) : row_(row), table_(table) {}

  [[nodiscard]] const std::optional<SqliteError>& error() const { return error_; }

  std::string text(std::string_view column) { return keep(sqlite_read<std::string>(row_, column)).value_or(""); }

  std::optional<std::string> optional_text(std::string_view column) {
    return keep(sqlite_read<std::optional<std::string>>(row_, column)).value_or(std::nullopt);
  }

  Timestamp time(std::string_view column) {
    auto text = keep(sqlite_read<std::string>(row_, column));
    if (!text) return Timestamp();
    return parsed_time(column, *text);
  }

  std::optional<Timestamp> optional_time(std::string_view column) {
    auto text = keep(sqlite_read<std::optional<std::string>>(row_, column));
    if (!text || !*text) return std::nullopt;
    return parsed_time(column, **text);
  }

  json::Value json(std::string_view column) {
    auto text = keep(sqlite_read<std::string>(row_, column));
    if (!text) return json::Value();
    auto value = json::parse_text(*text);
    if (!value) {
      damaged(column, fmt::format("stored JSON does not parse: {}", value.error().text()));
      return json::Value();
    }
    return std::move(*value);
  }

  // An integer column that must lie in [low, high].
  std::int64_t integer(std::string_view column, std::int64_t low, std::int64_t high) {
    auto value = keep(sqlite_read<std::int64_t>(row_, column));
    if (!value) return 0;
    if (*value < low || *value > high) {
      damaged(column, fmt::format("stored value {} is outside {}..{}", *value, low, high));
      return 0;
    }
    return *value;
  }

  // The 64 bits of an INTEGER as an unsigned number.
  std::uint64_t bits(std::string_view column) {
    auto value = keep(sqlite_read<std::int64_t>(row_, column));
    return value ? static_cast<std::uint64_t>(*value) : 0;
  }

  std::optional<Bytes> optional_bytes(std::string_view column) {
    return keep(sqlite_read<std::optional<Bytes>>(row_, column)).value_or(std::nullopt);
  }

  void damaged(std::string_view column, std::string_view what) {
    if (!error_) error_ = SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH, fmt::format("{}.{}: {}", table_, column, what)};
  }

 private:
  template <class T>
  std::optional<T> keep(std::expected<T, SqliteError> value) {
    if (value) return std::move(*value);
    if (!error_) error_ = std::move(value.error());
    return std::nullopt;
  }

  Timestamp parsed_time(std::string_view column, std::string_view text) {
    auto t = parse_rfc3339(text, Rfc3339Reading::strict);
    if (t) return *t;
    damaged(column, fmt::format("stored time {} does not read as RFC 3339: {}", text::debug_str(text), t.error().message()));
    return Timestamp();
  }

  const SqliteStatement& row_;
  std::string_view table_;
  std::optional<SqliteError> error_;
};

constexpr std::int64_t U32_MAX = std::numeric_limits<std::uint32_t>::max();
constexpr std::int64_t I64_MAX = std::numeric_limits<std::int64_t>::max();

template <class T>
std::expected<T, SqliteError> finish(const RowReader& r, T record) {
  if (r.error()) return std::unexpected(*r.error());
  return record;
}

// The status, validity, signing and hash columns an organisation and a membership row share.
template <class Record>
void read_signed_columns(RowReader& r, Record& out) {
  out.status = r.text("status");
  out.asserted_at = r.time("asserted_at");
  out.valid_until = r.optional_time("valid_until");
  out.attesting_key_id = r.text("attesting_key_id");
  out.signed_envelope = r.json("signed_envelope");
  out.ed25519_signature_base64 = r.text("ed25519_signature_base64");
  out.mldsa65_signature_base64 = r.optional_text("mldsa65_signature_base64");
  out.withdrawn_at = r.optional_time("withdrawn_at");
  out.persist_row_hash = r.text("persist_row_hash");
}

}  // namespace

std::expected<rec::LocationProof, SqliteError> sqlite_row_to_location_proof(const SqliteStatement& row) {
  RowReader r(row, "federation_location_proofs");
  rec::LocationProof p;
  p.subject_key_id = r.text("subject_key_id");
  p.cell_id = r.text("cell_id");
  p.cell_resolution = static_cast<std::uint8_t>(r.integer("cell_resolution", 0, 255));
  p.asserted_at = r.time("asserted_at");
  p.valid_until = r.optional_time("valid_until");
  p.attestation_evidence = r.optional_bytes("attestation_evidence");
  p.withdrawn_at = r.optional_time("withdrawn_at");
  p.persist_row_hash = r.text("persist_row_hash");
  return finish(r, std::move(p));
}

std::expected<rec::Organization, SqliteError> sqlite_row_to_organization(const SqliteStatement& row) {
  RowReader r(row, "federation_organizations");
  rec::Organization o;
  o.attestation_id = r.text("attestation_id");
  o.org_id = r.text("org_id");
  o.name = r.text("name");
  o.org_type = r.text("org_type");
  o.parent_org_id = r.optional_text("parent_org_id");
  o.partner_id = r.optional_text("partner_id");
  read_signed_columns(r, o);
  return finish(r, std::move(o));
}

std::expected<rec::OrgMembership, SqliteError> sqlite_row_to_org_membership(const SqliteStatement& row) {
  RowReader r(row, "federation_org_memberships");
  rec::OrgMembership m;
  m.attestation_id = r.text("attestation_id");
  m.user_id = r.text("user_id");
  m.org_id = r.text("org_id");
  m.role = r.text("role");
  read_signed_columns(r, m);
  return finish(r, std::move(m));
}

namespace {

rec::PartnerRecord read_partner_record(RowReader& r) {
  rec::PartnerRecord p;
  p.attestation_id = r.text("attestation_id");
  p.license_id = r.text("license_id");
  p.partner_id = r.text("partner_id");
  p.org_id = r.text("org_id");
  p.license_type = r.text("license_type");
  p.max_autonomy_tier = r.text("max_autonomy_tier");
  p.requires_supervisor = r.bits("requires_supervisor") != 0;
  p.deployment_limit = static_cast<std::uint32_t>(r.integer("deployment_limit", 0, U32_MAX));
  p.offline_grace_hours = static_cast<std::uint32_t>(r.integer("offline_grace_hours", 0, U32_MAX));
  p.status = r.text("status");
  p.revision = r.bits("revision");
  p.issued_at = r.time("issued_at");
  p.expires_at = r.time("expires_at");
  p.asserted_at = r.time("asserted_at");
  p.signed_envelope = r.json("signed_envelope");
  p.withdrawn_at = r.optional_time("withdrawn_at");
  p.persist_row_hash = r.text("persist_row_hash");
  return p;
}

}  // namespace

std::expected<rec::PartnerRecord, SqliteError> sqlite_row_to_partner_record(const SqliteStatement& row) {
  RowReader r(row, "federation_partner_records");
  rec::PartnerRecord p = read_partner_record(r);
  return finish(r, std::move(p));
}

std::expected<rec::SignedPartnerRecord, SqliteError> sqlite_row_to_signed_partner_record(const SqliteStatement& row) {
  RowReader r(row, "federation_partner_records");
  rec::SignedPartnerRecord s;
  s.partner_record = read_partner_record(r);
  const std::string signatures = r.text("steward_signatures");
  if (!r.error()) {
    if (auto list = json::read_text<std::vector<verify::ThresholdSignature>>(signatures)) {
      s.steward_signatures = std::move(*list);
    } else {
      r.damaged("steward_signatures", fmt::format("stored signatures do not read: {}", list.error().text()));
    }
  }
  s.threshold = static_cast<std::uint64_t>(r.integer("threshold", 0, I64_MAX));
  return finish(r, std::move(s));
}

}  // namespace morva::persist::store
