// The two admission gates against an in-memory directory: bearer tokens step by step, and
// client certificates read during the handshake then judged by the directory.
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "edge/transport/https_auth.hpp"
#include "edge/transport/https_test_support.hpp"
#include "persist/federation/fake_directory_test_support.hpp"

#include <gtest/gtest.h>

namespace morva::edge {
namespace {

using testing::certificate_der;
using testing::claims_json;
using testing::eddsa_header;
using testing::mint_token;
using testing::seed_of;
namespace ft = persist::federation::testing;
namespace rec = persist::records;

// Runs the bearer-token gate and the client-certificate gate against a fake directory at a fixed
// time. Tables of cases drive most tests: a row mints a token or certificate from a small seed,
// and the gate must give back the key id or refuse with the expected text. The directory registers
// keys made from the same seeds, so a row controls whether its signature or certificate key
// matches. The remaining tests make the directory fail, look at its recorded reads, or check the
// hints that a refusal gives the client. Token times are offsets from this fixed moment, so
// results do not depend on the clock.
const Timestamp NOW = ft::TEST_NOW;
const std::int64_t T = NOW.unix_seconds();

// Derives the stored public key from `seed`, so a token or certificate made with seed_of() of the
// same number matches this row, and one made with a different number does not.
rec::KeyRecord key_row(const std::string& key_id, std::uint8_t seed) {
  rec::KeyRecord row;
  row.key_id = key_id;
  row.identity_type = "agent";
  row.pubkey_ed25519_base64 = base64_encode(*crypto::ed25519_public_from_seed(seed_of(seed)));
  row.valid_from = Timestamp::from_unix_seconds(1'000'000'000);
  return row;
}

// A test builds its own instance, so making a directory call fail or clearing its reads does not
// reach another test. Seeds 1 to 4 belong to "alice", "revoked", "expired" and "broken"; a case
// has to use the matching seed if it means to fail for the row's state and not for its key.
struct Gates {
  std::shared_ptr<ft::FakeDirectory> directory = std::make_shared<ft::FakeDirectory>();
  Gates() {
    directory->keys.push_back(key_row("alice", 1));
    directory->keys.push_back(key_row("revoked", 2));
    directory->keys.push_back(key_row("expired", 3));
    // back() is the row pushed just above, so the two lines must stay together. The key ended 10 s
    // before NOW.
    directory->keys.back().valid_until = Timestamp::from_unix_seconds(T - 10);
    directory->keys.push_back(key_row("broken", 4));
    // Valid base64 of 31 bytes where an Ed25519 public key has 32, so the fault shows in the
    // length check and not in decoding.
    directory->keys.back().pubkey_ed25519_base64 = base64_encode(Bytes(31, 1));
    directory->revoke_key("revoked", Timestamp::from_unix_seconds(T - 100));
  }
  // Acts as the receiving edge "edge-b", the audience good_token() writes into its claims. Without
  // a secret the digest stays empty, and the token alone decides.
  BearerAuth auth(std::optional<std::string> secret = std::nullopt) const {
    BearerAuth a{"edge-b", std::nullopt, directory, std::chrono::seconds(300)};
    // The gate's settings hold a digest of the secret, while bearer() puts the secret itself in
    // the header, so the gate has to hash what it receives before comparing.
    if (secret)
      a.secret_sha256 = bearer_secret_digest(
          ByteView(reinterpret_cast<const std::uint8_t*>(secret->data()), secret->size()));
    return a;
  }
};

// Leaves the secret header out altogether when no secret is given, which is how the tests tell a
// missing secret from a wrong one.
HttpHeaders bearer(const std::string& token, std::optional<std::string> secret = std::nullopt) {
  HttpHeaders h;
  h.fields.emplace_back("Authorization", "Bearer " + token);
  if (secret) h.fields.emplace_back("X-Edge-Bearer-Secret", *secret);
  return h;
}

// With its defaults this is a token that passes: issued 10 s ago, ending in 100 s, signed with the
// seed of "alice". `kid` also goes into the claims, so header and issuer agree; a case that wants
// them to differ calls mint_token() itself.
std::string good_token(std::string_view kid = "alice", std::uint8_t seed = 1, std::int64_t iat = T - 10,
                       std::int64_t exp = T + 100) {
  return mint_token(eddsa_header(kid), claims_json(kid, "edge-b", iat, exp), seed_of(seed));
}

// A prefix is enough because the refusal goes on with a hint about what was expected, which has
// its own test below.
struct BearerCase {
  const char* name;
  HttpHeaders headers;
  std::string reason_prefix;  // empty: accepted as alice
};

const std::vector<BearerCase>& bearer_cases() {
  // Sends any value under a lower-case field name. These rows expect complaints about the value,
  // not about a missing header, so they also show that the name is matched without regard to case.
  // The scheme is not: "bearer " is refused.
  const auto raw = [](std::string value) {
    HttpHeaders h;
    h.fields.emplace_back("authorization", std::move(value));
    return h;
  };
  // Most rows spoil one thing in an otherwise passing token, so the reason names the step that
  // noticed it. The expiry rows stand on both sides of the 60 s leeway: an end 59 s ago passes and
  // one 61 s ago is refused. The lifetime row runs from T - 10 to T + 3600, which is 3,610 s,
  // while the passing token lasts 110 s. The HS256 row names a registered kid, so it gets through
  // the header and lookup steps before its algorithm is refused.
  static const std::vector<BearerCase> cases{
      {"accepted", bearer(good_token()), ""},
      {"exp 59 s ago is inside the leeway", bearer(good_token("alice", 1, T - 200, T - 59)), ""},
      {"no header", HttpHeaders{}, "missing Authorization header"},
      {"non-ASCII", raw("Bearer \xc3\xa9"), "Authorization header not ASCII"},
      {"lower-case scheme", raw("bearer " + good_token()), "Authorization header missing Bearer scheme"},
      {"scheme without space", raw("Bearer"), "Authorization header missing Bearer scheme"},
      {"empty token", raw("Bearer "), "jwt header decode: "},
      {"two spaces", raw("Bearer  " + good_token()), "jwt header decode: "},
      {"unknown algorithm name", bearer(mint_token(R"({"alg":"none","kid":"alice"})", "{}", seed_of(1))),
       "jwt header decode: "},
      {"no kid",
       bearer(mint_token(R"({"alg":"EdDSA"})", claims_json("alice", "edge-b", T, T + 10), seed_of(1))),
       "jwt header missing kid"},
      {"unknown kid", bearer(good_token("nobody")), "federation_keys row missing for kid=nobody"},
      // A kid, issuer or algorithm the client chose is shown escaped: it cannot break the line.
      {"a kid with a line break",
       bearer(mint_token(R"({"alg":"EdDSA","kid":"KIDMARK\nINJECTED line level=ERROR"})",
                         claims_json("alice", "edge-b", T, T + 10), seed_of(1))),
       R"(federation_keys row missing for kid="KIDMARK\nINJECTED line level=ERROR"; expected)"},
      {"revoked kid", bearer(good_token("revoked", 2)),
       "federation key kid=revoked is outside its validity window or revoked"},
      {"expired key", bearer(good_token("expired", 3)),
       "federation key kid=expired is outside its validity window or revoked"},
      {"damaged stored key", bearer(good_token("broken", 4)),
       "directory lookup_public_key: federation_keys.pubkey_ed25519 length != 32 for key_id=broken (got 31)"},
      {"HS256 reaches the lookup, then fails",
       bearer(mint_token(R"({"alg":"HS256","kid":"alice"})", claims_json("alice", "edge-b", T, T + 10),
                         seed_of(1))),
       "jwt decode: InvalidAlgorithm"},
      {"signed by another key", bearer(good_token("alice", 9)), "jwt decode: InvalidSignature"},
      {"exp 61 s ago", bearer(good_token("alice", 1, T - 200, T - 61)), "jwt decode: ExpiredSignature"},
      {"issued in the future", bearer(good_token("alice", 1, T + 120, T + 200)),
       "jwt decode: ImmatureSignature"},
      {"lifetime over the cap", bearer(good_token("alice", 1, T - 10, T + 3600)),
       "jwt decode: InvalidLifetime"},
      {"not before in the future",
       bearer(mint_token(eddsa_header("alice"),
                         R"({"aud":"edge-b","iss":"alice","sub":"alice","iat":)" + std::to_string(T) +
                             R"(,"exp":)" + std::to_string(T + 100) + R"(,"nbf":)" + std::to_string(T + 100) +
                             "}",
                         seed_of(1))),
       "jwt decode: ImmatureSignature"},
      {"no aud",
       bearer(mint_token(eddsa_header("alice"),
                         R"({"iss":"alice","sub":"alice","iat":)" + std::to_string(T) + R"(,"exp":)" +
                             std::to_string(T + 100) + "}",
                         seed_of(1))),
       "jwt decode: Json: missing field `aud`"},
      {"another edge's audience",
       bearer(mint_token(eddsa_header("alice"), claims_json("alice", "edge-c", T, T + 10), seed_of(1))),
       "jwt decode: InvalidAudience"},
      {"an issuer with a line break",
       bearer(mint_token(eddsa_header("alice"),
                         R"({"aud":"edge-b","iss":"al\r\nice","sub":"alice","iat":)" + std::to_string(T) +
                             R"(,"exp":)" + std::to_string(T + 100) + "}",
                         seed_of(1))),
       R"(jwt iss="al\r\nice" does not match kid=alice)"},
      {"issuer differs in case",
       bearer(mint_token(eddsa_header("alice"), claims_json("Alice", "edge-b", T, T + 10), seed_of(1))),
       "jwt iss=Alice does not match kid=alice"},
  };
  return cases;
}

class BearerGateSteps : public ::testing::TestWithParam<BearerCase> {};

TEST_P(BearerGateSteps, StepsInOrderWithTheirReasons) {
  const BearerCase& c = GetParam();
  Gates g;
  auto result = authorize_bearer(g.auth(), c.headers, NOW);
  // ASSERT rather than EXPECT in both branches, because reading the value of a failed result, or
  // the error of a good one, is undefined.
  if (c.reason_prefix.empty()) {
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(*result, "alice");
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), TransportError::Kind::Refused);
    EXPECT_TRUE(result.error().text().starts_with(c.reason_prefix)) << result.error().text();
    // Counted under the step that refused it, whatever else the reason names.
    EXPECT_TRUE(c.reason_prefix.starts_with(bearer_refusal_step(result.error().text())))
        << bearer_refusal_step(result.error().text());
  }
}

// A client that sent the wrong form learns from the refusal what was expected.
TEST(BearerGate, RefusalsOfTheFormSayWhatWasExpected) {
  Gates g;
  const auto raw = [](std::string value) {
    HttpHeaders h;
    h.fields.emplace_back("Authorization", std::move(value));
    return h;
  };
  const std::string hs256 =
      mint_token(R"({"alg":"HS256","kid":"alice"})", claims_json("alice", "edge-b", T, T + 10), seed_of(1));
  // The texts are searched for anywhere in the refusal, since the hint follows the reason that the
  // table above checks by prefix.
  const std::vector<std::pair<HttpHeaders, std::string>> rows{
      {HttpHeaders{}, "expected \"Authorization: Bearer <JWT>\": a compact JWS"},
      {raw("Bearer s3cret"),
       "jwt header decode: InvalidToken: expected three segments; expected "
       "\"Authorization: Bearer <JWT>\""},
      {raw("Token abc"), "signed with Ed25519 by a federation key registered at this edge"},
      {bearer(mint_token(R"({"alg":"EdDSA"})", claims_json("alice", "edge-b", T, T + 10), seed_of(1))),
       "expected the header's kid to name the signing federation key"},
      {bearer(hs256), "jwt decode: InvalidAlgorithm: expected alg EdDSA, got HS256"},
      {bearer(mint_token(eddsa_header("alice"), claims_json("alice", "edge-c", T, T + 10), seed_of(1))),
       "InvalidAudience: expected aud \"edge-b\", the receiving edge's key id"},
      {bearer(good_token("alice", 1, T - 200, T - 61)), "is more than 60 s before now"},
      {bearer(good_token("nobody")), "expected kid to name a federation key registered at this edge"},
      {bearer(good_token("alice", 9)), "by the key registered for kid"},
  };
  for (const auto& [headers, said] : rows) {
    auto result = authorize_bearer(g.auth(), headers, NOW);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().text().find(said), std::string::npos) << result.error().text();
  }
  // The token is good and a secret is configured but not sent, so the secret alone can cause this
  // refusal, and the text must name the header that carries it.
  auto result = authorize_bearer(g.auth("s3cret"), bearer(good_token()), NOW);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("in the header X-Edge-Bearer-Secret beside the token"),
            std::string::npos)
      << result.error().text();
}

