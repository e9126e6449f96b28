// Skill-import manifests: the signed text by hand, acceptance, every refusal text in check order,
// expiry against the caller's clock, control characters that would merge two manifests' lines,
// and the reading forms.
#include "morva-verify-core/skill_manifest.hpp"

#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "morva-verify-core/test_support.hpp"

#include <gtest/gtest.h>

namespace morva::verify {
namespace {

using testing::HybridSigner;

// Signs manifests with a test steward's two keys and compares the verifier's outcome, as text,
// with the exact result expected. Cases about field forms change a valid base manifest and then
// sign it, so the form check decides and not the signature; cases about signatures change the
// manifest after signing. The steward is built on first use and shared by the helpers and tests. A
// fixed clock keeps the expiry results the same on every run.
const HybridSigner& steward() {
  static const HybridSigner s("steward", 31);
  return s;
}
// The views are taken from the static signer, which lives until the program ends, so they outlast
// this call.
StewardKeys steward_keys() { return {steward().ed_public, steward().pq_public}; }

// Lies between the base manifest's import time in 2025 and its valid_until in 2027, so that
// manifest is not expired unless a test changes the date.
const Timestamp kNow = *parse_rfc3339("2026-03-01T00:00:00Z");

// Not yet signed: both signature texts are empty until signed_by fills them. The capabilities are
// out of sorted order, so the acceptance test also shows that the returned manifest keeps its own
// order.
SkillImportManifest base_manifest() {
  SkillImportManifest m;
  m.source = "registry:acme/weather";
  m.skill_manifest_sha256 = std::string(64, 'a');
  m.signer_identity = "steward@acme";
  m.import_timestamp = "2025-01-31T12:00:00.000Z";
  m.capability_declaration = {"net", "fs"};
  m.valid_until = "2027-01-31T12:00:00.000Z";
  m.signature = {"", "Ed25519", "", "ML-DSA-65", "steward-key"};
  return m;
}

// Works on its own copy, so the caller's manifest stays unsigned. The signature fields are not
// part of the signed text and can be filled in afterwards; a later change to a signed field leaves
// signatures that no longer match.
SkillImportManifest signed_by(SkillImportManifest m, const HybridSigner& signer) {
  const auto pair = signer.sign(skill_import_signed_bytes(m));
  m.signature.classical = base64_encode(pair.classical);
  m.signature.pqc = base64_encode(pair.pqc);
  return m;
}

// Goes through JSON and the whole verifier, so reading is exercised along with the checks. A
// refusal comes back with the general error prefix in front of its own text.
std::string manifest_outcome(const SkillImportManifest& m, Timestamp now = kNow) {
  const std::string text = json::write_compact(m);
  auto r = verify_skill_import_manifest(to_bytes(text), steward_keys(), now);
  return r ? "ok" : r.error().message();
}

TEST(SkillManifest, SignedBytesByHand) {
  SkillImportManifest m = base_manifest();
  // Out of order, with a duplicate and a quote: the line must come out sorted, with both "a"
  // entries kept and the quote escaped.
  m.capability_declaration = {"b", "a", "q\"x", "a"};
  // Written out as a literal and not built with the code under test, so a change in line order,
  // key names or the final newline shows up here.
  const std::string expected =
      "morva.skill.import.v1\n"
      "source=registry:acme/weather\n"
      "skill_manifest_sha256=" +
      std::string(64, 'a') +
      "\n"
      "signer_identity=steward@acme\n"
      "import_timestamp=2025-01-31T12:00:00.000Z\n"
      "capability_declaration=[\"a\",\"a\",\"b\",\"q\\\"x\"]\n"
      "valid_until=2027-01-31T12:00:00.000Z";
  EXPECT_EQ(skill_import_signed_bytes(m), to_bytes(expected));

  // With no date and no capabilities, the list is written as [] and the last key stays with
  // nothing after it, not even a line feed.
  m.valid_until.reset();
  m.capability_declaration.clear();
  const Bytes absent = skill_import_signed_bytes(m);
  const std::string tail = "capability_declaration=[]\nvalid_until=";
  EXPECT_EQ(std::string(absent.end() - static_cast<long>(tail.size()), absent.end()), tail);

  // Two manifests that differ only in capability order share one signed text, so one signature
  // serves both.
  SkillImportManifest ab = base_manifest(), ba = base_manifest();
  ab.capability_declaration = {"a", "b"};
  ba.capability_declaration = {"b", "a"};
  EXPECT_EQ(skill_import_signed_bytes(ab), skill_import_signed_bytes(ba));
}

TEST(SkillManifest, AcceptsAndReturnsTheManifest) {
  const SkillImportManifest m = signed_by(base_manifest(), steward());
  const std::string text = json::write_compact(m);
  auto r = verify_skill_import_manifest(to_bytes(text), steward_keys(), kNow);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, m);
  EXPECT_EQ(source_kind_name(*skill_source_kind(*r)), "Registry");

