/*
 * Checks how wire bodies, announcements, attestations and claims are read from JSON, how they are
 * written back, and which bytes get signed. Reading tests feed literal text to a reader and look
 * at the value or at part of the error message. Writing tests compare text, in which the keys of
 * bodies and attestation values come out in alphabetical order, not in member order. Signing tests
 * rebuild the expected bytes or count them, then change the signature fields to show that these
 * stay outside. Inputs that deserve a test name of their own sit in tables that parameterised
 * suites walk.
 */
#include "edge/wire/bodies.hpp"

#include "base/big_endian.hpp"
#include "base/byte_strings.hpp"
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "edge/wire/announcement.hpp"
#include "edge/wire/attestation.hpp"
#include "edge/wire/claims.hpp"
#include "edge/wire/signing_bytes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva::edge::wire {
namespace {

// Builds a JSON array of `n` equal numbers, the form digests take on the wire: `digest_text(3, 1)`
// gives `[1,1,1]` and a count of 0 gives `[]`. Asking for 31 or 33 elements makes a digest of the
// wrong length.
std::string digest_text(int n, int value = 0) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(value);
  return out + "]";
}

// Eight bytes, most significant first, so 1 becomes seven zero bytes and then 0x01. The signing
// tests use it for lengths, times and counts.
Bytes be64(std::uint64_t v) {
  Bytes out;
  append_be64(out, v);
  return out;
}

// With the default `part` any error message passes, since an empty string is found at position 0.
// The ASSERT leaves only this helper when a text is accepted; the calling test goes on to its next
// input.
template <class T>
void expect_refused(std::string_view text, std::string_view part = "") {
  auto r = read_body<T>(text);
  ASSERT_FALSE(r) << text;
  EXPECT_NE(r.error().message.find(part), std::string::npos) << text << " -> " << r.error().message;
}

// A body may be an object or an array of its members in order, and unknown object members are
// skipped. `kind` is bounded to 32 bits and `status` to 16, so 4294967295 and 65535 are the last
// values accepted.
TEST(Bodies, OpaqueBodiesAndTheirLimits) {
  EXPECT_EQ(read_body<OpaqueEvent>(R"({"kind":7,"payload":[]})"), (OpaqueEvent{7, {}}));
  EXPECT_EQ(read_body<OpaqueEvent>(R"([7,[1,2]])"), (OpaqueEvent{7, {1, 2}}));
  EXPECT_EQ(read_body<OpaqueEvent>(R"({"kind":4294967295,"payload":[],"x":{"y":[1]}})"),
            (OpaqueEvent{4294967295u, {}}));
  EXPECT_EQ(read_body<OpaqueResponse>(R"({"kind":1,"status":65535,"payload":[]})")->status, 65535);
  // In order: one past the 32-bit range, a negative, a fraction form (1.0 is refused although its
  // value is whole), a byte past 255, base64 text in place of a byte array, a repeated member, and
  // an array with one element too many.
  for (const char* bad :
       {R"({"kind":4294967296,"payload":[]})", R"({"kind":-1,"payload":[]})", R"({"kind":1.0,"payload":[]})",
        R"({"kind":1,"payload":[256]})", R"({"kind":1,"payload":"AQI="})",
        R"({"kind":1,"kind":2,"payload":[]})", R"([1,[],3])"}) {
    expect_refused<OpaqueEvent>(bad);
  }
  expect_refused<OpaqueResponse>(R"({"kind":1,"status":65536,"payload":[]})");
  expect_refused<OpaqueResponse>(R"({"kind":1,"payload":[]})", "missing field `status`");
  // The initialiser gives status before payload, but the text has the keys sorted: kind, payload,
  // status.
  EXPECT_EQ(body_text(OpaqueResponse{1, 200, {9}}), R"({"kind":1,"payload":[9],"status":200})");
}

