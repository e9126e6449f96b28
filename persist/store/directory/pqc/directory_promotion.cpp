// promote_attestation on both backends: a local attestation, written with a deferred
// scrub envelope, becomes a federation attestation once its signature exists.
//
// Invariants:
// - A promoted row is admitted exactly as put_attestation admits a new one (attestation_admission
//   .hpp): the trust gate, the attester's standing and write scope, the relational rules and the
//   reserved prefixes, then the content hash and the hybrid signature against the attester's
//   registered keys with scrub_key_id = attesting_key_id. Otherwise promotion would be a way
//   round every rule of the federation write path. The withdraws rule's number is stored as put
//   stores it.
// - The signed envelope is the local row's with the members it grants added (promoted_envelope),
//   and it is stored with the signature, so a promoted row carries its grants signed.
// - The only write is one UPDATE guarded by `tier = 'local'`: a row that is already federation
//   when read is answered false; one that turns federation after the read is Conflict.
// - The caller's scrub_timestamp is the signing, completion (with a post-quantum half) and
//   promotion time alike.
// Not here: the read (get_attestation, directory_attestation_listings.cpp), the signing (the engine's).
#include "base/encoding.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/directory/attestation_emission.hpp"
#include "persist/store/directory/attestations/attestation_admission.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/store_error.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using federation::Result;
using records::Attestation;

constexpr std::string_view SQLITE_PROMOTE_SQL =
    "UPDATE federation_attestations SET original_content_hash = ?1, scrub_signature_classical = ?2, "
    "scrub_signature_pqc = ?3, scrub_key_id = ?4, scrub_timestamp = ?5, pqc_completed_at = ?6, "
    "persist_row_hash = ?7, "
    "tier = 'federation', promoted_at = ?5, withdraws_admission_rule = ?9, attestation_envelope = ?10 WHERE "
    "attestation_id = ?8 AND tier = 'local'";
constexpr std::string_view PG_PROMOTE_SQL =
    "UPDATE morvalens.federation_attestations SET original_content_hash = $1, scrub_signature_classical = "
    "$2, "
    "scrub_signature_pqc = $3, scrub_key_id = $4, scrub_timestamp = $5, pqc_completed_at = $6, "
    "persist_row_hash = $7, "
    "tier = 'federation', promoted_at = $5, withdraws_admission_rule = $9, attestation_envelope = $10 WHERE "
    "attestation_id = $8 AND tier = 'local'";

// What the guarded UPDATE writes.
struct Promotion {
  Attestation row;  // the promoted record, its row hash computed
  Bytes content_hash;
};

// The read, the tier answer, the record, its admission and its hash. None: the row is
// already federation.
Result<std::optional<Promotion>> prepare_promotion(const federation::FederationDirectory& directory,
                                                   const BackendSettings& settings,
                                                   std::string_view attestation_id,
                                                   std::string_view original_content_hash,
                                                   std::string_view scrub_signature_classical,
                                                   std::optional<std::string_view> scrub_signature_pqc,
                                                   std::string_view scrub_key_id, Timestamp scrub_timestamp) {
  auto stored = directory.get_attestation(attestation_id);
  MORVA_TRY(stored);
  if (!*stored) {
    return std::unexpected(
        fed::InvalidArgument{fmt::format("federation_attestations row {} does not exist", attestation_id)});
  }
  if ((*stored)->tier == records::DEFAULT_TIER) return std::optional<Promotion>();
  auto content_hash = hex_decode(original_content_hash);
  if (!content_hash)
    return std::unexpected(
        fed::InvalidArgument{fmt::format("original_content_hash hex: {}", content_hash.error().message())});

  Attestation a = std::move(**stored);
  // The signature is over the envelope that carries what the row grants (the engine signs the same).
  auto envelope = promoted_envelope(a);
  MORVA_TRY(envelope);
  a.attestation_envelope = std::move(*envelope);
  a.original_content_hash = std::string(original_content_hash);
  a.scrub_signature_classical = std::string(scrub_signature_classical);
  a.scrub_signature_pqc =
      scrub_signature_pqc ? std::optional<std::string>(*scrub_signature_pqc) : std::nullopt;
  a.scrub_key_id = std::string(scrub_key_id);
  a.scrub_timestamp = scrub_timestamp;
  a.pqc_completed_at = scrub_signature_pqc ? std::optional<Timestamp>(scrub_timestamp) : std::nullopt;
  a.tier = std::string(records::DEFAULT_TIER);
  a.promoted_at = scrub_timestamp;

  MORVA_TRY(admit_attester(settings, a));
  auto attester = directory.lookup_public_key(a.attesting_key_id);
  MORVA_TRY(attester);
  std::optional<std::string> identity_type;
  if (*attester) identity_type = (*attester)->identity_type;
  MORVA_TRY(check_attester_standing(directory, a, identity_type, "promote_attestation"));
  auto withdraws_rule = check_attestation_content(directory, settings, a);
  MORVA_TRY(withdraws_rule);
  a.withdraws_admission_rule = *withdraws_rule;

  a.persist_row_hash.clear();
  auto hash = records::compute_row_hash(a);
  MORVA_TRY(hash);
  a.persist_row_hash = std::move(*hash);
  return std::optional<Promotion>(Promotion{std::move(a), std::move(*content_hash)});
}

