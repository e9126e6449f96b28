// The node's own emissions with a real hybrid identity and a recording stand-in for the
// directory's admission path: row assembly, defaults, refusals that store nothing, the signatures
// over the canonical bytes, and the two ready-made bodies.
#include "persist/store/directory/attestation_emission.hpp"

#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/test_must.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/store/store_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

namespace morva::persist::store {
namespace {

namespace fed = records::federation;
using records::Attestation;
using records::EmitAttestationInput;

// Shared fixture: two signers from one Ed25519 seed, one with an ML-DSA-65 key beside it and one
// without, and a recorder that takes the place of the store. GoogleTest builds a new instance for
// each test, so recorded rows do not carry over between tests.
class Emission : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)morva::test::write_file(dir_.file("ed.seed"), std::string(32, '\x11'));
    (void)morva::test::write_file(dir_.file("pq.seed"), std::string(32, '\x22'));
    // Both seeds are fixed bytes, so the keys, and the ids derived from them, are the same in each
    // run.
    auto hybrid =
        LocalSigner::from_seed_files({"node", dir_.file("ed.seed"), "node-pq", dir_.file("pq.seed")});
    ASSERT_TRUE(hybrid.has_value()) << hybrid.error().message();
    hybrid_ = *hybrid;
    // The same Ed25519 seed and alias but no post-quantum pair: loading succeeds, and the lack
    // shows only when a hybrid signature is asked for.
    auto classical = LocalSigner::from_seed_files({"node", dir_.file("ed.seed"), std::nullopt, std::nullopt});
    ASSERT_TRUE(classical.has_value());
    classical_only_ = *classical;
  }

  PutAttestation recorder() {
    // The lambda captures the fixture, so it must not outlive the test. It copies each row, which
    // lets a test inspect it after the emission has returned.
    return [this](const Attestation& row) -> std::expected<void, fed::Error> {
      stored_.push_back(row);
      return {};
    };
  }

  testing::TempDir dir_;
  std::shared_ptr<const LocalSigner> hybrid_, classical_only_;
  std::vector<Attestation> stored_;
};

// The attestation type is fixed, whatever the envelope says; tests set the other fields on the
// returned input where they matter.
EmitAttestationInput input_with(json::Value envelope) {
  EmitAttestationInput input;
  input.attestation_type = "scores:quality";
  input.attestation_envelope = std::move(envelope);
  return input;
}

TEST_F(Emission, RowOfASelfAttestation) {
  // "z" is a member the engine knows nothing of; it has to survive into the signed envelope
  // untouched.
  const json::Value envelope(
      json::Object{{"z", json::Value(1)}, {"dimension", json::Value("scores:quality")}});
  auto input = input_with(envelope);
  // An empty scope makes the row take the default, expected below as "federation" in both the row
  // and the envelope.
  input.cohort_scope = "";
  // The weight is set so that the altered copy further down has a signed value to disagree with.
  input.weight = 0.5;
  auto id = emit_attestation(recorder(), *hybrid_, input);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  ASSERT_EQ(stored_.size(), 1u);
  const Attestation& row = stored_[0];
  const std::string me = emitter_key_id(*hybrid_);
  EXPECT_EQ(row.attestation_id, *id);
  EXPECT_TRUE(Uuid::parse(row.attestation_id).has_value());
  EXPECT_EQ(row.attesting_key_id, me);
  // The input names no attested key, so the attester stands in for it.
  EXPECT_EQ(row.attested_key_id, me);
  EXPECT_EQ(row.scrub_key_id, me);
  EXPECT_EQ(row.scrub_timestamp, row.asserted_at);
  EXPECT_EQ(row.pqc_completed_at, row.asserted_at);
  EXPECT_EQ(row.cohort_scope, "federation");
  EXPECT_EQ(row.tier, "federation");
  // Emission leaves this hash empty, and the recorder does not fill it.
  EXPECT_EQ(row.persist_row_hash, "");
  // What the row grants is signed with it: about whom, of what, how much, until when, where.
  json::Value signed_envelope = envelope;
  // The expected envelope is the caller's two members plus these eight. Time and id are taken from
  // the row, as they differ on each run; expires_at is null because the input sets none.
  for (auto& [name, value] :
       json::Object{{"asserted_at", to_rfc3339(row.asserted_at, Rfc3339Form::utc_z_micros)},
                    {"attestation_id", row.attestation_id},
                    {"attested_key_id", me},
                    {"attestation_type", "scores:quality"},
                    {"expires_at", nullptr},
                    {"cohort_scope", "federation"},
                    {"weight", 0.5},
                    {"subject_key_ids", json::Array{}}})
    signed_envelope.as_object().insert_or_assign(name, value);
  // The whole value is compared, so an extra member fails the test just as a missing one does.
  EXPECT_EQ(row.attestation_envelope, signed_envelope);
  // So a peer relaying the row with another weight relays a row its signer did not sign.
  Attestation reweighted = row;
  // Only the column changes; the envelope still says 0.5, and the binding check has to report both
  // numbers.
  reweighted.weight = 0.99;
  const auto rebound = federation::check_signed_kind_binding(federation::signed_kind("attestation"),
                                                             reweighted.attestation_envelope,
                                                             federation::bound_columns(reweighted));
  ASSERT_FALSE(rebound.has_value());
  EXPECT_EQ(rebound.error().reason,
            "attestation_envelope member `weight` is 0.5 but the row's weight is 0.99");

  // The canonical bytes are computed again from the expected envelope and not taken from the
  // emission, so the hash and both signatures are checked against an independent result.
  const Bytes canonical = *verify::jcs_canonical_bytes(signed_envelope);
  EXPECT_EQ(row.original_content_hash, hex_encode(crypto::sha256(canonical)));
  const Bytes ed_signature = *base64_decode(row.scrub_signature_classical);
  const auto& ed_public = hybrid_->public_key();
  EXPECT_TRUE(*crypto::ed25519_verify(ed_public, canonical, ed_signature));
  // The ML-DSA-65 signature covers the canonical bytes followed by the Ed25519 signature, in that
  // order. This ties the two together: over the canonical bytes alone it would not verify.
  Bytes bound = canonical;
  bound.insert(bound.end(), ed_signature.begin(), ed_signature.end());
  const auto pq_public = base64_decode(*hybrid_->local_pqc_public_key().value()).value();
  EXPECT_TRUE(*crypto::mldsa65_verify(pq_public, bound, *base64_decode(*row.scrub_signature_pqc)));
}

