// Test code only: registered hybrid signers and the signing of organisation-style rows, for the
// organisation, membership and partner-record tests on both backends.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

namespace morva::persist::store::testing {

using verify::testing::HybridSigner;

// A federation_keys row carrying the signer's real public keys; `pg` null means SQLite.
inline void register_signer(DualBackends& b, PostgresBackend* pg, const HybridSigner& signer) {
  const std::string ed = base64_encode(signer.ed_public);
  const std::string ml = base64_encode(signer.pq_public);
  if (pg == nullptr) {
    auto conn = b.sqlite().lock();
    auto stmt = conn->prepare(
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, algorithm, "
        "identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
        "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES (?1, ?2, ?3, 'hybrid', "
        "'user', 'ref', '2020-01-01T00:00:00+00:00', '{}', x'00', 'sig', ?1, '2020-01-01T00:00:00+00:00', 'h')");
    ASSERT_TRUE(stmt.has_value());
    const SqliteValue params[] = {signer.id, ed, ml};
    ASSERT_TRUE(bind_values(*stmt, params));
    auto done = stmt->step();
    ASSERT_TRUE(done.has_value()) << done.error().message;
    return;
  }
  const PgParam params[] = {PgParam::text(signer.id), PgParam::text(ed), PgParam::text(ml)};
  b.pg_exec("INSERT INTO morvalens.federation_keys (key_id, pubkey_ed25519_base64, pubkey_ml_dsa_65_base64, "
            "algorithm, identity_type, identity_ref, valid_from, registration_envelope, original_content_hash, "
            "scrub_signature_classical, scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ($1, $2, $3, "
            "'hybrid', 'user', 'ref', now(), '{}', '\\x00', 'sig', $1, now(), 'h')",
            params);
}

// The row's two signature halves over its envelope's RFC 8785 bytes.
template <class Row>
void sign_row(Row& row, const HybridSigner& signer) {
  const Bytes canonical = *verify::jcs_canonical_bytes(row.signed_envelope);
  const HybridSigner::Pair pair = signer.sign(canonical);
  row.ed25519_signature_base64 = base64_encode(pair.classical);
  row.mldsa65_signature_base64 = base64_encode(pair.pqc);
}

}  // namespace morva::persist::store::testing
