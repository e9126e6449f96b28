// Key revocations (slots 13, 14) on both backends.
//
// Invariants:
// - A revocation is stored only after its signature checks out: the envelope's RFC 8785 bytes
//   hash to `original_content_hash`, and the hybrid signature (both halves required) verifies
//   against the revoking key's registered record. An unsigned revocation would let anyone revoke
//   any key, so the store does not take the caller's word for it.
// - The envelope binds the row: revocation_id, revoked_key_id, revoking_key_id, reason,
//   revoked_at, effective_at and scrub_timestamp must each equal the envelope member of the same
//   name, and scrub_key_id must be the revoking key. So the anti-rollback time below is a signed
//   time, and a signed envelope cannot be replayed against another key or with a later time.
// - The revoker has standing over the key (federation/pinned_anchors.hpp) and the signing time
//   is not future-dated, on every path that stores a revocation.
// - Per revoked key the stored `scrub_timestamp`s only grow: a revocation not strictly later
//   than the newest stored one is refused. The read and the insert are one unit per revoked key
//   (SQLite: one lock hold inside BEGIN IMMEDIATE; Postgres: one transaction holding a per-key
//   advisory lock), so two concurrent revocations of one key cannot both pass.
// - A stored time that does not read as RFC 3339 refuses the write (it is never taken as "now",
//   which would let a crafted row lower the bar).
// - The row hash is always recomputed; rows are never updated or deleted here.
// - A SQLite listing is served from the key-row cache while the database is unchanged
//   (key_row_cache.hpp); the caller applies effective_at against its own clock every time.
// Not here: the row decoders (pg_/sqlite_revocation_rows), completing a pending post-quantum half.
#include "base/encoding.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "base/uuid.hpp"
#include "persist/federation/pinned_anchors.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/records/signing/write_scope_gate.hpp"
#include "persist/store/directory/directory_keys.hpp"
#include "persist/store/directory/directory_selects.hpp"
#include "persist/store/directory/key_row_cache.hpp"
#include "persist/store/directory/optional_params.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_key_rows.hpp"
#include "persist/store/postgres/pg_revocation_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_revocation_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"
#include "persist/store/store_error.hpp"

#include <fmt/format.h>

