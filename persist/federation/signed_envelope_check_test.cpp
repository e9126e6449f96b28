// The binding of row columns to their signed envelope: each binding mode on present, null,
// absent and contradicting members, time members compared as instants, number and boolean
// members by JSON type, and the key-row check.
#include "persist/federation/signed_envelope_check.hpp"

#include "base/test_rows.hpp"
#include "persist/federation/registration_test_support.hpp"
#include "persist/records/keys/key_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::federation {
namespace {
namespace signed_envelope_check_cases {

// The binding table writes this instant as "2025-10-09T10:53:20+02:00" and key_row uses it as
// valid_from. The expected texts of both case tables spell it out, so a change here must be
// carried into them.
const Timestamp T = Timestamp::from_unix_seconds(1'760'000'000);  // 2025-10-09T08:53:20Z

// Folds the result into one string, so that accepting and refusing rows share one comparison. The
// field name is fixed as "env", which is why the expected refusals start with that word.
std::string outcome(const json::Value& envelope, const BoundColumn& column) {
  const BoundColumn columns[] = {column};
  auto bound = check_envelope_binding(envelope, "env", columns);
  return bound ? "ok" : bound.error().reason;
}

// The envelope is held by reference, so whatever a case refers to must outlive both the case and
// its copies.
struct BindingModeCase {
  const char* name;
  const json::Value& envelope;
  BoundColumn column;
  std::string expected;
};

// The statics are built once, in the order written: the two envelopes have to exist before the
// cases that refer to them. Later calls return the same vector.
const std::vector<BindingModeCase>& binding_mode_cases() {
  // One member for each JSON type the rows need: `k` a string, `t` a time, `n` null, `x` a number
  // and `f` a boolean. The rows use `z` for an absent member, so no member of that name may be
  // added. `t` is T in another offset: 10:53:20 less two hours is 08:53:20Z.
  static const json::Value named(
      json::Object{{"k", "a"}, {"t", "2025-10-09T10:53:20+02:00"}, {"n", nullptr}, {"x", 1}, {"f", true}});
  static const json::Value not_object("a");  // the rows hold references
  // The two time rows fix the edge of the tolerance: 999 ns off is still the same instant, 1000 ns
  // is another one and prints as .000001Z. In the type rows the kind of the member decides before
  // its value does: the column text "1" against the number 1 is refused as "not a string", not as
  // a difference. std::monostate stands for a column without a value.
  static const std::vector<BindingModeCase> cases = {
      {"required, equal", named, {"k", std::string_view("a"), Binding::required}, "ok"},
      {"required, different",
       named,
       {"k", std::string_view("b"), Binding::required},
       "env member `k` is \"a\" but the row's k is \"b\""},
      {"required, absent", named, {"z", std::string_view("a"), Binding::required}, "env does not carry `z`"},
      {"required, null counts as absent",
       named,
       {"n", std::string_view("a"), Binding::required},
       "env does not carry `n`"},
      {"required, not an object",
       not_object,
       {"k", std::string_view("a"), Binding::required},
       "env is not a JSON object"},
      {"required, not a string",
       named,
       {"x", std::string_view("1"), Binding::required},
       "env member `x` is not a string"},
      {"time, same instant in another offset", named, {"t", T, Binding::required}, "ok"},
      {"time, under a microsecond off (one instant as a store keeps it)",
       named,
       {"t", T.checked_add(Duration::from_nanos(999)).value(), Binding::required},
       "ok"},
      {"time, another instant",
       named,
       {"t", T.checked_add(Duration::from_nanos(1000)).value(), Binding::required},
       "env member `t` is \"2025-10-09T10:53:20+02:00\" but the row's t is 2025-10-09T08:53:20.000001Z"},
      {"time, not a time",
       named,
       {"k", T, Binding::required},
       "env member `k` \"a\" does not read as RFC 3339: input contains invalid characters"},
      {"exact, none and absent", named, {"z", std::monostate{}, Binding::exact}, "ok"},
      {"exact, none and null", named, {"n", std::monostate{}, Binding::exact}, "ok"},
      {"exact, value and absent",
       named,
       {"z", std::string_view("a"), Binding::exact},
       "env does not carry `z` but the row's z is \"a\""},
      {"exact, none and present",
       named,
       {"k", std::monostate{}, Binding::exact},
       "env member `k` is \"a\" but the row's k is none"},
      {"if_present, absent", named, {"z", std::string_view("a"), Binding::if_present}, "ok"},
      {"if_present, not an object", not_object, {"k", std::string_view("b"), Binding::if_present}, "ok"},
      {"if_present, different",
       named,
       {"k", std::string_view("b"), Binding::if_present},
       "env member `k` is \"a\" but the row's k is \"b\""},
      {"number, equal", named, {"x", std::uint64_t{1}, Binding::required}, "ok"},
      {"number, different",
       named,
       {"x", std::uint64_t{2}, Binding::required},
       "env member `x` is 1 but the row's x is 2"},
      {"number, a string member",
       named,
       {"k", std::uint64_t{1}, Binding::required},
       "env member `k` is not a number"},
      {"boolean, equal", named, {"f", true, Binding::required}, "ok"},
      {"boolean, different",
       named,
       {"f", false, Binding::required},
       "env member `f` is true but the row's f is false"},
      {"boolean, a number member", named, {"x", true, Binding::required}, "env member `x` is not a boolean"},
      {"number, absent", named, {"z", std::uint64_t{1}, Binding::required}, "env does not carry `z`"},
  };
  return cases;
}

class EnvelopeBindingModes : public ::testing::TestWithParam<BindingModeCase> {};

TEST_P(EnvelopeBindingModes, ModesAgainstPresentAbsentAndNullMembers) {
  const BindingModeCase& c = GetParam();
  // The whole text is compared, so rewording a refusal means editing the rows here as well.
  EXPECT_EQ(outcome(c.envelope, c.column), c.expected) << c.name;
}

// ValuesIn copies the cases, and the copies still refer to the static envelopes inside
// binding_mode_cases.
INSTANTIATE_TEST_SUITE_P(Rows, EnvelopeBindingModes, ::testing::ValuesIn(binding_mode_cases()),
                         morva::test::row_names(binding_mode_cases(), &BindingModeCase::name));

// The columns are the same whatever envelope is passed, so the envelope alone decides whether the
// row agrees. The ML-DSA-65 column stays unset, and no signature is set because the binding check
// compares columns with members and does not verify one. "ed" is only text to be compared, not a
// usable key.
records::KeyRecord key_row(json::Object envelope) {
  records::KeyRecord k;
  k.key_id = "node-1";
  k.pubkey_ed25519_base64 = "ed";
  k.algorithm = "hybrid";
  k.identity_type = "node";
  k.identity_ref = "ref";
  k.valid_from = T;
  k.registration_envelope = json::Value(std::move(envelope));
  return k;
}

// A registration envelope naming every column of the key row.
json::Object full_envelope() {
  // It names an ML-DSA-65 key that key_row leaves unset, so a row built from the two passes only
  // once that column is filled with "pq".
  return json::Object{
      {"algorithm", "hybrid"},         {"identity_type", "node"},         {"key_id", "node-1"},
      {"pubkey_ed25519_base64", "ed"}, {"pubkey_ml_dsa_65_base64", "pq"}, {"purpose", "federation-peering"},
      {"valid_from", to_rfc3339(T)}};
}

TEST(EnvelopeBinding, KeyRowMustNotContradictItsRegistrationEnvelope) {
  const json::Object full = full_envelope();
  // A first write without the ML-DSA-65 key passes when its envelope names none; one that names a
  // key the row lacks is a hybrid record with its post-quantum half stripped.
  json::Object classical = full;
  classical.erase("pubkey_ml_dsa_65_base64");
  EXPECT_TRUE(check_registration_binding(key_row(classical)).has_value());
  auto stripped = check_registration_binding(key_row(full));
  ASSERT_FALSE(stripped.has_value());
  // The searched text stops before the row's value, so the wording for a column without a key is
  // left open.
  EXPECT_NE(stripped.error().message().find("member `pubkey_ml_dsa_65_base64` is \"pq\" but the row's"),
            std::string::npos)
      << stripped.error().message();
  // An envelope that names nothing signs no id, and "node-1" is not derived from a key.
  auto unsigned_id = check_registration_binding(key_row({}));
  ASSERT_FALSE(unsigned_id.has_value());
  // A derived id ends in a dash and ten characters of a-z or 2-7. "node-1" has one character after
  // its dash, so nothing ties it to the key.
  EXPECT_NE(unsigned_id.error().message().find("key_id \"node-1\" is not derived from its key"),
            std::string::npos)
      << unsigned_id.error().message();
  // The same envelope as in the stripped row, now with the column filled: the lacking key was the
  // sole reason for that refusal.
  auto with_pq = key_row(full);
  with_pq.pubkey_ml_dsa_65_base64 = "pq";
  EXPECT_TRUE(check_registration_binding(with_pq).has_value());
  // An ML-DSA-65 key the signed envelope does not name is refused.
  const testing::HybridSigner own("own", 0x31);
  auto signed_pq = testing::key_row(own, "node-1", "node", own, "node-1");
  // The untouched row has to pass first, so that the refusal below can be put down to the erased
  // member.
  EXPECT_TRUE(check_registration_binding(signed_pq).has_value());
  signed_pq.registration_envelope.as_object().erase("pubkey_ml_dsa_65_base64");
  // Erasing a member changes the bytes that were signed, so the row is signed again and the
  // unnamed key is left as the one thing to refuse.
  testing::sign_row(signed_pq, own);
  auto unnamed = check_registration_binding(signed_pq);
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().message(),
            "scrub-signature verification failed: registration_envelope does not carry "
            "`pubkey_ml_dsa_65_base64`");
}

// `change` is a plain function pointer, so the lambdas in the table cannot capture anything.
struct ContradictionCase {
  const char* name;
  void (*change)(records::KeyRecord&);
  std::string expected;
};

const std::vector<ContradictionCase>& contradiction_cases() {
  // Each case alters one column and leaves the envelope alone. As key_row also lacks the "pq" key
  // its envelope names, a row would be refused even without the change. The expected text is
  // therefore what proves the altered column was caught, and it relies on that column being
  // reported ahead of the ML-DSA-65 one.
  static const std::vector<ContradictionCase> cases = {
      {"another key id", [](records::KeyRecord& k) { k.key_id = "node-2"; },
       "scrub-signature verification failed: registration_envelope member `key_id` is \"node-1\" but the "
       "row's key_id "
       "is \"node-2\""},
      {"another Ed25519 key", [](records::KeyRecord& k) { k.pubkey_ed25519_base64 = "other"; },
       "scrub-signature verification failed: registration_envelope member `pubkey_ed25519_base64` is \"ed\""},
      {"another ML-DSA-65 key", [](records::KeyRecord& k) { k.pubkey_ml_dsa_65_base64 = "other"; },
       "scrub-signature verification failed: registration_envelope member `pubkey_ml_dsa_65_base64` is "
       "\"pq\""},
      {"another identity type", [](records::KeyRecord& k) { k.identity_type = "accord_holder"; },
       "scrub-signature verification failed: registration_envelope member `identity_type` is \"node\""},
      {"earlier validity", [](records::KeyRecord& k) { k.valid_from = Timestamp::from_unix_seconds(0); },
       "scrub-signature verification failed: registration_envelope member `valid_from` is "
       "\"2025-10-09T08:53:20Z\" "
       "but the row's valid_from is 1970-01-01T00:00:00Z"},
  };
  return cases;
}

class EnvelopeBindingContradictions : public ::testing::TestWithParam<ContradictionCase> {};

TEST_P(EnvelopeBindingContradictions, KeyRowMustNotContradictItsRegistrationEnvelope) {
  const ContradictionCase& c = GetParam();
  // A fresh row for each case, so that no change carries over into another.
  auto k = key_row(full_envelope());
  c.change(k);
  auto bound = check_registration_binding(k);
  // This has to stop the test, since error() may not be read from a result that holds success.
  ASSERT_FALSE(bound.has_value()) << c.name;
  // Compared as a prefix, because some cases give only the envelope's half of the sentence and
  // leave out the row's value.
  EXPECT_TRUE(bound.error().message().starts_with(c.expected)) << c.name << ": " << bound.error().message();
  // The kind is checked apart from the text: a contradiction must surface as an invalid signature,
  // not as some other error with similar words.
  EXPECT_EQ(bound.error().kind_token(), "federation_signature_invalid") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, EnvelopeBindingContradictions, ::testing::ValuesIn(contradiction_cases()),
                         morva::test::row_names(contradiction_cases(), &ContradictionCase::name));

}  // namespace signed_envelope_check_cases
}  // namespace
}  // namespace morva::persist::federation
