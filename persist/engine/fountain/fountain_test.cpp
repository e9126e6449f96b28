// Fountain admission and the aggregation pyramid on SQLite and Postgres, for what the Python
// suite cannot reach with one engine's keys: an aggregator statement signed by keys the composite
// carries but the directory does not hold for its publisher, and a rival manifest's symbols.
#include "base/encoding.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-verify-core/aggregation_meta.hpp"
#include "morva-verify-core/test_support.hpp"
#include "persist/engine/fountain/aggregation_tiers.hpp"
#include "persist/engine/fountain/fountain_content.hpp"
#include "persist/engine/keys/keys_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morva::persist::engine::fountain {
namespace {

using keys::testing::DualBackends;
using records::FountainManifestV1;
using records::FountainSymbolV1;
using verify::testing::HybridSigner;

// Built on first use and kept for the life of the program, so the case table can hold references
// to it. Every manifest below is signed by this signer, whatever key id or envelope keys it shows.
const HybridSigner& publisher() {
  static const HybridSigner s("publisher", 0x11);
  return s;
}
// A second key pair that these tests never register under any key id. Its signatures are well
// formed, so a refusal turns on whose keys they are and not on a broken signature.
const HybridSigner& stranger() {
  static const HybridSigner s("stranger", 0x22);
  return s;
}

// The counter separates names within one process and the process id separates processes running
// side by side against one database. With the counter at 2 in process 412, fresh("agg") gives
// "agg-3-412".
int counter = 0;
std::string fresh(std::string_view prefix) {
  return std::string(prefix) + "-" + std::to_string(++counter) + "-" + std::to_string(::getpid());
}

// Three symbols of three bytes, to fit the numbers in manifest(): two source symbols plus one
// repair symbol, and an original length of 2 * 3 = 6. The third is plain bytes, not computed from
// the other two.
const std::vector<Bytes> SYMBOLS = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};

// n 2, k 1, published as `key_id` and signed by the publisher; the envelope carries `carried`.
FountainManifestV1 manifest(const std::string& content_id, const std::string& corpus_kind,
                            const std::string& key_id, const HybridSigner& carried,
                            const std::vector<Bytes>& symbols = SYMBOLS) {
  FountainManifestV1 m;
  m.content_id = content_id;
  m.corpus_kind = corpus_kind;
  m.manifest_version = 1;
  m.n_source = 2;
  m.k_repair = 1;
  m.symbol_size = 3;
  m.original_content_length = 6;
  m.min_viable_symbols = 2;
  // Hash i belongs to symbol i, the same numbering symbols_of() gives, so the two must be built
  // from lists in the same order.
  for (const Bytes& b : symbols) m.symbol_hashes.push_back(hex_encode(crypto::sha256(b)));
  // These keys may differ from the ones that sign the manifest below. That lets a case change what
  // the composite claims about its keys while the manifest's own signature stays the publisher's.
  m.envelope = json::Object{{"pubkey_ed25519", base64_encode(carried.ed_public)},
                            {"pubkey_ml_dsa_65", base64_encode(carried.pq_public)}};
  m.pqc_key_id = key_id;
  // The signing bytes are taken only after the fields above are filled in. A signed field changed
  // after this point would leave both signatures covering the older contents.
  const auto pair = publisher().sign(records::fountain_manifest_signing_bytes(m));
  m.signature = base64_encode(pair.classical);
  m.signature_ml_dsa_65 = base64_encode(pair.pqc);
  return m;
}

// The position in `bytes` becomes the symbol's index, so a shorter list yields the leading
// symbols: two entries give indexes 0 and 1, which match the first two hashes of a three-symbol
// manifest.
std::vector<FountainSymbolV1> symbols_of(const std::string& content_id, const std::vector<Bytes>& bytes) {
  std::vector<FountainSymbolV1> out;
  for (std::uint32_t i = 0; i < bytes.size(); ++i) out.push_back({content_id, i, 0, bytes[i]});
  return out;
}