fed::Error lost_race(std::string_view attestation_id) {
  return fed::Conflict{
      fmt::format("federation_attestations row {} was concurrently promoted", attestation_id)};
}

// The prepared promotion handed to `write` (its guarded UPDATE: Result<bool>, false when no row
// changed); false when the row is already federation.
template <class Write>
Result<bool> promote(const federation::FederationDirectory& directory, const BackendSettings& settings,
                     std::string_view attestation_id, std::string_view original_content_hash,
                     std::string_view scrub_signature_classical,
                     std::optional<std::string_view> scrub_signature_pqc, std::string_view scrub_key_id,
                     Timestamp scrub_timestamp, Write write) {
  auto prepared =
      prepare_promotion(directory, settings, attestation_id, original_content_hash, scrub_signature_classical,
                        scrub_signature_pqc, scrub_key_id, scrub_timestamp);
  MORVA_TRY(prepared);
  if (!*prepared) return false;
  auto changed = write(**prepared);
  MORVA_TRY(changed);
  if (!*changed) return std::unexpected(lost_race(attestation_id));
  return true;
}

}  // namespace

auto SqliteBackend::promote_attestation(std::string_view attestation_id,
                                        std::string_view original_content_hash,
                                        std::string_view scrub_signature_classical,
                                        std::optional<std::string_view> scrub_signature_pqc,
                                        std::string_view scrub_key_id, Timestamp scrub_timestamp) const
    -> federation::Result<bool> {
  auto write = [&](const Promotion& p) -> Result<bool> {
    const Attestation& a = p.row;
    SqliteValue rule = std::monostate{};
    if (a.withdraws_admission_rule) rule = static_cast<std::int64_t>(*a.withdraws_admission_rule);
    const SqliteValue params[] = {
        p.content_hash,
        a.scrub_signature_classical,
        a.scrub_signature_pqc ? SqliteValue(*a.scrub_signature_pqc) : SqliteValue(std::monostate{}),
        a.scrub_key_id,
        sqlite_time_text(a.scrub_timestamp),
        sqlite_time_value(a.pqc_completed_at),
        a.persist_row_hash,
        std::string(attestation_id),
        std::move(rule),
        json::write_compact(a.attestation_envelope),
    };
    auto conn = lock();
    auto stmt = conn->prepare(SQLITE_PROMOTE_SQL);
    if (!stmt) return std::unexpected(labelled("promote_attestation", stmt.error().message));
    if (auto bound = bind_values(*stmt, params); !bound)
      return std::unexpected(labelled("promote_attestation", bound.error().message));
    if (auto done = stmt->step(); !done)
      return std::unexpected(labelled("promote_attestation", done.error().message));
    return conn->changes() != 0;
  };
  return promote(*this, *this, attestation_id, original_content_hash, scrub_signature_classical,
                 scrub_signature_pqc, scrub_key_id, scrub_timestamp, write);
}

auto PostgresBackend::promote_attestation(std::string_view attestation_id,
                                          std::string_view original_content_hash,
                                          std::string_view scrub_signature_classical,
                                          std::optional<std::string_view> scrub_signature_pqc,
                                          std::string_view scrub_key_id, Timestamp scrub_timestamp) const
    -> federation::Result<bool> {
  auto write = [&](const Promotion& p) -> Result<bool> {
    const Attestation& a = p.row;
    // The row was found by this id, so it reads as a UUID.
    auto id = Uuid::parse_any_form(attestation_id);
    if (!id) return std::unexpected(err_attestation_id_uuid(id.error().message()));
    auto conn = pool_get();
    if (!conn) return std::unexpected(fed::backend(conn.error().message()));
    const PgParam params[] = {
        PgParam::bytes(p.content_hash),
        PgParam::text(a.scrub_signature_classical),
        a.scrub_signature_pqc ? PgParam::text(*a.scrub_signature_pqc) : PgParam::null(),
        PgParam::text(a.scrub_key_id),
        PgParam::text(pg_timestamp_text(a.scrub_timestamp)),
        a.pqc_completed_at ? PgParam::text(pg_timestamp_text(*a.pqc_completed_at)) : PgParam::null(),
        PgParam::text(a.persist_row_hash),
        PgParam::text(id->to_string()),
        a.withdraws_admission_rule ? PgParam::text(std::to_string(*a.withdraws_admission_rule))
                                   : PgParam::null(),
        PgParam::text(json::write_compact(a.attestation_envelope)),
    };
    auto result = (*conn)->execute(PG_PROMOTE_SQL, params);
    if (!result) return std::unexpected(labelled("promote_attestation", result.error().message));
    return result->affected_rows() != 0;
  };
  return promote(*this, *this, attestation_id, original_content_hash, scrub_signature_classical,
                 scrub_signature_pqc, scrub_key_id, scrub_timestamp, write);
}

}  // namespace morva::persist::store
