// The demo job: canonicalises a document, signs its canonical bytes with a freshly derived hybrid
// key pair (Ed25519, then ML-DSA-65 over the message and the Ed25519 signature), verifies the
// bound pair and prints what happened.
#include <cstdio>
#include <string>

#include "base/encoding.hpp"
#include "base/json/value.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/hybrid_pair.hpp"
#include "morva-verify-core/key_id.hpp"

using namespace morva;

int main() {
  // Members are deliberately listed out of name order. JCS sorts object members, so body comes
  // first in the output, but it keeps array order, so the tags stay b, a.
  json::Value document(json::Object{
      {"schema", "morva.vuq.signed-object.v1"},
      {"kind", "demo_note"},
      {"body", json::Object{{"text", "h\xc3\xa9llo, federation"}, {"weight", json::Value::number_text("1.50")},
                            {"tags", json::Array{"b", "a"}}}},
  });
  auto canonical = verify::jcs_canonical_bytes(document);
  if (!canonical) {
    std::fprintf(stderr, "canonicalisation failed: %s\n", canonical.error().message().c_str());
    return 1;
  }
  // The bytes carry no terminating NUL, so the precision argument bounds the print.
  std::printf("canonical: %.*s\n", static_cast<int>(canonical->size()), reinterpret_cast<const char*>(canonical->data()));

  crypto::Secret<32> ed_seed;
  crypto::Secret<32> pq_seed;
  // Both seeds must be filled before any key is derived; if either fill fails, the job ends with
  // nothing signed.
  if (!crypto::os_random_fill(ed_seed.span()) || !crypto::os_random_fill(pq_seed.span())) {
    std::fprintf(stderr, "random source refused\n");
    return 1;
  }
  auto ed_public = crypto::ed25519_public_from_seed(ed_seed);
  auto pq_pair = crypto::mldsa65_keypair_from_seed(pq_seed);
  if (!ed_public || !pq_pair) return 1;
  const Bytes pq_public = crypto::mldsa65_public_key(*pq_pair);
  std::printf("key id:    %s\n", verify::derive_key_id("demo signer", *ed_public).c_str());

  auto ed_sig = crypto::ed25519_sign(ed_seed, *canonical);
  if (!ed_sig) return 1;
  // The ML-DSA-65 signature covers the message followed by the Ed25519 signature, so exchanging
  // the Ed25519 signature afterwards also invalidates the second one.
  Bytes bound = *canonical;
  bound.insert(bound.end(), ed_sig->begin(), ed_sig->end());
  const Bytes pq_sig = crypto::mldsa65_sign(*pq_pair, bound);
  std::printf("ed25519:   %s\n", base64_encode(*ed_sig).c_str());
  std::printf("ml-dsa-65: %zu bytes, sha256 %s\n", pq_sig.size(), hex_encode(crypto::sha256(pq_sig)).c_str());

  const auto verdict = verify::verify_hybrid_pair(*canonical, {*ed_sig, ByteView(pq_sig)}, *ed_public, pq_public);
  const bool ok = verdict == verify::HybridPairVerdict::Verified;
  std::printf("verify:    %s\n", ok ? "Verified" : "FAILED");

  Bytes tampered = *canonical;
  // The last byte of a canonical object is its closing brace. Replacing it keeps the length, and
  // the signatures and keys are reused unchanged, so the message is the only difference.
  tampered.back() = ' ';
  const auto refused = verify::verify_hybrid_pair(tampered, {*ed_sig, ByteView(pq_sig)}, *ed_public, pq_public);
  std::printf("tampered:  %s\n", refused == verify::HybridPairVerdict::Verified ? "Verified (WRONG)" : "refused");
  // Exit 0 needs both results: the genuine pair verified and the altered message refused.
  return ok && refused != verify::HybridPairVerdict::Verified ? 0 : 1;
}