// A digest is an array of exactly 32 numbers. The optional hint has three inputs to tell apart:
// absent and null both read as no hint, while `{}` reads as a hint that is present with its
// defaults.
TEST(Bodies, DigestsHintsAndChunks) {
  const std::string d = digest_text(32, 1);
  expect_refused<ContentMiss>(R"({"sha256":)" + digest_text(31) + R"(,"reason":"revoked"})",
                              "invalid length 31");
  expect_refused<ContentMiss>(R"({"sha256":)" + digest_text(33) + R"(,"reason":"revoked"})");
  auto fetch = read_body<BlobChunkFetch>(R"({"blob_sha256":)" + d + R"(,"chunk_sha256":)" + d + "}");
  ASSERT_TRUE(fetch);
  EXPECT_FALSE(fetch->response_hint);
  // A hint that is not set is left out of the text altogether, not written as null.
  EXPECT_EQ(body_text(*fetch).find("response_hint"), std::string::npos);
  auto null_hint = read_body<BlobChunkFetch>(R"({"blob_sha256":)" + d + R"(,"chunk_sha256":)" + d +
                                             R"(,"response_hint":null})");
  ASSERT_TRUE(null_hint);
  EXPECT_EQ(*null_hint, *fetch);
  auto empty_hint = read_body<BlobChunkFetch>(R"({"blob_sha256":)" + d + R"(,"chunk_sha256":)" + d +
                                              R"(,"response_hint":{}})");
  ASSERT_TRUE(empty_hint);
  EXPECT_EQ(empty_hint->response_hint, HintShape{});
  // The present hint survives writing, and its defaulted member is spelled out as false. Reading
  // `{}` and writing it back therefore does not give `{}` again.
  EXPECT_NE(body_text(*empty_hint).find(R"("response_hint":{"prefer_chunked":false})"), std::string::npos);
  // Null is accepted for the hint as a whole but not for the boolean inside it.
  expect_refused<BlobChunkFetch>(R"({"blob_sha256":)" + d + R"(,"chunk_sha256":)" + d +
                                 R"(,"response_hint":{"prefer_chunked":null}})");
  const Digest32 zero{};
  EXPECT_EQ(body_text(BlobChunkMiss{zero, zero, MissReason::DiskPressure}),
            R"({"blob_sha256":)" + digest_text(32) + R"(,"chunk_sha256":)" + digest_text(32) +
                R"(,"reason":"disk_pressure"})");
  // `rfind(prefix, 0)` can match only at position 0, so comparing its result with 0 is a
  // starts-with test.
  EXPECT_EQ(body_text(BlobChunkBody{zero, zero, {5}}).rfind(R"({"blob_sha256":[0,0,)", 0), 0u);
  EXPECT_NE(body_text(BlobChunkBody{zero, zero, {5}}).find(R"(,"bytes":[5],"chunk_sha256")"),
            std::string::npos);
  // A default `Timestamp` is the Unix epoch, which gives the test a fixed `observed_at` text. That
  // key is written second although the member is initialised last.
  const std::string withdraws = body_text(Withdraws{"h", zero, WithdrawalReason::Timeout, Timestamp{}});
  EXPECT_EQ(withdraws.find("{\"holder_key_id\":\"h\",\"observed_at\":\"1970-01-01T00:00:00Z\",\"sha256\":"),
            0u);
  EXPECT_NE(withdraws.find(R"("withdrawal_reason":"timeout"})"), std::string::npos);
}

