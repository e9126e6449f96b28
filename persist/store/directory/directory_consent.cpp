// The consent revocations (slot 110) on both backends: every attestation that withdraws consent,
// of either tier, newest asserted_at first, optionally from an instant on.
//
// Invariants: a revocation is a "withdraws" row admitted under rule 2, 3 or 4, or any row whose
// envelope dimension begins with "consent:state:revoked", compared case-sensitively on both
// backends (SQLite's LIKE folds ASCII case, so SQLite compares the prefix with substr and '=').
// The statements are constant text; `since` is always a bound parameter. A stored value the
// revocation rules read that does not read (a time, the envelope) fails the listing with its
// table and column named; SQLite rows whose envelope is not JSON are selected so that they fail
// rather than drop out unseen.
// Not here: the consent answers built on this listing (witness_consent_defaults.cpp), the row
// decoders (sqlite_/pg_attestation_rows).
#include "base/json/json.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/postgres/pg_attestation_rows.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_attestation_rows.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/sqlite/sqlite_stored_time.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using records::Attestation;

constexpr std::string_view CONSENT_LABEL = "list_consent_revocations";
constexpr std::string_view CONSENT_ATTESTATIONS_TABLE = "federation_attestations";

const std::string SQLITE_SQL = fmt::format(
    "SELECT {} FROM federation_attestations WHERE duplicate_of IS NULL AND ((attestation_type = 'withdraws' "
    "AND "
    "withdraws_admission_rule IN "
    "(2, 3, 4)) OR NOT json_valid(attestation_envelope) OR substr(CASE WHEN json_valid(attestation_envelope) "
    "THEN "
    "json_extract(attestation_envelope, '$.dimension') END, 1, 21) = 'consent:state:revoked')",
    SQLITE_ATTESTATION_COLUMNS);
const std::string PG_SQL = fmt::format(
    "SELECT {} FROM morvalens.federation_attestations WHERE duplicate_of IS NULL AND ((attestation_type = "
    "'withdraws' AND "
    "withdraws_admission_rule IN (2, 3, 4)) OR (attestation_envelope->>'dimension') LIKE "
    "'consent:state:revoked%')",
    PG_ATTESTATION_COLUMNS);
constexpr std::string_view SQLITE_SINCE = " AND asserted_at >= ?1";
constexpr std::string_view PG_SINCE = " AND asserted_at >= $1";
constexpr std::string_view CONSENT_ORDER = " ORDER BY asserted_at DESC";

SqliteError damaged_consent_row(std::string message) {
  return SqliteError{SQLITE_MISMATCH, SQLITE_MISMATCH, std::move(message)};
}

// The columns the shared decoder would repair (an unreadable time reads as now), read strictly
// first. The rule number needs no check: both schemas hold it to 1..4.
std::expected<void, SqliteError> check_sqlite_row(const SqliteStatement& stmt) {
  auto envelope = sqlite_read<std::string_view>(stmt, "attestation_envelope");
  MORVA_TRY(envelope);
  if (auto parsed = json::parse_text(*envelope); !parsed)
    return std::unexpected(damaged_consent_row(
        fmt::format("{}.attestation_envelope {} does not read: {}", CONSENT_ATTESTATIONS_TABLE,
                    text::debug_str(*envelope), parsed.error().text())));
  for (std::string_view column :
       {"asserted_at", "scrub_timestamp", "expires_at", "pqc_completed_at", "promoted_at"}) {
    auto text = sqlite_read<std::optional<std::string_view>>(stmt, column);
    MORVA_TRY(text);
    if (!*text) continue;  // NOT NULL columns are the decoder's to refuse
    if (auto t = sqlite_parse_stored_time(**text, CONSENT_ATTESTATIONS_TABLE, column); !t)
      return std::unexpected(damaged_consent_row(t.error().message));
  }
  return {};
}

std::expected<Attestation, SqliteError> sqlite_revocation_row(const SqliteStatement& stmt) {
  MORVA_TRY(check_sqlite_row(stmt));
  return sqlite_row_to_attestation(stmt);
}

}  // namespace

auto SqliteBackend::list_consent_revocations(std::optional<Timestamp> since) const
    -> federation::Result<std::vector<Attestation>> {
  std::vector<SqliteValue> params;
  std::string sql = SQLITE_SQL;
  if (since) {
    params.emplace_back(sqlite_time_text(*since));
    sql += SQLITE_SINCE;
  }
  sql += CONSENT_ORDER;
  return sqlite_select_rows(*this, sql, params, CONSENT_LABEL, sqlite_revocation_row);
}

auto PostgresBackend::list_consent_revocations(std::optional<Timestamp> since) const
    -> federation::Result<std::vector<Attestation>> {
  std::vector<PgParam> params;
  std::string sql = PG_SQL;
  if (since) {
    params.push_back(PgParam::text(pg_timestamp_text(*since)));
    sql += PG_SINCE;
  }
  sql += CONSENT_ORDER;
  return pg_select_rows(*this, sql, params, CONSENT_LABEL, pg_row_to_attestation);
}

}  // namespace morva::persist::store
