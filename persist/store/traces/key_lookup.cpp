// Key lookup, occurrence resolution and the gated scrub upgrade on both backends.
//
// Invariants: a key is found through the directory's one signing-key lookup, so ingest applies the
// same validity window (compared as instants) and revocations as every other signature check; a
// damaged stored row is the directory's backend error, never a valid key.
#include "persist/store/traces/key_lookup.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/try.hpp"
#include "morva-crypto/primitives.hpp"
#include "persist/federation/key_in_force.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <fmt/format.h>

#include <charconv>

namespace morva::persist::store {
namespace {

// The WHERE clause is the gate: the row must still name itself as its scrub key and hold the
// Ed25519 text bound as ?18, which is compared and not written. Test and write are one statement,
// so no other writer can slip in between them. The numbers are positions in the `params` array of
// apply_scrub_upgrade, so a column added here needs its value at the matching place there.
constexpr std::string_view SCRUB_UPGRADE_SQL =
    "UPDATE federation_keys SET pubkey_ml_dsa_65_base64 = ?2, algorithm = ?3, identity_type = ?4, "
    "identity_ref = ?5, valid_from = ?6, valid_until = ?7, registration_envelope = ?8, original_content_hash "
    "= ?9, "
    "scrub_signature_classical = ?10, scrub_signature_pqc = ?11, scrub_key_id = ?12, scrub_timestamp = ?13, "
    "pqc_completed_at = ?14, persist_row_hash = ?15, roles = ?16, attestation_evidence = ?17 WHERE key_id = "
    "?1 AND "
    "scrub_key_id = key_id AND pubkey_ed25519_base64 = ?18";

// Shared by key_in_force_now and lookup_signing_key, so a directory failure reads the same from
// either. Decode errors of a key that was found do not pass through here and keep their own text.
StoreError lookup_failed(std::string_view message) {
  return StoreError::backend(fmt::format("lookup_public_key: {}", message));
}

// The directory's occurrence lookup error, as resolve_identity_for_occurrence wraps it.
StoreError resolve_failed(const records::federation::Error& directory_error) {
  // The directory's message brings its own kind prefix, so the finished text nests: "backend:
  // resolve_identity_for_occurrence: backend: ...".
  return StoreError::backend(fmt::format("resolve_identity_for_occurrence: {}", directory_error.message()));
}

}  // namespace

// Checks run from cheap to costly and the first failure picks the message: base64 form, then
// length, then the curve point. A well-formed text of 31 bytes therefore reports its length and
// never reaches the point check.
std::expected<Ed25519VerifyingKey, StoreError> decode_ed25519_public_key_b64(std::string_view text) {
  auto decoded = base64_decode(text);
  if (!decoded)
    return std::unexpected(
        StoreError::backend(fmt::format("public_key_base64 decode: {}", decoded.error().message())));
  if (decoded->size() != 32) {
    return std::unexpected(StoreError::backend(
        fmt::format("public_key_base64 wrong length: got {}, expected 32", decoded->size())));
  }
  // A small-order key would let forged signatures verify, so it is refused with the non-points.
  if (auto point = crypto::check_ed25519_public_key(*decoded); !point)
    return std::unexpected(StoreError::backend(fmt::format("public_key parse: {}", point.error().message())));
  Ed25519VerifyingKey key;
  // std::copy checks no bound; the length test above is what makes the 32 decoded bytes fit
  // `key.bytes` exactly.
  std::copy(decoded->begin(), decoded->end(), key.bytes.begin());
  return key;
}

// Both backends: the directory's signing-key lookup at the current time, keeping the Ed25519 key.
template <class Backend>
static std::expected<std::optional<Ed25519VerifyingKey>, StoreError> key_in_force_now(
    const Backend& backend, std::string_view key_id) {
  // The clock is read once per lookup, and the validity window and revocations are judged at that
  // one instant.
  auto found = federation::signing_key_in_force(backend, key_id, Timestamp::now());
  if (!found) return std::unexpected(lookup_failed(found.error().message()));
  // Unknown, expired, not yet valid and revoked keys all leave here as an empty optional, not as
  // an error, so the caller cannot tell them apart.
  if (found->standing != federation::SigningKey::Standing::in_force)
    return std::optional<Ed25519VerifyingKey>();
  // Decoding comes after the standing check: an expired row with a damaged public key gives none,
  // and the same damage in a row in force gives an error.
  auto key = decode_ed25519_public_key_b64(found->key->pubkey_ed25519_base64);
  MORVA_TRY(key);
  return std::optional<Ed25519VerifyingKey>(*key);
}

std::expected<std::optional<Ed25519VerifyingKey>, StoreError> lookup_public_key(const SqliteBackend& backend,
                                                                                std::string_view key_id) {
  return key_in_force_now(backend, key_id);
}

std::expected<std::optional<Ed25519VerifyingKey>, StoreError> lookup_public_key(
    const PostgresBackend& backend, std::string_view key_id) {
  // The template keeps the backend's own static type, so signing_key_in_force is resolved for
  // PostgresBackend and not for its base class.
  return key_in_force_now(backend, key_id);
}

std::expected<std::optional<records::KeyRecord>, StoreError> lookup_signing_key(
    const federation::FederationDirectory& directory, std::string_view key_id, Timestamp now) {
  // Here the caller supplies the instant, so one request can judge several keys at the same time.
  auto found = federation::signing_key_in_force(directory, key_id, now);
  if (!found) return std::unexpected(lookup_failed(found.error().message()));
  if (found->standing != federation::SigningKey::Standing::in_force)
    return std::optional<records::KeyRecord>();
  // The public key text is passed on undecoded. A row in force with a malformed key is returned
  // here, where lookup_public_key reports a decode error.
  return std::move(found->key);
}

// The directory's own slot 17, keeping only the identity.
std::expected<std::optional<std::string>, StoreError> resolve_identity_for_occurrence(
    const federation::FederationDirectory& directory, std::string_view occurrence_key_id) {
  // Two layers are unwrapped in turn: the outer one fails when the read failed, the inner one is
  // empty when no row names the occurrence. The second is a normal answer, not an error.
  auto binding = directory.lookup_identity_for_occurrence(occurrence_key_id);
  if (!binding) return std::unexpected(resolve_failed(binding.error()));
  if (!*binding) return std::optional<std::string>();
  return std::optional<std::string>(std::move((*binding)->identity_key_id));
}

std::expected<std::optional<std::string>, StoreError> resolve_identity_for_occurrence(
    const SqliteBackend& backend, std::string_view occurrence_key_id) {
  // The cast selects the directory overload. Without it this function would be the better match
  // for its own argument and call itself without end.
  return resolve_identity_for_occurrence(static_cast<const federation::FederationDirectory&>(backend),
                                         occurrence_key_id);
}

std::expected<std::optional<std::string>, StoreError> resolve_identity_for_occurrence(
    const PostgresBackend& backend, std::string_view occurrence_key_id) {
  // The cast is needed for the same reason as in the SQLite overload: it stops the call from
  // resolving to this function again.
  return resolve_identity_for_occurrence(static_cast<const federation::FederationDirectory&>(backend),
                                         occurrence_key_id);
}

// The sample is wider than "in force": it tests neither `valid_from` nor revocations, so a revoked
// key without an expiry is counted.
std::expected<ValidKeySample, StoreError> valid_key_sample(const SqliteBackend& backend, Timestamp now) {
  const auto failed = [](const SqliteError& e) {
    return StoreError::backend(fmt::format("sample_public_keys: {}", e.message));
  };
  // Rendered once, so the count and the list use the same cutoff.
  const std::string now_text = sqlite_time_text(now);
  // Held until return, so other users of this connection cannot change the rows between the two
  // statements.
  auto conn = backend.lock();
  ValidKeySample sample;
  {
    // The comparison is strict: a key whose `valid_until` equals `now` has already dropped out.
    auto count = conn->cached(
        "SELECT COUNT(*) FROM federation_keys WHERE duplicate_of IS NULL AND (valid_until IS NULL OR "
        "valid_until > ?1)");
    if (!count) return std::unexpected(failed(count.error()));
    if (auto bound = count->bind_text(1, now_text); !bound) return std::unexpected(failed(bound.error()));
    auto row = count->step();
    if (!row) return std::unexpected(failed(row.error()));
    // A negative value is clamped before the cast, as -1 would otherwise turn into
    // 18446744073709551615.
    const std::int64_t n = *row ? count->column_int64(0) : 0;
    sample.count = n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  auto ids = conn->cached(
      "SELECT key_id FROM federation_keys WHERE duplicate_of IS NULL AND (valid_until IS NULL OR valid_until "
      "> ?1) ORDER BY key_id "
      "LIMIT ?2");
  if (!ids) return std::unexpected(failed(ids.error()));
  if (auto bound = ids->bind_text(1, now_text); !bound) return std::unexpected(failed(bound.error()));
  if (auto bound = ids->bind_int64(2, VALID_KEY_SAMPLE_SIZE); !bound)
    return std::unexpected(failed(bound.error()));
  // A step has three results: an error, a row, or the end of the rows, which is the way out of the
  // loop. LIMIT bounds it to five rows.
  for (;;) {
    auto row = ids->step();
    if (!row) return std::unexpected(failed(row.error()));
    if (!*row) break;
    sample.first_key_ids.emplace_back(ids->column_text(0));
  }
  return sample;
}

// The cutoff is the database server's NOW(), not a time from the caller, so it can differ from
// this process's clock.
std::expected<ValidKeySample, StoreError> valid_key_sample(const PostgresBackend& backend) {
  auto conn = backend.pool_get();
  MORVA_TRY(conn);
  ValidKeySample sample;
  auto count = (*conn)->execute(
      "SELECT COUNT(*)::BIGINT FROM morvalens.federation_keys WHERE duplicate_of IS NULL AND (valid_until IS "
      "NULL OR valid_until > NOW())");
  if (!count)
    return std::unexpected(StoreError::backend(fmt::format("count_public_keys: {}", count.error().message)));
  if (count->rows() > 0) {
    std::int64_t n = 0;
    const std::string_view text = count->text(0, 0);
    // `n` starts at 0 and from_chars leaves it alone when the text holds no number, so such a text
    // counts as 0.
    std::from_chars(text.data(), text.data() + text.size(), n);
    sample.count = n < 0 ? 0 : static_cast<std::uint64_t>(n);
  }
  // The limit travels as text, hence the cast to BIGINT in the statement.
  const PgParam limit[] = {PgParam::text(std::to_string(VALID_KEY_SAMPLE_SIZE))};
  auto ids = (*conn)->execute(
      "SELECT key_id FROM morvalens.federation_keys WHERE duplicate_of IS NULL AND (valid_until IS NULL OR "
      "valid_until > NOW()) ORDER BY "
      "key_id LIMIT $1::BIGINT",
      limit);
  if (!ids)
    return std::unexpected(StoreError::backend(fmt::format("sample_public_keys: {}", ids.error().message)));
  for (int r = 0; r < ids->rows(); ++r) sample.first_key_ids.emplace_back(ids->text(r, 0));
  return sample;
}

std::expected<std::int64_t, SqliteError> apply_scrub_upgrade(SqliteDb& db, const records::KeyRecord& record,
                                                             ByteView original_content_hash) {
  // An absent value is bound as SQL NULL, distinct from an empty string.
  auto optional_text = [](const std::optional<std::string>& s) -> SqliteValue {
    if (!s) return std::monostate{};
    return *s;
  };
  // No roles are stored as NULL, not as "[]"; two roles become compact JSON text such as
  // ["agent","node"].
  SqliteValue roles = std::monostate{};
  if (!record.roles.empty()) {
    json::Array list(record.roles.begin(), record.roles.end());
    roles = json::write_compact(json::Value(std::move(list)));
  }
  SqliteValue evidence = std::monostate{};
  if (record.attestation_evidence) evidence = json::write_compact(*record.attestation_evidence);
  // Order matters: the first element binds to ?1, the last to ?18.
  const SqliteValue params[] = {
      record.key_id,
      optional_text(record.pubkey_ml_dsa_65_base64),
      record.algorithm,
      record.identity_type,
      record.identity_ref,
      sqlite_time_text(record.valid_from),
      sqlite_time_value(record.valid_until),
      json::write_compact(record.registration_envelope),
      Bytes(original_content_hash.begin(), original_content_hash.end()),
      record.scrub_signature_classical,
      optional_text(record.scrub_signature_pqc),
      record.scrub_key_id,
      sqlite_time_text(record.scrub_timestamp),
      sqlite_time_value(record.pqc_completed_at),
      record.persist_row_hash,
      std::move(roles),
      std::move(evidence),
      record.pubkey_ed25519_base64,
  };
  auto stmt = db.cached(SCRUB_UPGRADE_SQL);
  MORVA_TRY(stmt);
  MORVA_TRY(bind_values(*stmt, params));
  auto done = stmt->step();
  MORVA_TRY(done);
  // SQLite reports the rows changed by the latest finished write on the connection, so this must
  // be read before another statement writes there. A gate that did not match is 0, not an error.
  return db.changes();
}

}  // namespace morva::persist::store
