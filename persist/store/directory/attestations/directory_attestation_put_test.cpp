// put_attestation on both backends from one table: every refusal of the admission pipeline leaves
// the table unchanged, admitted rows are stored with the recomputed row hash and only the rule
// number the withdraws rule gave, a repeated structural composer is idempotent, a repeated
// delegation is not, a record put again under its id is a no-op and another record under a held
// id is Conflict, and only federation-tier submissions are admitted.
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/attestations/row_hash.hpp"
#include "persist/records/keys/family.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/dual_backend_test_support.hpp"
#include "persist/store/sqlite/sqlite_row.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morva::persist::store {
namespace {
namespace directory_attestation_put_cases {

namespace fed = records::federation;
using records::Attestation;
using records::SignedAttestation;
using testing::DualBackends;

// A hybrid identity: Ed25519 and ML-DSA-65 key pairs from one seed.
struct Signer {
  // Both key pairs come from this one seed. It also serves as the Ed25519 signing key: sign()
  // hands it to ed25519_sign as it is.
  std::array<std::uint8_t, 32> seed{};
  std::string ed_pub;
  std::string pq_pub;
  // The whole pair is kept, not just its public half, because sign() needs it for the post-quantum
  // signature.
  crypto::MlDsa65KeyPair pq;

  // All 32 bytes are set to the tag, so the same tag gives the same keys on each call. The table
  // relies on this: key_row("alice", "user", 0xA1) registers the public halves of the keys that
  // alice() signs with, though each of them calls make() on its own.
  static Signer make(std::uint8_t tag) {
    std::array<std::uint8_t, 32> seed{};
    seed.fill(tag);
    auto pair = crypto::mldsa65_keypair_from_seed(seed);
    // Braced initialisers are evaluated left to right, so the public key is encoded before the
    // last initialiser moves the pair away.
    return Signer{seed, base64_encode(*crypto::ed25519_public_from_seed(seed)),
                  base64_encode(crypto::mldsa65_public_key(*pair)), std::move(*pair)};
  }

