// Fixtures of the post-quantum completion, promotion and pending-listing tests: hybrid signers
// with real keys, key / attestation / revocation rows signed by them, and a runner of one body on
// both backends. Test code only.
#pragma once

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace morva::persist::store::testing {

using Signer = verify::testing::HybridSigner;

// The test signers, one seed each.
inline const Signer& alice() {
  static const Signer s("alice", 0xA1);
  return s;
}
inline const Signer& bob() {
  static const Signer s("bob", 0xB0);
  return s;
}
inline const Signer& mallory() {
  static const Signer s("mallory", 0x66);
  return s;
}

inline const Timestamp PQC_T0 = Timestamp::from_unix_seconds(1'767'225'600);  // 2026-01-01T00:00:00Z

inline Bytes canonical_of(const json::Value& envelope) { return *verify::jcs_canonical_bytes(envelope); }

// The classical half a row carries, and the post-quantum half that completes it.
inline std::string classical_b64(const Signer& s, const json::Value& envelope) {
  return base64_encode(s.ed_sign(canonical_of(envelope)));
}
inline std::string pqc_b64(const Signer& s, const json::Value& envelope, std::string_view classical) {
  return base64_encode(s.pq_sign_bound(canonical_of(envelope), *base64_decode(classical)));
}

// A key row of `s`, self-signed unless `registrar` (registered as `registrar_id`) signs it; the
// ML-DSA-65 key only when `with_pq`.
inline records::KeyRecord signed_key(const std::string& key_id, const Signer& s, bool with_pq,
                                     Timestamp valid_from = PQC_T0, const Signer* registrar = nullptr,
                                     const std::string& registrar_id = {}) {
  records::KeyRecord k;
  k.key_id = key_id;
  k.pubkey_ed25519_base64 = base64_encode(s.ed_public);
  if (with_pq) k.pubkey_ml_dsa_65_base64 = base64_encode(s.pq_public);
  k.algorithm = "hybrid";
  k.identity_type = "user";
  k.identity_ref = "ref-" + key_id;
  k.valid_from = valid_from;
  json::Object envelope{{"key_id", json::Value(key_id)}};
  if (k.pubkey_ml_dsa_65_base64)
    envelope.insert_or_assign("pubkey_ml_dsa_65_base64", json::Value(*k.pubkey_ml_dsa_65_base64));
  k.registration_envelope = json::Value(std::move(envelope));
  federation::add_granted_members(k.registration_envelope, federation::signed_kind("key"),
                                  federation::bound_columns(k));
  k.original_content_hash = hex_encode(crypto::sha256(canonical_of(k.registration_envelope)));
  k.scrub_signature_classical = classical_b64(registrar ? *registrar : s, k.registration_envelope);
  k.scrub_key_id = registrar ? registrar_id : key_id;
  k.scrub_timestamp = valid_from;
  return k;
}

// Both halves of `row`'s signature by `s` over `envelope`, with its content hash.
template <class Row>
void sign_both_halves(Row& row, const Signer& s, const json::Value& envelope) {
  row.original_content_hash = hex_encode(crypto::sha256(canonical_of(envelope)));
  row.scrub_signature_classical = classical_b64(s, envelope);
  row.scrub_signature_pqc = pqc_b64(s, envelope, row.scrub_signature_classical);
}

inline std::string uuid_n(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// A "scores" row by `attester` about `subject`, both halves signed by `s`, not yet complete.
inline records::Attestation signed_attestation(const std::string& id, const std::string& attester,
                                               const Signer& s, const std::string& subject,
                                               Timestamp asserted_at = PQC_T0) {
  records::Attestation a;
  a.attestation_id = id;
  a.attesting_key_id = attester;
  a.attested_key_id = subject;
  a.attestation_type = "scores";
  a.asserted_at = asserted_at;
  a.attestation_envelope = json::Value(
      json::Object{{"dimension", json::Value("quality:v1")}, {"attestation_id", json::Value(id)}});
  // The present form: the envelope signs every column the row grants by.
  federation::add_granted_members(a.attestation_envelope, federation::signed_kind("attestation"),
                                  federation::bound_columns(a));
  sign_both_halves(a, s, a.attestation_envelope);
  a.scrub_key_id = attester;
  a.scrub_timestamp = asserted_at;
  return a;
}

// A revocation of `revoked` by `revoker`, both halves signed by `s`, not yet complete.
inline records::Revocation signed_revocation(const std::string& id, const std::string& revoker,
                                             const Signer& s, const std::string& revoked,
                                             Timestamp at = PQC_T0) {
  records::Revocation r;
  r.revocation_id = id;
  r.revoked_key_id = revoked;
  r.revoking_key_id = revoker;
  r.revoked_at = at;
  r.effective_at = at;
  r.scrub_key_id = revoker;
  r.scrub_timestamp = at;
  const std::string when = to_rfc3339(at);
  r.revocation_envelope = json::Value(json::Object{{"revocation_id", json::Value(id)},
                                                   {"revoked_key_id", json::Value(revoked)},
                                                   {"revoking_key_id", json::Value(revoker)},
                                                   {"revoked_at", json::Value(when)},
                                                   {"effective_at", json::Value(when)},
                                                   {"scrub_timestamp", json::Value(when)}});
  sign_both_halves(r, s, r.revocation_envelope);
  return r;
}

// Runs `body` on SQLite, then on Postgres when a test cluster is configured; `is_pg` tells the
// body which one it runs on (some texts differ).
inline void run_on_both(DualBackends& b,
                        const std::function<void(federation::FederationDirectory&, bool is_pg)>& body) {
  {
    SCOPED_TRACE("sqlite");
    body(b.sqlite(), false);
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  body(*pg, true);
}

// A fixture statement on the backend the body runs on; `sqlite_sql` and `pg_sql` differ only in
// the schema prefix and time literals.
inline void exec_on(DualBackends& b, bool is_pg, const std::string& sqlite_sql, const std::string& pg_sql) {
  if (is_pg) {
    b.pg_exec(pg_sql);
  } else {
    b.sqlite_exec(sqlite_sql);
  }
}

class BothBackendsTest : public ::testing::Test {
 protected:
  void on_both(const std::function<void(federation::FederationDirectory&, bool is_pg)>& body) {
    run_on_both(b_, body);
  }
  void exec(bool is_pg, const std::string& sqlite_sql, const std::string& pg_sql) {
    exec_on(b_, is_pg, sqlite_sql, pg_sql);
  }
  DualBackends b_;
};

// The same for a table of cases: one set of backends for the whole suite.
template <class Row>
class BothBackendsRows : public DualBackendRows<Row> {
 protected:
  void on_both(const std::function<void(federation::FederationDirectory&, bool is_pg)>& body) {
    run_on_both(this->backends(), body);
  }
  void exec(bool is_pg, const std::string& sqlite_sql, const std::string& pg_sql) {
    exec_on(this->backends(), is_pg, sqlite_sql, pg_sql);
  }
};

}  // namespace morva::persist::store::testing
