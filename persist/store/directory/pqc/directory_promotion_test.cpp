// promote_attestation on both backends: a local row signed by its attester, over its envelope with
// what it grants added, becomes a federation row once (that envelope stored, hash recomputed, the
// caller's time in all three time columns); every admission rule of a federation put refuses a
// promotion too, and a refusal leaves the row local.
#include "base/test_rows.hpp"
#include "persist/records/attestations/attestation_inputs.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/store/directory/attestation_emission.hpp"
#include "persist/store/directory/pqc/directory_pqc_completion_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_promotion_cases {

namespace fed = records::federation;
using testing::alice;
using testing::bob;
using testing::BothBackendsTest;
using testing::Signer;

const Timestamp SIGNED_AT = Timestamp::from_unix_micros(1'767'312'000'123'456);

// What the engine passes: the envelope's content hash and both halves by `s`.
struct Signature {
  std::string content_hash;
  std::string classical;
  std::optional<std::string> pqc;
};
Signature sign(const Signer& s, const json::Value& envelope) {
  Signature out;
  out.content_hash = hex_encode(crypto::sha256(testing::canonical_of(envelope)));
  out.classical = testing::classical_b64(s, envelope);
  out.pqc = testing::pqc_b64(s, envelope, out.classical);
  return out;
}

void seed(federation::FederationDirectory& dir) {
  ASSERT_TRUE(dir.put_public_key(testing::signed_key("alice", alice(), true)).has_value());
  ASSERT_TRUE(dir.put_public_key(testing::signed_key("bob", bob(), true)).has_value());
}

// A local row by alice about bob.
std::string local_row(federation::FederationDirectory& dir, std::string type = "scores") {
  records::LocalAttestationInput in;
  in.attesting_key_id = "alice";
  in.attested_key_id = "bob";
  in.attestation_type = std::move(type);
  in.attestation_envelope =
      json::Value(json::Object{{"dimension", json::Value("quality:v1")}, {"score", json::Value(4)}});
  auto id = dir.attestation_insert_local(in);
  EXPECT_TRUE(id.has_value()) << id.error().message();
  return id.value_or("");
}

federation::Result<bool> promote(federation::FederationDirectory& dir, const std::string& id,
                                 const Signature& s, std::string_view scrub_key_id = "alice") {
  std::optional<std::string_view> pqc;
  if (s.pqc) pqc = *s.pqc;
  return dir.promote_attestation(id, s.content_hash, s.classical, pqc, scrub_key_id, SIGNED_AT);
}

class PromotionTest : public BothBackendsTest {};

TEST_F(PromotionTest, ASignedLocalRowIsPromotedOnce) {
  on_both([](federation::FederationDirectory& dir, bool) {
    seed(dir);
    const std::string id = local_row(dir);
    const records::Attestation local = **dir.get_attestation(id);
    EXPECT_EQ(local.tier, records::LOCAL_TIER);
    // What is signed is the envelope with what the row grants (the engine signs the same).
    const json::Value envelope = *promoted_envelope(local);
    EXPECT_EQ(envelope.find("attested_key_id")->as_string(), "bob");
    const Signature s = sign(alice(), envelope);

    auto promoted = promote(dir, id, s);
    ASSERT_TRUE(promoted.has_value()) << promoted.error().message();
    EXPECT_TRUE(*promoted);
    const records::Attestation row = **dir.get_attestation(id);
    EXPECT_EQ(row.tier, records::DEFAULT_TIER);
    EXPECT_EQ(row.original_content_hash, s.content_hash);
    EXPECT_EQ(row.scrub_signature_classical, s.classical);
    EXPECT_EQ(row.scrub_signature_pqc, s.pqc);
    EXPECT_EQ(row.scrub_timestamp, SIGNED_AT);
    EXPECT_EQ(row.pqc_completed_at, SIGNED_AT);
    EXPECT_EQ(row.promoted_at, SIGNED_AT);
    EXPECT_EQ(row.persist_row_hash, *records::compute_row_hash(row));
    EXPECT_EQ(row.attestation_envelope, envelope) << "stored as signed";

    // Already federation: false, and the arguments are not even read.
    auto again = dir.promote_attestation(id, "xyz", "", std::nullopt, "", SIGNED_AT);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_FALSE(*again);
    EXPECT_EQ(**dir.get_attestation(id), row);
  });
}

// What a promotion row passes, made on the backend it runs on.
struct PromotionInputs {
  federation::FederationDirectory& dir;
  const std::string& id;
  const std::string& hard_case;
  const Signature& good;
  const Signature& by_bob;
  const Signature& no_pqc;
  const Signature& other_bytes;
  const Signature& odd_hex;
};

struct RefusedPromotionCase {
  const char* name;
  std::function<federation::Result<bool>(const PromotionInputs&)> promote;
  std::size_t kind;  // index of the expected federation::Error variant
  std::string text_start;
};

const std::vector<RefusedPromotionCase>& refused_promotion_cases() {
  static const std::vector<RefusedPromotionCase> cases = {
      // The signer must be the attester: bob's valid signature does not make alice's row.
      {"scrub key other than the attester",
       [](const PromotionInputs& in) { return promote(in.dir, in.id, in.by_bob, "bob"); },
       fed::Error(fed::FederationTierUnverified{}).index(), ""},
      {"signature by another key",
       [](const PromotionInputs& in) { return promote(in.dir, in.id, in.by_bob); },
       fed::Error(fed::FederationTierUnverified{}).index(), ""},
      {"no post-quantum half", [](const PromotionInputs& in) { return promote(in.dir, in.id, in.no_pqc); },
       fed::Error(fed::FederationTierUnverified{}).index(), ""},
      {"content hash of other bytes",
       [](const PromotionInputs& in) { return promote(in.dir, in.id, in.other_bytes); },
       fed::Error(fed::FederationTierUnverified{}).index(), ""},
      {"odd hex digits", [](const PromotionInputs& in) { return promote(in.dir, in.id, in.odd_hex); },
       fed::Error(fed::InvalidArgument{}).index(),
       "invalid argument: original_content_hash hex: Odd number of digits"},
      {"reserved type prefix",
       [](const PromotionInputs& in) {
         return promote(in.dir, in.hard_case,
                        sign(alice(), *promoted_envelope(**in.dir.get_attestation(in.hard_case))));
       },
       fed::Error(fed::ReservedPrefixEmitterMismatch{}).index(), ""},
      {"unknown row", [](const PromotionInputs& in) { return promote(in.dir, testing::uuid_n(7), in.good); },
       fed::Error(fed::InvalidArgument{}).index(),
       "invalid argument: federation_attestations row 00000000-0000-4000-8000-000000000007 does not exist"},
  };
  return cases;
}

// Every admission rule of a put refuses a promotion, and the row stays local. One set of
// backends for the table: the keys and two local rows written once on each.
class PromotionRefusals : public testing::DualBackendRows<RefusedPromotionCase> {
 protected:
  struct LocalRows {
    std::string id, hard_case;
  };
  static inline std::map<const void*, LocalRows> rows_;
};

TEST_P(PromotionRefusals, EveryAdmissionRuleOfAPutRefusesAPromotion) {
  const RefusedPromotionCase& c = GetParam();
  testing::run_on_both(backends(), [&](federation::FederationDirectory& dir, bool) {
    if (first_use(&dir)) {
      seed(dir);
      const std::string id = local_row(dir);
      rows_[&dir] = {id, local_row(dir, "hard_case:escalation")};
    }
    const std::string& id = rows_[&dir].id;
    const std::string& hard_case = rows_[&dir].hard_case;
    const records::Attestation local = **dir.get_attestation(id);
    const json::Value envelope = *promoted_envelope(local);
    const Signature good = sign(alice(), envelope);
    Signature by_bob = sign(bob(), envelope);
    Signature no_pqc = good;
    no_pqc.pqc.reset();
    Signature other_bytes = good;
    other_bytes.content_hash = std::string(64, 'a');
    Signature odd_hex = good;
    odd_hex.content_hash = "abc";

    const federation::Result<bool> result =
        c.promote({dir, id, hard_case, good, by_bob, no_pqc, other_bytes, odd_hex});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().index(), c.kind) << result.error().message();
    EXPECT_TRUE(result.error().message().starts_with(c.text_start)) << result.error().message();
    EXPECT_EQ(**dir.get_attestation(id), local);
    EXPECT_EQ((*dir.get_attestation(hard_case))->tier, records::LOCAL_TIER);
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, PromotionRefusals, ::testing::ValuesIn(refused_promotion_cases()),
                         morva::test::row_names(refused_promotion_cases(), &RefusedPromotionCase::name));

}  // namespace directory_promotion_cases
}  // namespace
}  // namespace morva::persist::store
