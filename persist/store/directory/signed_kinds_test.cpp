// Every signed kind the directory lists, on both backends, through its put: a record whose column
// that grants something differs from what its owner signed, or is left out of it, is refused
// with a refusal naming the member, and stores nothing; the record as signed is stored. The
// kinds and their members are the directory's own list, so a kind added there runs here too (and
// fails until it has a fixture).
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/federation/signed_envelope_check.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/records/keys/location_proof.hpp"
#include "persist/records/keys/revocation.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace morva::persist::store {
namespace {
namespace signed_kinds_cases {

using federation::FederationDirectory;
using testing::DualBackends;
using verify::testing::HybridSigner;

// An hour ago in whole seconds: records in force now, none dated ahead.
const Timestamp T0 = Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() - 3600);

const HybridSigner& owner() {
  static const HybridSigner s("owner", 0x41);
  return s;
}

// One kind's honest record (a JSON tree of the record), whether a tree reads as one, and its put.
// `n` makes each record new.
struct KindFixture {
  std::function<json::Value(int n)> honest;
  std::function<bool(const json::Value&)> reads;
  std::function<federation::Result<void>(const FederationDirectory&, const json::Value&)> put;
  // Another value for a member whose rewrite by rewritten() another rule would refuse first.
  std::map<std::string_view, json::Value> alternatives{};
};

void sign_into(const json::Value& envelope, std::string& hash, std::string& classical,
               std::optional<std::string>& pqc) {
  verify::testing::sign_into(owner(), envelope, hash, classical, pqc);
}

// The envelope an honest owner signs: its own statement plus what the row grants.
template <class Row>
json::Value signed_envelope(std::string_view kind, const Row& row, json::Object statement) {
  json::Value envelope(std::move(statement));
  federation::add_granted_members(envelope, federation::signed_kind(kind), federation::bound_columns(row));
  return envelope;
}

json::Value key_record(int n) {
  records::KeyRecord k;
  k.key_id = "subject-" + std::to_string(n);
  k.pubkey_ed25519_base64 = base64_encode(owner().ed_public);
  k.algorithm = "hybrid";
  k.identity_type = "user";
  k.identity_ref = "ref-" + k.key_id;
  k.valid_from = T0;
  k.valid_until = T0.checked_add(Duration::from_secs(86'400)).value();
  k.roles = {"observer"};
  k.registration_envelope = signed_envelope(
      "key", k, json::Object{{"key_id", k.key_id}, {"pubkey_ed25519_base64", k.pubkey_ed25519_base64}});
  k.scrub_key_id = k.key_id;
  k.scrub_timestamp = T0;
  sign_into(k.registration_envelope, k.original_content_hash, k.scrub_signature_classical,
            k.scrub_signature_pqc);
  return json::to_value(k);
}

json::Value attestation(int n) {
  records::Attestation a;
  a.attestation_id = fmt::format("00000000-0000-4000-8000-{:012}", n);
  a.attesting_key_id = "owner";
  a.attested_key_id = "peer";
  a.attestation_type = "scores";
  a.weight = 0.5;
  a.asserted_at = T0;
  a.expires_at = T0.checked_add(Duration::from_secs(86'400)).value();
  a.scrub_key_id = "owner";
  a.scrub_timestamp = T0;
  a.subject_key_ids = {"peer"};
  a.cohort_scope = "species";
  a.attestation_envelope =
      signed_envelope("attestation", a, json::Object{{"dimension", "quality:v1"}, {"score", 4}});
  sign_into(a.attestation_envelope, a.original_content_hash, a.scrub_signature_classical,
            a.scrub_signature_pqc);
  return json::to_value(a);
}

json::Value revocation(int n) {
  records::Revocation r;
  r.revocation_id = fmt::format("00000000-0000-4000-8000-{:012}", n);
  r.revoked_key_id = "revoked-" + std::to_string(n);  // registered by the owner
  r.revoking_key_id = "owner";
  r.reason = "compromised";
  // Each later than the last, or the anti-rollback rule refuses it before the binding.
  r.revoked_at = r.effective_at = r.scrub_timestamp = T0.checked_add(Duration::from_secs(n)).value();
  r.scrub_key_id = "owner";
  r.persist_row_hash = "computed";
  r.revocation_envelope = json::Value(json::Object{{"revocation_id", r.revocation_id},
                                                   {"revoked_key_id", r.revoked_key_id},
                                                   {"revoking_key_id", r.revoking_key_id},
                                                   {"reason", *r.reason},
                                                   {"revoked_at", to_rfc3339(r.revoked_at)},
                                                   {"effective_at", to_rfc3339(r.effective_at)},
                                                   {"scrub_timestamp", to_rfc3339(r.scrub_timestamp)}});
  sign_into(r.revocation_envelope, r.original_content_hash, r.scrub_signature_classical,
            r.scrub_signature_pqc);
  return json::to_value(r);
}

json::Value location_proof(int n) {
  records::LocationProof p;
  p.subject_key_id = "owner";
  p.cell_id = "875053970ffffff";
  p.cell_resolution = 7;
  p.asserted_at = T0.checked_add(Duration::from_secs(n)).value();  // one proof per instant
  p.valid_until = T0.checked_add(Duration::from_secs(86'400)).value();
  p.withdrawn_at = p.asserted_at.checked_add(Duration::from_secs(60)).value();
  const json::Value envelope = federation::location_proof_envelope(p);
  std::string hash, classical;
  std::optional<std::string> pqc;
  sign_into(envelope, hash, classical, pqc);
  p.attestation_evidence = federation::location_proof_evidence(envelope, classical, *pqc);
  return json::to_value(p);
}

template <class Record, class Signed>
KindFixture fixture(json::Value (*honest)(int),
                    federation::Result<void> (FederationDirectory::*put)(Signed) const) {
  return {honest, [](const json::Value& tree) { return json::read_value<Record>(tree).has_value(); },
          [put](const FederationDirectory& d, const json::Value& tree) -> federation::Result<void> {
            auto record = json::read_value<Record>(tree);
            if (!record) return std::unexpected(records::federation::invalid_argument(record.error().text()));
            return (d.*put)(Signed{std::move(*record)});
          }};
}

KindFixture with_alternatives(KindFixture f, std::map<std::string_view, json::Value> alternatives) {
  f.alternatives = std::move(alternatives);
  return f;
}

const std::map<std::string_view, KindFixture>& fixtures() {
  static const std::map<std::string_view, KindFixture> all{
      {"key", fixture<records::KeyRecord>(key_record, &FederationDirectory::put_public_key)},
      {"attestation",
       with_alternatives(fixture<records::Attestation>(attestation, &FederationDirectory::put_attestation),
                         {{"cohort_scope", json::Value("biosphere")}})},
      {"revocation", fixture<records::Revocation>(revocation, &FederationDirectory::put_revocation)},
      // A fractional resolution would not read as one.
      {"location_proof", with_alternatives(fixture<records::LocationProof>(
                                               location_proof, &FederationDirectory::put_location_proof),
                                           {{"cell_resolution", json::Value(6)}})},
  };
  return all;
}

// Another value of the member's kind: a time a day later, a number a quarter more, a list with a
// steward in it, a text with something added.
json::Value rewritten(const json::Value& value) {
  if (value.is_number()) return json::Value(*value.as_f64() + 0.25);
  if (value.is_array()) {
    json::Array items = value.as_array();
    items.emplace_back("steward");
    return json::Value(std::move(items));
  }
  if (value.is_string()) {
    if (auto time = parse_rfc3339(value.as_string()))
      return json::Value(to_rfc3339(time->checked_add(Duration::from_secs(86'400)).value()));
    return json::Value(std::string(value.as_string()) + "-forged");
  }
  return json::Value("forged");
}

void check_every_kind(DualBackends& b, PostgresBackend* pg, const FederationDirectory& d) {
  testing::insert_hybrid_key(b, pg, "owner", base64_encode(owner().ed_public),
                             base64_encode(owner().pq_public));
  testing::insert_hybrid_key(b, pg, "peer", base64_encode(owner().ed_public),
                             base64_encode(owner().pq_public));
  for (int n = 1; n <= 40; ++n) {
    const std::string id = "revoked-" + std::to_string(n);
    testing::insert_hybrid_key(b, pg, id, base64_encode(owner().ed_public), base64_encode(owner().pq_public));
  }
  const std::string registrar = std::string("UPDATE ") + (pg ? "morvalens." : "") +
                                "federation_keys SET scrub_key_id = 'owner' WHERE key_id LIKE 'revoked-%'";
  pg ? b.pg_exec(registrar) : b.sqlite_exec(registrar);
  int n = 0;
  for (const federation::SignedKind& kind : federation::signed_kinds()) {
    SCOPED_TRACE(kind.name);
    const auto found = fixtures().find(kind.name);
    ASSERT_NE(found, fixtures().end()) << "no fixture for the signed kind " << kind.name;
    const KindFixture& f = found->second;
    for (const federation::GrantingMember& member : kind.members) {
      SCOPED_TRACE(member.name);
      const json::Value honest = f.honest(++n);
      ASSERT_NE(honest.find(member.name), nullptr) << "the fixture leaves the member out";
      const json::Value& signed_member = *honest.find(member.name);
      std::vector<json::Value> forged;
      json::Value changed = honest;
      const auto alternative = f.alternatives.find(member.name);
      changed.as_object().insert_or_assign(
          member.name, alternative != f.alternatives.end() ? alternative->second : rewritten(signed_member));
      forged.push_back(std::move(changed));
      // Left out of the row: none, never expiring, no roles.
      json::Value dropped = honest;
      dropped.as_object().erase(member.name);
      if (f.reads(dropped)) forged.push_back(std::move(dropped));
      for (const json::Value& row : forged) {
        auto stored = f.put(d, row);
        ASSERT_FALSE(stored.has_value()) << json::write_compact(row);
        EXPECT_NE(stored.error().message().find(fmt::format("`{}`", member.name)), std::string::npos)
            << stored.error().message();
      }
      auto stored = f.put(d, honest);
      EXPECT_TRUE(stored.has_value()) << stored.error().message();
    }
  }
}

TEST(SignedKinds, EveryGrantingColumnIsWhatItsOwnerSigned) {
  DualBackends b;
  {
    SCOPED_TRACE("sqlite");
    check_every_kind(b, nullptr, b.sqlite());
  }
  MORVA_PG_BACKEND_OR_SKIP(b, pg);
  SCOPED_TRACE("postgres");
  check_every_kind(b, pg, *pg);
}

}  // namespace signed_kinds_cases
}  // namespace
}  // namespace morva::persist::store