struct EmissionInputCase {
  const char* name;
  std::vector<std::string> subjects;
  std::string cohort_scope;
  std::string expected_error;  // "" = stored
};

const std::vector<EmissionInputCase>& emission_input_cases() {
  // One static table serves both the parameters and the test names, which keeps each name with its
  // row; as a function local it is built on first use.
  static const std::vector<EmissionInputCase> cases = {
      {"lower-case subjects pass", {"peer-01", "k9"}, "community", ""},
      {"no subjects pass", {}, "federation", ""},
      {"a capital letter is refused",
       {"peer-01", "Peer-02"},
       "federation",
       "invalid argument: subject_key_ids element must be a canonical lowercase key_id (MC 2.6.3 / §0.6); "
       "got "
       "\"Peer-02\""},
      {"an empty subject is refused",
       {""},
       "federation",
       "invalid argument: subject_key_ids element must be a canonical lowercase key_id (MC 2.6.3 / §0.6); "
       "got \"\""},
  };
  return cases;
}

class EmissionInputs : public Emission, public ::testing::WithParamInterface<EmissionInputCase> {};

TEST_P(EmissionInputs, InputsAndRefusals) {
  const EmissionInputCase& c = GetParam();
  stored_.clear();
  auto input = input_with(json::Value(json::Object{}));
  input.subject_key_ids = c.subjects;
  input.cohort_scope = c.cohort_scope;
  // An explicit attested key, different from the signer's, shows that the self-attestation default
  // does not overwrite it.
  input.attested_key_id = "other-key";
  auto id = emit_attestation(recorder(), *hybrid_, input);
  // Success is mapped to the empty string, so one comparison covers accepted and refused inputs
  // and prints the unexpected message on failure.
  EXPECT_EQ(id ? std::string() : id.error().message(), c.expected_error) << c.name;
  // A refused input must leave no row behind, which shows that the subject check comes before put.
  EXPECT_EQ(stored_.size(), c.expected_error.empty() ? 1u : 0u) << c.name;
  // Refused cases have no row to look at.
  if (!stored_.empty()) {
    EXPECT_EQ(stored_[0].cohort_scope, c.cohort_scope) << c.name;
    EXPECT_EQ(stored_[0].attested_key_id, "other-key") << c.name;
    EXPECT_EQ(stored_[0].subject_key_ids, c.subjects) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, EmissionInputs, ::testing::ValuesIn(emission_input_cases()),
                         morva::test::row_names(emission_input_cases(), &EmissionInputCase::name));

TEST_F(Emission, AClassicalSignerOrARefusedWriteStoresNothing) {
  stored_.clear();
  // The envelope is valid, so the missing post-quantum key is the only reason to fail; the
  // signer's own message sits inside the emission's.
  auto classical = emit_attestation(recorder(), *classical_only_, input_with(json::Value(json::Object{})));
  EXPECT_EQ(
      classical.error().message(),
      "backend: emit_attestation sign_hybrid: PQC local not configured (set local_pqc_key_id + "
      "local_pqc_key_path) — a "
      "conformant federation-tier emit requires a hybrid (Ed25519 + ML-DSA-65) signer (MC 5.3.2.4.3.1)");
  EXPECT_TRUE(stored_.empty());

  // Here signing succeeds and the store refuses. The Conflict comes back without the "backend:
  // emit_attestation" prefix, so put's error is passed on unwrapped.
  auto refused = emit_attestation(
      [](const Attestation&) -> std::expected<void, fed::Error> {
        return std::unexpected(fed::Error(fed::Conflict{"dup"}));
      },
      *hybrid_, input_with(json::Value(json::Object{})));
  EXPECT_EQ(refused.error().message(), "conflicts with existing row: dup");

  // A null signer gives an error and is not dereferenced; the message byte has no influence.
  EXPECT_EQ(sign_hybrid(nullptr, Bytes{1}).error().message(),
            LocalSignerError(LocalSignerError::Kind::NoLocalSigner).message());
}

// The engine dates and names what it emits: a caller's time or id in the envelope (a withdrawal
// dated 2030, an id that is no UUID or one in upper case) is refused and nothing is stored; an
// honest emission is dated by the clock and named by a fresh version 4 UUID, both signed.
TEST_F(Emission, TheCallerChoosesNeitherTheTimeNorTheId) {
  struct Case {
    const char* member;
    const char* value;
  };
  // Well-formed and malformed values are mixed on purpose: the first time is plain RFC 3339, the
  // second has 500 ns below the microsecond, and the last id is a UUID in capitals. All are
  // refused for being there, not for how they read.
  const Case chosen[] = {
      {"asserted_at", "2030-01-01T00:00:00Z"},
      {"asserted_at", "2001-01-01T00:00:00.000000500Z"},
      {"attestation_id", "not-a-uuid"},
      {"attestation_id", "1B4E28BA-2FA1-41D2-883F-0016D3CCA427"},
  };
  for (const Case& c : chosen) {
    SCOPED_TRACE(std::string(c.member) + " " + c.value);
    stored_.clear();
    auto refused = emit_attestation(
        recorder(), *hybrid_,
        input_with(json::Value(json::Object{{"dimension", "q:v1"}, {c.member, json::Value(c.value)}})));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is<fed::InvalidArgument>()) << refused.error().message();
    // The error has to name the offending member in backquotes, so the caller knows which one to
    // remove.
    EXPECT_NE(refused.error().message().find(std::string("`") + c.member + "`"), std::string::npos)
        << refused.error().message();
    EXPECT_TRUE(stored_.empty());
  }
  const Timestamp before = Timestamp::now();
  auto id =
      emit_attestation(recorder(), *hybrid_, input_with(json::Value(json::Object{{"dimension", "q:v1"}})));
  ASSERT_TRUE(id.has_value()) << id.error().message();
  ASSERT_EQ(stored_.size(), 1u);
  auto uuid = Uuid::parse(*id);
  ASSERT_TRUE(uuid.has_value());
  // Parsing and writing the id again must give the same text, which shows it is already in the
  // form Uuid::to_string writes.
  EXPECT_EQ(uuid->to_string(), *id);
  // The high four bits of byte 6 hold the UUID version: a byte of 0x4a, for instance, shifts down
  // to 4.
  EXPECT_EQ(uuid->bytes[6] >> 4, 4);
  // Whole seconds are compared because the signed time carries only microseconds and may fall just
  // before a finer clock reading; at the finer scale the check could fail by chance.
  EXPECT_GE(stored_[0].asserted_at.unix_seconds(), before.unix_seconds());
  EXPECT_EQ(stored_[0].attestation_envelope.find("attestation_id")->as_string(), *id);
  // The row's time must equal the signed text exactly, with no tolerance, since it is read back
  // from that text.
  EXPECT_EQ(*parse_rfc3339(stored_[0].attestation_envelope.find("asserted_at")->as_string()),
            stored_[0].asserted_at);
}

