// The six wrappers' reading and writing rules (text and byte readers alike), the signed bytes
// and scrub-signature verification of keys, attestations and revocations with real keys, and
// the embedded accord-holder seed: its generator (which rewrites accord_holder_seed.cpp when
// MORVA_WRITE_SEED=1 is set), its anchors and its once-per-process reading.
//
// How the seed is made: the three accord founders of the pinned genesis (Ed25519 seed
// SHA-256("morva accord genesis founder {i} ed25519"), ML-DSA-65 seed SHA-256("morva accord
// genesis founder {i} ml-dsa-65"), key id derive_key_id("accord-founder-{i}", Ed25519 key)) each
// register themselves: a self-signed hybrid key record whose scrub signature covers the RFC 8785
// bytes of its registration_envelope. These are development keys; a production deployment pins
// a genesis and a seed of its own.
#include "persist/records/attestations/directory_wrappers.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/test_paths.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/genesis.hpp"
#include "morva-verify-core/key_id.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/identity_occurrence.hpp"
#include "persist/records/keys/location_proof.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace morva::persist::records {
namespace {
namespace directory_wrappers_cases {

using testing::OutcomeCase;
using testing::read_bytes_outcome;
using testing::read_outcome;
using verify::testing::HybridSigner;

const Timestamp kT = *Timestamp::from_unix(1'767'225'600, 0);  // 2026-01-01T00:00:00Z

constexpr std::string_view kKey =
    R"({"key_id":"k1","pubkey_ed25519_base64":"AAAA","algorithm":"hybrid","identity_type":"agent",)"
    R"("identity_ref":"h","valid_from":"2026-01-02T03:04:05Z","registration_envelope":null,)"
    R"("original_content_hash":"00","scrub_signature_classical":"sig","scrub_key_id":"k1",)"
    R"("scrub_timestamp":"2026-01-02T03:04:05Z","persist_row_hash":""})";
constexpr std::string_view kOccurrence =
    R"({"identity_key_id":"i","occurrence_key_id":"o","device_class":"phone",)"
    R"("asserted_at":"2026-01-02T03:04:05Z","persist_row_hash":""})";
constexpr std::string_view kProof =
    R"({"subject_key_id":"s","cell_id":"872830828ffffff","cell_resolution":7,)"
    R"("asserted_at":"2026-01-02T03:04:05Z","persist_row_hash":""})";
constexpr std::string_view kFamily =
    R"({"family_key_id":"f","family_name":"Home","members":[],"founded_at":"2026-01-02T03:04:05Z",)"
    R"("consensus_protocol":"unanimous","persist_row_hash":""})";

std::string s(std::string_view v) { return std::string(v); }

const std::vector<OutcomeCase>& directory_wrappers_reading_rules_cases() {
  static const std::string key_written = json::write_compact(*json::read_text<KeyRecord>(kKey));
  static const std::vector<OutcomeCase> cases = {
      {"object form", read_outcome<SignedKeyRecord>, R"({"record":)" + s(kKey) + "}",
       R"(ok {"record":)" + key_written + "}"},
      {"one-element array", read_outcome<SignedKeyRecord>, "[" + s(kKey) + "]",
       R"(ok {"record":)" + key_written + "}"},
      {"bytes, object form", read_bytes_outcome<SignedKeyRecord>, R"({"record":)" + s(kKey) + "}",
       R"(ok {"record":)" + key_written + "}"},
      {"extra member dropped", read_outcome<SignedKeyRecord>,
       R"({"note":[1,{"x":2}],"record":)" + s(kKey) + "}", R"(ok {"record":)" + key_written + "}"},
      {"empty object", read_outcome<SignedKeyRecord>, "{}", "missing field `record` at line 1 column 2"},
      {"bare key record", read_outcome<SignedKeyRecord>, s(kKey),
       "missing field `record` at line 1 column 321"},
      {"null record", read_outcome<SignedKeyRecord>, R"({"record":null})",
       "invalid type: unit value, expected struct KeyRecord at line 1 column 14"},
      {"empty array", read_outcome<SignedKeyRecord>, "[]",
       "invalid length 0, expected struct SignedKeyRecord with 1 element at line 1 column 2"},
      {"two elements", read_outcome<SignedKeyRecord>, "[" + s(kKey) + ",1]",
       "trailing characters at line 1 column 324"},
      {"attestation missing", read_outcome<SignedAttestation>, R"({"record":{}})",
       "missing field `attestation` at line 1 column 13"},
      {"revocation missing", read_bytes_outcome<SignedRevocation>, "{}",
       "missing field `revocation` at line 1 column 2"},
      {"occurrence alone", read_bytes_outcome<SignedIdentityOccurrence>,
       R"({"identity_occurrence":)" + s(kOccurrence) + "}",
       R"(ok {"identity_occurrence":{"identity_key_id":"i","occurrence_key_id":"o","device_class":"phone",)"
       R"("asserted_at":"2026-01-02T03:04:05Z","persist_row_hash":""}})"},
      {"location proof alone", read_bytes_outcome<SignedLocationProof>,
       R"({"location_proof":)" + s(kProof) + "}",
       R"(ok {"location_proof":{"subject_key_id":"s","cell_id":"872830828ffffff","cell_resolution":7,)"
       R"("asserted_at":"2026-01-02T03:04:05Z","persist_row_hash":""}})"},
      {"family alone, as array", read_bytes_outcome<SignedFamily>, "[" + s(kFamily) + "]",
       R"(ok {"family":{"family_key_id":"f","family_name":"Home","members":[],)"
       R"("founded_at":"2026-01-02T03:04:05Z","consensus_protocol":"unanimous",)"
       R"("consensus_protocol_entrenched":false,"persist_row_hash":""}})"},
      {"family missing", read_bytes_outcome<SignedFamily>, R"({"Family":{}})",
       "missing field `family` at line 1 column 13"},
  };
  return cases;
}

class DirectoryWrappersReadingRules : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(DirectoryWrappersReadingRules, ReadingRules) {
  const OutcomeCase& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryWrappersReadingRules,
                         ::testing::ValuesIn(directory_wrappers_reading_rules_cases()),
                         morva::test::row_names(directory_wrappers_reading_rules_cases(),
                                                &OutcomeCase::name));

TEST(DirectoryWrappers, ObjectAndArrayFormsAreEqualValues) {
  const auto a = json::read_text<SignedKeyRecord>(R"({"record":)" + s(kKey) + "}");
  const auto b = json::read_text<SignedKeyRecord>("[" + s(kKey) + "]");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// ---- signed bytes and verification ----

KeyRecord signed_key(const HybridSigner& signer, const std::string& key_id, json::Value envelope,
                     bool with_pqc) {
  KeyRecord k;
  k.key_id = key_id;
  k.pubkey_ed25519_base64 = base64_encode(signer.ed_public);
  k.pubkey_ml_dsa_65_base64 = base64_encode(signer.pq_public);
  k.algorithm = "hybrid";
  k.identity_type = "agent";
  k.identity_ref = key_id;
  k.valid_from = kT;
  k.registration_envelope = std::move(envelope);
  const Bytes bytes = *scrub_signed_bytes(k);
  k.original_content_hash = original_content_hash_of(bytes);
  const auto pair = signer.sign(bytes);
  k.scrub_signature_classical = base64_encode(pair.classical);
  if (with_pqc) k.scrub_signature_pqc = base64_encode(pair.pqc);
  k.scrub_key_id = key_id;
  k.scrub_timestamp = kT;
  return k;
}

TEST(DirectoryWrappers, SignedBytesAreTheCanonicalEnvelope) {
  KeyRecord k;
  k.registration_envelope = *json::parse_text(R"({"b":[1,"x",1.50],"a":{"d":null,"c":true},"é":"\u00e9"})");
  const std::string expected =
      "{\"a\":{\"c\":true,\"d\":null},\"b\":[1,\"x\",1.5],\"\xc3\xa9\":\"\xc3\xa9\"}";
  EXPECT_EQ(*scrub_signed_bytes(k), to_bytes(expected));

  Attestation a;
  a.attestation_envelope = json::Value(json::Object{{"dimension", "care"}});
  const std::string att = R"({"dimension":"care"})";
  EXPECT_EQ(*scrub_signed_bytes(a), to_bytes(att));

  Revocation r;  // a null envelope signs the four bytes "null"
  EXPECT_EQ(*scrub_signed_bytes(r), (Bytes{'n', 'u', 'l', 'l'}));

  const std::string abc = "abc";
  EXPECT_EQ(original_content_hash_of(to_bytes(abc)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  KeyRecord huge;
  huge.registration_envelope = json::Value::number_text("1e400");
  EXPECT_EQ(scrub_signed_bytes(huge).error().message(),
            "registration_envelope canonicalize: Integrity check error: JCS canonicalization failed: invalid "
            "float value");
}

TEST(DirectoryWrappers, VerifiesScrubSignaturesAgainstTheSigner) {
  const HybridSigner alice("", 0x11), bob("", 0x22);
  const json::Value envelope(json::Object{{"key_id", "alice"}, {"purpose", "registration"}});
  const KeyRecord self = signed_key(alice, "alice", envelope, true);
  const HybridPolicy strict(policy::Strict{});
  const HybridPolicy fallback(policy::Ed25519Fallback{});

  EXPECT_TRUE(std::holds_alternative<outcome::HybridVerified>(
      *verify_scrub_signature(self, self, strict, std::nullopt)));

  // Hybrid-pending (no post-quantum half yet) is the policy's call, whatever keys the signer has.
  const KeyRecord pending = signed_key(alice, "alice", envelope, false);
  EXPECT_EQ(verify_scrub_signature(pending, self, strict, std::nullopt).error().message(),
            "hybrid-pending row rejected by Strict policy");
  EXPECT_TRUE(std::holds_alternative<outcome::Ed25519VerifiedFallback>(
      *verify_scrub_signature(pending, self, fallback, std::nullopt)));

  KeyRecord tampered = self;
  tampered.registration_envelope.as_object().insert_or_assign("purpose", "other");
  const auto bad = verify_scrub_signature(tampered, self, fallback, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ScrubVerifyError::Kind::Signature);
  ASSERT_TRUE(bad.error().hybrid_error().has_value());

  // A record scrubbed by bob verifies with bob's record only.
  Attestation att;
  att.attestation_envelope = json::Value(json::Object{{"dimension", "care"}});
  const Bytes att_bytes = *scrub_signed_bytes(att);
  const auto pair = bob.sign(att_bytes);
  att.scrub_signature_classical = base64_encode(pair.classical);
  att.scrub_signature_pqc = base64_encode(pair.pqc);
  att.scrub_key_id = "bob";
  const KeyRecord bob_key = signed_key(bob, "bob", envelope, true);
  EXPECT_TRUE(std::holds_alternative<outcome::HybridVerified>(
      *verify_scrub_signature(att, bob_key, strict, std::nullopt)));
  EXPECT_EQ(verify_scrub_signature(att, self, strict, std::nullopt).error().message(),
            "scrub_key_id bob is not the signer key alice");
  KeyRecord impostor = self;  // alice's keys filed under bob's id
  impostor.key_id = "bob";
  EXPECT_EQ(verify_scrub_signature(att, impostor, strict, std::nullopt).error().kind(),
            ScrubVerifyError::Kind::Signature);

  // A signer without an ML-DSA-65 key cannot check a post-quantum half.
  KeyRecord classical_only = bob_key;
  classical_only.pubkey_ml_dsa_65_base64.reset();
  EXPECT_EQ(verify_scrub_signature(att, classical_only, strict, std::nullopt).error().message(),
            "PQC signature without pubkey (or vice versa) — both required");

  Revocation rev;
  rev.revocation_envelope = envelope;
  const auto rev_pair = bob.sign(*scrub_signed_bytes(rev));
  rev.scrub_signature_classical = base64_encode(rev_pair.classical);
  rev.scrub_signature_pqc = base64_encode(rev_pair.pqc);
  rev.scrub_key_id = "bob";
  EXPECT_TRUE(verify_scrub_signature(rev, bob_key, strict, std::nullopt).has_value());
}

// ---- the seed ----

std::array<std::uint8_t, 32> seed_of(const std::string& text) { return crypto::sha256(to_bytes(text)); }

void pretty(std::string& out, const json::Value& v, int depth) {
  const std::string pad(2 * (depth + 1), ' '), close_pad(2 * depth, ' ');
  const bool array = v.is_array() && !v.as_array().empty();
  const bool object = v.is_object() && !v.as_object().empty();
  if (!array && !object) {
    out += json::write_compact(v);
    return;
  }
  out += array ? "[\n" : "{\n";
  bool first = true;
  const auto item = [&](const json::Value& value) {
    out += first ? "" : ",\n";
    first = false;
    out += pad;
    pretty(out, value, depth + 1);
  };
  if (array) {
    for (const json::Value& e : v.as_array()) item(e);
  } else {
    for (const json::Member& m : v.as_object()) {
      out += first ? "" : ",\n";
      first = false;
      out += pad + json::write_compact(json::Value(m.name)) + ": ";
      pretty(out, m.value, depth + 1);
    }
  }
  out += "\n" + close_pad + (array ? "]" : "}");
}

std::string generated_seed_text() {
  json::Array records;
  for (int i = 1; i <= 3; ++i) {
    const std::string n = std::to_string(i);
    const HybridSigner founder("", seed_of("morva accord genesis founder " + n + " ed25519"),
                               seed_of("morva accord genesis founder " + n + " ml-dsa-65"));
    const std::string key_id = verify::derive_key_id("accord-founder-" + n, founder.ed_public);
    json::Value envelope(json::Object{{"algorithm", "hybrid"},
                                      {"identity_ref", "accord-founder-" + n},
                                      {"identity_type", "accord_holder"},
                                      {"key_id", key_id},
                                      {"pubkey_ed25519_base64", base64_encode(founder.ed_public)},
                                      {"pubkey_ml_dsa_65_base64", base64_encode(founder.pq_public)},
                                      {"valid_from", to_rfc3339(kT, Rfc3339Form::utc_z)}});
    KeyRecord k = signed_key(founder, key_id, std::move(envelope), true);
    k.identity_type = "accord_holder";
    k.identity_ref = "accord-founder-" + n;
    k.pqc_completed_at = kT;
    k.attestation_evidence =
        json::Value(json::Object{{"platform", "software"}, {"source", "accord genesis"}});
    records.push_back(json::to_value(SignedKeyRecord{std::move(k)}));
  }
  std::string out;
  pretty(out, json::Value(std::move(records)), 0);
  return out + "\n";
}

TEST(AccordHolderSeed, MatchesItsGenerator) {
  const std::string seed = generated_seed_text();
  const char* write = std::getenv("MORVA_WRITE_SEED");
  if (write != nullptr && std::string(write) == "1") {
    std::ofstream(std::string(morva::test::SOURCE_DIR) + "/persist/records/keys/accord_holder_seed.cpp")
        << "// The embedded accord-holder seed. Generated by the test AccordHolderSeed.MatchesItsGenerator\n"
           "// (directory_wrappers_test.cpp, which says how); run it with MORVA_WRITE_SEED=1 to rewrite "
           "this\n"
           "// file. Do not edit by hand.\n"
           "#include \"persist/records/attestations/directory_wrappers.hpp\"\n\n"
           "namespace morva::persist::records {\n\n"
           "std::string_view embedded_accord_holder_seed_text() {\n  return R\"json("
        << seed << ")json\";\n}\n\n}  // namespace morva::persist::records\n";
    GTEST_SKIP() << "accord_holder_seed.cpp rewritten; rebuild and run again";
  }
  EXPECT_EQ(embedded_accord_holder_seed_text(), seed);
}

TEST(AccordHolderSeed, HoldsTheSelfSignedAnchorKeys) {
  const auto& seed = accord_holder_seed();
  ASSERT_TRUE(seed.has_value()) << seed.error().message();
  ASSERT_EQ(seed->size(), 3u);
  const auto anchor = verify::accord_holder_bootstrap_anchor();
  ASSERT_EQ(anchor.size(), 3u);
  for (std::size_t i = 0; i < seed->size(); ++i) {
    const KeyRecord& k = (*seed)[i].record;
    EXPECT_EQ(k.identity_type, "accord_holder");
    EXPECT_EQ(k.algorithm, "hybrid");
    EXPECT_EQ(k.persist_row_hash, "");
    EXPECT_FALSE(k.valid_until.has_value());
    EXPECT_TRUE(k.roles.empty());
    EXPECT_TRUE(k.attestation_evidence.has_value());
    EXPECT_TRUE(k.pqc_completed_at.has_value());
    EXPECT_EQ(k.scrub_key_id, k.key_id);
    EXPECT_EQ(k.original_content_hash, original_content_hash_of(*scrub_signed_bytes(k)));
    EXPECT_EQ(base64_decode(k.pubkey_ed25519_base64).value(), Bytes(anchor[i].begin(), anchor[i].end()));
    const auto verified = verify_scrub_signature(k, k, HybridPolicy(policy::Strict{}), std::nullopt);
    ASSERT_TRUE(verified.has_value()) << verified.error().message();
    EXPECT_TRUE(std::holds_alternative<outcome::HybridVerified>(*verified));
  }
}

TEST(AccordHolderSeed, ReadOncePerProcess) {
  const auto* first = &accord_holder_seed();
  const void* from_thread = nullptr;
  std::thread t([&] { from_thread = &accord_holder_seed(); });
  t.join();
  EXPECT_EQ(from_thread, first);
  EXPECT_EQ(&accord_holder_seed(), first);
}

TEST(AccordHolderSeed, BrokenTextIsAnErrorNotAStop) {
  EXPECT_EQ(
      read_accord_holder_seed("[{}]").error().message(),
      "embedded accord_holder_seed.json must be valid [SignedKeyRecord]: missing field `record` at line 1 "
      "column 3");
  EXPECT_EQ(read_accord_holder_seed("[] x").error().message(),
            "embedded accord_holder_seed.json must be valid [SignedKeyRecord]: trailing characters at line 1 "
            "column 4");
  EXPECT_TRUE(read_accord_holder_seed(" [ ] ").value().empty());
}

}  // namespace directory_wrappers_cases
}  // namespace
}  // namespace morva::persist::records
