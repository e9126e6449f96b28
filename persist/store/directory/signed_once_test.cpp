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
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/traces/key_lookup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// Each racer has its own label in LABELS, so the two sizes go together. Each round races over a
// new record, so an earlier round's row cannot decide a later one.
constexpr int RACERS = 4;
constexpr int ROUNDS = 12;
// An hour back in whole seconds, so the records are already in force when they are put.
const Timestamp T0 = Timestamp::from_unix_seconds(Timestamp::now().unix_seconds() - 3600);

// Signs the attestations of these tests. Its public keys are also the ones registered for the ids
// "attester" and "subject".
const HybridSigner& attester() {
  static const HybridSigner s("attester", 0x51);
  return s;
}

// A key record of the older form (its envelope names only the ML-DSA-65 key), under an id of the
// key with the racer's label.
records::KeyRecord older_key(const HybridSigner& key, std::string_view label) {
  records::KeyRecord k;
  // The id depends on the label and the public key together, so one key gets a different id for
  // each label.
  k.key_id = verify::derive_key_id(label, key.ed_public);
  k.pubkey_ed25519_base64 = base64_encode(key.ed_public);
  k.pubkey_ml_dsa_65_base64 = base64_encode(key.pq_public);
  k.algorithm = "hybrid";
  k.identity_type = "agent";
  k.valid_from = T0;
  // Neither the id nor the label appears in what is signed, so records made for different labels
  // carry the same envelope. That makes them one signed record under several ids.
  k.registration_envelope = Json(json::Object{{"pubkey_ml_dsa_65_base64", *k.pubkey_ml_dsa_65_base64}});
  k.scrub_key_id = k.key_id;
  k.scrub_timestamp = T0;
  // The envelope must be final before this call, which fills in the content hash and both
  // signatures from it.
  sign_into(key, k.registration_envelope, k.original_content_hash, k.scrub_signature_classical,
            k.scrub_signature_pqc);
  return k;
}

// An attestation signed over a free-form statement, which names no attestation_id.
records::Attestation older_attestation(int round, int racer) {
  records::Attestation a;
  // Round 3 and racer 2 give an id ending in 000003000002, so no two puts share an id.
  a.attestation_id = fmt::format("00000000-0000-4000-8000-{:06}{:06}", round, racer);
  a.attesting_key_id = "attester";
  a.attested_key_id = "subject";
  a.attestation_type = "scores";
  a.asserted_at = T0;
  a.scrub_key_id = "attester";
  a.scrub_timestamp = T0;
  a.cohort_scope = "species";
  // The score is the round number, so the statement changes from round to round but is the same
  // for every racer within one.
  a.attestation_envelope =
      Json(json::Object{{"kind", "scores"}, {"dimension", "quality:v1"}, {"score", round}});
  sign_into(attester(), a.attestation_envelope, a.original_content_hash, a.scrub_signature_classical,
            a.scrub_signature_pqc);
  return a;
}

// `id` must give exactly the id that `put` stores under for the same round and racer, because the
// race looks for the winner's id in the losers' messages.
struct Kind {
  const char* name;
  // The id racer `racer` puts round `round`'s record under, and the put itself.
  std::function<std::string(int round, int racer)> id;
  std::function<federation::Result<void>(const FederationDirectory&, int round, int racer)> put;
  // How many rows of the store hold round `round`'s record (SQLite, Postgres).
  std::function<std::string(int round)> rows_sqlite;
  // Each backend has its own query since the table prefix and, for attestations, the way a byte
  // value is written differ.
  std::function<std::string(int round)> rows_pg;
};

