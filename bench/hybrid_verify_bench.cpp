// Hybrid verification through the engine (the signer's key found through the directory's one
// signing-key lookup, validity window and revocations included, then both signatures checked)
// beside the raw Ed25519 + ML-DSA-65 verification of the same bytes with the keys already held.
// The directory is a SQLite file of 1,000 keys opened the way the backend opens one; the message
// is 512 bytes. The ratio engine / raw is the cost of finding and decoding the key row.
#include "base/encoding.hpp"
#include "base/json/json.hpp"
#include "bench/bench_support.hpp"
#include "bench/key_rows_support.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/canonical_json.hpp"
#include "persist/engine/keys/hybrid_verification.hpp"
#include "persist/records/keys/key_record.hpp"
#include "persist/store/schema/migration_lists.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unistd.h>

namespace keys = morva::persist::engine::keys;
namespace records = morva::persist::records;
namespace store = morva::persist::store;
using morva::Bytes;
using morva::Timestamp;

namespace {

// Number of rows stored before anything is timed; the looked-up signer is taken from the middle,
// so changing this also changes signer_id.
constexpr int DIRECTORY_SIZE = 1'000;

// State shared by both benchmarks. The same signatures are held as raw bytes for the direct calls
// and as base64 text for the engine call, so both paths check identical material.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<store::SqliteBackend> backend;
  Bytes message;
  Bytes ed_public;
  Bytes ml_public;
  Bytes ed_signature;
  Bytes ml_signature;
  std::string ed_signature_b64;
  std::string ml_signature_b64;
  std::string signer_id;

  Fixture() {
    std::random_device rd;
    // The process id plus a random number keeps concurrent or repeated runs from opening each
    // other's database.
    dir = std::filesystem::temp_directory_path() /
          ("morva-hvbench-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(dir);
    auto opened = morva::bench::migrated_sqlite((dir / "store.db").string());
    if (!opened) std::abort();
    backend = std::move(*opened);

    message.assign(512, 0);
    // The cast keeps the low eight bits, giving a repeatable pattern: i = 0 gives 7, i = 1 gives
    // 38, and i = 9 gives 286, stored as 30.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 31 + 7);
    std::array<std::uint8_t, 32> seed{};
    // A fixed seed yields the same key pairs on every run, and it feeds both algorithms.
    seed.fill(0x5a);
    const auto ed_pub = *morva::crypto::ed25519_public_from_seed(seed);
    ed_public.assign(ed_pub.begin(), ed_pub.end());
    auto pair = morva::crypto::mldsa65_keypair_from_seed(seed);
    if (!pair) std::abort();
    ml_public = morva::crypto::mldsa65_public_key(*pair);
    const auto ed_sig = *morva::crypto::ed25519_sign(seed, message);
    ed_signature.assign(ed_sig.begin(), ed_sig.end());
    // The ML-DSA signature covers the message followed by the Ed25519 signature, 512 + 64 = 576
    // bytes. The raw benchmark must rebuild this exact order or its second check fails.
    Bytes bound = message;
    bound.insert(bound.end(), ed_sig.begin(), ed_sig.end());
    ml_signature = morva::crypto::mldsa65_sign(*pair, bound);
    ed_signature_b64 = morva::base64_encode(ed_signature);
    ml_signature_b64 = morva::base64_encode(ml_signature);

    // Every row carries the same two public keys and differs only in its key id and the fields
    // derived from it.
    for (int n = 0; n < DIRECTORY_SIZE; ++n) {
      records::KeyRecord r;
      r.key_id = "bench-key-" + std::to_string(n);
      r.pubkey_ed25519_base64 = morva::base64_encode(ed_public);
      r.pubkey_ml_dsa_65_base64 = morva::base64_encode(ml_public);
      r.algorithm = "hybrid";
      r.identity_type = "agent";
      r.identity_ref = "ident-" + r.key_id;
      r.valid_from = Timestamp::from_unix_seconds(1'700'000'000);
      // Constant filler with the lengths of real Ed25519 and ML-DSA-65 signatures, 64 and 3309
      // bytes, so rows have a realistic size.
      r.scrub_signature_classical = morva::base64_encode(Bytes(64, 3));
      r.scrub_signature_pqc = morva::base64_encode(Bytes(3309, 5));
      r.scrub_key_id = r.key_id;
      r.scrub_timestamp = r.valid_from;
      r.pqc_completed_at = r.valid_from;
      if (auto put = backend->put_public_key(morva::bench::granted_key_record(std::move(r))); !put) {
        std::fprintf(stderr, "hybrid_verify_bench: put_public_key: %s\n", put.error().message().c_str());
        std::abort();
      }
    }
    // With 1,000 rows this is bench-key-500.
    signer_id = "bench-key-" + std::to_string(DIRECTORY_SIZE / 2);
  }
  ~Fixture() {
    // Drops the fixture's hold on the backend before its directory is deleted. The error_code
    // overload then keeps a failed removal from throwing out of the destructor.
    backend.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

Fixture& fixture() {
  // Built on the first call and reused afterwards. Both benchmarks call this before their loops,
  // so key generation and the inserts stay out of the timings.
  static Fixture f;
  return f;
}

void BM_EngineVerifyHybridViaDirectory(benchmark::State& state) {
  Fixture& f = fixture();
  const records::HybridPolicy strict = records::policy::Strict{};
  for (auto _ : state) {
    // The clock is read on each iteration, so that small cost is part of the engine figure.
    auto outcome = keys::verify_hybrid_via_directory(*f.backend, f.message, f.signer_id, f.ed_signature_b64,
                                                     std::string_view(f.ml_signature_b64), strict,
                                                     std::nullopt, Timestamp::now());
    if (!outcome) {
      state.SkipWithError(std::string(outcome.error().token()).c_str());
      break;
    }
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_EngineVerifyHybridViaDirectory)->Unit(benchmark::kMicrosecond);

void BM_RawEd25519PlusMlDsa65Verify(benchmark::State& state) {
  Fixture& f = fixture();
  // Declared outside the loop so its capacity is reused after the first iteration; only the
  // copying is timed from then on.
  Bytes bound;
  for (auto _ : state) {
    auto ed = morva::crypto::ed25519_verify(f.ed_public, f.message, f.ed_signature);
    bound.assign(f.message.begin(), f.message.end());
    bound.insert(bound.end(), f.ed_signature.begin(), f.ed_signature.end());
    auto ml = morva::crypto::mldsa65_verify(f.ml_public, bound, f.ml_signature);
    // Each result has two layers: the call itself may fail, or it may succeed and report a
    // signature that does not match.
    if (!ed || !*ed || !ml || !*ml) state.SkipWithError("raw verification failed");
    benchmark::DoNotOptimize(ml);
  }
}
BENCHMARK(BM_RawEd25519PlusMlDsa65Verify)->Unit(benchmark::kMicrosecond);

}  // namespace