// A fold of `sources` into `composite`, its statement signed by `by`.
records::AggregationMetaV1 fold(const std::string& composite, const std::vector<std::string>& sources,
                                const HybridSigner& by) {
  records::AggregationMetaV1 meta;
  meta.aggregate_content_id = composite;
  meta.source_corpus_kind = "trace";
  meta.aggregation_level = 1;
  meta.fan_in = sources.size();
  // One digest serves three places: as hex in the meta and in its verification block, and raw in
  // the signed form. Computing it once keeps them in agreement.
  const verify::Hash32 root = verify::member_set_digest(sources);
  meta.member_commitment = hex_encode(root);
  meta.aggregation_meta = {9, 9};
  auto& v = meta.verification;
  v.version = 2;
  v.content_id = composite;
  v.corpus_kind = "aggregate:trace";
  v.tier = 1;
  v.aggregation_algorithm_id = "mean";
  v.source_count = static_cast<std::uint32_t>(sources.size());
  v.n_eff = v.source_count;
  v.member_commitment_hex = meta.member_commitment;
  v.noise_floor_descriptor = "none";
  // The signed form is read back from `v`, so the statement covers exactly the values it is stored
  // with, and the signer is the only thing that varies between cases.
  const verify::SignedAggregationMeta signed_form{v.content_id,
                                                  v.corpus_kind,
                                                  v.aggregation_algorithm_id,
                                                  v.noise_floor_descriptor,
                                                  root,
                                                  v.version,
                                                  v.tier,
                                                  v.source_count,
                                                  v.n_eff};
  const auto pair = by.sign(verify::aggregation_meta_preimage(signed_form));
  v.sig_ed25519_b64 = base64_encode(pair.classical);
  v.sig_ml_dsa_65_b64 = base64_encode(pair.pqc);
  return meta;
}

// The identity hook for on_both: these tests use the handles as they are given.
EngineHandles plain(EngineHandles h) { return h; }

// Success becomes the empty string, so a single comparison covers acceptance and the exact kind of
// refusal.
std::string token_of(const StoreResult<void>& result) {
  return result ? "" : std::string(result.error().kind_token());
}

struct AggregatorKeyCase {
  const char* name;
  const HybridSigner& carried;  // the keys the composite's envelope names
  const HybridSigner& aggregator;
  // The error token the put must return; empty means that the composite must be accepted and
  // stored.
  std::string expected;
};

const std::vector<AggregatorKeyCase>& aggregator_key_cases() {
  // The two refusals expect different tokens. In the first row the envelope and the signer agree
  // with each other but not with the registered key; in the second the envelope names the
  // publisher's keys, which did not make the signatures.
  static const std::vector<AggregatorKeyCase> cases = {
      {"a stranger's statement under its own carried keys", stranger(), stranger(),
       "aggregation_meta_invalid"},
      {"a stranger's statement under the publisher's keys", publisher(), stranger(),
       "aggregation_meta_hybrid_required"},
      {"the publisher's statement", publisher(), publisher(), ""},
  };
  return cases;
}

// One set of backends for the table, the publisher's key registered once on each; every row
// writes a composite of its own.
class FountainAggregatorKeys : public store::testing::DualBackendRows<AggregatorKeyCase> {
 protected:
  // fresh() returns a new name on each call, so the key id is held in a static: every row must
  // publish under the id that the first row registered.
  static const std::string& publisher_key() {
    static const std::string key = fresh("pub");
    return key;
  }
};

TEST_P(FountainAggregatorKeys, AggregatorKeysMustBeThePublishersRegisteredKeys) {
  const AggregatorKeyCase& c = GetParam();
  DualBackends& b = backends();
  keys::testing::on_both(b, plain, [&](const EngineHandles& h) {
    const std::string& key = publisher_key();
    // The rows share their backends, so the key is inserted only by the first row to reach each
    // directory. The directory's address tells the SQLite one from the Postgres one.
    if (first_use(&directory_of(h.backend)))
      store::testing::insert_hybrid_key(b, is_postgres(h.backend) ? b.postgres() : nullptr, key,
                                        base64_encode(publisher().ed_public),
                                        base64_encode(publisher().pq_public));
    const std::vector<std::string> sources = {"a", "b"};
    const std::string composite = fresh("agg");
    const FountainManifestV1 m = manifest(composite, "aggregate:trace", key, c.carried);
    EXPECT_EQ(token_of(put_aggregated_tier(h.backend, m, symbols_of(composite, SYMBOLS),
                                           fold(composite, sources, c.aggregator), 7, Timestamp::now())),
              c.expected)
        << c.name;
    // The outer value says that the read worked, the inner one that a composite is there. A
    // refused row must still read without error and find nothing.
    auto stored = get_aggregation(h.backend, composite);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->has_value(), c.expected.empty()) << c.name;
  });
}