TEST_F(Emission, DelegationBodies) {
  const std::vector<std::string> scope = {"moderate", "review"};
  ASSERT_TRUE(build_delegates_to_attestation(recorder(), *hybrid_, "delegate-1", scope, true).has_value());
  // The target is just a sample id that matches no recorded row; building a withdrawal does not
  // look it up.
  ASSERT_TRUE(
      build_withdraws_delegation(recorder(), *hybrid_, "1b4e28ba-2fa1-41d2-883f-0016d3cca427", "delegate-1")
          .has_value());
  ASSERT_EQ(stored_.size(), 2u);
  EXPECT_EQ(stored_[0].attestation_type, "delegates_to");
  EXPECT_EQ(stored_[0].attested_key_id, "delegate-1");
  // Comparing the compact text fixes the complete set of members and the order of the scope list.
  // Only the time and id are spliced in from the row; the weight is null because no weight was
  // given.
  EXPECT_EQ(
      json::write_compact(stored_[0].attestation_envelope),
      R"({"asserted_at":")" + to_rfc3339(stored_[0].asserted_at, Rfc3339Form::utc_z_micros) +
          R"(","attestation_id":")" + stored_[0].attestation_id +
          R"(","attestation_type":"delegates_to","attested_key_id":"delegate-1","cohort_scope":"federation",)"
          R"("delegate_key_id":"delegate-1","dimension":"self:delegates_to:v1","expires_at":null,)"
          R"("kind":"delegates_to","scope":["moderate","review"],"sub_delegation":true,"subject_key_ids":[],)"
          R"("weight":null})");
  EXPECT_EQ(stored_[1].attestation_type, "withdraws");
  EXPECT_EQ(stored_[1].attested_key_id, "delegate-1");
  // A withdrawal has no dimension and no delegate_key_id; the delegate appears only as
  // attested_key_id.
  EXPECT_EQ(
      json::write_compact(stored_[1].attestation_envelope),
      R"({"asserted_at":")" + to_rfc3339(stored_[1].asserted_at, Rfc3339Form::utc_z_micros) +
          R"(","attestation_id":")" + stored_[1].attestation_id +
          R"(","attestation_type":"withdraws","attested_key_id":"delegate-1","cohort_scope":"federation",)"
          R"("expires_at":null,"kind":"withdraws",)"
          R"("references_attestation_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427",)"
          R"("references_attestation_type":"delegates_to","subject_key_ids":[],"weight":null})");
}

