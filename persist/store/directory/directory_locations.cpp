// Location proofs and the geographic communities around a cell (slots 32-34) on both backends.
//
// Invariants: a proof is checked before it is written, with no database work but the subject's
// key lookup: first that it is its subject's (its evidence is the subject's signature over the
// claim, check_location_proof_signed, whoever hands it over; an unknown subject signs nothing),
// then a cell the directory can read, its claimed resolution, at most resolution 7: a rough area,
// never a position; an assertion time not more than 300 seconds ahead, a validity end after it, a
// withdrawal not before it. One subject has one proof per assertion instant, and the first record
// of that instant stays but for one change: the subject's signed withdrawal of it (the same claim
// with withdrawn_at set) supersedes a proof in force, by a write guarded on the row it read. The
// same statement again (under any valid signature of the subject's) is a no-op; anything else
// under a held instant is Conflict naming it, a withdrawn proof put again in force included. Listings return
// withdrawn and expired proofs too, oldest first. Not here: the geographic admission rule
// (directory_communities.cpp).
#include "base/text_forms.hpp"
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

#include <functional>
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
    "INSERT INTO federation_location_proofs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
    "ON CONFLICT (subject_key_id, asserted_at) DO NOTHING",
    LOCATION_COLUMNS);
const std::string PG_LOCATION_INSERT_SQL = fmt::format(
    "INSERT INTO morvalens.federation_location_proofs ({}) VALUES ($1, $2, $3, $4, $5, $6, $7, $8) "
    "ON CONFLICT (subject_key_id, asserted_at) DO NOTHING",
    LOCATION_COLUMNS);
const std::string SQLITE_LOCATION_HELD_SQL =
    fmt::format("SELECT {} FROM federation_location_proofs WHERE subject_key_id = ?1 AND asserted_at = ?2",
                LOCATION_COLUMNS);
const std::string PG_LOCATION_HELD_SQL = fmt::format(
    "SELECT {} FROM morvalens.federation_location_proofs WHERE subject_key_id = $1 AND asserted_at = $2",
    LOCATION_COLUMNS);
constexpr std::string_view SQLITE_LOCATION_WITHDRAW_SQL =
    "UPDATE federation_location_proofs SET withdrawn_at = ?3, attestation_evidence = ?4, persist_row_hash = "
    "?5 "
    "WHERE subject_key_id = ?1 AND asserted_at = ?2 AND withdrawn_at IS NULL AND persist_row_hash = ?6";
constexpr std::string_view PG_LOCATION_WITHDRAW_SQL =
    "UPDATE morvalens.federation_location_proofs SET withdrawn_at = $3, attestation_evidence = $4, "
    "persist_row_hash = $5 "
    "WHERE subject_key_id = $1 AND asserted_at = $2 AND withdrawn_at IS NULL AND persist_row_hash = $6";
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
constexpr std::string_view LOCATION_HELD_LABEL = "put_location_proof held row";
constexpr std::string_view LOCATION_WITHDRAW_LABEL = "put_location_proof withdrawal";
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

// The instant as both backends keep it (a Postgres timestamp holds microseconds).
Timestamp to_micros(Timestamp t) { return Timestamp::from_unix_micros(t.unix_micros()); }
std::optional<Timestamp> to_micros(const std::optional<Timestamp>& t) {
  if (!t) return std::nullopt;
  return to_micros(*t);
}

// Whether `proof` states what `held` states: the same cell, resolution and validity.
bool same_claim(const LocationProof& held, const LocationProof& proof) {
  return held.cell_id == proof.cell_id && held.cell_resolution == proof.cell_resolution &&
         to_micros(held.valid_until) == to_micros(proof.valid_until);
}

// The statements of one backend that store an admitted proof.
struct LocationWrites {
  // Inserts the proof unless its (subject, asserted_at) is held; whether it inserted.
  std::function<federation::Result<bool>()> insert;
  // The proof held at (subject, asserted_at), none when there is none.
  std::function<federation::Result<std::optional<LocationProof>>()> held;
  // Writes the proof's withdrawal over the held row whose row hash is `held_hash`, while it is in
  // force; whether a row changed.
  std::function<federation::Result<bool>(std::string_view held_hash)> withdraw;
};