// The reader picks between two shapes. The exact text `external` in `kind` selects the external
// probe; other inputs here are read as a content body.
TEST(Bodies, ContentAnswers) {
  const std::string d = digest_text(32, 2);
  auto external = read_content_answer(R"({"kind":"external","external_uri":"u","external_sha256_hex":"ab"})");
  ASSERT_TRUE(external);
  EXPECT_TRUE(std::holds_alternative<ContentBodyExternalProbe>(*external));
  // Once `kind` says `external` there is no falling back: `sha256` and `bytes` would make a body,
  // but `external_sha256_hex` is absent and the answer is refused.
  EXPECT_FALSE(
      read_content_answer(R"({"kind":"external","external_uri":"u","sha256":)" + d + R"(,"bytes":[]})"));
  // The match is case-sensitive, so `External` does not select the probe. `kind` is then just an
  // unknown member of a body, and a null `attestation_ref` reads as absent.
  auto body =
      read_content_answer(R"({"kind":"External","sha256":)" + d + R"(,"bytes":[1],"attestation_ref":null})");
  ASSERT_TRUE(body);
  ASSERT_TRUE(std::holds_alternative<ContentBody>(*body));
  EXPECT_FALSE(std::get<ContentBody>(*body).attestation_ref);
  // A reference that is present must be complete; a partial one refuses the whole answer instead
  // of being dropped.
  EXPECT_FALSE(
      read_content_answer(R"({"sha256":)" + d + R"(,"bytes":[],"attestation_ref":{"signing_key_id":"k"}})"));
}

struct UnreadProbe {
  const char* name;
  const char* text;
};

// The function-local static is built on first use, and both arguments of the suite's instantiation
// read this one vector, so names and inputs stay in the same order.
const std::vector<UnreadProbe>& unread_probes() {
  static const std::vector<UnreadProbe> cases = {
      {"not json", "not json"},
      {"trailing characters", R"({"subject_kind":"a"} x)"},
      {"subject kind not text", R"({"subject_kind":1})"},
  };
  return cases;
}

class BodiesContributionProbe : public ::testing::TestWithParam<UnreadProbe> {};

// The probe has no error result: text it cannot read yields the default value. In the
// trailing-characters row a valid `subject_kind` comes before the junk, and it must not leak into
// the result.
TEST_P(BodiesContributionProbe, ContributionProbeNeverFails) {
  EXPECT_EQ(read_contribution_dispatch(GetParam().text), ContributionDispatchProbe{});
}

INSTANTIATE_TEST_SUITE_P(Rows, BodiesContributionProbe, ::testing::ValuesIn(unread_probes()),
                         morva::test::row_names(unread_probes(), &UnreadProbe::name));

TEST(Bodies, ContributionProbeNeverFails) {
  EXPECT_EQ(
      read_contribution_dispatch(R"({"subject_kind":"takedown","legal_basis":"x","other":[1]})").subject_kind,
      "takedown");
}

// The tests below append members by cutting the last character, so this text must end in its
// closing brace with no space after it. The expiry carries an offset: 02:00 at +02:00 is midnight
// UTC.
const std::string ANNOUNCEMENT =
    R"({"priority":"urgent","kind":"deprecation","title":"t","body":"b","authority_class":"root_wa",)"
    R"("expires_at":"2026-01-01T02:00:00+02:00"})";

TEST(Announcements, ReadForms) {
  auto a = FederationAnnouncement::from_slice(bytes_of(ANNOUNCEMENT));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->accord_payload || a->supersedes);
  EXPECT_TRUE(a->evidence_refs.empty() && a->accord_signatures.empty());
  // 1767225600 is 2026-01-01T00:00:00Z, which shows that the +02:00 offset was subtracted on
  // reading.
  EXPECT_EQ(a->expires_at, Timestamp::from_unix_seconds(1767225600));
  // In array form the elements follow the member order, with null for the two unset optionals. The
  // expiry is the eighth and last required one; the lists after it may be missing, so eight
  // elements equal the object form and seven are too few.
  auto eight = FederationAnnouncement::from_slice(
      bytes_of(R"(["urgent","deprecation","t","b","root_wa",null,null,"2026-01-01T00:00:00Z"])"));
  ASSERT_TRUE(eight);
  EXPECT_EQ(*eight, *a);
  auto seven =
      FederationAnnouncement::from_slice(bytes_of(R"(["urgent","deprecation","t","b","root_wa",null,null])"));
  ASSERT_FALSE(seven);
  EXPECT_NE(seven.error().message.find("invalid length 7"), std::string::npos);
  // One signature comes as an array and one as an object, and both forms may share a list. The two
  // carry the same key id and both are kept: reading does not remove duplicates.
  auto signatures = FederationAnnouncement::from_slice(bytes_of(
      ANNOUNCEMENT.substr(0, ANNOUNCEMENT.size() - 1) +
      R"(,"accord_payload":null,"supersedes":null,"accord_signatures":[["k","s1"],{"key_id":"k","signature_ed25519_base64":"s2"}]})"));
  ASSERT_TRUE(signatures) << signatures.error().text();
  EXPECT_EQ(signatures->accord_signatures.size(), 2u);
}