namespace morva::persist::store {
namespace {

using federation::Result;
using records::Revocation;
using records::federation::Error;

constexpr std::string_view PG_REVOCATION_NEWEST_SQL =
    "SELECT scrub_timestamp FROM morvalens.federation_revocations WHERE revoked_key_id = $1 "
    "ORDER BY scrub_timestamp DESC LIMIT 1";
constexpr std::string_view SQLITE_REVOCATION_NEWEST_SQL =
    "SELECT scrub_timestamp FROM federation_revocations WHERE revoked_key_id = ?1 "
    "ORDER BY scrub_timestamp DESC LIMIT 1";

// Serialises writers of one revoked key until their transaction ends. The two-key advisory lock
// space is apart from the single-key space of the migration lock.
constexpr std::string_view PG_KEY_LOCK_SQL = "SELECT pg_advisory_xact_lock(1836213622, hashtext($1))";

constexpr std::string_view PG_REVOCATION_INSERT_SQL =
    "INSERT INTO morvalens.federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, "
    "revoked_at, effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, "
    "persist_row_hash) "
    "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15)";
constexpr std::string_view SQLITE_REVOCATION_INSERT_SQL =
    "INSERT INTO federation_revocations (revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, "
    "effective_at, revocation_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, "
    "scrub_key_id, scrub_timestamp, pqc_completed_at, observed_region, persist_row_hash) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)";

constexpr std::string_view PG_REVOCATION_LIST_SQL =
    "SELECT revocation_id::text, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, observed_region, persist_row_hash FROM "
    "morvalens.federation_revocations "
    "WHERE revoked_key_id = $1 ORDER BY effective_at DESC";
constexpr std::string_view SQLITE_REVOCATION_LIST_SQL =
    "SELECT revocation_id, revoked_key_id, revoking_key_id, reason, revoked_at, effective_at, "
    "revocation_envelope, original_content_hash, scrub_signature_classical, scrub_signature_pqc, "
    "scrub_key_id, "
    "scrub_timestamp, pqc_completed_at, observed_region, persist_row_hash FROM federation_revocations "
    "WHERE revoked_key_id = ?1 ORDER BY effective_at DESC";

// A foreign-key refusal (told by SQLSTATE or SQLite's extended code) is the caller's mistake.
template <class DbError>
Error revocation_insert_failed(const DbError& e) {
  return insert_refusal("revocation", e);
}

Error signature_refused(std::string reason) {
  return records::federation::SignatureInvalid{std::move(reason)};
}

// The signature covers only the envelope, so every column that says what was revoked, by whom,
// when and under which id must be the envelope's own. Otherwise one signed envelope could be
// stored again as the revocation of another key, or with a later unsigned scrub_timestamp that
// passes the anti-rollback rule. The signer is the revoking key, so scrub_key_id must name it.
std::expected<void, federation::EnvelopeRefusal> bind_revocation_to_envelope(const Revocation& r) {
  if (r.scrub_key_id != r.revoking_key_id) {
    return std::unexpected(federation::EnvelopeRefusal{
        fmt::format("scrub_key_id {} is not the revoking key {} that signed the envelope",
                    text::debug_str(r.scrub_key_id), text::debug_str(r.revoking_key_id)),
        std::nullopt});
  }
  using federation::Binding;
  federation::BoundValue reason;
  if (r.reason) reason = std::string_view(*r.reason);
  const federation::BoundColumn columns[] = {
      {"revocation_id", std::string_view(r.revocation_id), Binding::required},
      {"revoked_key_id", std::string_view(r.revoked_key_id), Binding::required},
      {"revoking_key_id", std::string_view(r.revoking_key_id), Binding::required},
      {"reason", reason, Binding::exact},
      {"revoked_at", r.revoked_at, Binding::required},
      {"effective_at", r.effective_at, Binding::required},
      {"scrub_timestamp", r.scrub_timestamp, Binding::required},
  };
  return federation::check_signed_kind_binding(federation::signed_kind("revocation"), r.revocation_envelope,
                                               columns);
}

// Steps before any database work of the backend: the trust gate, the region, the signature, the
// columns it binds and the revoker's standing.
Result<void> admit_revocation(const federation::FederationDirectory& directory,
                              const BackendSettings& settings, const Revocation& r) {
  if (!r.revoking_key_id.empty()) {
    if (auto gate = settings.admission_gate()) {
      MORVA_TRY(gate->admit(r.revoking_key_id));
    }
  }
  MORVA_TRY(records::validate_observed_region(r.observed_region));

  static constexpr federation::SignedRowNames NAMES{"revocation_envelope", "revoker", "revoking_key_id",
                                                    "revocation"};
  std::optional<std::string_view> pqc_signature;
  if (r.scrub_signature_pqc) pqc_signature = *r.scrub_signature_pqc;
  auto checked =
      federation::check_signed_envelope(directory,
                                        {r.revocation_envelope, r.original_content_hash, r.revoking_key_id,
                                         r.scrub_signature_classical, pqc_signature},
                                        NAMES);
  if (!checked) {
    if (checked.error().lookup) return std::unexpected(std::move(*checked.error().lookup));
    return std::unexpected(signature_refused(std::move(checked.error().reason)));
  }
  if (auto bound = bind_revocation_to_envelope(r); !bound)
    return std::unexpected(signature_refused(std::move(bound.error().reason)));
  // Whoever offers the row (the engine, a capsule op, a peer's replication), the revoker needs
  // standing over the key: a registered key's valid signature alone would let it revoke any key.
  return federation::check_revocation_standing(directory, r, federation::embedded_anchor(), Timestamp::now());
}

// The anti-rollback rule against the newest stored signature time, if any.
Result<void> check_newer(const Revocation& r, const std::optional<Timestamp>& existing) {
  if (!existing || r.scrub_timestamp > *existing) return {};
  return std::unexpected(
      records::federation::RevocationRollback{r.revoked_key_id, *existing, r.scrub_timestamp});
}

// The recomputed row hash and the content-hash bytes (steps shared by both backends).
struct PreparedRevocation {
  std::string row_hash;
  Bytes content_hash;
};
Result<PreparedRevocation> prepare_revocation(const Revocation& r) {
  auto row_hash = records::compute_row_hash(r);
  MORVA_TRY(row_hash);
  auto bytes = hex_decode(r.original_content_hash);
  if (!bytes) {
    return std::unexpected(records::federation::InvalidArgument{
        fmt::format("original_content_hash hex decode: {}", bytes.error().message())});
  }
  return PreparedRevocation{std::move(*row_hash), std::move(*bytes)};
}

// ---- SQLite -----------------------------------------------------------------------------------

std::expected<std::optional<std::string>, SqliteError> sqlite_newest_text(SqliteDb& db,
                                                                          std::string_view key) {
  auto stmt = db.prepare(SQLITE_REVOCATION_NEWEST_SQL);
  MORVA_TRY(stmt);
  MORVA_TRY(stmt->bind_text(1, key));
  auto row = stmt->step();
  MORVA_TRY(row);
  if (!*row) return std::optional<std::string>();
  auto text = sqlite_read<std::string>(*stmt, 0);
  MORVA_TRY(text);
  return std::optional<std::string>(std::move(*text));
}

Result<void> sqlite_insert(SqliteDb& db, const Revocation& r, PreparedRevocation prepared) {
  const SqliteValue params[] = {
      r.revocation_id,
      r.revoked_key_id,
      r.revoking_key_id,
      sqlite_optional_text(r.reason),
      sqlite_time_text(r.revoked_at),
      sqlite_time_text(r.effective_at),
      json::write_compact(r.revocation_envelope),
      std::move(prepared.content_hash),
      r.scrub_signature_classical,
      sqlite_optional_text(r.scrub_signature_pqc),
      r.scrub_key_id,
      sqlite_time_text(r.scrub_timestamp),
      sqlite_time_value(r.pqc_completed_at),
      r.observed_region,
      std::move(prepared.row_hash),
  };
  auto stmt = db.prepare(SQLITE_REVOCATION_INSERT_SQL);
  if (!stmt) return std::unexpected(revocation_insert_failed(stmt.error()));
  if (auto bound = bind_values(*stmt, params); !bound)
    return std::unexpected(revocation_insert_failed(bound.error()));
  if (auto done = stmt->step(); !done) return std::unexpected(revocation_insert_failed(done.error()));
  return {};
}

// ---- Postgres ---------------------------------------------------------------------------------

// The rows of a revocation listing, in its order.
federation::Result<std::vector<Revocation>> decode_revocations(const PgResult& result) {
  std::vector<Revocation> out;
  out.reserve(static_cast<std::size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    auto revocation = pg_row_to_revocation(PgRow{&result, i});
    MORVA_TRY(revocation);
    out.push_back(std::move(*revocation));
  }
  return out;
}

}  // namespace

auto SqliteBackend::put_revocation(SignedRevocation signed_revocation) const -> federation::Result<void> {
  Revocation& r = signed_revocation.revocation;
  if (auto admitted = admit_revocation(*this, *this, r); !admitted) return admitted;

  auto conn = lock();
  SqliteTransaction tx(conn.db());
  if (auto begun = tx.begin("BEGIN IMMEDIATE"); !begun)
    return std::unexpected(labelled("anti-rollback lookup", begun.error().message));
  auto newest = sqlite_newest_text(conn.db(), r.revoked_key_id);
  if (!newest) return std::unexpected(labelled("anti-rollback lookup", newest.error().message));
  std::optional<Timestamp> existing;
  if (*newest) {
    auto parsed = parse_rfc3339(**newest);
    if (!parsed) {
      return std::unexpected(labelled("anti-rollback lookup",
                                      fmt::format("stored scrub_timestamp {} does not read as RFC 3339: {}",
                                                  text::debug_str(**newest), parsed.error().message())));
    }
    existing = *parsed;
  }
  if (auto newer = check_newer(r, existing); !newer) return newer;
  auto prepared = prepare_revocation(r);
  MORVA_TRY(prepared);
  r.persist_row_hash = prepared->row_hash;
  if (auto inserted = sqlite_insert(conn.db(), r, std::move(*prepared)); !inserted) return inserted;
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(revocation_insert_failed(committed.error()));
  return {};
}

// Both rows from the connection's cache under one lock and one look for other connections'
// commits, when it holds both; the two reads otherwise.
auto SqliteBackend::signing_rows(std::string_view key_id) const -> federation::Result<SigningRows> {
  {
    auto conn = lock();
    SqliteKeyRowCache* cache = SqliteKeyRowCache::of(*conn);
    const SqliteKeyRowCache::Probe probe(key_id);
    const auto* key = cache != nullptr ? cache->key(probe) : nullptr;
    const auto* revocations = key != nullptr && *key ? cache->revocations(probe) : nullptr;
    if (key != nullptr && (revocations != nullptr || !*key)) {
      auto kept = cache->refresh(*conn);
      if (!kept) return std::unexpected(labelled(KEY_LOOKUP_LABEL, kept.error().message));
      if (*kept) {
        SigningRows rows{*key, std::vector<Revocation>()};
        if (revocations != nullptr) rows.revocations = *revocations;
        return rows;
      }
    }
  }
  return FederationDirectory::signing_rows(key_id);
}

auto PostgresBackend::signing_rows(std::string_view key_id) const -> federation::Result<SigningRows> {
  return pg_signing_rows(*this, key_id);
}

auto SqliteBackend::revocations_for(std::string_view revoked_key_id) const
    -> federation::Result<std::vector<Revocation>> {
  auto conn = lock();
  SqliteKeyRowCache* cache = SqliteKeyRowCache::of(*conn);
  const SqliteKeyRowCache::Probe probe(revoked_key_id);
  if (const auto* hit = cache != nullptr ? cache->revocations(probe) : nullptr) {
    auto kept = cache->refresh(*conn);
    if (!kept) return std::unexpected(labelled("revocations_for", kept.error().message));
    if (*kept) return *hit;
  }
  auto stmt = conn->cached(SQLITE_REVOCATION_LIST_SQL);
  if (!stmt) return std::unexpected(labelled("revocations_for", stmt.error().message));
  if (auto bound = stmt->bind_text(1, revoked_key_id); !bound)
    return std::unexpected(labelled("revocations_for", bound.error().message));
  std::vector<Revocation> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(labelled("revocations_for", row.error().message));
    if (!*row) break;
    auto revocation = sqlite_row_to_revocation(*stmt);
    if (!revocation) return std::unexpected(labelled("revocations_for", revocation.error().message));
    out.push_back(std::move(*revocation));
  }
  if (cache != nullptr) {
    cache->put_revocations(*conn, probe, out);
  }
  return out;
}

