// Fountain admission on the in-memory directory: the check order with real hybrid signatures, the
// publisher's registered key deciding over the keys the envelope carries, the key's standing at
// the caller's time, the signing form, and every refusal's text and token.
#include "persist/federation/admission/fountain_admission.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/federation/fake_directory_test_support.hpp"
#include "persist/federation/registration_test_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

namespace morva::persist::federation {
namespace {
namespace fountain_admission_cases {

using records::FountainManifestV1;
using records::FountainSymbolV1;
using testing::at;
using testing::FakeDirectory;
using testing::HybridSigner;
using testing::TEST_NOW;

// The signer is built on the first call and then shared, so the manifest, the key rows and the
// case table all use the same key pair.
const HybridSigner& publisher() {
  static const HybridSigner s("publisher", 0x11);
  return s;
}
// add_keys never registers this signer, so its signatures can only match keys that a manifest
// carries itself.
const HybridSigner& stranger() {
  static const HybridSigner s("stranger", 0x22);
  return s;
}

std::string hash_of(const Bytes& bytes) { return hex_encode(crypto::sha256(bytes)); }

// The position of an entry is its symbol id. The three entries match n_source + k_repair = 2 + 1
// in manifest(), and their length of two bytes matches its symbol_size.
const std::vector<Bytes> SYMBOL_BYTES = {{1, 2}, {3, 4}, {5, 6}};

// The publisher's key under several ids, one per standing; "pub" is in force.
void add_keys(FakeDirectory& d) {
  // All the rows hold the publisher's own key material, so a manifest signed by the publisher
  // under any of these ids can fail only through the standing or the completeness of the row.
  auto add = [&](std::string id, Timestamp from, std::optional<Timestamp> until, bool with_pqc_key = true) {
    records::KeyRecord key = testing::key_row(publisher(), id, "agent", publisher(), id);
    key.valid_from = from;
    key.valid_until = until;
    // Dropping the ML-DSA-65 key leaves a registered key that can confirm only the Ed25519 half.
    if (!with_pqc_key) key.pubkey_ml_dsa_65_base64.reset();
    d.keys.push_back(std::move(key));
  };
  add("pub", at(-3600), std::nullopt);
  // The window closes at at(-1), just before TEST_NOW, while the next row opens at at(1), just
  // after it. The pair pins both ends of the validity window to the time passed by the caller.
  add("expired", at(-3600), at(-1));
  add("not-yet", at(1), std::nullopt);
  // The validity window of this row is open, so only the revocation entered below, which lies
  // before TEST_NOW, can make it refuse.
  add("revoked", at(-3600), std::nullopt);
  add("classical-only", at(-3600), std::nullopt, false);
  d.revoke_key("revoked", at(-10));
}

// Signs the manifest as it stands, so it has to run after the last change to a signed field. A row
// that edits such a field and skips this call is testing a stale signature.
void sign(FountainManifestV1& m, const HybridSigner& by = publisher()) {
  const auto pair = by.sign(records::fountain_manifest_signing_bytes(m));
  m.signature = base64_encode(pair.classical);
  m.signature_ml_dsa_65 = base64_encode(pair.pqc);
}

// n = 2, k = 1, published by "pub" and signed by its key; the envelope carries the same keys.
FountainManifestV1 manifest() {
  FountainManifestV1 m;
  m.content_id = "c1";
  m.corpus_kind = "trace";
  m.manifest_version = 1;
  // The sizes agree with each other: two source symbols of two bytes give the original length of
  // 4, and two symbols are the least that is viable.
  m.n_source = 2;
  m.k_repair = 1;
  m.symbol_size = 2;
  m.original_content_length = 4;
  m.min_viable_symbols = 2;
  // The hashes are pushed in id order, because admission finds a symbol's hash by using its id as
  // the index.
  for (const Bytes& b : SYMBOL_BYTES) m.symbol_hashes.push_back(hash_of(b));
  m.envelope = json::Object{{"pubkey_ed25519", base64_encode(publisher().ed_public)},
                            {"pubkey_ml_dsa_65", base64_encode(publisher().pq_public)},
                            {"cohort_scope", "community"}};
  m.pqc_key_id = "pub";
  sign(m);
  return m;
}

// The ids run from 0 to 2 and the content id is that of manifest(), so the unedited set passes
// every symbol check and a row needs to spoil just one thing.
std::vector<FountainSymbolV1> symbols() {
  std::vector<FountainSymbolV1> out;
  for (std::uint32_t id = 0; id < SYMBOL_BYTES.size(); ++id) out.push_back({"c1", id, 0, SYMBOL_BYTES[id]});
  return out;
}

using Edit = std::function<void(FountainManifestV1&, std::vector<FountainSymbolV1>&, FakeDirectory&)>;

// One row of the table: edit changes a manifest, symbols and directory that would be admitted, and
// expected is either "ok" or the token and the message joined by " | ".
struct FountainAdmissionCase {
  const char* name;
  Edit edit;
  std::string expected;
};

// The table is static and filled on the first call. The local strings are copied into the rows, so
// they may go out of scope when the function returns.
const std::vector<FountainAdmissionCase>& fountain_admission_cases() {
  const std::string verify_failed = "fountain_admit_hybrid_verify | fountain manifest hybrid verify failed: ";
  // A wrong signature and an expired, not yet valid, revoked or unknown key all end in the same
  // text, so these rows show the refusal but not which of the causes led to it.
  const std::string crypto = verify_failed + "verify_hybrid_crypto";
  const std::string no_ed25519_key = verify_failed + "manifest envelope missing pubkey_ed25519";
  const std::string required =
      "fountain_admit_hybrid_required | fountain manifest classical-only / hybrid-pending rejected (Strict) "
      "— #225 "
      "hard cut";
  const std::string version_2 =
      "fountain_admit_unsupported_version | unsupported fountain manifest_version 2 (this build supports 1)";
  // The returned lambda keeps its own copy of key_id, because the factory's parameter is gone by
  // the time the row runs. It signs again after the change, so the key id is the only thing that
  // differs from an admitted manifest.
  auto publish_as = [](std::string key_id) {
    return [key_id](FountainManifestV1& m, auto&, auto&) {
      m.pqc_key_id = key_id;
      sign(m);
    };
  };
  static const std::vector<FountainAdmissionCase> cases = {
      {"admitted", [](auto&, auto&, auto&) {}, "ok"},
      {"no symbols", [](auto&, auto& s, auto&) { s.clear(); }, "ok"},
      {"symbols in any order", [](auto&, auto& s, auto&) { std::swap(s[0], s[2]); }, "ok"},
      {"envelope names a stranger's keys, the publisher signed",
       [](auto& m, auto&, auto&) {
         // Signing again is needed because the envelope belongs to the signed form. The row is
         // admitted although neither envelope key fits the signature, since "pub" is looked up in
         // the directory.
         m.envelope = json::Object{{"pubkey_ed25519", base64_encode(stranger().ed_public)},
                                   {"pubkey_ml_dsa_65", base64_encode(stranger().pq_public)}};
         sign(m);
       },
       "ok"},
      // A manifest carrying its own keys does not vouch for itself: the registered key decides.
      {"stranger signs with its own keys in the envelope under the publisher's id",
       [](auto& m, auto&, auto&) {
         m.envelope = json::Object{{"pubkey_ed25519", base64_encode(stranger().ed_public)},
                                   {"pubkey_ml_dsa_65", base64_encode(stranger().pq_public)}};
         // Here the signature does fit the keys in the envelope, but pqc_key_id is still "pub", so
         // it is checked with the publisher's registered keys and fails.
         sign(m, stranger());
       },
       crypto},
      {"publisher expired", publish_as("expired"), crypto},
      {"publisher not yet valid", publish_as("not-yet"), crypto},
      {"publisher revoked", publish_as("revoked"), crypto},
      {"publisher unknown", publish_as("nobody"), crypto},
      {"publisher has no ML-DSA-65 key on file", publish_as("classical-only"),
       verify_failed + "verify_hybrid_pqc_fields_mismatch"},
      // No verdict on the manifest: the store's failure, which a host retries.
      {"directory lookup fails",
       [](auto&, auto&, FakeDirectory& d) { d.failing.insert("lookup_public_key"); },
       "store_backend | fountain manifest key lookup failed: pqc_key_id=pub: backend: lookup_public_key "
       "failed"},
      {"revocation read fails", [](auto&, auto&, FakeDirectory& d) { d.failing.insert("revocations_for"); },
       "store_backend | fountain manifest key lookup failed: pqc_key_id=pub: backend: revocations_for "
       "failed"},
      {"no pubkey_ed25519",
       [](auto& m, auto&, auto&) {
         // The manifest is signed again, so the missing member is the only reason left for a
         // refusal.
         m.envelope.as_object().erase("pubkey_ed25519");
         sign(m);
       },
       no_ed25519_key},
      {"pubkey_ed25519 not a text",
       [](auto& m, auto&, auto&) {
         // The member is present but holds a number, which takes the is_string branch and not the
         // null one.
         m.envelope.as_object().insert_or_assign("pubkey_ed25519", json::Value(7));
         sign(m);
       },
       no_ed25519_key},
      {"envelope not an object",
       [](auto& m, auto&, auto&) {
         m.envelope = json::Value("x");
         sign(m);
       },
       no_ed25519_key},
      {"no pubkey_ed25519 before the version",
       [](auto& m, auto&, auto&) {
         // Both the envelope and the version are wrong, and the expected text names the key, which
         // fixes the envelope check as the first one.
         m.envelope = json::Object{};
         m.manifest_version = 2;
       },
       no_ed25519_key},
      {"version 2",
       [](auto& m, auto&, auto&) {
         m.manifest_version = 2;
         sign(m);
       },
       version_2},
      {"version before the missing ML-DSA-65 half",
       [](auto& m, auto&, auto&) {
         // Two faults at once: the version is reported, so its check has to stay ahead of the one
         // for the empty half.
         m.manifest_version = 2;
         m.signature_ml_dsa_65.clear();
       },
       version_2},
      {"empty ML-DSA-65 half, valid Ed25519 half",
       [](auto& m, auto&, auto&) { m.signature_ml_dsa_65.clear(); }, required},
      {"empty ML-DSA-65 half, unknown publisher",
       [](auto& m, auto&, auto&) {
         // If the directory were asked first, the unknown publisher would give HybridVerify.
         // HybridRequired shows that the empty half is judged before any lookup.
         m.pqc_key_id = "nobody";
         m.signature_ml_dsa_65.clear();
       },
       required},
      {"changed after signing", [](auto& m, auto&, auto&) { m.original_content_length = 5; }, crypto},
      {"ML-DSA-65 half of another manifest",
       [](auto& m, auto&, auto&) {
         // The copy is changed and signed on its own, so its ML-DSA-65 half is valid for "c2"
         // only. The Ed25519 half of m stays good, which shows that one valid half is not enough.
         FountainManifestV1 other = m;
         other.content_id = "c2";
         sign(other);
         m.signature_ml_dsa_65 = other.signature_ml_dsa_65;
       },
       crypto},
      // The signing form is the persist canonical text: a non-ASCII envelope member makes the
      // RFC 8785 bytes differ from it, so a signature over those bytes does not verify.
      {"signed over the RFC 8785 form",
       [](auto& m, auto&, auto&) {
         m.envelope.as_object().insert_or_assign("note", json::Value("caf\u00e9"));
         // The form is built by hand from the fields of the manifest, without its signatures and
         // without pqc_key_id.
         json::Value form =
             json::Object{{"content_id", m.content_id},
                          {"corpus_kind", m.corpus_kind},
                          {"manifest_version", m.manifest_version},
                          {"n_source", m.n_source},
                          {"k_repair", m.k_repair},
                          {"symbol_size", m.symbol_size},
                          {"original_content_length", m.original_content_length},
                          {"min_viable_symbols", m.min_viable_symbols},
                          {"symbol_hashes", json::Array(m.symbol_hashes.begin(), m.symbol_hashes.end())},
                          {"envelope", m.envelope}};
         const auto pair = publisher().sign(*verify::jcs_canonical_bytes(form));
         m.signature = base64_encode(pair.classical);
         m.signature_ml_dsa_65 = base64_encode(pair.pqc);
       },
       crypto},
      {"signature not base64", [](auto& m, auto&, auto&) { m.signature = "!"; },
       verify_failed + "verify_hybrid_base64"},
      {"hash count",
       [](auto& m, auto&, auto&) {
         // The total becomes 2 + 2 = 4 while three hashes remain. Without the new signature the
         // row would stop at the signature step and never reach the count.
         m.k_repair = 2;
         sign(m);
       },
       "fountain_admit_symbol_hashes_len | symbol_hashes len 3 != n_source + k_repair (4)"},
      {"hash count with no symbols",
       [](auto& m, auto& s, auto&) {
         // This is the opposite case, with two hashes for a total of 3. Clearing the symbols shows
         // that the count is checked even when there is no symbol to compare.
         m.symbol_hashes.pop_back();
         sign(m);
         s.clear();
       },
       "fountain_admit_symbol_hashes_len | symbol_hashes len 2 != n_source + k_repair (3)"},
      {"symbol content id", [](auto&, auto& s, auto&) { s[1].content_id = "c\"2"; },
       "fountain_admit_symbol_content_id | symbol content_id \"c\\\"2\" != manifest content_id \"c1\""},
      {"content id before range",
       [](auto&, auto& s, auto&) {
         // Symbol 0 has a foreign content id and an id out of range, and the content id is
         // reported. The row also shows that content ids are compared with case: "C1" is not "c1".
         s[0].content_id = "C1";
         s[0].symbol_id = 9;
       },
       "fountain_admit_symbol_content_id | symbol content_id \"C1\" != manifest content_id \"c1\""},
      {"symbol id equal to the total", [](auto&, auto& s, auto&) { s[2].symbol_id = 3; },
       "fountain_admit_symbol_id_range | symbol_id 3 out of range (total 3)"},
      {"duplicate symbol", [](auto&, auto& s, auto&) { s[2] = s[0]; },
       "fountain_admit_duplicate_symbol_id | duplicate symbol_id 0 in the provided set"},
      {"symbol bytes", [](auto&, auto& s, auto&) { s[1].symbol_bytes = {9}; },
       "fountain_admit_symbol_hash | symbol 1 sha256 " + hash_of({9}) + " != signed hash " +
           hash_of(SYMBOL_BYTES[1])},
      {"first bad symbol decides",
       [](auto&, auto& s, auto&) {
         // Symbol 0 fails at the last of the symbol checks and symbol 1 at an earlier one.
         // Reporting the hash of symbol 0 proves that each symbol goes through all its checks
         // before the next one starts; separate passes per check would name symbol 1.
         s[0].symbol_bytes = {9};
         s[1].symbol_id = 7;
       },
       "fountain_admit_symbol_hash | symbol 0 sha256 " + hash_of({9}) + " != signed hash " +
           hash_of(SYMBOL_BYTES[0])},
      {"upper-case hashes never match",
       [](auto& m, auto&, auto&) {
         // std::toupper is undefined for negative values other than EOF, hence the cast to
         // unsigned char. The digits still spell the same hash, but the comparison is of text, so
         // letters in another case count as different.
         for (auto& h : m.symbol_hashes) {
           for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }
         // The upper-case hashes are signed properly, so the row gets past the signatures and
         // fails at the first symbol.
         sign(m);
       },
       "fountain_admit_symbol_hash | symbol 0 sha256 " + hash_of(SYMBOL_BYTES[0]) + " != signed hash " +
           [] {
             // A lambda called on the spot builds the upper-case text, as the row needs a single
             // expression here.
             std::string h = hash_of(SYMBOL_BYTES[0]);
             for (auto& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             return h;
           }()},
  };
  return cases;
}

class FountainAdmissionSteps : public ::testing::TestWithParam<FountainAdmissionCase> {};

// Each row gets its own directory, manifest and symbols, so edits cannot leak from one row to
// another. The edit comes last before the call, because it starts from a state that is already
// complete and signed.
TEST_P(FountainAdmissionSteps, ChecksInOrderWithThePublishersRegisteredKey) {
  const FountainAdmissionCase& c = GetParam();
  FakeDirectory d;
  add_keys(d);
  FountainManifestV1 m = manifest();
  std::vector<FountainSymbolV1> s = symbols();
  c.edit(m, s, d);
  const auto r = verify_fountain_manifest(d, m, s, TEST_NOW);
  // kind_token returns a view, which is turned into a std::string so that the pieces can be
  // joined. The error is read only when r holds one.
  EXPECT_EQ(r ? std::string("ok") : std::string(r.error().kind_token()) + " | " + r.error().message(),
            c.expected)
      << c.name;
}

// The values and the test names come from the same table, so a new row needs no change here.
INSTANTIATE_TEST_SUITE_P(Rows, FountainAdmissionSteps, ::testing::ValuesIn(fountain_admission_cases()),
                         morva::test::row_names(fountain_admission_cases(), &FountainAdmissionCase::name));

// The order of the checks is seen here through the directory and not through the error: an empty
// ML-DSA-65 half has to be refused while the list of reads is still empty.
TEST(FountainAdmission, NoKeyIsLookedUpBeforeTheSignatureStep) {
  FakeDirectory d;
  add_keys(d);
  FountainManifestV1 m = manifest();
  m.signature_ml_dsa_65.clear();
  EXPECT_FALSE(verify_fountain_manifest(d, m, symbols(), TEST_NOW).has_value());
  // add_keys fills the directory without adding to reads, so any entry here would come from
  // verify_fountain_manifest.
  EXPECT_TRUE(d.reads.empty());
}

// The error is built by hand, since none of the rows above produces this variant.
TEST(FountainAdmission, CanonicalizationTextAndToken) {
  const FountainAdmissionError e(FountainAdmissionError::Canonicalization{"bad number"});
  EXPECT_EQ(e.message(), "fountain manifest canonicalization failed: bad number");
  EXPECT_EQ(e.kind_token(), "fountain_admit_canonicalization");
}

}  // namespace fountain_admission_cases
}  // namespace
}  // namespace morva::persist::federation