struct RefusedMember {
  const char* name;
  const char* member;
};

// The list members may be absent, which reads as empty, but may not be null, unlike
// `accord_payload` and `supersedes`.
const std::vector<RefusedMember>& refused_members() {
  static const std::vector<RefusedMember> cases = {
      {"null evidence_refs", R"("evidence_refs":null)"},
      {"null accord_signatures", R"("accord_signatures":null)"},
      {"a payload byte past 255", R"("accord_payload":{"payload_bytes":[256]})"},
      {"a date without its time", R"("expires_at":"2026-01-01")"},
  };
  return cases;
}

class AnnouncementsRefusedMembers : public ::testing::TestWithParam<RefusedMember> {};

// The base text loses its brace and gains the row's member, for example
// `...,"evidence_refs":null}`, so the rest of the announcement stays valid.
TEST_P(AnnouncementsRefusedMembers, ReadForms) {
  const std::string text = ANNOUNCEMENT.substr(0, ANNOUNCEMENT.size() - 1) + "," + GetParam().member + "}";
  EXPECT_FALSE(FederationAnnouncement::from_slice(bytes_of(text)));
}

INSTANTIATE_TEST_SUITE_P(Rows, AnnouncementsRefusedMembers, ::testing::ValuesIn(refused_members()),
                         morva::test::row_names(refused_members(), &RefusedMember::name));

// The expected bytes are built by hand, so a change of order, width or length prefix in the signed
// layout fails here. Signatures made over the old layout would no longer verify after such a
// change.
TEST(Announcements, AccordSigningBytes) {
  FederationAnnouncement a = *FederationAnnouncement::from_slice(bytes_of(ANNOUNCEMENT));
  const Bytes bytes = a.accord_signing_bytes();
  Bytes expected(ANNOUNCEMENT_ACCORD_TAG.begin(), ANNOUNCEMENT_ACCORD_TAG.end());
  auto append = [&](const Bytes& b) { expected.insert(expected.end(), b.begin(), b.end()); };
  // Each text is preceded by its length as eight bytes, so neighbouring fields cannot run into
  // each other: "ab" then "c" differs from "a" then "bc".
  auto text = [&](std::string_view s) {
    append(be64(s.size()));
    expected.insert(expected.end(), s.begin(), s.end());
  };
  text("urgent");
  // The kind is signed as its JSON text, quotes included, so its length is 13 and not 11. Priority
  // and authority class go in as bare names.
  text("\"deprecation\"");
  text("t");
  text("b");
  text("root_wa");
  // The two absent optionals, `accord_payload` and `supersedes`, each take a single zero byte.
  expected.push_back(0);
  expected.push_back(0);
  // The expiry goes in as milliseconds, 1000 times the 1767225600 seconds seen above.
  append(be64(1767225600000ull));
  append(be64(0));
  EXPECT_EQ(bytes, expected);

  a.accord_signatures.push_back({"k", "sig"});
  // Signatures are not part of what is signed, so adding one leaves the bytes as they were and a
  // further holder signs the same message.
  EXPECT_EQ(a.accord_signing_bytes(), bytes);

  a.kind = announcement_kind::Custom{"a\"b\nc"};
  a.accord_payload = AccordCarrier{{1, 2}, std::nullopt};
  // Minus one second plus half a second is -500 ms. The cast below gives its two's complement,
  // eight bytes ending in 0xFE 0x0C.
  a.expires_at = *Timestamp::from_unix(-1, 500'000'000);
  const Bytes custom = a.accord_signing_bytes();
  const std::string as_text(custom.begin(), custom.end());
  EXPECT_NE(as_text.find(R"({"custom":"a\"b\nc"})"), std::string::npos);
  // A present payload is a 0x01 byte, an eight-byte length and the JSON. That JSON has 23
  // characters, hence 0x17. The zeros are added as a counted string because a literal would end at
  // its first NUL.
  EXPECT_NE(as_text.find(std::string("\x01") + std::string(7, '\0') + "\x17" + R"({"payload_bytes":[1,2]})"),
            std::string::npos);
  const Bytes minus_500 = be64(static_cast<std::uint64_t>(-500));
  EXPECT_NE(std::search(custom.begin(), custom.end(), minus_500.begin(), minus_500.end()), custom.end());
}