auto PostgresBackend::put_revocation(SignedRevocation signed_revocation) const -> federation::Result<void> {
  Revocation& r = signed_revocation.revocation;
  if (auto admitted = admit_revocation(*this, *this, r); !admitted) return admitted;

  auto conn = pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  PgTransaction tx(**conn);
  if (auto begun = tx.begin(); !begun)
    return std::unexpected(labelled("anti-rollback lookup", begun.error().message));
  const PgParam key[] = {PgParam::text(r.revoked_key_id)};
  if (auto locked = (*conn)->execute(PG_KEY_LOCK_SQL, key); !locked)
    return std::unexpected(labelled("anti-rollback lookup", locked.error().message));
  auto newest = (*conn)->execute(PG_REVOCATION_NEWEST_SQL, key);
  if (!newest) return std::unexpected(labelled("anti-rollback lookup", newest.error().message));
  std::optional<Timestamp> existing;
  if (newest->rows() > 0) {
    auto stored = pg_read<Timestamp>(PgRow{&*newest, 0}, "scrub_timestamp");
    if (!stored) return std::unexpected(labelled("anti-rollback lookup", stored.error().message));
    existing = *stored;
  }
  if (auto newer = check_newer(r, existing); !newer) return newer;
  auto prepared = prepare_revocation(r);
  MORVA_TRY(prepared);
  r.persist_row_hash = prepared->row_hash;
  auto id = Uuid::parse_any_form(r.revocation_id);
  if (!id) {
    return std::unexpected(err_revocation_id_not_uuid(id.error().message()));
  }
  const PgParam params[] = {
      PgParam::text(id->to_string()),
      PgParam::text(r.revoked_key_id),
      PgParam::text(r.revoking_key_id),
      pg_optional_text(r.reason),
      pg_time_param(r.revoked_at),
      pg_time_param(r.effective_at),
      PgParam::text(json::write_compact(r.revocation_envelope)),
      PgParam::bytes(prepared->content_hash),
      PgParam::text(r.scrub_signature_classical),
      pg_optional_text(r.scrub_signature_pqc),
      PgParam::text(r.scrub_key_id),
      pg_time_param(r.scrub_timestamp),
      r.pqc_completed_at ? pg_time_param(*r.pqc_completed_at) : PgParam::null(),
      PgParam::text(r.observed_region),
      PgParam::text(r.persist_row_hash),
  };
  if (auto inserted = (*conn)->execute(PG_REVOCATION_INSERT_SQL, params); !inserted)
    return std::unexpected(revocation_insert_failed(inserted.error()));
  if (auto committed = tx.commit(); !committed)
    return std::unexpected(revocation_insert_failed(committed.error()));
  return {};
}

