// One signed record whose envelope does not sign its id, put at the same moment under several ids
// by several connections to one store (other processes, replication beside a local put), on both
// backends: one id stores it, every other put is refused as a conflict naming the id that holds
// it, and the store holds the record once.
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "morva-verify-core/key_id.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/dual_backend_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace morva::persist::store {
namespace {
namespace signed_once_cases {

using federation::FederationDirectory;
using testing::DualBackends;
using verify::testing::HybridSigner;
using verify::testing::sign_into;
using Json = json::Value;

constexpr int RACERS = 4;
constexpr int ROUNDS = 12;
const Timestamp T0 = Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() - 3600);

const HybridSigner& attester() {
  static const HybridSigner s("attester", 0x51);
  return s;
}

// A key record of the older form (its envelope names only the ML-DSA-65 key), under an id of the
// key with the racer's label.
records::KeyRecord older_key(const HybridSigner& key, std::string_view label) {
  records::KeyRecord k;
  k.key_id = verify::derive_key_id(label, key.ed_public);
  k.pubkey_ed25519_base64 = base64_encode(key.ed_public);
  k.pubkey_ml_dsa_65_base64 = base64_encode(key.pq_public);
  k.algorithm = "hybrid";
  k.identity_type = "agent";
  k.valid_from = T0;
  k.registration_envelope = Json(json::Object{{"pubkey_ml_dsa_65_base64", *k.pubkey_ml_dsa_65_base64}});
  k.scrub_key_id = k.key_id;
  k.scrub_timestamp = T0;
  sign_into(key, k.registration_envelope, k.original_content_hash, k.scrub_signature_classical,
            k.scrub_signature_pqc);
  return k;
}

// An attestation signed over a free-form statement, which names no attestation_id.
records::Attestation older_attestation(int round, int racer) {
  records::Attestation a;
  a.attestation_id = fmt::format("00000000-0000-4000-8000-{:06}{:06}", round, racer);
  a.attesting_key_id = "attester";
  a.attested_key_id = "subject";
  a.attestation_type = "scores";
  a.asserted_at = T0;
  a.scrub_key_id = "attester";
  a.scrub_timestamp = T0;
  a.cohort_scope = "species";
  a.attestation_envelope =
      Json(json::Object{{"kind", "scores"}, {"dimension", "quality:v1"}, {"score", round}});
  sign_into(attester(), a.attestation_envelope, a.original_content_hash, a.scrub_signature_classical,
            a.scrub_signature_pqc);
  return a;
}

struct Kind {
  const char* name;
  // The id racer `racer` puts round `round`'s record under, and the put itself.
  std::function<std::string(int round, int racer)> id;
  std::function<federation::Result<void>(const FederationDirectory&, int round, int racer)> put;
  // How many rows of the store hold round `round`'s record (SQLite, Postgres).
  std::function<std::string(int round)> rows_sqlite;
  std::function<std::string(int round)> rows_pg;
};

HybridSigner round_key(int round) { return HybridSigner("racing", static_cast<std::uint8_t>(0x80 + round)); }
constexpr const char* LABELS[RACERS] = {"local", "steward", "node", "relay"};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all{
      {"key",
       [](int round, int racer) { return verify::derive_key_id(LABELS[racer], round_key(round).ed_public); },
       [](const FederationDirectory& d, int round, int racer) {
         return d.put_public_key(older_key(round_key(round), LABELS[racer]));
       },
       [](int round) {
         return fmt::format("SELECT count(*) FROM federation_keys WHERE pubkey_ed25519_base64 = '{}'",
                            base64_encode(round_key(round).ed_public));
       },
       [](int round) {
         return fmt::format(
             "SELECT count(*) FROM morvalens.federation_keys WHERE pubkey_ed25519_base64 = '{}'",
             base64_encode(round_key(round).ed_public));
       }},
      {"attestation", [](int round, int racer) { return older_attestation(round, racer).attestation_id; },
       [](const FederationDirectory& d, int round, int racer) {
         return d.put_attestation(records::SignedAttestation{older_attestation(round, racer)});
       },
       [](int round) {
         return fmt::format(
             "SELECT count(*) FROM federation_attestations WHERE original_content_hash = x'{}'",
             older_attestation(round, 0).original_content_hash);
       },
       [](int round) {
         return fmt::format(
             "SELECT count(*) FROM morvalens.federation_attestations WHERE original_content_hash = '\\x{}'",
             older_attestation(round, 0).original_content_hash);
       }},
  };
  return all;
}

void race(DualBackends& fixture, bool pg, const std::vector<const FederationDirectory*>& stores) {
  for (const char* id : {"attester", "subject"})
    testing::insert_hybrid_key(fixture, pg ? fixture.postgres() : nullptr, id,
                               base64_encode(attester().ed_public), base64_encode(attester().pq_public));
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    for (int round = 0; round < ROUNDS; ++round) {
      std::vector<federation::Result<void>> outcomes(RACERS);
      std::latch start(RACERS);
      std::vector<std::thread> racers;
      for (int racer = 0; racer < RACERS; ++racer) {
        racers.emplace_back([&, racer] {
          start.arrive_and_wait();
          outcomes[racer] = kind.put(*stores[racer % stores.size()], round, racer);
        });
      }
      for (std::thread& t : racers) t.join();
      std::vector<int> stored;
      for (int racer = 0; racer < RACERS; ++racer)
        if (outcomes[racer]) stored.push_back(racer);
      ASSERT_EQ(stored.size(), 1u) << "round " << round;
      const std::string held = kind.id(round, stored.front());
      for (int racer = 0; racer < RACERS; ++racer) {
        if (racer == stored.front()) continue;
        ASSERT_FALSE(outcomes[racer].has_value());
        EXPECT_EQ(outcomes[racer].error().kind_token(), "federation_conflict")
            << outcomes[racer].error().message();
        EXPECT_NE(outcomes[racer].error().message().find(held), std::string::npos)
            << outcomes[racer].error().message();
      }
      EXPECT_EQ(fixture.text_on(pg, pg ? kind.rows_pg(round) : kind.rows_sqlite(round)), "1");
    }
  }
}

TEST(SignedOnce, RacingPutsUnderSeveralIdsStoreTheRecordOnce) {
  DualBackends fixture;
  {
    SCOPED_TRACE("sqlite");
    std::vector<std::shared_ptr<SqliteBackend>> others;
    std::vector<const FederationDirectory*> stores{&fixture.sqlite()};
    for (int i = 1; i < RACERS; ++i) stores.push_back(others.emplace_back(fixture.another_sqlite()).get());
    race(fixture, false, stores);
  }
  MORVA_PG_BACKEND_OR_SKIP(fixture, pg);
  SCOPED_TRACE("postgres");
  std::vector<std::shared_ptr<PostgresBackend>> others;
  std::vector<const FederationDirectory*> stores{pg};
  for (int i = 1; i < RACERS; ++i) stores.push_back(others.emplace_back(fixture.another_postgres()).get());
  race(fixture, true, stores);
}

}  // namespace signed_once_cases
}  // namespace
}  // namespace morva::persist::store