// Reading leaves the hash text undecoded, so "not base64" is accepted here and fails only when
// `canonical_bytes` needs the 32 bytes.
TEST(Attestations, ReadAndValueForms) {
  const std::string text =
      R"({"announcement_id":"a","announcement_canonical_hash_base64":"not base64","peer_key_id":"p",)"
      R"("peer_pubkey_ed25519_base64":"k","received_at":"2026-01-02T05:04:05+02:00","transport_id":"tcp_tls",)"
      R"("signature_classical_base64":"s","signature_pqc_base64":null})";
  auto a = DeliveryAttestation::from_slice(bytes_of(text));
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_FALSE(a->signature_pqc_base64);
  // The input has eight members; the null post-quantum signature is left out of the value, leaving
  // seven. The time is also rewritten in UTC, from 05:04:05+02:00 to 03:04:05Z.
  EXPECT_EQ(a->to_value().as_object().size(), 7u);
  EXPECT_EQ(a->to_value().find("received_at")->as_string(), "2026-01-02T03:04:05Z");
  EXPECT_FALSE(a->canonical_bytes());
  std::string mesh = text;
  mesh.replace(mesh.find("tcp_tls"), 7, "mesh");
  EXPECT_TRUE(DeliveryAttestation::from_slice(bytes_of(mesh)));

  DeliveryRefusalAttestation r{"a",
                               base64_encode(Bytes(32, 7)),
                               "p",
                               "k",
                               Timestamp{},
                               TransportMedium::Mesh,
                               refusal_reason::NoAccordHoldersConfigured{},
                               "",
                               std::nullopt};
  const std::string value = json::write_compact(r.to_value());
  // Sorted keys put `announcement_canonical_hash_base64` before `announcement_id`, and
  // `refusal_reason` before `refused_at`, whatever the member order. A refusal without members is
  // still an object holding its `kind`.
  EXPECT_LT(value.find("announcement_canonical_hash_base64"), value.find("announcement_id"));
  EXPECT_LT(value.find("refusal_reason"), value.find("refused_at"));
  EXPECT_NE(value.find(R"("refusal_reason":{"kind":"no_accord_holders_configured"})"), std::string::npos);
}