  // Content hash and both signature halves over the envelope's canonical bytes, the envelope in
  // the signed form (naming the row's id and what it grants); the post-quantum half covers the
  // canonical bytes followed by the Ed25519 signature.
  void sign(Attestation& a) const {
    // This changes the row's envelope, so it has to come before the canonical bytes are taken: the
    // hash and both signatures must cover the added members. The members are taken from the
    // columns as they stand at this moment.
    federation::add_granted_members(a.attestation_envelope, federation::signed_kind("attestation"),
                                    federation::bound_columns(a));
    const Bytes canonical = *verify::jcs_canonical_bytes(a.attestation_envelope);
    a.original_content_hash = hex_encode(crypto::sha256(canonical));
    const auto ed = *crypto::ed25519_sign(seed, canonical);
    a.scrub_signature_classical = base64_encode(ed);
    // The Ed25519 signature is appended to a copy of the canonical bytes, so the post-quantum half
    // holds only beside this very classical half. Two cases of the table swap one half alone and
    // expect the pair to be refused.
    Bytes bound = canonical;
    bound.insert(bound.end(), ed.begin(), ed.end());
    a.scrub_signature_pqc = base64_encode(crypto::mldsa65_sign(pq, bound));
  }
};

// A function-local static: the key pairs are made once, on first use, and shared by the rows of
// the table.
const Signer& alice() {
  static const Signer s = Signer::make(0xA1);
  return s;
}
const Signer& bob() {
  static const Signer s = Signer::make(0xB0);
  return s;
}
const Signer& carol() {
  static const Signer s = Signer::make(0xCA);
  return s;
}
// register_keys registers no key made from tag 0x66, so a signature by this signer matches none of
// the registered keys.
const Signer& mallory() {
  static const Signer s = Signer::make(0x66);
  return s;
}
// The signer of a row: its attester's keys.
const Signer& signer_of(const Attestation& a) {
  // Any attester other than bob and carol is signed for by alice, including the unregistered
  // "ghost" and the empty id. Those rows still carry a complete set of signatures, so their cases
  // turn on the attester id and not on a missing signature.
  if (a.attesting_key_id == "bob") return bob();
  if (a.attesting_key_id == "carol") return carol();
  return alice();
}

const Timestamp T0 = Timestamp::from_unix_seconds(1'767'225'600);  // 2026-01-01T00:00:00Z

// Builds a key row that names itself as its scrub key. The tag must be the one the matching Signer
// uses, or signatures by that signer would not verify under the registered key.
records::KeyRecord key_row(std::string key_id, std::string identity_type, std::uint8_t tag) {
  const Signer s = Signer::make(tag);
  records::KeyRecord k;
  k.key_id = key_id;
  k.pubkey_ed25519_base64 = s.ed_pub;
  k.pubkey_ml_dsa_65_base64 = s.pq_pub;
  k.algorithm = "hybrid";
  k.identity_type = std::move(identity_type);
  k.identity_ref = "ref-" + key_id;
  k.valid_from = T0;
  // The post-quantum key is named in the envelope as well as in its column, so a row without that
  // half has to lose both.
  k.registration_envelope = json::Value(json::Object{{"pubkey_ml_dsa_65_base64", json::Value(s.pq_pub)}});
  k.scrub_signature_classical = "sig";
  k.scrub_key_id = key_id;
  k.scrub_timestamp = T0;
  // Runs after the columns are filled, since the granted members are built from them.
  federation::add_granted_members(k.registration_envelope, federation::signed_kind("key"),
                                  federation::bound_columns(k));
  return k;
}

// alice and bob are users, relay a node, carol a user whose key has no post-quantum half yet; each
// signs with the signer of the same seed. The family fam-a has alice as its one member.
void register_keys(const federation::FederationDirectory& directory) {
  // Inside this function the local row hides the signer function of the same name.
  records::KeyRecord carol = key_row("carol", "user", 0xCA);
  // Column and envelope member are dropped together, so that row and envelope agree that the key
  // has no post-quantum half.
  carol.pubkey_ml_dsa_65_base64.reset();
  carol.registration_envelope.as_object().erase("pubkey_ml_dsa_65_base64");
  // fam-a is registered as a key besides being a family, because an attested key must exist in
  // federation_keys and one case attests about the family itself.
  for (const auto& k : {key_row("alice", "user", 0xA1), key_row("bob", "user", 0xB0),
                        key_row("relay", "node", 0xC0), carol, key_row("fam-a", "user", 0xFA)}) {
    auto stored = directory.put_public_key(k);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
  }
  auto family =
      directory.put_family(records::Family{"fam-a",
                                           "household",
                                           {records::FamilyMember{"alice", T0, std::string("founder")}},
                                           T0,
                                           "quorum:2/3",
                                           true,
                                           ""});
  ASSERT_TRUE(family.has_value()) << family.error().message();
}

// Pads n to twelve digits: uuid_for(1000) gives 00000000-0000-4000-8000-000000001000. That is 36
// characters, so the buffer of 40 has room for the terminator.
std::string uuid_for(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// A "scores" row by alice about bob, not yet signed.
Attestation base_row(std::string id) {
  // Once signed, this row passes the whole pipeline, as the first case of the table checks. The
  // other cases depart from it in a few members or columns, so that an outcome can be put down to
  // those changes.
  Attestation a;
  a.attestation_id = std::move(id);
  a.attesting_key_id = "alice";
  a.attested_key_id = "bob";
  a.attestation_type = "scores";
  a.weight.reset();  // a weight is signed in the envelope (see the signed kinds test)
  a.asserted_at = T0;
  a.attestation_envelope =
      json::Value(json::Object{{"dimension", json::Value("quality:v1")}, {"score", json::Value(4)}});
  // The scrub key has to be the attester. A case that switches the attester switches this too,
  // unless the refusal it expects comes from one of the two ids.
  a.scrub_key_id = "alice";
  a.scrub_timestamp = T0;
  // A value no row hash could have. run_row compares the stored hash with a computed one, so a
  // backend that kept the caller's text would fail there.
  a.persist_row_hash = "caller-supplied";
  return a;
}

// Replaces the envelope as a whole: the dimension and score of base_row are gone unless the new
// members name them again.
void set_envelope(Attestation& a, json::Object envelope) {
  a.attestation_envelope = json::Value(std::move(envelope));
}

// Adds members that name the row's own columns to the envelope (signed afterwards).
void name_columns(Attestation& a) {
  // The values are copied from the columns at the time of the call. A case that changes a column
  // afterwards therefore leaves the envelope naming the old value.
  json::Object& e = a.attestation_envelope.as_object();
  e.insert_or_assign("attestation_id", json::Value(a.attestation_id));
  e.insert_or_assign("attesting_key_id", json::Value(a.attesting_key_id));
  e.insert_or_assign("attested_key_id", json::Value(a.attested_key_id));
  e.insert_or_assign("attestation_type", json::Value(a.attestation_type));
  e.insert_or_assign("asserted_at", json::Value(to_rfc3339(a.asserted_at)));
  // base_row has no expiry, so the assertion time is used for one. The last statement of this
  // function gives the column the same time; without it the envelope would name an expiry the row
  // lacks.
  e.insert_or_assign("expires_at", json::Value(to_rfc3339(a.asserted_at)));
  e.insert_or_assign("scrub_timestamp", json::Value(to_rfc3339(a.scrub_timestamp)));
  a.expires_at = a.asserted_at;
}

// Answers the same score for whatever key and second argument it is asked about, so a case chooses
// the gate's outcome by the number alone.
struct FixedScore final : federation::TrustScoring {
  double value;
  explicit FixedScore(double v) : value(v) {}
  std::expected<double, federation::TrustScoringError> trust_score(std::string_view,
                                                                   std::uint32_t) const override {
    return value;
  }
};

// Knows one dimension and answers nullopt, meaning no schema, for the others. The schema requires
// "score", which base_row's envelope has and an envelope with only a dimension lacks.
struct OneSchema final : federation::SchemaResolver {
  std::expected<std::optional<json::Value>, federation::SchemaResolverError> resolve(
      std::string_view dimension) const override {
    if (dimension != "quality:v1") return std::nullopt;
    return json::parse_text(R"({"type":"object","required":["score"]})").value();
  }
};

// Fails instead of answering nullopt. The two must stay apart: no schema lets a row through, while
// a failed lookup is expected to refuse it as a backend error.
struct BrokenResolver final : federation::SchemaResolver {
  std::expected<std::optional<json::Value>, federation::SchemaResolverError> resolve(
      std::string_view) const override {
    return std::unexpected(
        federation::SchemaResolverError{federation::SchemaResolverError::Kind::BlobMissing, "blob gone"});
  }
};

// The threshold is 0.5 and a score equal to it is admitted: the table expects 0.25 to be refused
// and 0.5 to pass.
void gate_with_score(BackendSettings& s, double score) {
  s.set_admission_gate(
      std::make_shared<const AdmissionGate>(AdmissionGate{std::make_shared<FixedScore>(score), 0.5, 0}));
}

// The outcome of one submission: success (empty token) or the error's token and a part of its text.
struct Expect {
  // Compared for equality with the error's token; an empty one marks a success. The text below
  // need only occur somewhere in the message, so cases can leave out parts that vary, such as a
  // hash.
  std::string token;
  std::string text;
  // Change in the table's row count caused by the case's own submission. A success with 0 is a
  // submission that was accepted but wrote nothing.
  int new_rows = 0;
  std::optional<int> stored_rule;  // success only: the stored withdraws_admission_rule (none: NULL)
};
Expect ok(int new_rows = 1, std::optional<int> rule = std::nullopt) { return {"", "", new_rows, rule}; }
// A refusal fixes the new rows at 0, so each refusing case also checks that nothing was written.
Expect refused(std::string token, std::string text) {
  return {std::move(token), std::move(text), 0, std::nullopt};
}

// The outcome on both backends, or on each when they differ.
struct Outcome {
  // The single argument is copied into sqlite first and moved into postgres second. Members are
  // initialised in the order of their declaration, so swapping the two names there would copy from
  // a string already moved from.
  Outcome(Expect both) : sqlite(both), postgres(std::move(both)) {}  // NOLINT: most cases agree
  Outcome(Expect on_sqlite, Expect on_postgres)
      : sqlite(std::move(on_sqlite)), postgres(std::move(on_postgres)) {}
  Expect sqlite, postgres;
};

// The steps run in this order: first, shape, signing, tamper, settings, submission. What shape
// does is covered by the signature and what tamper does is not. An empty function skips its step.
struct Case {
  std::string name;
  // When set, a first row (built and signed the same way) is stored before the case's own.
  std::function<void(Attestation&)> first;
  // Shapes the case's row before signing; `first` is the stored first row (or null).
  std::function<void(Attestation&, const Attestation* first)> shape;
  // Changes the case's row after signing.
  std::function<void(Attestation&)> tamper;
  std::function<void(BackendSettings&)> settings;
  Outcome expect;
};

Attestation withdraws_of(std::string id, std::string_view referenced_id) {
  // Starts again from base_row, so only the id is carried over and the attester is alice. Callers
  // that want another attester, type or rule number must set it after this call.
  Attestation a = base_row(std::move(id));
  a.attestation_type = "withdraws";
  a.weight.reset();
  set_envelope(
      a, {{"kind", json::Value("withdraws")}, {"references_attestation_id", json::Value(referenced_id)}});
  return a;
}

void delegate_to_relay(Attestation& a, const char* scope) {
  // The delegate is named twice, in the attested key and in the envelope. relay is registered as a
  // node, so the scope decides: "moderate" is refused and "infra:relay" is stored.
  a.attestation_type = "delegates_to";
  a.attested_key_id = "relay";
  a.weight.reset();
  set_envelope(a, {{"delegate_key_id", json::Value("relay")},
                   {"dimension", json::Value("self:delegates_to:v1")},
                   {"scope", json::Value(json::Array{json::Value(scope)})}});
}

std::vector<Case> cases() {
  const std::string inv = "federation_invalid_argument";
  const std::string unverified = "federation_federation_tier_unverified";
  // Each entry lists name, first, shape, tamper, settings and expected outcome by position, so an
  // unused step still needs its empty braces.
  return {
      {"hybrid-complete scores row is stored", {}, {}, {}, {}, ok()},
      {"local tier is refused before any other check",
       {},
       [](Attestation& a, const Attestation*) { a.tier = "local"; },
       {},
       {},
       refused(inv, "admits only tier 'federation' (got 'local')")},
      {"empty attester skips the trust gate and is unknown",
       {},
       [](Attestation& a, const Attestation*) { a.attesting_key_id = ""; },
       {},
       [](BackendSettings& s) { gate_with_score(s, 0.0); },
       refused(inv, "attesting_key_id  does not exist in federation_keys")},
      {"trust gate refuses a low score",
       {},
       {},
       {},
       [](BackendSettings& s) { gate_with_score(s, 0.25); },
       refused("federation_trust_below_threshold",
               "trust score 0.25 for key_id=alice is below threshold 0.5")},
      {"trust gate admits a score at the threshold",
       {},
       {},
       {},
       [](BackendSettings& s) { gate_with_score(s, 0.5); },
       ok()},
      {"unregistered attester",
       {},
       [](Attestation& a, const Attestation*) { a.attesting_key_id = "ghost"; },
       {},
       {},
       refused(inv, "attesting_key_id ghost does not exist in federation_keys")},
      {"morally charged dimension",
       {},
       [](Attestation& a, const Attestation*) { set_envelope(a, {{"dimension", json::Value("harm:v1")}}); },
       {},
       {},
       refused("federation_dimension_rejected", "harm:v1")},
      {"consent record outside scores",
       {},
       [](Attestation& a, const Attestation*) {
         // The row stays valid as to keys and signatures; only the pairing of this type with a
         // consent_record envelope is at odds with the rules.
         a.attestation_type = "vouches";
         set_envelope(a, {{"subject_kind", json::Value("consent_record")}});
       },
       {},
       {},
       refused(inv, "consent_record subject_kind must ride attestation_type='scores'")},
      {"unknown cohort scope",
       {},
       [](Attestation& a, const Attestation*) { a.cohort_scope = "galaxy"; },
       {},
       {},
       refused("federation_cohort_scope_rejected", "galaxy")},
      {"family scope naming a family the attester is not in is out of write scope",
       {},
       [](Attestation& a, const Attestation*) { a.cohort_scope = "family"; },
       {},
       {},
       refused("federation_write_scope_refused", "write-path cohort_scope refused")},
      {"family scope naming the attester's own family is stored",
       {},
       [](Attestation& a, const Attestation*) {
         a.cohort_scope = "family";
         // The attested key says which family the scope means. With base_row's "bob" the same
         // scope is refused, as the case before this one shows; alice is a member of fam-a, so
         // here it is admitted.
         a.attested_key_id = "fam-a";
       },
       {},
       {},
       ok()},
      {"envelope breaking the dimension's schema",
       {},
       [](Attestation& a, const Attestation*) {
         // Only the dimension is left, so the one required member, "score", is missing and the
         // message counts 1 violation.
         set_envelope(a, {{"dimension", json::Value("quality:v1")}});
       },
       {},
       [](BackendSettings& s) { s.set_schema_resolver(std::make_shared<OneSchema>()); },
       refused("federation_envelope_schema_violation",
               "dimension \"quality:v1\" (axis=\"quality\"): 1 violation")},
      {"envelope meeting the dimension's schema",
       {},
       {},
       {},
       [](BackendSettings& s) { s.set_schema_resolver(std::make_shared<OneSchema>()); },
       ok()},
      {"schema resolver failure",
       {},
       {},
       {},
       [](BackendSettings& s) { s.set_schema_resolver(std::make_shared<BrokenResolver>()); },
       refused("federation_backend", "schema resolver: blob gone (schema_resolver_blob_missing)")},
      {"withdraws of another key's row without standing",
       [](Attestation&) {},
       [](Attestation& a, const Attestation* first) {
         // The first row is by alice about bob. This call also resets the attester to alice, so
         // bob has to be put in afterwards. signer_of then picks bob's keys, the signatures are
         // good, and the refusal is left to the withdraws rule.
         a = withdraws_of(a.attestation_id, first->attestation_id);
         a.attesting_key_id = a.scrub_key_id = "bob";
       },
       {},
       {},
       refused("federation_withdraws_not_admitted", "withdraws by issuer \"bob\"")},
      {"delegates_to a node with a non-infra scope",
       {},
       [](Attestation& a, const Attestation*) { delegate_to_relay(a, "moderate"); },
       {},
       {},
       refused("federation_node_agency_forbidden", "relay")},
      {"envelope changed after signing",
       {},
       {},
       [](Attestation& a) { a.attestation_envelope.as_object().insert_or_assign("score", json::Value(5)); },
       {},
       refused(unverified, "original_content_hash mismatch: envelope canonicalizes to ")},
      {"upper-case content hash",
       {},
       {},
       [](Attestation& a) {
         // The digest keeps its value and changes only its spelling, so the comparison is expected
         // to be on the exact text. The cast to unsigned char is needed because toupper is
         // undefined for negative values.
         for (char& c : a.original_content_hash)
           c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       {},
       refused(unverified, "original_content_hash mismatch")},
      {"classical half only, by a key without a post-quantum half",
       {},
       [](Attestation& a, const Attestation*) { a.attesting_key_id = a.scrub_key_id = "carol"; },
       [](Attestation& a) { a.scrub_signature_pqc.reset(); },
       {},
       refused(
           unverified,
           "hybrid-verify: hybrid-pending row rejected by Strict policy (verify_hybrid_pending_rejected)")},
      {"classical half only, by a hybrid key",
       {},
       {},
       [](Attestation& a) { a.scrub_signature_pqc.reset(); },
       {},
       refused(unverified, "(verify_hybrid_pqc_fields_mismatch)")},
      {"both halves, by a key without a post-quantum half",
       {},
       [](Attestation& a, const Attestation*) { a.attesting_key_id = a.scrub_key_id = "carol"; },
       {},
       {},
       refused(unverified, "(verify_hybrid_pqc_fields_mismatch)")},
      {"classical half by another key",
       {},
       {},
       [](Attestation& a) {
         // The copy has the same envelope, so mallory signs the same content. Only her classical
         // half is taken over; the hash and alice's post-quantum half stay.
         Attestation forged = a;
         mallory().sign(forged);
         a.scrub_signature_classical = forged.scrub_signature_classical;
       },
       {},
       refused(
           unverified,
           "hybrid-verify: crypto: Classical signature verification failed: Ed25519 (verify_hybrid_crypto)")},
      {"post-quantum half not bound to the classical half",
       {},
       {},
       [](Attestation& a) {
         // alice signs a copy with score 5, and its post-quantum half is put on the row with score
         // 4. That half is a real signature by the right key, and the hash and classical half
         // still fit the row, so only the binding between the halves is wrong.
         Attestation forged = a;
         forged.attestation_envelope.as_object().insert_or_assign("score", json::Value(5));
         alice().sign(forged);
         a.scrub_signature_pqc = forged.scrub_signature_pqc;
       },
       {},
       refused(unverified, "(verify_hybrid_crypto)")},
      {"attested key not registered",
       {},
       [](Attestation& a, const Attestation*) { a.attested_key_id = "ghost"; },
       {},
       {},
       refused(inv, "FK constraint violated on attestation insert: ")},
      {"scrub key other than the attester",
       {},
       [](Attestation& a, const Attestation*) { a.scrub_key_id = "ghost"; },
       {},
       {},
       refused(unverified,
               "scrub_key_id \"ghost\" is not the attesting key \"alice\" that signed the envelope")},
      {"envelope naming its columns is stored",
       {},
       [](Attestation& a, const Attestation*) { name_columns(a); },
       {},
       {},
       ok()},
      {"attested key changed after signing",
       {},
       [](Attestation& a, const Attestation*) { name_columns(a); },
       [](Attestation& a) { a.attested_key_id = "relay"; },
       {},
       refused(unverified,
               "attestation_envelope member `attested_key_id` is \"bob\" but the row's attested_key_id is "
               "\"relay\"")},
      {"type changed after signing",
       {},
       [](Attestation& a, const Attestation*) { name_columns(a); },
       [](Attestation& a) { a.attestation_type = "vouches"; },
       {},
       refused(unverified, "attestation_envelope member `attestation_type` is \"scores\"")},
      {"assertion time moved after signing",
       {},
       [](Attestation& a, const Attestation*) { name_columns(a); },
       [](Attestation& a) { a.asserted_at = T0.checked_add(Duration::from_secs(1)).value(); },
       {},
       refused(unverified,
               "attestation_envelope member `asserted_at` is \"2026-01-01T00:00:00Z\" but the row's "
               "asserted_at is 2026-01-01T00:00:01Z")},
      {"scrub time moved after signing",
       {},
       [](Attestation& a, const Attestation*) { name_columns(a); },
       [](Attestation& a) { a.scrub_timestamp = T0.checked_add(Duration::from_secs(1)).value(); },
       {},
       refused(unverified, "attestation_envelope member `scrub_timestamp` is \"2026-01-01T00:00:00Z\"")},
      {"expiry moved after signing",
       {},
       [](Attestation& a, const Attestation*) { name_columns(a); },
       [](Attestation& a) { a.expires_at = T0.checked_add(Duration::from_secs(60)).value(); },
       {},
       refused(unverified,
               "attestation_envelope member `expires_at` is \"2026-01-01T00:00:00Z\" but the row's "
               "expires_at is 2026-01-01T00:01:00Z")},
      {"attester named in the envelope is another key",
       {},
       [](Attestation& a, const Attestation*) {
         // Set before signing, so hash and signatures are good and cover the name "bob". The
         // refusal comes from comparing this member with the row's own attester, alice.
         a.attestation_envelope.as_object().insert_or_assign("attesting_key_id", json::Value("bob"));
       },
       {},
       {},
       refused(unverified, "attestation_envelope member `attesting_key_id` is \"bob\"")},
      {"the same record again under its id is a no-op",
       [](Attestation&) {},
       [](Attestation& a, const Attestation* first) { a.attestation_id = first->attestation_id; },
       {},
       {},
       ok(0)},
      {"another record under a held id is refused naming the id",
       [](Attestation&) {},
       [](Attestation& a, const Attestation* first) {
         // The changed score is signed as well, so the row would be admitted under a fresh id. The
         // held id is what makes it a conflict.
         a.attestation_id = first->attestation_id;
         a.attestation_envelope.as_object().insert_or_assign("score", json::Value(5));
       },
       {},
       {},
       refused("federation_conflict", "already exists with different content")},
      {"a row under a held id signed by another attester is refused",
       [](Attestation&) {},
       [](Attestation& a, const Attestation* first) {
         // Attester and scrub key both become bob, so the row is consistent and signed by bob.
         // Were the scrub key left as alice, the row could be refused as unverified before its id
         // mattered.
         a.attestation_id = first->attestation_id;
         a.attesting_key_id = "bob";
         a.attested_key_id = "alice";
         a.scrub_key_id = "bob";
       },
       {},
       {},
       refused("federation_conflict", "already exists with different content")},
      {"caller's rule number is not stored on a scores row",
       {},
       [](Attestation& a, const Attestation*) { a.withdraws_admission_rule = 3; },
       {},
       {},
       ok(1, std::nullopt)},
      {"withdraws of the attester's own row is numbered by rule 1",
       [](Attestation&) {},
       [](Attestation& a, const Attestation* first) {
         a = withdraws_of(a.attestation_id, first->attestation_id);
         // Set after withdraws_of, which would discard it. The caller says 4 and the case expects
         // 1 in the table, so the number has to come from the rule that admitted the row.
         a.withdraws_admission_rule = 4;
       },
       {},
       {},
       ok(1, 1)},
      {"repeated withdraws under a new id writes nothing",
       [](Attestation& a) { a = withdraws_of(a.attestation_id, uuid_for(999'001)); },
       [](Attestation& a, const Attestation*) { a = withdraws_of(a.attestation_id, uuid_for(999'001)); },
       {},
       {},
       ok(0)},
      {"repeated recants under a new id writes nothing",
       [](Attestation& a) {
         // No row is stored under the referenced id: run_row counts its ids up from 1000 and stays
         // far below 999'002. Each pair of repeated rows refers to a number of its own, so rows
         // left by an earlier case cannot pass for the first of the pair.
         a = withdraws_of(a.attestation_id, uuid_for(999'002));
         a.attestation_type = "recants";
       },
       [](Attestation& a, const Attestation*) {
         // Same attester, type and reference as the first row, under a new id. The repeat can thus
         // not be recognised by its id.
         a = withdraws_of(a.attestation_id, uuid_for(999'002));
         a.attestation_type = "recants";
       },
       {},
       {},
       ok(0)},
      {"withdraws of another referenced row is stored",
       [](Attestation& a) { a = withdraws_of(a.attestation_id, uuid_for(999'003)); },
       [](Attestation& a, const Attestation*) { a = withdraws_of(a.attestation_id, uuid_for(999'004)); },
       {},
       {},
       ok(1)},
      {"repeated delegates_to under a new id is stored again",
       [](Attestation& a) { delegate_to_relay(a, "infra:relay"); },
       [](Attestation& a, const Attestation*) { delegate_to_relay(a, "infra:relay"); },
       {},
       {},
       ok(1)},
      // Refused by every store alike, as the one that keeps UUIDs refuses it.
      {"attestation_id that is not a UUID",
       {},
       [](Attestation& a, const Attestation*) { a.attestation_id = "att-x"; },
       {},
       {},
       refused(inv, "attestation_id is not a valid UUID: ")},
  };
}

// What the test reads back: the table's row count and one stored row's hash and rule number.
struct Probe {
  // Both functions use plain SQL and not the directory's own reads, so a fault in those reads
  // cannot hide a wrong write.
  std::function<int()> count;
  std::function<std::pair<std::string, std::optional<int>>(const std::string& id)> row;
};

Probe sqlite_probe(SqliteBackend& backend) {
  // The connection is local to the lambda and given up when it returns. run_row counts before and
  // after the submission, so it must not be held in between.
  return {[&backend] {
            auto conn = backend.lock();
            auto stmt = conn->prepare("SELECT count(*) FROM federation_attestations");
            EXPECT_TRUE(stmt.has_value() && stmt->step().value_or(false));
            return static_cast<int>(stmt->column_int64(0));
          },
          [&backend](const std::string& id) {
            auto conn = backend.lock();
            auto stmt = conn->prepare(
                "SELECT persist_row_hash, withdraws_admission_rule FROM federation_attestations WHERE "
                "attestation_id = ?1");
            EXPECT_TRUE(stmt.has_value());
            // Parameters are numbered from 1 in SQLite, while the columns read below are numbered
            // from 0.
            EXPECT_TRUE(stmt->bind_text(1, id).has_value());
            EXPECT_TRUE(stmt->step().value_or(false)) << "no row " << id;
            std::optional<int> rule;
            // SQLite gives 0 for a NULL read as an integer, so NULL has to be asked for first to
            // tell no rule from a number.
            if (!stmt->column_is_null(1)) rule = static_cast<int>(stmt->column_int64(1));
            return std::pair{std::string(stmt->column_text(0)), rule};
          }};
}

Probe pg_probe(PostgresBackend& backend) {
  return {[&backend] {
            auto conn = backend.pool_get();
            // The value is read as text and turned into a number, here and for the rule number
            // below.
            auto r = (*conn)->execute("SELECT count(*)::int8 FROM morvalens.federation_attestations");
            EXPECT_TRUE(r.has_value());
            return std::stoi(std::string(r->text(0, 0)));
          },
          [&backend](const std::string& id) {
            auto conn = backend.pool_get();
            const PgParam params[] = {PgParam::text(id)};
            auto r = (*conn)->execute(
                "SELECT persist_row_hash, withdraws_admission_rule FROM morvalens.federation_attestations "
                "WHERE attestation_id = $1::uuid",
                params);
            EXPECT_TRUE(r.has_value() && r->rows() == 1) << "no row " << id;
            std::optional<int> rule;
            // The arguments are row, then column: row 0, column 1 is the rule number.
            if (!r->is_null(0, 1)) rule = std::stoi(std::string(r->text(0, 1)));
            return std::pair{std::string(r->text(0, 0)), rule};
          }};
}

// The backends are shared by the whole table, so a gate or resolver set for one case would
// otherwise act on the next.
void reset_settings(BackendSettings& s) {
  s.set_admission_gate(nullptr);
  s.set_schema_resolver(std::make_shared<federation::NoSchemaResolver>());
}

const std::vector<Case>& put_cases() {
  // Built once and kept, since the instantiation takes both the parameters and their names from
  // this table.
  static const std::vector<Case> all = cases();
  return all;
}

// One row of the table on one backend, its rows under ids from `next_id` on.
void run_row(const Case& c, const federation::FederationDirectory& directory, BackendSettings& settings,
             const Probe& probe, bool is_postgres, int& next_id) {
  // Returns void because the fatal ASSERT_* macros can only be used in such functions. One of them
  // ends this function and leaves the test body running.
  std::optional<Attestation> first;
  if (c.first) {
    Attestation f = base_row(uuid_for(next_id++));
    c.first(f);
    // Signed by alice whatever the row says, so a `first` function must leave her as the attester.
    alice().sign(f);
    // Submitted before the case's settings are applied, so a gate or resolver under test does not
    // touch the first row.
    auto stored = directory.put_attestation(SignedAttestation{f});
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    first = std::move(f);
  }
  Attestation a = base_row(uuid_for(next_id++));
  if (c.shape) c.shape(a, first ? &*first : nullptr);
  // The signer is picked after shaping, because shape may have changed the attester.
  signer_of(a).sign(a);
  if (c.tamper) c.tamper(a);
  if (c.settings) c.settings(settings);

  const Expect& expect = is_postgres ? c.expect.postgres : c.expect.sqlite;
  // Taken after the first row was stored, and used as a difference: the table still holds the rows
  // of earlier cases.
  const int before = probe.count();
  auto result = directory.put_attestation(SignedAttestation{a});
  // Done right after the submission and before the first ASSERT, so the settings are put back even
  // when a check below ends the function.
  reset_settings(settings);
  EXPECT_EQ(probe.count() - before, expect.new_rows);
  if (!expect.token.empty()) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind_token(), expect.token) << result.error().message();
    EXPECT_NE(result.error().message().find(expect.text), std::string::npos) << result.error().message();
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // Nothing was written for this submission, so there is no new row whose hash and rule number
  // could be compared.
  if (expect.new_rows == 0) return;
  // Stored with the rule number the withdraws rule gave (or NULL) and the hash of that record.
  Attestation as_stored = a;
  // The caller's number is dropped and the expected one put in before hashing. For the rule 1 case
  // the caller gave 4, so a hash taken over the submitted record instead of the stored one would
  // differ.
  as_stored.withdraws_admission_rule.reset();
  if (expect.stored_rule) as_stored.withdraws_admission_rule = static_cast<std::uint8_t>(*expect.stored_rule);
  const auto [hash, rule] = probe.row(a.attestation_id);
  EXPECT_EQ(rule, expect.stored_rule);
  EXPECT_EQ(hash, *records::compute_row_hash(as_stored));
}

// One set of backends for the table, the keys registered once on each; every row's attestations
// have ids of their own.
class DirectoryAttestationPutRows : public testing::DualBackendRows<Case> {
 protected:
  // Static because gtest makes a new fixture object for each test. One counter serves both
  // backends, so no id is handed out twice in a run.
  static inline int next_id_ = 1000;
};

TEST_P(DirectoryAttestationPutRows, PipelineTable) {
  DualBackends& b = backends();
  {
    SCOPED_TRACE("sqlite");
    if (first_use(&b.sqlite())) register_keys(b.sqlite());
    // The backend is passed twice, once as the directory and once as its settings, since it is
    // both.
    run_row(GetParam(), b.sqlite(), b.sqlite(), sqlite_probe(b.sqlite()), false, next_id_);
  }
  // Comes after the SQLite half, so that half has already run when there is no Postgres backend
  // and the test is skipped here.
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  if (first_use(pg)) register_keys(*pg);
  run_row(GetParam(), *pg, *pg, pg_probe(*pg), true, next_id_);
}

INSTANTIATE_TEST_SUITE_P(Rows, DirectoryAttestationPutRows, ::testing::ValuesIn(put_cases()),
                         morva::test::row_names(put_cases(), &Case::name));

}  // namespace directory_attestation_put_cases
}  // namespace
}  // namespace morva::persist::store
