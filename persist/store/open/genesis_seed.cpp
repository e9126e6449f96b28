// Seeding and proving the genesis anchor keys on both backends. The SQLite inserts each take the
// connection lock for one statement; the Postgres inserts share one pooled connection.
#include "persist/store/open/genesis_seed.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "base/try.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/key_material.hpp"
#include "persist/store/directory/directory_keys.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/postgres/pg_key_rows.hpp"
#include "persist/store/postgres/pg_row.hpp"
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"
#include "persist/store/sqlite/sqlite_key_rows.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <set>
#include <utility>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using records::KeyRecord;
using records::SignedKeyRecord;

// Writes the built-in key records to federation_keys on either backend and later proves that the
// stored rows match both those records and the pinned anchor keys. Seeding passes each record
// through checked_copy, which validates it and fills in its row hash, and then inserts it.
// verify_seeded_anchors reaches the database only through its lookup callback, so one check can
// serve both backends. Seeding has to come first, because a missing row is refused.
constexpr std::string_view SQLITE_SEED_SELECT_SQL =
    "SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
    "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, roles, "
    "attestation_evidence FROM federation_keys WHERE key_id = ?1";
// roles (text[]) comes back as JSON so that one reader serves both backends' arrays.
constexpr std::string_view PG_SEED_SELECT_SQL =
    "SELECT key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, identity_type, identity_ref, "
    "valid_from, valid_until, registration_envelope, original_content_hash, scrub_signature_classical, "
    "scrub_signature_pqc, scrub_key_id, scrub_timestamp, pqc_completed_at, persist_row_hash, "
    "roles, attestation_evidence FROM morvalens.federation_keys WHERE key_id = $1";

// Steps 3 to 5 shared by both backends: the checked copy with its row hash.
std::expected<KeyRecord, fed::Error> checked_copy(const SignedKeyRecord& signed_record) {
  KeyRecord record = signed_record.record;
  // Only success matters here; the decoded key is dropped. A record whose key does not decode
  // stops before its insert.
  MORVA_TRY(records::decode_ed25519_pubkey(record));
  // The match is exact, so "Hybrid" is refused as well.
  if (record.algorithm != "hybrid") {
    return std::unexpected(fed::Error(
        fed::InvalidArgument{"genesis seed algorithm must be 'hybrid' (got '" + record.algorithm + "')"}));
  }
  // Hashed while persist_row_hash still holds the seed's own value. verify_seeded_anchors hashes
  // the seed record in the same state, so both sides compute from equal input.
  auto hash = records::compute_row_hash(record);
  MORVA_TRY(hash);
  record.persist_row_hash = std::move(*hash);
  return record;
}

std::expected<void, fed::Error> insert_sqlite(SqliteBackend& backend, const KeyRecord& r) {
  const std::string insert_prefix = "genesis seed insert " + r.key_id + ": ";
  auto hash_bytes = hex_decode(r.original_content_hash);
  if (!hash_bytes) return std::unexpected(fed::backend(insert_prefix + hash_bytes.error().message()));
  // Decoding and conversion finish before the lock is taken, so the connection is held just for
  // the statement.
  const auto values = sqlite_key_values(r, std::move(*hash_bytes));
  auto conn = backend.lock();
  // Declared after conn, so the statement is destroyed first, while the connection lock is still
  // held. Keep this order.
  auto stmt = conn->prepare(SQLITE_KEY_INSERT_SQL);
  if (!stmt) return std::unexpected(fed::backend(insert_prefix + stmt.error().message));
  if (auto bound = bind_values(*stmt, values); !bound)
    return std::unexpected(fed::backend(insert_prefix + bound.error().message));
  // One step runs the whole insert; only an error is looked at, not whether a row came back.
  if (auto done = stmt->step(); !done)
    return std::unexpected(fed::backend(insert_prefix + done.error().message));
  return {};
}

std::expected<void, fed::Error> insert_postgres(PgConn& conn, const KeyRecord& r) {
  auto hash_bytes = hex_decode(r.original_content_hash);
  if (!hash_bytes) {
    // A hash that is not hex is an InvalidArgument here but a backend error in insert_sqlite, so
    // the error kind depends on the backend.
    return std::unexpected(fed::Error(
        fed::InvalidArgument{"original_content_hash hex decode: " + hash_bytes.error().message()}));
  }
  const auto params = pg_key_params(r, *hash_bytes);
  if (auto done = conn.execute(PG_KEY_INSERT_SQL, params); !done) {
    return std::unexpected(fed::backend("genesis seed insert " + r.key_id + ": " + done.error().message));
  }
  return {};
}