// The seed byte runs from 0x80 to 0x8b over the twelve rounds. The same round gives the same key
// again, so the id, the put and the row count can each rebuild it.
HybridSigner round_key(int round) { return HybridSigner("racing", static_cast<std::uint8_t>(0x80 + round)); }
// Indexed by racer; the labels must differ, or two racers would put the record under one id and
// the second put would be no conflict.
constexpr const char* LABELS[RACERS] = {"local", "steward", "node", "relay"};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all{
      {"key",
       [](int round, int racer) { return verify::derive_key_id(LABELS[racer], round_key(round).ed_public); },
       [](const FederationDirectory& d, int round, int racer) {
         return d.put_public_key(older_key(round_key(round), LABELS[racer]));
       },
       [](int round) {
         // Counts by public key and not by id, so a second row under any label would be seen.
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
         // Racer 0's hash stands for every racer's, as the envelope does not vary between them.
         // The hash is hex text, which fits straight into SQLite's blob literal.
         return fmt::format(
             "SELECT count(*) FROM federation_attestations WHERE original_content_hash = x'{}'",
             older_attestation(round, 0).original_content_hash);
       },
       [](int round) {
         // The doubled backslash leaves a single one in the SQL, giving Postgres's hex form for
         // bytea.
         return fmt::format(
             "SELECT count(*) FROM morvalens.federation_attestations WHERE original_content_hash = '\\x{}'",
             older_attestation(round, 0).original_content_hash);
       }},
  };
  return all;
}

// Needs at least one store; with fewer stores than racers, the racers share them in turn. The two
// ids are registered first because the attestations name them as attester and subject.
void race(DualBackends& fixture, bool pg, const std::vector<const FederationDirectory*>& stores) {
  for (const char* id : {"attester", "subject"})
    testing::insert_hybrid_key(fixture, pg ? fixture.postgres() : nullptr, id,
                               base64_encode(attester().ed_public), base64_encode(attester().pq_public));
  for (const Kind& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    for (int round = 0; round < ROUNDS; ++round) {
      // Sized before the threads start, so each racer writes its own element and no lock is
      // needed.
      std::vector<federation::Result<void>> outcomes(RACERS);
      // Holds every racer until all four have arrived, so that the puts overlap and do not simply
      // run in the order the threads were created.
      std::latch start(RACERS);
      std::vector<std::thread> racers;
      for (int racer = 0; racer < RACERS; ++racer) {
        // `racer` is captured by value because the loop goes on changing it. The rest is captured
        // by reference, which holds because the threads are joined within the round.
        racers.emplace_back([&, racer] {
          start.arrive_and_wait();
          outcomes[racer] = kind.put(*stores[racer % stores.size()], round, racer);
        });
      }
      // All threads must be done before the outcomes are read and before the latch goes out of
      // scope.
      for (std::thread& t : racers) t.join();
      std::vector<int> stored;
      for (int racer = 0; racer < RACERS; ++racer)
        if (outcomes[racer]) stored.push_back(racer);
      // This has to stop the test, since stored.front() below needs an element.
      ASSERT_EQ(stored.size(), 1u) << "round " << round;
      const std::string held = kind.id(round, stored.front());
      for (int racer = 0; racer < RACERS; ++racer) {
        if (racer == stored.front()) continue;
        ASSERT_FALSE(outcomes[racer].has_value());
        // Losing the race must surface as a conflict; a lock or uniqueness error passed through
        // from the database would fail here.
        EXPECT_EQ(outcomes[racer].error().kind_token(), "federation_conflict")
            << outcomes[racer].error().message();
        // The refusal has to name the winner's id, so the caller learns where the record is held.
        EXPECT_NE(outcomes[racer].error().message().find(held), std::string::npos)
            << outcomes[racer].error().message();
      }
      // The outcomes only say what the callers were told; this asks the store itself for a second
      // row.
      EXPECT_EQ(fixture.text_on(pg, pg ? kind.rows_pg(round) : kind.rows_sqlite(round)), "1");
    }
  }
}