// Parameters and test names come from the same table, so a new row gets its own named test without
// a change here.
INSTANTIATE_TEST_SUITE_P(Rows, BearerGateSteps, ::testing::ValuesIn(bearer_cases()),
                         morva::test::row_names(bearer_cases(), &BearerCase::name));

// Tries the right secret, none, and "s3cre", which is the right one less its last letter. The last
// case would pass if the comparison stopped at the shorter length.
TEST(BearerGate, ConfiguredSecretIsRequiredAndCompared) {
  Gates g;
  const auto auth = g.auth("s3cret");
  EXPECT_EQ(*authorize_bearer(auth, bearer(good_token(), "s3cret"), NOW), "alice");
  EXPECT_TRUE(authorize_bearer(auth, bearer(good_token()), NOW)
                  .error()
                  .text()
                  .starts_with("bearer secret missing or wrong; "));
  EXPECT_TRUE(authorize_bearer(auth, bearer(good_token(), "s3cre"), NOW)
                  .error()
                  .text()
                  .starts_with("bearer secret missing or wrong; "));
  // The secret is checked before the directory is asked.
  g.directory->reads.clear();
  EXPECT_FALSE(authorize_bearer(auth, bearer(good_token(), "wrong"), NOW));
  // The accepted call above did read the directory, so the list was cleared first; an empty list
  // now shows that the wrong secret ended the check before a lookup.
  EXPECT_TRUE(g.directory->reads.empty());
}