  SkillImportManifest local = base_manifest();
  // The shortest accepted source: the prefix alone.
  local.source = "local:";
  EXPECT_EQ(manifest_outcome(signed_by(local, steward())), "ok");
  EXPECT_EQ(source_kind_name(*skill_source_kind(local)), "Local");

  SkillImportManifest carried = m;  // fields carried but not checked
  // Changed after signing and still accepted, because these three fields are not in the signed
  // text.
  carried.signature.classical_algorithm = "x";
  carried.signature.pqc_algorithm = "y";
  carried.signature.key_id = "z";
  EXPECT_EQ(manifest_outcome(carried), "ok");
}

// One refusal row. `expected` leaves out the "Integrity check error: " prefix, which the test body
// adds, and `name` labels the row in the test output.
struct ManifestCase {
  const char* name;
  SkillImportManifest manifest;
  std::string expected;
};

const std::vector<ManifestCase>& manifest_cases() {
  // Built once on first use, so the signing is not repeated and the parameters and row names come
  // from the same vector.
  static const std::vector<ManifestCase> rows = [] {
    const SkillImportManifest good = signed_by(base_manifest(), steward());
    // Applies the change before signing. The signature then fits the changed manifest, and the
    // refusal can only come from the changed field.
    const auto changed = [&](auto change) {
      SkillImportManifest m = base_manifest();
      change(m);
      return signed_by(m, steward());
    };
    const std::string hex64 = std::string(64, 'a');
    // The rows go through the fields in the verifier's order: source, hash, import time,
    // valid_until, then the signature. In the "blank for T" row the second blank at the end of the
    // text is the character that was found.
    return std::vector<ManifestCase>{
        {"no colon", changed([](auto& m) { m.source = "registry"; }),
         "SkillImportManifest source prefix not in {registry:,direct:,local:}: registry"},
        {"capital R", changed([](auto& m) { m.source = "Registry:x"; }),
         "SkillImportManifest source prefix not in {registry:,direct:,local:}: Registry:x"},
        {"long source shows 32 bytes", changed([](auto& m) { m.source = std::string(40, 's'); }),
         "SkillImportManifest source prefix not in {registry:,direct:,local:}: " + std::string(32, 's')},
        {"upper-case hash", changed([](auto& m) { m.skill_manifest_sha256 = std::string(64, 'A'); }),
         "skill_manifest_sha256: §0.6 violation — non-lowercase-hex char in AAAAAAAAAAAAAAAA"},
        {"0x prefix", changed([](auto& m) { m.skill_manifest_sha256 = "0x" + std::string(62, 'a'); }),
         "skill_manifest_sha256: §0.6 violation — `0x` prefix not allowed in canonical hex"},
        {"63 digits", changed([](auto& m) { m.skill_manifest_sha256 = std::string(63, 'b'); }),
         "skill_manifest_sha256: §0.6 violation — expected 64 hex chars, got 63 (bbbbbbbbbbbbbbbb)"},
        {"short hash shown whole", changed([](auto& m) { m.skill_manifest_sha256 = "abc"; }),
         "skill_manifest_sha256: §0.6 violation — expected 64 hex chars, got 3 (abc)"},
        {"seconds only", changed([](auto& m) { m.import_timestamp = "2025-01-31T12:00:00Z"; }),
         "import_timestamp: §0.5 violation — expected 24-char canonical form, got 20 (2025-01-31T12:00:00Z)"},
        {"blank for T", changed([](auto& m) { m.import_timestamp = "2025-01-31 12:00:00.000Z"; }),
         "import_timestamp: §0.5 violation — expected `T` at position 10, got  "},
        {"comma for full stop", changed([](auto& m) { m.import_timestamp = "2025-01-31T12:00:00,000Z"; }),
         "import_timestamp: §0.5 violation — expected `.` (millisecond separator) at position 19, got ,"},
        {"offset for Z", changed([](auto& m) { m.import_timestamp = "2025-01-31T12:00:00.000+"; }),
         "import_timestamp: §0.5 violation — expected `Z` (UTC suffix) at position 23, got +"},
        {"letter in the year", changed([](auto& m) { m.import_timestamp = "2O25-01-31T12:00:00.000Z"; }),
         "import_timestamp: §0.5 violation — non-digit at position 1 (O)"},
        {"valid_until form", changed([](auto& m) { m.valid_until = "2027-01-31"; }),
         "valid_until: §0.5 violation — expected 24-char canonical form, got 10 (2027-01-31)"},
        {"other signer", signed_by(base_manifest(), HybridSigner("mallory", 32)),
         "SkillImportManifest hybrid signature verification failed"},
        {"classical fails before pqc is decoded",
         [&] {
           // Carries two faults: the changed identity spoils the classical half, and the PQC text
           // cannot be decoded. The expected text is the failed verification, which shows that the
           // PQC half was not looked at.
           SkillImportManifest m = good;
           m.signer_identity = "someone else";
           m.signature.pqc = "not base64!";
           return m;
         }(),
         "SkillImportManifest hybrid signature verification failed"},
        {"classical not base64",
         [&] {
           SkillImportManifest m = good;
           // Three characters do not fill a padded base64 group of four, so decoding fails before
           // a key is used.
           m.signature.classical = "AAA";
           return m;
         }(),
         "Invalid classical signature base64: Invalid padding"},
        {"classical of the wrong length",
         [&] {
           SkillImportManifest m = good;
           // Decodes without trouble, but to 63 bytes. The primitive reports an error for that
           // length instead of false, so this row covers the error path and not the mismatch.
           m.signature.classical = base64_encode(Bytes(63, 1));
           return m;
         }(),
         "Ed25519 verification error: Invalid signature: Ed25519 signature must be 64 bytes, got 63"},
        {"pqc not base64",
         [&] {
           SkillImportManifest m = good;
           // The classical half stays intact, so the check gets as far as decoding this one.
           m.signature.pqc = "AAA";
           return m;
         }(),
         "Invalid PQC signature base64: Invalid padding"},
        {"pqc over the text alone",
         [&] {
           SkillImportManifest m = good;
           // Made with the steward's own key, but without the classical signature appended to the
           // text. It fails only because the verifier binds the two halves.
           m.signature.pqc = base64_encode(crypto::mldsa65_sign(steward().pq, skill_import_signed_bytes(m)));
           return m;
         }(),
         "SkillImportManifest hybrid signature verification failed"},
    };
  }();
  return rows;
}

class SkillManifestRefusals : public ::testing::TestWithParam<ManifestCase> {};

TEST_P(SkillManifestRefusals, RefusalsInCheckOrder) {
  EXPECT_EQ(manifest_outcome(GetParam().manifest), "Integrity check error: " + GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, SkillManifestRefusals, ::testing::ValuesIn(manifest_cases()),
                         morva::test::row_names(manifest_cases(), &ManifestCase::name));

TEST(SkillManifest, ExpiryAgainstTheCallersClock) {
  // Sets the date before signing, so the signature holds and the date alone decides; nullopt gives
  // a manifest that does not expire.
  const auto until = [](std::optional<std::string> t) {
    SkillImportManifest m = base_manifest();
    m.valid_until = std::move(t);
    return signed_by(m, steward());
  };
  // One millisecond before kNow, the smallest step the timestamp form can express.
  EXPECT_EQ(manifest_outcome(until("2026-02-28T23:59:59.999Z")),
            "Integrity check error: SkillImportManifest expired: valid_until 2026-02-28T23:59:59.999Z is "
            "before now "
            "2026-03-01T00:00:00.000Z");
  EXPECT_EQ(manifest_outcome(until("2026-03-01T00:00:00.000Z")), "ok");  // valid through the instant itself
  EXPECT_EQ(manifest_outcome(until(std::nullopt)), "ok");
  // Month 13 fits the character form and is signed, so it passes both earlier checks and is caught
  // only when the text is parsed as a time.
  EXPECT_EQ(manifest_outcome(until("2026-13-01T00:00:00.000Z")),
            "Integrity check error: SkillImportManifest valid_until 2026-13-01T00:00:00.000Z is not a "
            "calendar time");
  // Form is checked before the signature, expiry after it: a forged expired manifest reads as forged.
  SkillImportManifest forged = until("2020-01-01T00:00:00.000Z");
  // Changed after signing, which makes the manifest both expired and forged.
  forged.signer_identity = "x";
  EXPECT_EQ(manifest_outcome(forged),
            "Integrity check error: SkillImportManifest hybrid signature verification failed");
}

TEST(SkillManifest, ControlCharactersCannotMergeLines) {
  // The steward signs the first manifest; the second claims another hash over the same text.
  SkillImportManifest first = base_manifest(), second = base_manifest();
  const std::string h1(64, '1'), h2(64, '2');
  // Both texts read, line by line: source local:a, hash h1, signer S, hash h2, signer T. The first
  // manifest carries the h1 and S lines inside its source; the second carries the h2 and T lines
  // inside its signer identity.
  first.source = "local:a\nskill_manifest_sha256=" + h1 + "\nsigner_identity=S";
  first.skill_manifest_sha256 = h2;
  first.signer_identity = "T";
  second.source = "local:a";
  second.skill_manifest_sha256 = h1;
  second.signer_identity = "S\nskill_manifest_sha256=" + h2 + "\nsigner_identity=T";
  // The premise of the test: if the two texts differed, the refusals below would say nothing about
  // merged lines.
  ASSERT_EQ(skill_import_signed_bytes(first), skill_import_signed_bytes(second));

  // Each manifest is properly signed here, so the control character is the only reason left to
  // refuse it.
  EXPECT_EQ(manifest_outcome(signed_by(first, steward())),
            "Integrity check error: SkillImportManifest `source`: control character 0x0a not allowed in a "
            "line-based preimage");
  EXPECT_EQ(
      manifest_outcome(signed_by(second, steward())),
      "Integrity check error: SkillImportManifest `signer_identity`: control character 0x0a not allowed in a "
      "line-based preimage");
}

TEST(SkillManifest, ReadingForms) {
  const auto parse = [](std::string_view text) {
    auto r = verify_skill_import_manifest(to_bytes(text), steward_keys(), kNow);
    return r ? std::string("ok") : r.error().message();
  };
  // The object ends without the second required field. Column 19 is its closing brace, the last of
  // the 19 characters.
  EXPECT_EQ(parse(R"({"source":"local:"})"),
            "Integrity check error: SkillImportManifest parse failed: missing field `skill_manifest_sha256` "
            "at line 1 "
            "column 19");
  const std::string sig =
      R"({"classical":"","classical_algorithm":"","pqc":"","pqc_algorithm":"","key_id":""})";
  // Seven elements in the order of the Record table, with null for valid_until. The empty
  // classical text decodes to zero bytes, hence "got 0" in the refusal.
  const std::string seven =
      R"(["local:",")" + std::string(64, 'a') + R"(","s","2025-01-31T12:00:00.000Z",[],null,)" + sig + "]";
  // The array form reads (and is then refused at the signature, not at reading).
  EXPECT_EQ(
      parse(seven),
      "Integrity check error: Ed25519 verification error: Invalid signature: Ed25519 signature must be 64 "
      "bytes, got 0")
      << seven;
  // The same array without the signature element. Only part of the message is compared, so the
  // wording around it may change.
  const std::string six =
      R"(["local:",")" + std::string(64, 'a') + R"(","s","2025-01-31T12:00:00.000Z",[],null])";
  EXPECT_NE(parse(six).find("invalid length 6, expected struct SkillImportManifest with 7 elements"),
            std::string::npos)
      << parse(six);
  // A repeated field is refused at reading; neither value wins, and the source prefix check is not
  // reached.
  EXPECT_NE(parse(R"({"source":"a","source":"b"})").find("duplicate field `source`"), std::string::npos);

  const SkillImportManifest m = signed_by(base_manifest(), steward());
  // Reads back what was written without verifying it, so this covers the Record tables alone,
  // signature included.
  EXPECT_EQ(*json::read_text<SkillImportManifest>(json::write_compact(m)), m);
}

}  // namespace
}  // namespace morva::verify