auto PostgresBackend::revocations_for(std::string_view revoked_key_id) const
    -> federation::Result<std::vector<Revocation>> {
  auto conn = pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  const PgParam params[] = {PgParam::text(revoked_key_id)};
  auto result = (*conn)->execute(PG_REVOCATION_LIST_SQL, params);
  if (!result) return std::unexpected(labelled("revocations_for", result.error().message));
  return decode_revocations(*result);
}

namespace {

const std::string KEY_ROW_STATEMENT = "morva_signing_key_row";
const std::string KEY_REVOCATIONS_STATEMENT = "morva_signing_key_revocations";

// The key row's read, then (unless its statement could not be prepared) the listing's.
class SigningReads final : public PgConn::PipelineSource {
 public:
  SigningReads(const std::string& key_id, bool with_listing)
      : values_{key_id.c_str()}, with_listing_(with_listing) {}
  [[nodiscard]] std::size_t size() const override { return with_listing_ ? 2 : 1; }
  [[nodiscard]] PgConn::PipelineCommand command(std::size_t index) override {
    return {index == 0 ? KEY_ROW_STATEMENT.c_str() : KEY_REVOCATIONS_STATEMENT.c_str(), nullptr, values_};
  }

 private:
  std::array<const char*, 1> values_;
  bool with_listing_;
};

}  // namespace

