// Location proofs and the geographic communities around a cell (slots 32-34) on both backends.
//
// Invariants: a proof is checked before it is written, with no database work but the subject's
// key lookup: first that it is its subject's (its evidence is the subject's signature over the
// claim, check_location_proof_signed, whoever hands it over; an unknown subject signs nothing),
// then a cell the directory can read, its claimed resolution, at most resolution 7: a rough area,
// never a position; an assertion time not more than 300 seconds ahead, a validity end after it, a
// withdrawal not before it. It is then inserted with no conflict
// clause, so one subject has one proof per assertion instant and a repeat fails. Proofs are only
// appended; listings return withdrawn and expired ones too, oldest first.
// Not here: the geographic admission rule (directory_communities.cpp).
#include "base/try.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/groups/community.hpp"
#include "persist/records/keys/location_proof.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/store/directory/directory_communities.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/postgres/pg_community_rows.hpp"
#include "persist/store/postgres/pg_group_rows.hpp"
#include "persist/store/postgres/pg_location_org_rows.hpp"
#include "persist/store/record_filters.hpp"
#include "persist/store/sqlite/sqlite_community_rows.hpp"
#include "persist/store/sqlite/sqlite_group_rows.hpp"
#include "persist/store/sqlite/sqlite_location_org_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using records::Community;
using records::LocationProof;

constexpr std::string_view LOCATION_LABEL = "location_proof";
constexpr std::uint8_t ROUGH_ONLY_RESOLUTION = 7;

constexpr std::string_view LOCATION_COLUMNS =
    "subject_key_id, cell_id, cell_resolution, asserted_at, valid_until, attestation_evidence, withdrawn_at, "
    "persist_row_hash";
const std::string SQLITE_LOCATION_INSERT_SQL = fmt::format(
    "INSERT INTO federation_location_proofs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)", LOCATION_COLUMNS);
const std::string PG_LOCATION_INSERT_SQL = fmt::format(
    "INSERT INTO morvalens.federation_location_proofs ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
    LOCATION_COLUMNS);
const std::string SQLITE_LOCATIONS_FOR_SQL = fmt::format(
    "SELECT {} FROM federation_location_proofs WHERE subject_key_id = ?1 ORDER BY asserted_at ASC",
    LOCATION_COLUMNS);
const std::string PG_LOCATIONS_FOR_SQL = fmt::format(
    "SELECT {} FROM morvalens.federation_location_proofs WHERE subject_key_id = $1 ORDER BY asserted_at ASC",
    LOCATION_COLUMNS);
const std::string SQLITE_LOCATIONS_GEOGRAPHIC_SQL = fmt::format(
    "SELECT {} FROM federation_communities WHERE json_extract(policy_blob, '$.cohort_subkind') = "
    "'geographic' "
    "ORDER BY community_key_id ASC",
    COMMUNITY_COLUMNS);
const std::string PG_LOCATIONS_GEOGRAPHIC_SQL = fmt::format(
    "SELECT {} FROM morvalens.federation_communities WHERE policy_blob->>'cohort_subkind' = 'geographic' "
    "ORDER BY community_key_id ASC",
    COMMUNITY_COLUMNS);

constexpr std::string_view LOCATIONS_FOR_LABEL = "list_location_proofs_for";
constexpr std::string_view LOCATIONS_CONTAINING_LABEL = "communities_containing";

// The checks and the recomputed hash, shared by both backends.
federation::Result<void> admit_location(const federation::FederationDirectory& directory,
                                        LocationProof& proof) {
  // Who states it before what it states: only the subject's own word places it anywhere, and
  // only while its key is in force (a revoked or expired key's whereabouts would otherwise still
  // admit it to geographic communities).
  const Timestamp now = Timestamp::now();
  MORVA_TRY(federation::check_location_proof_signed(directory, proof, now));
  MORVA_TRY(validate_location_cell(proof.cell_id, proof.cell_resolution));
  if (proof.cell_resolution > ROUGH_ONLY_RESOLUTION) {
    return std::unexpected(
        fed::InvalidArgument{fmt::format("location_proof resolution {} exceeds the §0.8.1 rough-only bound "
                                         "({}) — over-precise location is refused",
                                         proof.cell_resolution, ROUGH_ONLY_RESOLUTION)});
  }
  // A proof dated ahead would stand in force, unwithdrawable by any later one, until its time came.
  MORVA_TRY(records::check_not_future_dated(proof.asserted_at, now));
  if (proof.valid_until && !(*proof.valid_until > proof.asserted_at)) {
    return std::unexpected(
        fed::InvalidArgument{fmt::format("location_proof valid_until {} is not after its asserted_at {}",
                                         to_rfc3339(*proof.valid_until), to_rfc3339(proof.asserted_at))});
  }
  if (proof.withdrawn_at && *proof.withdrawn_at < proof.asserted_at) {
    return std::unexpected(
        fed::InvalidArgument{fmt::format("location_proof withdrawn_at {} is before its asserted_at {}",
                                         to_rfc3339(*proof.withdrawn_at), to_rfc3339(proof.asserted_at))});
  }
  auto hash = records::compute_row_hash(proof);
  MORVA_TRY(hash);
  proof.persist_row_hash = std::move(*hash);
  return {};
}

}  // namespace