TEST(LocalDerivedKeyId, OnlyFromA32ByteKey) {
  auto key_of = [](int) {
    std::array<std::uint8_t, 32> key{};
    key.fill(3);
    // The alias and public key are handed over directly and both signer pointers are null, so this
    // identity can be named but is not used to sign.
    auto signer = LocalSigner::with_hardware("hw", nullptr, key, std::nullopt, nullptr);
    return signer;
  };
  LocalSignerAdapter adapter(key_of(32));
  // The two sides use separately built signers, so equal ids show that the result depends on alias
  // and key and not on the object.
  EXPECT_EQ(local_derived_key_id(adapter).value(), emitter_key_id(*key_of(32)));

  // The interface has to be implemented in full, but the refusal depends on public_key alone; the
  // other overrides return plain placeholders.
  class WideKey final : public keyring::HardwareSigner {
   public:
    crypto::ClassicalAlgorithm algorithm() const override { return crypto::ClassicalAlgorithm::EcdsaP256; }
    keyring::HardwareType hardware_type() const override { return keyring::HardwareType::SoftwareOnly; }
    // One byte more than the accepted 32 is enough to reach the length error.
    keyring::KeyringResult<Bytes> public_key() const override { return Bytes(33, 1); }
    keyring::KeyringResult<Bytes> sign(ByteView) const override { return Bytes(); }
    keyring::KeyringResult<keyring::PlatformAttestation> attestation() const override {
      return std::unexpected(keyring::KeyringError::unsupported("x"));
    }
    keyring::KeyringResult<void> generate_key(const keyring::KeyGenConfig&) override { return {}; }
    keyring::KeyringResult<bool> key_exists(std::string_view) const override { return false; }
    keyring::KeyringResult<void> delete_key(std::string_view) override { return {}; }
    std::string alias() const override { return "p256"; }
    keyring::StorageDescriptor storage_descriptor() const override { return keyring::StorageInMemory{}; }
  } wide;
  // The leading "classical (Ed25519) sign:" comes from the ClassicalSign kind and the rest is the
  // function's own text, with the size 33 filled in.
  EXPECT_EQ(
      local_derived_key_id(wide).error().message(),
      "classical (Ed25519) sign: local_derived_key_id: signer public_key is 33 bytes, not a 32-byte Ed25519 "
      "key "
      "— the engine's federation signing identity must be Ed25519 (got a non-Ed25519 signer; pass an Ed25519 "
      "local_key_id/local_key_path)");
}

}  // namespace
}  // namespace morva::persist::store