TEST(Attestations, CanonicalBytes) {
  DeliveryRefusalAttestation r{"id",
                               base64_encode(Bytes(32, 7)),
                               "peer",
                               "pk",
                               Timestamp::from_unix_millis(1999),
                               TransportMedium::HttpOverTls,
                               refusal_reason::InsufficientAccordSignatures{1, 3},
                               "",
                               std::nullopt};
  auto bytes = r.canonical_bytes();
  ASSERT_TRUE(bytes);
  const std::string reason = R"({"kind":"insufficient_accord_signatures","found":1,"required":3})";
  // 122 bytes do not vary with the texts; the rest are the lengths of "id", "peer", "pk",
  // "http_over_tls" and the reason's JSON. With 64 characters of reason the total is 207.
  EXPECT_EQ(bytes->size(), 122 + 2 + 4 + 2 + 13 + reason.size());
  r.signature_classical_base64 = "signed";
  r.signature_pqc_base64 = "pq";
  EXPECT_EQ(r.canonical_bytes(), bytes);

  r.announcement_canonical_hash_base64 = base64_encode(Bytes(31, 7));
  EXPECT_EQ(r.canonical_bytes().error().text(),
            "announcement_canonical_hash_base64 must decode to 32 bytes (got 31)");
  // Cutting one character leaves "AAA", which lacks its padding. The decoder refuses it, so the
  // message speaks of base64 and not of a wrong byte count.
  r.announcement_canonical_hash_base64 = "AAAA";
  r.announcement_canonical_hash_base64.pop_back();
  EXPECT_EQ(r.canonical_bytes().error().text().rfind("announcement_canonical_hash_base64 base64: ", 0), 0u);

  DeliveryAttestation a{"id",        base64_encode(Bytes(32, 1)), "peer", "pk",
                        Timestamp{}, TransportMedium::Mesh,       "",     {}};
  auto attested = a.canonical_bytes();
  ASSERT_TRUE(attested);
  EXPECT_EQ(attested->size(), 106 + 2 + 4 + 2 + 4);
  // An all-ones hash makes the forced bits of a version 4 UUID visible: the seventh byte turns
  // from ff into 4f and the ninth into bf.
  EXPECT_EQ(announcement_id_from_hash(Bytes(32, 0xff)), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

// In array form a claim needs its first five elements and the three signature members default to
// empty. The time must keep all 64 bits, which a detour through a double would lose.
TEST(Claims, FountainHoldingAndTokenClaims) {
  auto five = FountainHoldingClaim::deserialize_str_e(R"(["p","c",[],18446744073709551615,1])");
  ASSERT_TRUE(five) << five.error().text();
  EXPECT_TRUE(five->signature.empty() && five->signature_ml_dsa_65.empty() && five->pqc_key_id.empty());
  EXPECT_EQ(five->observed_at_unix_ms, 18446744073709551615ull);
  auto four = FountainHoldingClaim::deserialize_str_e(R"(["p","c",[],1])");
  ASSERT_FALSE(four);
  EXPECT_NE(four.error().message.find("invalid length 4"), std::string::npos);
  for (
      const char* bad :
      {R"({"peer_id":"p","content_id":"c","symbol_ids":[],"observed_at_unix_ms":1,"claim_version":1,"signature":null})",
       R"({"peer_id":"p","content_id":"c","symbol_ids":[-1],"observed_at_unix_ms":1,"claim_version":1})",
       R"({"peer_id":"p","content_id":"c","symbol_ids":[4294967296],"observed_at_unix_ms":1,"claim_version":1})",
       R"({"peer_id":"p","peer_id":"q","content_id":"c","symbol_ids":[],"observed_at_unix_ms":1,"claim_version":1})"}) {
    EXPECT_FALSE(FountainHoldingClaim::deserialize_str_e(bad)) << bad;
  }
  auto jwt = FederationJwtClaims::deserialize_slice_e(
      bytes_of(R"({"iss":"k","sub":"s","iat":1,"exp":2,"aud":null})"));
  ASSERT_TRUE(jwt);
  EXPECT_FALSE(jwt->aud);
  // Both `iss` and `exp` are missing, and the error names `iss`, the first in field order.
  auto missing = FederationJwtClaims::deserialize_slice_e(bytes_of(R"({"sub":"s","iat":1})"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `iss`"), std::string::npos);
  for (const char* bad :
       {R"({"iss":"k","sub":"s","iat":1.5,"exp":2})", R"({"iss":"k","sub":"s","iat":1,"exp":-2})",
        R"({"iss":"k","sub":"s","iat":1,"exp":2,"aud":["a"]})",
        R"({"iss":"k","sub":"s","iat":1,"exp":2} x)"}) {
    EXPECT_FALSE(FederationJwtClaims::deserialize_slice_e(bytes_of(bad))) << bad;
  }
}

}  // namespace
}  // namespace morva::edge::wire