// The first record of an instant stays; only its subject's withdrawal changes it. A guarded write
// that lost a race reads the row again (a few times: each loss is another writer's success).
federation::Result<void> store_location(const LocationProof& proof, const LocationWrites& writes) {
  const auto named = [&] {
    return fmt::format("location_proof of {} asserted at {}", text::debug_str(proof.subject_key_id),
                       to_rfc3339(proof.asserted_at));
  };
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto inserted = writes.insert();
    MORVA_TRY(inserted);
    if (*inserted) return {};
    auto held = writes.held();
    MORVA_TRY(held);
    if (!*held) continue;
    const LocationProof& stored = **held;
    // The subject's own statement again, under whichever of its signatures admit_location checked.
    if (same_claim(stored, proof) && to_micros(stored.withdrawn_at) == to_micros(proof.withdrawn_at))
      return {};
    if (!same_claim(stored, proof)) {
      return std::unexpected(fed::Conflict{fmt::format("{} already exists with different content", named())});
    }
    if (stored.withdrawn_at) {
      return std::unexpected(fed::Conflict{
          proof.withdrawn_at
              ? fmt::format("{} was withdrawn at {} already", named(), to_rfc3339(*stored.withdrawn_at))
              : fmt::format("{} was withdrawn at {}; a withdrawn proof is not put back in force", named(),
                            to_rfc3339(*stored.withdrawn_at))});
    }
    auto changed = writes.withdraw(stored.persist_row_hash);
    MORVA_TRY(changed);
    if (*changed) return {};
  }
  return std::unexpected(
      fed::backend(fmt::format("put_location_proof: {} kept changing under the write", named())));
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
  const SqliteValue key[] = {proof.subject_key_id, sqlite_time_text(proof.asserted_at)};
  LocationWrites writes;
  writes.insert = [&]() -> federation::Result<bool> {
    auto conn = lock();
    auto stmt = conn->prepare(SQLITE_LOCATION_INSERT_SQL);
    if (!stmt) return std::unexpected(sqlite_insert_error_message(stmt.error(), LOCATION_LABEL));
    if (auto bound = bind_values(*stmt, values); !bound)
      return std::unexpected(sqlite_insert_error_message(bound.error(), LOCATION_LABEL));
    if (auto done = stmt->step(); !done)
      return std::unexpected(sqlite_insert_error_message(done.error(), LOCATION_LABEL));
    return conn->changes() != 0;
  };
  writes.held = [&]() -> federation::Result<std::optional<LocationProof>> {
    auto conn = lock();
    auto stmt = conn->prepare(SQLITE_LOCATION_HELD_SQL);
    if (!stmt) return std::unexpected(labelled(LOCATION_HELD_LABEL, stmt.error().message));
    if (auto bound = bind_values(*stmt, key); !bound)
      return std::unexpected(labelled(LOCATION_HELD_LABEL, bound.error().message));
    auto row = stmt->step();
    if (!row) return std::unexpected(labelled(LOCATION_HELD_LABEL, row.error().message));
    if (!*row) return std::optional<LocationProof>();
    auto held = sqlite_row_to_location_proof(*stmt);
    if (!held) return std::unexpected(labelled(LOCATION_HELD_LABEL, held.error().message));
    return std::optional<LocationProof>(std::move(*held));
  };
  writes.withdraw = [&](std::string_view held_hash) -> federation::Result<bool> {
    const SqliteValue params[] = {
        proof.subject_key_id,
        sqlite_time_text(proof.asserted_at),
        sqlite_time_value(proof.withdrawn_at),
        proof.attestation_evidence ? SqliteValue(*proof.attestation_evidence) : SqliteValue(),
        proof.persist_row_hash,
        std::string(held_hash),
    };
    auto conn = lock();
    auto stmt = conn->prepare(SQLITE_LOCATION_WITHDRAW_SQL);
    if (!stmt) return std::unexpected(labelled(LOCATION_WITHDRAW_LABEL, stmt.error().message));
    if (auto bound = bind_values(*stmt, params); !bound)
      return std::unexpected(labelled(LOCATION_WITHDRAW_LABEL, bound.error().message));
    if (auto done = stmt->step(); !done)
      return std::unexpected(labelled(LOCATION_WITHDRAW_LABEL, done.error().message));
    return conn->changes() != 0;
  };
  return store_location(proof, writes);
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
  const PgParam key[] = {PgParam::text(proof.subject_key_id),
                         PgParam::text(pg_timestamp_text(proof.asserted_at))};
  LocationWrites writes;
  writes.insert = [&]() -> federation::Result<bool> {
    auto inserted = (*conn)->execute(PG_LOCATION_INSERT_SQL, values);
    if (!inserted) return std::unexpected(pg_insert_error_message(inserted.error(), LOCATION_LABEL));
    return inserted->affected_rows() != 0;
  };
  writes.held = [&]() -> federation::Result<std::optional<LocationProof>> {
    auto result = (*conn)->execute(PG_LOCATION_HELD_SQL, key);
    if (!result) return std::unexpected(labelled(LOCATION_HELD_LABEL, result.error().message));
    if (result->rows() == 0) return std::optional<LocationProof>();
    auto held = pg_row_to_location_proof(PgRow{&*result, 0});
    MORVA_TRY(held);
    return std::optional<LocationProof>(std::move(*held));
  };
  writes.withdraw = [&](std::string_view held_hash) -> federation::Result<bool> {
    const PgParam params[] = {
        PgParam::text(proof.subject_key_id),
        PgParam::text(pg_timestamp_text(proof.asserted_at)),
        time(proof.withdrawn_at),
        proof.attestation_evidence ? PgParam::bytes(*proof.attestation_evidence) : PgParam::null(),
        PgParam::text(proof.persist_row_hash),
        PgParam::text(held_hash),
    };
    auto result = (*conn)->execute(PG_LOCATION_WITHDRAW_SQL, params);
    if (!result) return std::unexpected(labelled(LOCATION_WITHDRAW_LABEL, result.error().message));
    return result->affected_rows() != 0;
  };
  return store_location(proof, writes);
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