// ---- SQLite ----

auto SqliteBackend::put_location_proof(LocationProof proof) const -> federation::Result<void> {
  if (auto ok = admit_location(*this, proof); !ok) return ok;
  const SqliteValue values[] = {
      proof.subject_key_id,
      proof.cell_id,
      std::int64_t{proof.cell_resolution},
      sqlite_time_text(proof.asserted_at),
      sqlite_time_value(proof.valid_until),
      proof.attestation_evidence ? SqliteValue(*proof.attestation_evidence) : SqliteValue(),
      sqlite_time_value(proof.withdrawn_at),
      proof.persist_row_hash,
  };
  auto conn = lock();
  auto stmt = conn->prepare(SQLITE_LOCATION_INSERT_SQL);
  if (!stmt) return std::unexpected(sqlite_insert_error_message(stmt.error(), LOCATION_LABEL));
  if (auto bound = bind_values(*stmt, values); !bound)
    return std::unexpected(sqlite_insert_error_message(bound.error(), LOCATION_LABEL));
  if (auto done = stmt->step(); !done)
    return std::unexpected(sqlite_insert_error_message(done.error(), LOCATION_LABEL));
  return {};
}

auto SqliteBackend::list_location_proofs_for(std::string_view subject_key_id) const
    -> federation::Result<std::vector<LocationProof>> {
  return sqlite_select_rows(*this, SQLITE_LOCATIONS_FOR_SQL, subject_key_id, LOCATIONS_FOR_LABEL,
                            sqlite_row_to_location_proof);
}

auto SqliteBackend::communities_containing(std::string_view cell_id) const
    -> federation::Result<std::vector<Community>> {
  std::vector<Community> out;
  {
    auto conn = lock();
    auto stmt = conn->cached(SQLITE_LOCATIONS_GEOGRAPHIC_SQL);
    if (!stmt) return std::unexpected(labelled(LOCATIONS_CONTAINING_LABEL, stmt.error().message));
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::unexpected(labelled(LOCATIONS_CONTAINING_LABEL, row.error().message));
      if (!*row) break;
      auto community = sqlite_row_to_community(*stmt);
      if (!community) return std::unexpected(labelled(LOCATIONS_CONTAINING_LABEL, community.error().message));
      out.push_back(std::move(*community));
    }
  }
  filter_communities_in_place(out, cell_id);
  return out;
}

// ---- Postgres ----

auto PostgresBackend::put_location_proof(LocationProof proof) const -> federation::Result<void> {
  if (auto ok = admit_location(*this, proof); !ok) return ok;
  auto time = [](const std::optional<Timestamp>& t) {
    return t ? PgParam::text(pg_timestamp_text(*t)) : PgParam::null();
  };
  const PgParam values[] = {
      PgParam::text(proof.subject_key_id),
      PgParam::text(proof.cell_id),
      PgParam::text(std::to_string(proof.cell_resolution)),
      PgParam::text(pg_timestamp_text(proof.asserted_at)),
      time(proof.valid_until),
      proof.attestation_evidence ? PgParam::bytes(*proof.attestation_evidence) : PgParam::null(),
      time(proof.withdrawn_at),
      PgParam::text(proof.persist_row_hash),
  };
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  if (auto inserted = (*conn)->execute(PG_LOCATION_INSERT_SQL, values); !inserted)
    return std::unexpected(pg_insert_error_message(inserted.error(), LOCATION_LABEL));
  return {};
}

auto PostgresBackend::list_location_proofs_for(std::string_view subject_key_id) const
    -> federation::Result<std::vector<LocationProof>> {
  return pg_select_rows(*this, PG_LOCATIONS_FOR_SQL, PgParam::text(subject_key_id), LOCATIONS_FOR_LABEL,
                        pg_row_to_location_proof);
}

auto PostgresBackend::communities_containing(std::string_view cell_id) const
    -> federation::Result<std::vector<Community>> {
  auto conn = pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  auto result = (*conn)->execute(PG_LOCATIONS_GEOGRAPHIC_SQL, {});
  if (!result) return std::unexpected(labelled(LOCATIONS_CONTAINING_LABEL, result.error().message));
  std::vector<Community> out;
  out.reserve(static_cast<std::size_t>(result->rows()));
  for (int r = 0; r < result->rows(); ++r) {
    auto community = pg_row_to_community(PgRow{&*result, r});
    MORVA_TRY(community);
    out.push_back(std::move(*community));
  }
  filter_communities_in_place(out, cell_id);
  return out;
}

}  // namespace morva::persist::store