// The token is one that passes elsewhere, so a directory that cannot answer must lead to a
// refusal, not to acceptance.
TEST(BearerGate, DirectoryFailureIsARefusal) {
  Gates g;
  g.directory->failing.insert("lookup_public_key");
  auto result = authorize_bearer(g.auth(), bearer(good_token()), NOW);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().text().starts_with("directory lookup_public_key: ")) << result.error().text();
}

// `expected` has two uses: the whole key id when the certificate can be read, or the start of the
// refusal when it cannot.
struct CertificateCase {
  const char* name;
  Bytes der;
  std::string expected;  // the key id, or the refusal
};

const std::vector<CertificateCase>& certificate_cases() {
  // The first rows fix how the key id is chosen: the common name comes first, the earlier of two
  // wins, and the email address serves when there is no common name. The flag passed to
  // certificate_der() selects an ECDSA key, which is refused even though the name "alice" is fine.
  static const std::vector<CertificateCase> cases{
      {"common name", certificate_der({{"O", "x"}, {"CN", "alice"}}, false), "alice"},
      {"first of two common names", certificate_der({{"CN", "first"}, {"CN", "second"}}, false), "first"},
      {"email address without common name", certificate_der({{"emailAddress", "bob@x"}}, false), "bob@x"},
      {"neither", certificate_der({{"O", "x"}}, false), "federation cn parse: no CN RDN in subject"},
      {"ECDSA key", certificate_der({{"CN", "alice"}}, true),
       "federation cn parse: client cert SPKI algorithm 1.2.840.10045.2.1 is not Ed25519 (1.3.101.112)"},
      {"not DER", Bytes{0x30, 0x03, 0x01}, "federation cn parse: x509 parse: "},
  };
  return cases;
}

