// Test code only: registered hybrid signers and the signing of organisation-style rows, for the
// organisation, membership and partner-record tests on both backends.
#pragma once

#include "base/encoding.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva::persist::store::testing {

using verify::testing::HybridSigner;

// A federation_keys row carrying the signer's real public keys; `pg` null means SQLite.
inline void register_signer(DualBackends& b, PostgresBackend* pg, const HybridSigner& signer) {
  insert_hybrid_key(b, pg, signer.id, base64_encode(signer.ed_public), base64_encode(signer.pq_public));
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