federation::Result<federation::FederationDirectory::SigningRows> pg_signing_rows(
    const PostgresBackend& backend, std::string_view key_id) {
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(records::federation::backend(conn.error().message()));
  if (auto prepared = (*conn)->prepare_once(KEY_ROW_STATEMENT, PG_BY_KEY_SQL); !prepared)
    return std::unexpected(labelled(KEY_LOOKUP_LABEL, prepared.error().message));
  federation::FederationDirectory::SigningRows out{std::nullopt, std::vector<Revocation>()};
  auto listing = (*conn)->prepare_once(KEY_REVOCATIONS_STATEMENT, PG_REVOCATION_LIST_SQL);
  if (!listing) out.revocations = std::unexpected(labelled("revocations_for", listing.error().message));
  const std::string id(key_id);
  SigningReads reads(id, listing.has_value());
  auto done = (*conn)->run_pipeline(reads);
  if (!done && done.error().command == 0)
    return std::unexpected(labelled(KEY_LOOKUP_LABEL, done.error().error.message));
  if (!done) {
    // The listing failed after the key's read, whose result the pipeline no longer gives: the
    // row is read again on its own.
    out.revocations = std::unexpected(labelled("revocations_for", done.error().error.message));
    auto rows = pg_select_rows_on(**conn, PG_BY_KEY_SQL, PgParam::text(key_id), KEY_LOOKUP_LABEL,
                                  pg_row_to_key_record);
    MORVA_TRY(rows);
    if (!rows->empty()) out.key = std::move(rows->front());
    return out;
  }
  const PgResult& key_rows = (*done)[0];
  for (int r = 0; r < key_rows.rows(); ++r) {
    auto record = pg_row_to_key_record(PgRow{&key_rows, r});
    MORVA_TRY(record);
    if (!out.key) out.key = std::move(*record);
  }
  if (listing) out.revocations = decode_revocations((*done)[1]);
  return out;
}

}  // namespace morva::persist::store
