// A "scores" attestation by one hybrid signer about another, signed for real, and the registration
// of both keys, for tests and benchmarks that put many such rows. Test code only.
#pragma once

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/attestation.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string>

namespace morva::persist::store::testing {

using verify::testing::HybridSigner;

// The attester "alice" and its subject "bob".
inline const HybridSigner& scores_attester() {
  static const HybridSigner s("alice", 0xA1);
  return s;
}
inline const HybridSigner& scores_subject() {
  static const HybridSigner s("bob", 0xB0);
  return s;
}

// `rows` rows by alice about bob at one instant, half of them naming their ids, each of its own
// content, in one statement.
inline std::string sqlite_scores_fill(std::int64_t rows) {
  return fmt::format(
      "WITH RECURSIVE g(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM g WHERE n < {0} - 1) "
      "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
      "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
      "scrub_signature_classical, "
      "scrub_key_id, scrub_timestamp, persist_row_hash) SELECT printf('%08x-0000-4000-8000-%012d', n, n), "
      "'alice', 'bob', 'scores', '2026-01-01T00:00:00+00:00', CASE n % 2 WHEN 0 THEN "
      "json_object('dimension', 'quality:v1', 'score', n) ELSE json_object('attestation_id', "
      "printf('%08x-0000-4000-8000-%012d', n, n), 'dimension', 'quality:v1', 'score', n) END, "
      "randomblob(32), "
      "'sig', 'alice', '2026-01-01T00:00:00+00:00', 'hash' FROM g",
      rows);
}

// Registers `attester` and `subject`, each self-signed, as users; the first refusal's text, or empty.
inline std::string register_signers(const federation::FederationDirectory& directory,
                                    const HybridSigner& attester, const HybridSigner& subject) {
  for (const HybridSigner* s : {&attester, &subject}) {
    auto put = directory.put_public_key(federation::testing::key_row(*s, s->id, "user", *s, s->id));
    if (!put) return put.error().message();
  }
  return {};
}

// Row `n` (its id and score), at `at`; its envelope signs its id when `names_id`.
inline records::SignedAttestation signed_scores_row(const HybridSigner& attester, const HybridSigner& subject,
                                                    std::int64_t n, bool names_id, Timestamp at) {
  records::Attestation a;
  a.attestation_id = fmt::format("{:08x}-0000-4000-9000-{:012d}", n, n);
  a.attesting_key_id = attester.id;
  a.attested_key_id = subject.id;
  a.attestation_type = "scores";
  a.asserted_at = at;
  a.attestation_envelope =
      json::Value(json::Object{{"dimension", json::Value("quality:v1")}, {"score", json::Value(n)}});
  federation::add_granted_members(a.attestation_envelope, federation::signed_kind("attestation"),
                                  federation::bound_columns(a));
  if (!names_id) a.attestation_envelope.as_object().erase("attestation_id");
  a.scrub_key_id = attester.id;
  a.scrub_timestamp = at;
  const Bytes canonical = *verify::jcs_canonical_bytes(a.attestation_envelope);
  a.original_content_hash = hex_encode(crypto::sha256(canonical));
  const HybridSigner::Pair pair = attester.sign(canonical);
  a.scrub_signature_classical = base64_encode(pair.classical);
  a.scrub_signature_pqc = base64_encode(pair.pqc);
  a.persist_row_hash = "recomputed";
  return records::SignedAttestation{std::move(a)};
}

}  // namespace morva::persist::store::testing