INSTANTIATE_TEST_SUITE_P(Rows, FountainAggregatorKeys, ::testing::ValuesIn(aggregator_key_cases()),
                         morva::test::row_names(aggregator_key_cases(), &AggregatorKeyCase::name));

TEST(FountainAdmission, ARivalManifestCannotReplaceStoredSymbols) {
  DualBackends backends;
  keys::testing::on_both(backends, plain, [&](const EngineHandles& h) {
    const std::string key = fresh("pub");
    store::testing::insert_hybrid_key(backends, is_postgres(h.backend) ? backends.postgres() : nullptr, key,
                                      base64_encode(publisher().ed_public),
                                      base64_encode(publisher().pq_public));
    const std::string id = fresh("c");
    // Only symbols 0 and 1 are stored, which meets min_viable_symbols of 2 and leaves index 2
    // free. A refused put that wrote part of its symbols would then show up as a third one.
    ASSERT_EQ(token_of(put_fountain_content(h.backend, manifest(id, "trace", key, publisher()),
                                            symbols_of(id, {SYMBOLS[0], SYMBOLS[1]}), Timestamp::now())),
              "");
    // Index 0 conflicts with the stored symbol, index 1 is identical and index 2 is new. The rival
    // manifest is signed by the publisher and its hashes match its own symbols, so the refusal has
    // to come from what is already stored.
    const std::vector<Bytes> rival = {{0, 0, 0}, SYMBOLS[1], SYMBOLS[2]};
    EXPECT_EQ(token_of(put_fountain_content(h.backend, manifest(id, "trace", key, publisher(), rival),
                                            symbols_of(id, rival), Timestamp::now())),
              "fountain_admit_symbol_hash");
    auto read = get_fountain_content(h.backend, id, "trace");
    ASSERT_TRUE(read.has_value() && read->has_value());
    ASSERT_EQ((*read)->symbols.size(), 2U);  // nothing of the refused call was written, symbol 2 included
    EXPECT_EQ((*read)->symbols[0].symbol_bytes, SYMBOLS[0]);
  });
}

// The publisher's key cannot be looked up (its revocations table is gone, as when the server is):
// a content put or a composite is then the store's failure, which a host retries, never a
// refused manifest; nothing of either is stored.
TEST(FountainAdmission, AFailedKeyLookupIsABackendFailureNotARefusedManifest) {
  DualBackends backends;
  keys::testing::on_both(backends, plain, [&](const EngineHandles& h) {
    store::PostgresBackend* pg = is_postgres(h.backend) ? backends.postgres() : nullptr;
    const std::string key = fresh("pub");
    // The key is registered before the table is renamed, so the puts below cannot fail merely
    // because the key is unknown.
    store::testing::insert_hybrid_key(backends, pg, key, base64_encode(publisher().ed_public),
                                      base64_encode(publisher().pq_public));
    if (pg)
      backends.pg_exec("ALTER TABLE morvalens.federation_revocations RENAME TO revocations_gone");
    else
      backends.sqlite_exec("ALTER TABLE federation_revocations RENAME TO revocations_gone");
    const std::string id = fresh("c");
    const std::string composite = fresh("agg");
    // Both puts run before any assertion, so a failed check on the first cannot keep the second
    // from being tried.
    const StoreResult<void> puts[] = {
        put_fountain_content(h.backend, manifest(id, "trace", key, publisher()), symbols_of(id, SYMBOLS),
                             Timestamp::now()),
        put_aggregated_tier(h.backend, manifest(composite, "aggregate:trace", key, publisher()),
                            symbols_of(composite, SYMBOLS), fold(composite, {"a", "b"}, publisher()), 7,
                            Timestamp::now()),
    };
    for (const StoreResult<void>& put : puts) {
      ASSERT_FALSE(put.has_value());
      EXPECT_EQ(put.error().kind_token(), "store_backend") << put.error().message();
      // The message must name the missing table, which ties the failure to the revocation lookup
      // and not to some other backend error.
      EXPECT_NE(put.error().message().find("revocations"), std::string::npos) << put.error().message();
    }
    auto read = get_fountain_content(h.backend, id, "trace");
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_FALSE(read->has_value());
    auto stored = get_aggregation(h.backend, composite);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_FALSE(stored->has_value());
  });
}

}  // namespace
}  // namespace morva::persist::engine::fountain
