// Attestation listings (slots 9, 10, 12) and the read by id (slot 76) on both backends.
//
// Invariants: the listings return federation-tier rows only, newest asserted_at first, the whole
// matching set without paging; a listing fails as a whole at its first bad row. The read by id
// ignores the tier. Values reach SQL only as bound parameters.
// Not here: slot 11 (a default method over slots 3 and 10), the row decoders (*_attestation_rows).
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/store/postgres/pg_attestation_rows.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/record_filters.hpp"
#include "persist/store/sqlite/sqlite_attestation_rows.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <fmt/format.h>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using records::Attestation;

const std::string SQLITE_ATTESTATIONS_FOR_SQL = fmt::format(
    "SELECT {} FROM federation_attestations WHERE attested_key_id = ?1 AND tier = 'federation' "
    "AND duplicate_of IS NULL ORDER BY asserted_at DESC",
    SQLITE_ATTESTATION_COLUMNS);
const std::string SQLITE_ATTESTATIONS_BY_SQL = fmt::format(
    "SELECT {} FROM federation_attestations WHERE attesting_key_id = ?1 AND tier = 'federation' "
    "AND duplicate_of IS NULL ORDER BY asserted_at DESC",
    SQLITE_ATTESTATION_COLUMNS);
const std::string SQLITE_ATTESTATIONS_BINDING_SQL = fmt::format(
    "SELECT {} FROM federation_attestations WHERE attestation_type = 'scores' AND tier = 'federation' AND "
    "attestation_envelope LIKE ?1 AND duplicate_of IS NULL ORDER BY asserted_at DESC",
    SQLITE_ATTESTATION_COLUMNS);

const std::string PG_ATTESTATIONS_FOR_SQL = fmt::format(
    "SELECT {} FROM morvalens.federation_attestations WHERE attested_key_id = $1 AND tier = 'federation' "
    "AND duplicate_of IS NULL ORDER BY asserted_at DESC",
    PG_ATTESTATION_COLUMNS);
const std::string PG_ATTESTATIONS_BY_SQL = fmt::format(
    "SELECT {} FROM morvalens.federation_attestations WHERE attesting_key_id = $1 AND tier = 'federation' "
    "AND duplicate_of IS NULL ORDER BY asserted_at DESC",
    PG_ATTESTATION_COLUMNS);
const std::string PG_ATTESTATIONS_BINDING_SQL = fmt::format(
    "SELECT {} FROM morvalens.federation_attestations WHERE attestation_type = 'scores' AND tier = "
    "'federation' "
    "AND attestation_envelope -> 'evidence_refs' @> $1 AND duplicate_of IS NULL ORDER BY asserted_at DESC",
    PG_ATTESTATION_COLUMNS);
const std::string PG_ATTESTATIONS_BY_ID_SQL = fmt::format(
    "SELECT {} FROM morvalens.federation_attestations WHERE attestation_id = $1", PG_ATTESTATION_COLUMNS);

// One bound text parameter, every row decoded under one hold of the lock; any failure is
// "{label}: {}".
federation::Result<std::vector<Attestation>> sqlite_list_attestations(const SqliteBackend& backend,
                                                                      std::string_view sql,
                                                                      std::string_view arg,
                                                                      std::string_view label) {
  auto failed = [&](const SqliteError& e) { return fed::backend(fmt::format("{}: {}", label, e.message)); };
  auto conn = backend.lock();
  auto stmt = conn->prepare(sql);
  if (!stmt) return std::unexpected(failed(stmt.error()));
  if (auto bound = stmt->bind_text(1, arg); !bound) return std::unexpected(failed(bound.error()));
  auto rows = sqlite_attestation_rows(*stmt);
  if (!rows) return std::unexpected(failed(rows.error()));
  return std::move(*rows);
}

federation::Result<std::vector<Attestation>> pg_list_attestations(const PostgresBackend& backend,
                                                                  std::string_view sql, const PgParam& arg,
                                                                  std::string_view label) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  const PgParam params[] = {arg};
  auto result = (*conn)->execute(sql, params);
  if (!result) return std::unexpected(fed::backend(fmt::format("{}: {}", label, result.error().message)));
  return pg_attestation_rows(*result);
}

// The content id as it appears inside the stored compact JSON text, so that ids holding a quote,
// a backslash or a control character still pass the text pre-filter.
std::string stored_string_form(std::string_view content_id) {
  std::string quoted = json::write_compact(json::Value(std::string(content_id)));
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

auto SqliteBackend::list_attestations_for(std::string_view key_id) const
    -> federation::Result<std::vector<Attestation>> {
  return sqlite_list_attestations(*this, SQLITE_ATTESTATIONS_FOR_SQL, key_id, "list_attestations_for");
}

auto SqliteBackend::list_attestations_by(std::string_view key_id) const
    -> federation::Result<std::vector<Attestation>> {
  return sqlite_list_attestations(*this, SQLITE_ATTESTATIONS_BY_SQL, key_id, "list_attestations_by");
}

auto SqliteBackend::attestations_binding_content(std::string_view content_id) const
    -> federation::Result<std::vector<Attestation>> {
  // LIKE is only a coarse pre-filter (wildcards unescaped, ASCII case folded); the exact
  // evidence_refs test below decides.
  const std::string pattern = "%" + stored_string_form(content_id) + "%";
  auto rows = sqlite_list_attestations(*this, SQLITE_ATTESTATIONS_BINDING_SQL, pattern,
                                       "attestations_binding_content");
  if (!rows) return rows;
  filter_by_evidence_ref(*rows, content_id);
  return rows;
}

auto PostgresBackend::list_attestations_for(std::string_view key_id) const
    -> federation::Result<std::vector<Attestation>> {
  return pg_list_attestations(*this, PG_ATTESTATIONS_FOR_SQL, PgParam::text(key_id), "list_attestations_for");
}

auto PostgresBackend::list_attestations_by(std::string_view key_id) const
    -> federation::Result<std::vector<Attestation>> {
  return pg_list_attestations(*this, PG_ATTESTATIONS_BY_SQL, PgParam::text(key_id), "list_attestations_by");
}

auto PostgresBackend::attestations_binding_content(std::string_view content_id) const
    -> federation::Result<std::vector<Attestation>> {
  const std::string probe =
      json::write_compact(json::Value(json::Array{json::Value(std::string(content_id))}));
  return pg_list_attestations(*this, PG_ATTESTATIONS_BINDING_SQL, PgParam::text(probe),
                              "attestations_binding_content");
}

auto SqliteBackend::get_attestation(std::string_view attestation_id) const
    -> federation::Result<std::optional<Attestation>> {
  auto conn = lock();
  auto found = sqlite_query_attestation(conn.db(), attestation_id);
  if (!found) return std::unexpected(fed::backend("get_attestation: " + found.error().message));
  return std::move(*found);
}

auto PostgresBackend::get_attestation(std::string_view attestation_id) const
    -> federation::Result<std::optional<Attestation>> {
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  // The column is a uuid: an id that does not read as one names no row.
  auto id = Uuid::parse_any_form(attestation_id);
  if (!id) return std::optional<Attestation>();
  const PgParam params[] = {PgParam::text(id->to_string())};
  auto result = (*conn)->execute(PG_ATTESTATIONS_BY_ID_SQL, params);
  if (!result) return std::unexpected(fed::backend("get_attestation: " + result.error().message));
  if (result->rows() == 0) return std::optional<Attestation>();
  auto decoded = pg_row_to_attestation(PgRow{&*result, 0});
  MORVA_TRY(decoded);
  return std::optional<Attestation>(std::move(*decoded));
}

}  // namespace morva::persist::store