class ClientCertificateRead : public ::testing::TestWithParam<CertificateCase> {};

// No directory takes part here: reading a certificate yields a claim, and whether that key is
// registered is judged separately by verify_client_claim().
TEST_P(ClientCertificateRead, ReadDuringTheHandshake) {
  const CertificateCase& c = GetParam();
  auto claim = read_client_certificate(c.der);
  // The branch follows the outcome, not the row. A certificate that should be refused but is read
  // still fails the test, because its key id is compared with the refusal text.
  if (claim) {
    EXPECT_EQ(claim->key_id, c.expected);
  } else {
    EXPECT_TRUE(claim.error().text().starts_with(c.expected)) << claim.error().text();
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ClientCertificateRead, ::testing::ValuesIn(certificate_cases()),
                         morva::test::row_names(certificate_cases(), &CertificateCase::name));

// Makes the claim that the handshake would hand on, with `seed` deciding the certificate's key. It
// dereferences the result unchecked, so `cn` and `seed` must give a readable certificate.
ClientCertClaim claim_of(const std::string& cn, std::uint8_t seed) {
  return *read_client_certificate(certificate_der({{"CN", cn}}, false, seed_of(seed)));
}

// The same claim is judged twice, first accepted and then with the lookup failing, so the
// directory's failure is the one difference between the results.
TEST(ClientCertificate, JudgedByTheDirectory) {
  Gates g;
  EXPECT_EQ(*verify_client_claim(*g.directory, claim_of("alice", 1), NOW), "alice");
  g.directory->failing.insert("lookup_public_key");
  EXPECT_TRUE(verify_client_claim(*g.directory, claim_of("alice", 1), NOW)
                  .error()
                  .text()
                  .starts_with("directory error: "));
}

// `text` is the complete refusal, not a prefix as in the tables above.
struct RefusedClaim {
  const char* name;
  std::string cn;
  std::uint8_t seed;
  std::string text;
};

const std::vector<RefusedClaim>& refused_claims() {
  // "alice" is registered with seed 1, so seed 7 gives a certificate with the right name and a
  // foreign key. The "revoked" row uses its registered seed 2, so the key matches and the
  // revocation alone is left to refuse it.
  static const std::vector<RefusedClaim> claims{
      {"another key under the name", "alice", 7,
       "client cert CN=alice SPKI does not match federation_keys.pubkey_ed25519_base64"},
      {"not in the directory", "nobody", 1, "client cert CN=nobody not in federation_keys directory"},
      {"revoked", "revoked", 2, "client cert CN=revoked key is outside its validity window or revoked"},
  };
  return claims;
}

class ClientCertificateRefused : public ::testing::TestWithParam<RefusedClaim> {};

TEST_P(ClientCertificateRefused, JudgedByTheDirectory) {
  const RefusedClaim& c = GetParam();
  Gates g;
  // Compared whole, so a change to the wording of these refusals has to be made in the table as
  // well.
  EXPECT_EQ(verify_client_claim(*g.directory, claim_of(c.cn, c.seed), NOW).error().text(), c.text);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClientCertificateRefused, ::testing::ValuesIn(refused_claims()),
                         morva::test::row_names(refused_claims(), &RefusedClaim::name));

}  // namespace
}  // namespace morva::edge
