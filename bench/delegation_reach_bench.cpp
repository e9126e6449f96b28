// Scoped delegation reach over a graph of 10,000 "delegates_to" edges (a binary tree of 10,001
// keys, every edge scoped "moderate" with sub-delegation on): reachable_under_scope from the root
// to the deepest leaf (13 edges), beside a plain breadth-first walk over the same rows that reads
// the same listings (list_attestations_by of each reached key) and follows every "delegates_to"
// edge with no scope, expiry, withdrawal or revocation check. The ratio of the two is the cost of
// the checks. The SQLite database is a WAL file in a scratch directory, opened the way the
// backend opens one.
#include "bench/bench_support.hpp"
#include "persist/federation/admission/admission_checks.hpp"
#include "persist/records/attestations/attestation.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <benchmark/benchmark.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <unistd.h>

namespace store = morva::persist::store;
namespace federation = morva::persist::federation;

namespace {

constexpr int EDGES = 10'000;
constexpr int KEYS = EDGES + 1;

std::string key_name(int n) {
  std::string name = "k";
  name += std::to_string(n);
  return name;
}

// Key i delegates to 2i+1 and 2i+2.
std::string fixture_script() {
  std::string sql = "BEGIN;";
  for (int i = 0; i < KEYS; ++i) {
    const std::string k = key_name(i);
    sql +=
        "INSERT INTO federation_keys (key_id, pubkey_ed25519_base64, algorithm, identity_type, identity_ref, "
        "valid_from, registration_envelope, original_content_hash, scrub_signature_classical, scrub_key_id, "
        "scrub_timestamp, persist_row_hash) VALUES ('" +
        k + "', '" + k +
        "', 'hybrid', 'user', 'ref', '2024-01-01T00:00:00+00:00', '{}', zeroblob(32), 'sig', '" + k +
        "', '2024-01-01T00:00:00+00:00', 'h');";
  }
  for (int e = 0; e < EDGES; ++e) {
    const std::string from = key_name(e / 2);
    const std::string to = key_name(e + 1);
    sql +=
        "INSERT INTO federation_attestations (attestation_id, attesting_key_id, attested_key_id, "
        "attestation_type, asserted_at, attestation_envelope, original_content_hash, "
        "scrub_signature_classical, "
        "scrub_key_id, scrub_timestamp, persist_row_hash) VALUES ('edge-" +
        std::to_string(e) + "', '" + from + "', '" + to +
        "', 'delegates_to', '2024-06-01T00:00:00+00:00', "
        "'{\"scope\":\"moderate\",\"sub_delegation\":true}', CAST('" +
        std::to_string(e) + "' AS BLOB), 'sig', '" + from + "', '2024-06-01T00:00:00+00:00', 'h');";
  }
  return sql + "COMMIT;";
}

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::SqliteBackend> backend;
  std::string error;
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("morva-reach-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto db = morva::bench::migrated_sqlite_db((dir / "reach.db").string());
    if (!db) {
      error = db.error().message();
      return;
    }
    if (auto seeded = db->execute_script(fixture_script()); !seeded) {
      error = seeded.error().message;
      return;
    }
    auto b = store::SqliteBackend::from_connection(std::move(*db));
    if (!b) {
      error = b.error().message();
      return;
    }
    backend = std::move(*b);
  }
  ~Fixture() {
    backend.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

const std::string ROOT = key_name(0);
const std::string LEAF = key_name(KEYS - 1);

void BM_ReachableUnderScope(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto reached = federation::reachable_under_scope(*f.backend, ROOT, LEAF, "moderate", 16);
    if (!reached || !*reached) {
      state.SkipWithError("the leaf was not reached");
      return;
    }
  }
}
BENCHMARK(BM_ReachableUnderScope)->Unit(benchmark::kMillisecond);

// The floor: breadth first over the same listings, stopping at the leaf, nothing checked.
void BM_PlainBreadthFirst(benchmark::State& state) {
  Fixture& f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    std::set<std::string, std::less<>> seen{ROOT};
    std::deque<std::string> queue{ROOT};
    bool found = false;
    while (!queue.empty() && !found) {
      auto rows = f.backend->list_attestations_by(queue.front());
      queue.pop_front();
      if (!rows) {
        state.SkipWithError(rows.error().message().c_str());
        return;
      }
      for (const auto& row : *rows) {
        if (row.attestation_type != "delegates_to") continue;
        if (row.attested_key_id == LEAF) found = true;
        if (seen.insert(row.attested_key_id).second) queue.push_back(row.attested_key_id);
      }
    }
    if (!found) {
      state.SkipWithError("the leaf was not reached");
      return;
    }
  }
}
BENCHMARK(BM_PlainBreadthFirst)->Unit(benchmark::kMillisecond);

}  // namespace