TEST(SignedOnce, RacingPutsUnderSeveralIdsStoreTheRecordOnce) {
  DualBackends fixture;
  {
    SCOPED_TRACE("sqlite");
    // Owns the extra connections, as `stores` holds plain pointers; it must live until the race
    // has ended.
    std::vector<std::shared_ptr<SqliteBackend>> others;
    std::vector<const FederationDirectory*> stores{&fixture.sqlite()};
    // Starts at 1 because the fixture's own backend is already in the list, which makes four
    // stores for four racers. The vector may move its shared pointers as it grows, but the
    // backends they own stay where they are.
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

// A store an older build filled before puts were checked: one signed attestation and one key
// record, each stored again under several ids. After the upgrade marks the copies, every read
// that lists, counts or decides sees the record once, under the id the upgrade kept; a lookup by
// a copy's own id still answers.
constexpr int COPIES = 5;
// The twinned attestation carries this in its evidence_refs, which is how the read by bound
// content finds it.
constexpr std::string_view TWINNED_CONTENT = "content-twinned";

// Copy 0 is the record put through the directory and copies 1 to 5 are the planted ones; copy 5
// has an id ending in 905.
std::string copy_attestation_id(int copy) {
  return fmt::format("00000000-0000-4000-8000-{:012}", 900 + copy);
}
const HybridSigner& twinned_key() {
  static const HybridSigner s("twinned", 0x77);
  return s;
}
std::string copy_key_id(int copy) {
  // One label more than COPIES, since index 0 is the original. Raising COPIES needs more labels
  // here, as missing entries would be null pointers.
  static constexpr const char* labels[COPIES + 1] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot"};
  return verify::derive_key_id(labels[copy], twinned_key().ed_public);
}

records::Attestation twinned_attestation() {
  records::Attestation a = older_attestation(0, 0);
  a.attestation_id = copy_attestation_id(0);
  // The dimension and the evidence reference are chosen so that this one record turns up in the
  // consent revocation list and in the read by bound content, as well as in the lists by key.
  a.attestation_envelope =
      Json(json::Object{{"kind", "scores"},
                        {"dimension", "consent:state:revoked:v1"},
                        {"evidence_refs", json::Array{Json(std::string(TWINNED_CONTENT))}}});
  // The envelope was replaced, so the hash and signatures that older_attestation made no longer
  // match it and must be made again.
  sign_into(attester(), a.attestation_envelope, a.original_content_hash, a.scrub_signature_classical,
            a.scrub_signature_pqc);
  return a;
}
records::KeyRecord twinned_key_record() {
  records::KeyRecord k = older_key(twinned_key(), "alpha");
  // plant_copies_sql picks the row by copy_key_id(0); if "alpha" were not its first label, the
  // script would find no key to copy.
  EXPECT_EQ(k.key_id, copy_key_id(0));
  return k;
}

// Takes the store back to the shape it had before the upgrade, plants the copies an older build
// stored (the key as it arrived, with no expiry), and runs the upgrade's own script.
std::string plant_copies_sql(bool pg) {
  const std::string s = pg ? "morvalens." : "";
  // The indexes and columns go first so that the upgrade can add them again. The temporary tables
  // are made after the columns are gone, so their SELECT * rows have the same columns as the
  // tables they are inserted back into.
  std::string sql = fmt::format(
      "DROP INDEX {0}federation_keys_signed_once; DROP INDEX {0}federation_attestations_signed_once; "
      "ALTER TABLE {0}federation_keys DROP COLUMN duplicate_of; "
      "ALTER TABLE {0}federation_attestations DROP COLUMN duplicate_of; "
      "UPDATE {0}federation_keys SET valid_until = NULL WHERE key_id = '{2}'; "
      "CREATE TEMP TABLE twin_a AS SELECT * FROM {0}federation_attestations WHERE attestation_id = '{1}'; "
      "CREATE TEMP TABLE twin_k AS SELECT * FROM {0}federation_keys WHERE key_id = '{2}'; ",
      s, copy_attestation_id(0), copy_key_id(0));
  // Each turn gives the held row the next id and inserts it again, so the copies differ from the
  // original in their id alone.
  for (int copy = 1; copy <= COPIES; ++copy)
    sql += fmt::format(
        "UPDATE twin_a SET attestation_id = '{1}'; INSERT INTO {0}federation_attestations SELECT * FROM "
        "twin_a; UPDATE twin_k SET key_id = '{2}'; INSERT INTO {0}federation_keys SELECT * FROM twin_k; ",
        s, copy_attestation_id(copy), copy_key_id(copy));
  // Temporary tables last as long as their connection, which can outlive this script, so they are
  // dropped here.
  return sql + "DROP TABLE twin_a; DROP TABLE twin_k;";
}

std::string upgrade_sql(bool pg) {
  const MigrationRunner runner = pg ? postgres_migrations_runner() : sqlite_migrations_runner();
  // Refers into `runner`, which is why the runner is kept in a named variable.
  const auto& all = runner.migrations();
  const auto found = std::ranges::find(all, 110, &Migration::version);
  EXPECT_NE(found, all.end());
  // With no such migration the expectation above has failed already; an empty script avoids
  // reading past the end.
  return found == all.end() ? std::string() : found->sql;
}

void run_script(DualBackends& fixture, bool pg, const std::string& sql) {
  if (!pg) {
    fixture.sqlite_exec(sql);
    return;
  }
  // A failed assertion here leaves only this function, so the caller goes on to its own checks of
  // the marked rows.
  auto conn = fixture.postgres()->pool_get();
  ASSERT_TRUE(conn.has_value()) << conn.error().message();
  auto done = (*conn)->execute_script(sql);
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

// Used as a count before and after. A failed sample records a test failure and counts as 0.
std::uint64_t valid_keys(DualBackends& fixture, bool pg) {
  auto sample =
      pg ? valid_key_sample(*fixture.postgres()) : valid_key_sample(fixture.sqlite(), Timestamp::now());
  EXPECT_TRUE(sample.has_value()) << sample.error().message();
  return sample ? sample->count : 0;
}

// The ids among `rows` that hold the planted record.
template <class Row, class Id>
std::vector<std::string> holding(const federation::Result<std::vector<Row>>& rows, Id id) {
  EXPECT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<std::string> out;
  if (!rows) return out;
  // `id` gives an empty string for a row that is not the planted record. Nothing is deduplicated,
  // so a copy that slips into a read shows up as a second entry.
  for (const Row& r : *rows)
    if (const std::string got = id(r); !got.empty()) out.push_back(got);
  return out;
}

// `ids` runs one read of the directory and `kept` is the only id it may return for the planted
// record.
struct TwinRead {
  const char* name;
  std::function<std::vector<std::string>(const FederationDirectory&)> ids;
  std::string kept;
};

void reads_once(DualBackends& fixture, bool pg, const FederationDirectory& d) {
  for (const char* id : {"attester", "subject"})
    testing::insert_hybrid_key(fixture, pg ? fixture.postgres() : nullptr, id,
                               base64_encode(attester().ed_public), base64_encode(attester().pq_public));
  const records::Attestation attestation = twinned_attestation();
  const records::KeyRecord key = twinned_key_record();
  {
    auto put = d.put_attestation(records::SignedAttestation{attestation});
    ASSERT_TRUE(put) << put.error().message();
  }
  // Taken after the two helper keys are in and before the twinned key is put, so the difference at
  // the end is that key alone.
  const std::uint64_t keys_before = valid_keys(fixture, pg);
  ASSERT_TRUE(d.put_public_key(key));
  auto stored_key = d.lookup_public_key(key.key_id);
  ASSERT_TRUE(stored_key && *stored_key);
  // The reads below ask by the identity type and reference as the store holds them, which need not
  // equal what was put.
  const records::KeyRecord stored = **stored_key;

  // The copies must be in place before the upgrade runs, as it is the upgrade that marks them.
  run_script(fixture, pg, plant_copies_sql(pg));
  run_script(fixture, pg, upgrade_sql(pg));
  const std::string s = pg ? "morvalens." : "";
  // Six rows hold each record, the original and five copies, so five marks mean exactly one was
  // kept. This is checked first so that a failing read below points at the read and not at the
  // marking.
  ASSERT_EQ(fixture.text_on(
                pg, "SELECT count(*) FROM " + s + "federation_attestations WHERE duplicate_of IS NOT NULL"),
            std::to_string(COPIES));
  ASSERT_EQ(
      fixture.text_on(pg, "SELECT count(*) FROM " + s + "federation_keys WHERE duplicate_of IS NOT NULL"),
      std::to_string(COPIES));

  // Matches on the content hash, which the copies share, and returns the id, so a copy is
  // recognised as the same record under another name.
  const auto ours = [&](const records::Attestation& a) {
    return a.original_content_hash == attestation.original_content_hash ? a.attestation_id : std::string();
  };
  const auto our_key = [&](const records::KeyRecord& k) {
    return k.pubkey_ed25519_base64 == key.pubkey_ed25519_base64 ? k.key_id : std::string();
  };
  const std::vector<TwinRead> reads{
      {"attestations about the key",
       [&](const FederationDirectory& dir) { return holding(dir.list_attestations_for("subject"), ours); },
       attestation.attestation_id},
      {"attestations by the attester",
       [&](const FederationDirectory& dir) { return holding(dir.list_attestations_by("attester"), ours); },
       attestation.attestation_id},
      {"attestations binding the content",
       [&](const FederationDirectory& dir) {
         return holding(dir.attestations_binding_content(TWINNED_CONTENT), ours);
       },
       attestation.attestation_id},
      {"consent revocations",
       [&](const FederationDirectory& dir) {
         return holding(dir.list_consent_revocations(std::nullopt), ours);
       },
       attestation.attestation_id},
      {"keys of the identity type",
       [&](const FederationDirectory& dir) {
         return holding(dir.list_keys_by_identity_type(stored.identity_type), our_key);
       },
       key.key_id},
      {"keys of the identity",
       [&](const FederationDirectory& dir) {
         // With no identity reference stored there is nothing to look up, so the entry gives the
         // expected id itself.
         return stored.identity_ref.empty()
                    ? std::vector<std::string>{key.key_id}
                    : holding(dir.lookup_keys_for_identity(stored.identity_ref), our_key);
       },
       key.key_id},
  };
  for (const TwinRead& read : reads) {
    SCOPED_TRACE(read.name);
    // Comparing whole lists catches a copy read beside the kept record, a copy read in its place
    // and an empty answer.
    EXPECT_EQ(read.ids(d), std::vector<std::string>{read.kept});
  }
  // Six rows hold the key but it may count only once; counting the copies too would give
  // keys_before + 6.
  EXPECT_EQ(valid_keys(fixture, pg), keys_before + 1);
  // The kept record arriving again is the identical repeat; a copy's id still answers a lookup.
  EXPECT_TRUE(d.put_attestation(records::SignedAttestation{attestation}));
  auto repeated = d.put_public_key(key);
  EXPECT_TRUE(repeated) << repeated.error().message();
  // The last planted copy, with the id ending in 905, stands for the rest here and in the key
  // lookup below.
  auto copy = d.get_attestation(copy_attestation_id(COPIES));
  ASSERT_TRUE(copy);
  EXPECT_TRUE(copy->has_value());
  auto copy_key = d.lookup_public_key(copy_key_id(COPIES));
  ASSERT_TRUE(copy_key);
  EXPECT_TRUE(copy_key->has_value());
}

TEST(SignedOnce, ARecordAnOlderBuildStoredUnderSeveralIdsIsReadOnce) {
  DualBackends fixture;
  {
    SCOPED_TRACE("sqlite");
    reads_once(fixture, false, fixture.sqlite());
  }
  MORVA_PG_BACKEND_OR_SKIP(fixture, pg);
  SCOPED_TRACE("postgres");
  reads_once(fixture, true, *pg);
}

// The owner's own hand-over of a record its label's row holds: the label steps aside and the
// owner's row goes in as one write. A write that fails between the two (here a trigger refusing the
// insert, as a failing disk would) leaves the label's row as it was and no row under the owner's
// id; the hand-over again, once the store writes, takes the id.
void hand_over_fails_between_its_writes(DualBackends& fixture, bool pg, const FederationDirectory& d) {
  const HybridSigner key("handed", pg ? 0x62 : 0x61);
  // Both records have the same key and the same signed envelope; only the id and the owner flag
  // set them apart.
  const records::KeyRecord label = older_key(key, "steward");
  records::KeyRecord own = older_key(key, "local");
  // This flag makes the put a hand-over. Without it, a second id for the same signed record is
  // refused as a conflict, as in the race.
  own.from_owner = true;
  ASSERT_TRUE(d.put_public_key(label));
  const std::string s = pg ? "morvalens." : "";
  // Gives the row count and the mark as one text: "1:-" is an unmarked row, "0:-" no row, and "1:"
  // followed by an id a row that gave way to that id. The max() makes the query return a line even
  // when no row matches.
  const auto held = [&](const std::string& id) {
    return fixture.text_on(pg, fmt::format("SELECT count(*) || ':' || coalesce(max(duplicate_of), '-') FROM "
                                           "{}federation_keys WHERE key_id = '{}'",
                                           s, id));
  };
  // The trigger comes after the label's put, which it would otherwise refuse. It stops inserts
  // only, so the step that marks the label's row can still go through and has to be undone.
  if (pg) {
    fixture.pg_exec(
        "CREATE FUNCTION morvalens.refuse_key_insert() RETURNS trigger LANGUAGE plpgsql AS "
        "$$ BEGIN RAISE EXCEPTION 'disk I/O error'; END $$");
    fixture.pg_exec(
        "CREATE TRIGGER refuse_key_insert BEFORE INSERT ON morvalens.federation_keys FOR EACH ROW EXECUTE "
        "FUNCTION morvalens.refuse_key_insert()");
  } else {
    // RAISE(ABORT) undoes only the statement that failed and leaves the transaction open, so the
    // label's row returns to its old state only if the put rolls the transaction back.
    fixture.sqlite_exec(
        "CREATE TRIGGER refuse_key_insert BEFORE INSERT ON federation_keys BEGIN SELECT RAISE(ABORT, 'disk "
        "I/O "
        "error'); END");
  }
  auto refused = d.put_public_key(own);
  ASSERT_FALSE(refused);
  // The trigger's own text must come through, which shows the put failed at the insert and not at
  // an earlier check.
  EXPECT_NE(refused.error().message().find("disk I/O error"), std::string::npos) << refused.error().message();
  // Still unmarked: a mark left behind would point at an owner's row that was never written.
  EXPECT_EQ(held(label.key_id), "1:-");
  EXPECT_EQ(held(own.key_id), "0:-");
  // The read itself succeeds and finds no key, so the failed hand-over is not visible through the
  // directory either.
  auto still = d.lookup_public_key(own.key_id);
  ASSERT_TRUE(still);
  EXPECT_FALSE(still->has_value());

  if (pg)
    fixture.pg_exec("DROP TRIGGER refuse_key_insert ON morvalens.federation_keys");
  else
    fixture.sqlite_exec("DROP TRIGGER refuse_key_insert");
  // The same record is put again unchanged, so the failed attempt must have left nothing that
  // blocks it.
  auto taken = d.put_public_key(own);
  EXPECT_TRUE(taken) << taken.error().message();
  // Now both writes are in: the label's row stays but names the owner's id as the one that holds
  // the record, and the owner's row is unmarked.
  EXPECT_EQ(held(label.key_id), "1:" + own.key_id);
  EXPECT_EQ(held(own.key_id), "1:-");
}

TEST(SignedOnce, AHandOverThatFailsBetweenItsWritesLeavesTheLabelsRowAsItWas) {
  DualBackends fixture;
  {
    SCOPED_TRACE("sqlite");
    hand_over_fails_between_its_writes(fixture, false, fixture.sqlite());
  }
  MORVA_PG_BACKEND_OR_SKIP(fixture, pg);
  SCOPED_TRACE("postgres");
  hand_over_fails_between_its_writes(fixture, true, *pg);
}

}  // namespace signed_once_cases
}  // namespace
}  // namespace morva::persist::store