bool same_instant(Timestamp a, Timestamp b, std::uint32_t tolerance_ns) {
  // Ordering the two first means the gap is measured from earlier to later, whichever argument
  // comes first.
  const Timestamp& later = a < b ? b : a;
  const Timestamp& earlier = a < b ? a : b;
  auto gap = later.duration_since(earlier);
  // The seconds must be zero because nanos carries just the part below a second: a gap of exactly
  // 2 s has nanos 0 and would otherwise pass. With a tolerance of 1000, a gap of 400 ns matches
  // and one of 1500 ns does not; a tolerance of 0 demands equal instants.
  return gap && gap->secs == 0 && gap->nanos <= tolerance_ns;
}

bool same_optional_instant(const std::optional<Timestamp>& a, const std::optional<Timestamp>& b,
                           std::uint32_t tolerance_ns) {
  // A time set on one side only is a difference, whatever the tolerance.
  if (a.has_value() != b.has_value()) return false;
  return !a || same_instant(*a, *b, tolerance_ns);
}

// The stored row against the built-in record (its persist_row_hash already recomputed).
bool same_record(const KeyRecord& stored, const KeyRecord& expected, std::uint32_t tolerance_ns) {
  // Only the four times get the tolerance; all other fields must be equal. The stored row hash is
  // compared as it stands, not recomputed from the stored row, so a time rounded by the database
  // does not upset it. A field added to KeyRecord goes unchecked until it is added here.
  return stored.key_id == expected.key_id && stored.pubkey_ed25519_base64 == expected.pubkey_ed25519_base64 &&
         stored.pubkey_ml_dsa_65_base64 == expected.pubkey_ml_dsa_65_base64 &&
         stored.algorithm == expected.algorithm && stored.identity_type == expected.identity_type &&
         stored.identity_ref == expected.identity_ref &&
         same_instant(stored.valid_from, expected.valid_from, tolerance_ns) &&
         same_optional_instant(stored.valid_until, expected.valid_until, tolerance_ns) &&
         stored.registration_envelope == expected.registration_envelope &&
         stored.original_content_hash == expected.original_content_hash &&
         stored.scrub_signature_classical == expected.scrub_signature_classical &&
         stored.scrub_signature_pqc == expected.scrub_signature_pqc &&
         stored.scrub_key_id == expected.scrub_key_id &&
         same_instant(stored.scrub_timestamp, expected.scrub_timestamp, tolerance_ns) &&
         same_optional_instant(stored.pqc_completed_at, expected.pqc_completed_at, tolerance_ns) &&
         stored.persist_row_hash == expected.persist_row_hash && stored.roles == expected.roles &&
         stored.attestation_evidence == expected.attestation_evidence;
}

}  // namespace

std::expected<void, fed::Error> seed_genesis_anchors(SqliteBackend& backend,
                                                     std::span<const SignedKeyRecord> seed) {
  for (const SignedKeyRecord& signed_record : seed) {
    auto record = checked_copy(signed_record);
    MORVA_TRY(record);
    // The first failure ends the loop, and rows inserted before it are not undone here. The lock
    // is free between records, so other users of the connection can run in between.
    if (auto inserted = insert_sqlite(backend, *record); !inserted) return inserted;
  }
  return {};
}

std::expected<void, fed::Error> seed_genesis_anchors(PostgresBackend& backend,
                                                     std::span<const SignedKeyRecord> seed) {
  // Taken once and held until return. Even an empty seed needs a connection and fails if the pool
  // gives none.
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  for (const SignedKeyRecord& signed_record : seed) {
    auto record = checked_copy(signed_record);
    MORVA_TRY(record);
    if (auto inserted = insert_postgres(**conn, *record); !inserted) return inserted;
  }
  return {};
}

std::expected<std::optional<KeyRecord>, fed::Error> lookup_key_row(SqliteBackend& backend,
                                                                   std::string_view key_id) {
  const std::string prefix = "lookup federation_keys: ";
  auto conn = backend.lock();
  auto stmt = conn->prepare(SQLITE_SEED_SELECT_SQL);
  if (!stmt) return std::unexpected(fed::backend(prefix + stmt.error().message));
  if (auto bound = stmt->bind_text(1, key_id); !bound)
    return std::unexpected(fed::backend(prefix + bound.error().message));
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(fed::backend(prefix + has_row.error().message));
  // An absent key is a success with an empty optional, which lets the caller tell it from a
  // database error.
  if (!*has_row) return std::optional<KeyRecord>();
  // The row is read out of the live statement, so this must happen before stmt and the lock go
  // away.
  auto record = sqlite_row_to_key_record(*stmt);
  if (!record) return std::unexpected(fed::backend(prefix + record.error().message));
  return std::optional<KeyRecord>(std::move(*record));
}

