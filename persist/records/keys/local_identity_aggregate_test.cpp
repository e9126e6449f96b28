/*
 * Pins the identity aggregate's hash input, its digests and its JSON text to fixed values, so that
 * a change to the encoding shows up as a failure. A small aggregate with two keys present is the
 * base, and the other cases vary its ids, time or set of keys and compare the hashes. The fixed
 * digests matter because a comparison between two fresh hashes would not notice a change that
 * affects both.
 */
#include "persist/records/keys/local_identity_aggregate.hpp"

#include <gtest/gtest.h>

namespace morva::persist::records {
namespace {

using std::string_literals::operator""s;

LocalIdentityAggregate minimal(std::int64_t at = 1'767'225'600'000) {
  return LocalIdentityAggregate::build("node-1", std::nullopt, "QQ==", std::nullopt, std::nullopt,
                                       std::nullopt, "Qw==", std::nullopt, at);
}

TEST(LocalIdentityAggregate, HashPreimageIsByteExact) {
  const Bytes preimage = identity_hash_preimage(minimal());
  // The s suffix keeps the zero bytes inside the literals; built from a plain character pointer,
  // the string would end at the first one.
  const std::string expected =
      "LocalIdentityAggregate:v1.0\0"s
      "\x01\0\0\0"s
      "sign.ed25519\0\x01\x04\0\0\0\0\0\0\0QQ=="s
      "sign.ml_dsa_65\0\0"s
      "mesh.x25519\0\0"s
      "mesh.ed25519\0\0"s
      "kem.x25519\0\x01\x04\0\0\0\0\0\0\0Qw=="s
      "kem.ml_kem_768\0\0"s;
  EXPECT_EQ(std::string(preimage.begin(), preimage.end()), expected);
  // The parts add up as 28 for tag and zero byte, 4 for the version, then 26, 16, 13, 14, 24 and
  // 16 for the six entries.
  EXPECT_EQ(preimage.size(), 141u);
  // SHA-256 of that preimage, computed independently.
  EXPECT_EQ(minimal().identity_hash, "98c28c134c8e8cac1a9f98804801c615a7a7f16b831a9419ced5d9b9c75f3e0a");
}

TEST(LocalIdentityAggregate, HashFollowsOnlyThePublicKeys) {
  // Only the time differs between these two.
  EXPECT_EQ(minimal(1).identity_hash, minimal(1'000).identity_hash);
  const LocalIdentityAggregate other_ids = LocalIdentityAggregate::build(
      "node-2", "pq-2", "QQ==", std::nullopt, std::nullopt, std::nullopt, "Qw==", std::nullopt, 5);
  EXPECT_EQ(other_ids.identity_hash, minimal().identity_hash);

  // Adding one key turns its entry from absent to present, which gives a new digest. The changed
  // pqc_key_id has no part in that.
  const LocalIdentityAggregate with_pqc = LocalIdentityAggregate::build(
      "node-1", "pq-1", "QQ==", "Qg==", std::nullopt, std::nullopt, "Qw==", std::nullopt, 5);
  EXPECT_EQ(with_pqc.identity_hash, "d009c1ec6f111d58d83d2d92d119a6602e5d4e84bfd97a9e8c41bfffd6bc87a1");
  const LocalIdentityAggregate full =
      LocalIdentityAggregate::build("node-1", "pq-1", "QQ==", "Qg==", "RA==", "RQ==", "Qw==", "Rg==", 5);
  EXPECT_EQ(full.identity_hash, "97db9994ff5629f688b4e28b16f9701140942f68d41840e884286593b81efdbe");
}

TEST(LocalIdentityAggregate, JsonWritesEveryMemberInOrder) {
  EXPECT_EQ(json::write_compact(minimal()),
            R"({"aggregate_version":1,"key_id":"node-1","pqc_key_id":null,"ed25519_pubkey_b64":"QQ==",)"
            R"("ml_dsa_65_pubkey_b64":null,"mesh_x25519_pubkey_b64":null,"mesh_ed25519_pubkey_b64":null,)"
            R"("content_x25519_pubkey_b64":"Qw==","content_ml_kem_768_pubkey_b64":null,"did_key":null,)"
            R"("identity_hash":"98c28c134c8e8cac1a9f98804801c615a7a7f16b831a9419ced5d9b9c75f3e0a",)"
            R"("evaluated_at_unix_ms":1767225600000})");
}

}  // namespace
}  // namespace morva::persist::records
