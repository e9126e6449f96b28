// Test support for the blob and stream operations: a registered hybrid key that signs tree heads,
// receipts and holder claims, a test body run on each backend of a DualBackends fixture, and row
// counts. Test code only.
#pragma once

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "morva-crypto/hybrid_signature.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/engine/keys/keys_test_support.hpp"
#include "persist/federation/blobs.hpp"
#include "persist/records/blobs/blob_upload.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace morva::persist::engine::blobs::testing {

using store::PostgresBackend;
using store::SqliteBackend;
using store::testing::DualBackends;

// A key registered on the backend under test; signs as Ed25519 over the bytes and ML-DSA-65 over
// the bytes followed by the Ed25519 signature.
struct Signer {
  keys::testing::Registrant key;

  Signer(std::string id, std::uint8_t seed) : key(std::move(id), seed) {}

  void register_on(DualBackends& b, PostgresBackend* pg) const {
    store::testing::insert_hybrid_key(b, pg, key.key_id, key.ed25519_b64, key.ml_dsa_b64);
  }

  [[nodiscard]] Bytes ed25519(ByteView bytes) const {
    const auto sig = *crypto::ed25519_sign(key.seed, bytes);
    return Bytes(sig.begin(), sig.end());
  }
  [[nodiscard]] Bytes ml_dsa(ByteView bytes, ByteView ed) const {
    Bytes bound(bytes.begin(), bytes.end());
    bound.insert(bound.end(), ed.begin(), ed.end());
    return crypto::mldsa65_sign(*key.ml_dsa, bound);
  }

  // Both halves, or the Ed25519 half alone (classical-only mode).
  [[nodiscard]] crypto::HybridSignature sign(ByteView bytes, bool hybrid = true) const {
    crypto::HybridSignature signature;
    signature.classical.signature = ed25519(bytes);
    if (hybrid) {
      signature.pqc.signature = ml_dsa(bytes, signature.classical.signature);
    } else {
      signature.mode = crypto::SignatureMode::ClassicalOnly;
    }
    return signature;
  }

  // A holds_bytes claim by this key over `sha256`.
  [[nodiscard]] records::PutBlobAttestationWire holder_claim(const records::BlobAddress& sha256,
                                                             std::string attestation_id) const {
    const Bytes canonical = *verify::jcs_canonical_bytes(federation::holds_bytes_evidence(sha256));
    const Bytes ed = ed25519(canonical);
    records::PutBlobAttestationWire claim;
    claim.attesting_key_id = key.key_id;
    claim.attestation_id = std::move(attestation_id);
    claim.original_content_hash_hex = hex_encode(crypto::sha256(canonical));
    claim.scrub_signature_classical = base64_encode(ed);
    claim.scrub_signature_pqc = base64_encode(ml_dsa(canonical, ed));
    claim.scrub_key_id = key.key_id;
    claim.scrub_timestamp = Timestamp::from_unix_seconds(1'700'000'000);
    return claim;
  }
};

// Runs `body(backend, pg)` on SQLite (pg null), then on Postgres; the Postgres half is skipped
// without a test cluster. `body` is a generic lambda.
template <class Body>
void on_each_backend(DualBackends& b, Body&& body) {
  {
    SCOPED_TRACE("sqlite");
    body(b.sqlite(), static_cast<PostgresBackend*>(nullptr));
  }
  PostgresBackend* pg = b.postgres();
  if (pg == nullptr) {
    ASSERT_TRUE(store::testing::pg_test_dsn().empty()) << "Postgres test backend could not be made";
    GTEST_SKIP() << "MORVA_TEST_PG_DSN is not set: Postgres half skipped";
  }
  SCOPED_TRACE("postgres");
  body(*pg, pg);
}

// The single integer of `sql` (written for SQLite; "morvalens." is put before the table on
// Postgres by the caller's text).
inline std::int64_t scalar(const SqliteBackend& backend, const std::string& sql) {
  auto conn = backend.lock();
  auto stmt = conn.db().prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  if (!stmt) return -1;
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return stmt->column_int64(0);
}
inline std::int64_t scalar(const PostgresBackend& backend, const std::string& sql) {
  auto conn = backend.pool_get();
  EXPECT_TRUE(conn.has_value());
  if (!conn) return -1;
  auto result = (*conn)->execute(sql);
  EXPECT_TRUE(result.has_value()) << sql << ": " << (result ? "" : result.error().message);
  if (!result || result->rows() != 1) return -1;
  return std::stoll(std::string(result->text(0, 0)));
}

// SQLite's table name, or the Postgres one in its schema.
inline std::string table(const SqliteBackend&, std::string_view name) { return std::string(name); }
inline std::string table(const PostgresBackend&, std::string_view name) {
  return "morvalens." + std::string(name);
}

}  // namespace morva::persist::engine::blobs::testing