std::expected<std::optional<KeyRecord>, fed::Error> lookup_key_row(PostgresBackend& backend,
                                                                   std::string_view key_id) {
  const std::string prefix = "lookup federation_keys: ";
  auto conn = backend.pool_get();
  if (!conn) return std::unexpected(fed::backend(conn.error().message()));
  const PgParam params[] = {PgParam::text(key_id)};
  auto result = (*conn)->execute(PG_SEED_SELECT_SQL, params);
  if (!result) return std::unexpected(fed::backend(prefix + result.error().message));
  if (result->rows() == 0) return std::optional<KeyRecord>();
  // PgRow points into result, which must therefore outlive the conversion; the record returned is
  // moved out on its own.
  auto record = pg_row_to_key_record(PgRow{&*result, 0});
  if (!record) return std::unexpected(fed::backend(prefix + record.error().message()));
  return std::optional<KeyRecord>(std::move(*record));
}

std::expected<void, StoreError> verify_seeded_anchors(std::span<const SignedKeyRecord> seed,
                                                      std::span<const AnchorKey> anchor,
                                                      const KeyRowLookup& lookup,
                                                      std::uint32_t instant_tolerance_ns) {
  // Gives each refusal the same "genesis anchor" label, so only the cause text tells them apart.
  const auto refuse = [](std::string cause) {
    return std::unexpected(StoreError(StoreError::Open{"genesis anchor", std::move(cause)}));
  };
  // As sets, neither order nor repeats count: anchors A, B, A are two keys.
  const std::set<AnchorKey> anchor_set(anchor.begin(), anchor.end());
  std::set<AnchorKey> seeded;
  for (const SignedKeyRecord& signed_record : seed) {
    const KeyRecord& expected = signed_record.record;
    const std::string& k = expected.key_id;
    auto row = lookup(k);
    // The lookup result has two layers: the outer one fails on a database error, the inner one is
    // empty when the key has no row.
    if (!row) return refuse("lookup " + k + ": " + row.error().message());
    if (!*row) return refuse("accord holder " + k + " not seeded");
    const KeyRecord& stored = **row;
    // same_record compares this field too; testing it first gives a different key its own message.
    if (stored.pubkey_ed25519_base64 != expected.pubkey_ed25519_base64) {
      return refuse("accord holder " + k + " present with a divergent pubkey (anchor squatting)");
    }
    KeyRecord hashed = expected;
    auto hash = records::compute_row_hash(expected);
    if (!hash) return refuse(k + " row hash: " + hash.error().message());
    // Replaces whatever hash the seed record carries with the computed one, which is the value
    // checked_copy had stored.
    hashed.persist_row_hash = std::move(*hash);
    if (!same_record(stored, hashed, instant_tolerance_ns)) {
      return refuse("accord holder " + k + " present with a divergent record (anchor squatting)");
    }
    auto key = base64_decode(stored.pubkey_ed25519_base64);
    if (!key) return refuse(k + " pubkey b64: " + key.error().message());
    // std::copy does not check the size of its target, so the length has to be settled before the
    // copy below.
    if (key->size() != 32) return refuse(k + " pubkey not 32 bytes");
    AnchorKey bytes{};
    std::copy(key->begin(), key->end(), bytes.begin());
    // Ensures that seeded only ever holds pinned keys, so the comparison after the loop can fail
    // only for an anchor that no record covered.
    if (!anchor_set.contains(bytes)) return refuse("seeded holder " + k + " is not a pinned anchor key");
    seeded.insert(bytes);
  }
  // With anchors A, B, C and records for A and B, each record passes the loop and the mismatch
  // shows here as n=2 against n=3. Two records sharing one key count once. An empty seed passes
  // only if the anchor is empty too.
  if (seeded != anchor_set) {
    return refuse(
        "seeded anchor set (n=" + std::to_string(seeded.size()) +
        ") does not equal accord_holder_bootstrap_anchor() (n=" + std::to_string(anchor_set.size()) + ")");
  }
  return {};
}

}  // namespace morva::persist::store
