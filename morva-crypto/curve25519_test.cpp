/*
 * Checks the Ed25519 and X25519 primitives against published vectors, an independent point check
 * and hand-made edge cases. Tables of mostly hex rows feed the parameterised suites, which decode
 * each row and compare values, verdicts or exact error texts. The RFC 8032 table is shared: the
 * thread and exit tests, the malformed-key table, the stored-key table and the acceptance rules
 * pick its rows by index, so reordering it changes what they test. Random encodings and seeds come
 * from generators with fixed seeds, so a failure there repeats, while the X25519 ephemeral tests
 * draw fresh keys and check relations between results instead of fixed bytes.
 */
#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/openssl_free.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-crypto/test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace morva::crypto {
namespace {

using testing::unhex;
using testing::unhex_array;

// Apart from name, the fields are hex text. The suites decode seed and public_key to exactly 32
// bytes and signature to 64, and a signature split over several literals is joined into one string
// by the compiler.
struct Ed25519Vector {
  const char* name;
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1-3.
const Ed25519Vector RFC8032_VECTORS[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f"
     "0595bbe2465"
     "5141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2ea"
     "eb4302aeeb0"
     "0d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e"
     "9716ed28dc0"
     "27beceea1ec40a"},
};

class Ed25519Rfc8032 : public ::testing::TestWithParam<Ed25519Vector> {};

TEST_P(Ed25519Rfc8032, SignAndVerify) {
  const Ed25519Vector& v = GetParam();
  auto seed = unhex_array<32>(v.seed);
  EXPECT_EQ(ed25519_public_from_seed(seed).value(), unhex_array<32>(v.public_key));
  auto signature = ed25519_sign(seed, unhex(v.message));
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(*signature, unhex_array<64>(v.signature));
  // Comparing the result with a bool also requires that it holds a value. An error equals neither
  // true nor false, so the second check demands a real verdict of false, not a failed call.
  EXPECT_EQ(ed25519_verify(unhex(v.public_key), unhex(v.message), unhex(v.signature)), true);
  EXPECT_EQ(ed25519_verify(unhex(v.public_key), to_bytes("other message"), unhex(v.signature)), false);
}

INSTANTIATE_TEST_SUITE_P(Rows, Ed25519Rfc8032, ::testing::ValuesIn(RFC8032_VECTORS),
                         morva::test::row_names(RFC8032_VECTORS, &Ed25519Vector::name));

class Ed25519HeldKey : public ::testing::TestWithParam<Ed25519Vector> {};

TEST_P(Ed25519HeldKey, AHeldKeySignsAsTheSeedDoes) {
  const Ed25519Vector& v = GetParam();
  auto key = Ed25519SigningKey::from_seed(unhex_array<32>(v.seed));
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->public_key(), unhex_array<32>(v.public_key));
  // Signing again with the held key gives the same bytes: nothing in it is used up.
  for (int round = 0; round < 2; ++round)
    EXPECT_EQ(key->sign(unhex(v.message)), unhex_array<64>(v.signature));
}

INSTANTIATE_TEST_SUITE_P(Rows, Ed25519HeldKey, ::testing::ValuesIn(RFC8032_VECTORS),
                         morva::test::row_names(RFC8032_VECTORS, &Ed25519Vector::name));

TEST(Ed25519, AHeldKeySignsAsTheSeedDoesFromManyThreads) {
  auto key = Ed25519SigningKey::from_seed(unhex_array<32>(RFC8032_VECTORS[2].seed)).value();
  const Bytes message = unhex(RFC8032_VECTORS[2].message);
  const auto expected = unhex_array<64>(RFC8032_VECTORS[2].signature);
  // The workers count mismatches here, and the main thread makes one check after the joins. Four
  // threads of 50 rounds give 200 signatures from one shared key.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        if (key.sign(message) != expected) ++wrong;
      }
    });
  }
  // The lambdas hold references to key, message, expected and wrong, and key is moved from below.
  // A worker still running at that point would race with the move.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);

  Ed25519SigningKey moved = std::move(key);
  EXPECT_EQ(moved.sign(message), expected);
  // The moved-from key refuses rather than signing with nothing.
  EXPECT_EQ(key.sign(message).error().message(),
            CryptoError::signing_failed("Ed25519 signing failed").message());
}

// A process that exits while a thread of its own still signs: OpenSSL's state stays until the
// process is gone (its exit handler freed its locks under the signing thread, which crashed).
TEST(Ed25519, AProcessExitsCleanlyWhileAThreadSigns) {
  // Where in a signature the exit lands depends on timing, so one clean run shows little. The case
  // is tried ten times.
  for (int run = 0; run < 10; ++run) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Detached because the loop inside has no end: a join would block for good, and destroying a
      // joinable std::thread terminates the process.
      std::thread([] {
        auto key = Ed25519SigningKey::from_seed(unhex_array<32>(RFC8032_VECTORS[0].seed));
        for (;;) (void)key->sign(unhex(RFC8032_VECTORS[0].message));
      }).detach();
      // Gives the new thread time to make its key and enter the signing loop before the exit
      // starts.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // std::exit, not _exit: it runs the exit handlers and static destructors while the detached
      // thread is still signing, which is the situation under test. It also keeps the child from
      // going on into the parent's loop.
      std::exit(0);
    }
    // Bounded: the exit could also hang on a lock the crash left taken.
    int status = 0;
    pid_t ended = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, so ended stays 0 until the
    // child has been reaped. 1000 rounds of 10 ms bound the wait at roughly ten seconds.
    for (int waited = 0; ended == 0 && waited < 1000; ++waited) {
      ended = ::waitpid(child, &status, WNOHANG);
      if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The hung child is killed and then reaped with a blocking wait before FAIL returns from the
    // test, so no process is left behind.
    if (ended == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      FAIL() << "run " << run << ": the exit hung";
    }
    // A child ended by a signal, as after a crash, makes WIFEXITED false, so the exit code is
    // looked at just for a normal exit.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "run " << run << ", wait status " << status;
  }
}

// message is the expected error text, not a signed message. Key and signature are Bytes of free
// length because most rows get a length wrong on purpose.
struct MalformedKeyCase {
  const char* name;
  Bytes key;
  Bytes signature;
  std::string message;
};

// The rows are built on the first call and kept until the process ends, so the values and the row
// names are taken from the same table.
const std::vector<MalformedKeyCase>& malformed_key_cases() {
  static const std::vector<MalformedKeyCase> rows = [] {
    Bytes key = unhex(RFC8032_VECTORS[0].public_key);
    Bytes signature = unhex(RFC8032_VECTORS[0].signature);
    Bytes not_a_point(32, 0);
    not_a_point[0] = 2;  // y = 2 has no x on the curve
    // Rows two and three are wrong in both parts, with a 3-byte signature beside a bad key, and
    // expect the key's error. That pins the order: key checks first, signature length after. The
    // last row has a valid key, so its 63-byte signature is what gets reported.
    return std::vector<MalformedKeyCase>{
        {"31-byte key", Bytes(31, 1), signature,
         "Invalid public key: Ed25519 public key must be 32 bytes, got 31"},
        {"key length checked before signature length", Bytes(33, 1), Bytes(3, 0),
         "Invalid public key: Ed25519 public key must be 32 bytes, got 33"},
        {"key off the curve", not_a_point, Bytes(3, 0),
         "Invalid public key: Cannot decompress Edwards point"},
        {"63-byte signature", key, Bytes(63, 0),
         "Invalid signature: Ed25519 signature must be 64 bytes, got 63"},
    };
  }();
  return rows;
}

class Ed25519Malformed : public ::testing::TestWithParam<MalformedKeyCase> {};

TEST_P(Ed25519Malformed, MalformedInputsAreErrorsInCheckOrder) {
  auto verdict = ed25519_verify(GetParam().key, {}, GetParam().signature);
  ASSERT_FALSE(verdict.has_value());
  EXPECT_EQ(verdict.error().message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(Rows, Ed25519Malformed, ::testing::ValuesIn(malformed_key_cases()),
                         morva::test::row_names(malformed_key_cases(), &MalformedKeyCase::name));

// The point check done the long way with OpenSSL's big numbers: y mod p, the sign bit ignored,
// u / v = (y^2 - 1) / (d y^2 + 1) zero or a square.
bool bignum_is_point(const std::array<std::uint8_t, 32>& encoded) {
  std::unique_ptr<BN_CTX, BnCtxFree> owner(BN_CTX_new());
  BN_CTX* ctx = owner.get();
  BN_CTX_start(ctx);
  BIGNUM* p = BN_CTX_get(ctx);
  BIGNUM* d = BN_CTX_get(ctx);
  BIGNUM* y = BN_CTX_get(ctx);
  BIGNUM* yy = BN_CTX_get(ctx);
  BIGNUM* u = BN_CTX_get(ctx);
  BIGNUM* v = BN_CTX_get(ctx);
  BIGNUM* w = BN_CTX_get(ctx);
  BIGNUM* e = BN_CTX_get(ctx);
  std::array<std::uint8_t, 32> bytes = encoded;
  // The encoding is little-endian, so bit 255, the sign of x, is the top bit of byte 31. Clearing
  // it leaves a 255-bit y that may still be p or more; the squaring below reduces it.
  bytes[31] &= 0x7f;
  // Each step reads results of earlier ones, so the order of the chain matters. BN_nnmod lifts
  // negatives: y = 0 gives u = -1, stored as p - 1. The inverse exists because d y^2 + 1 is not
  // zero for any y on this curve. Shifting the odd p right once gives (p - 1) / 2, and raising w
  // to that power yields 1 for a non-zero square and p - 1 for a non-square (Euler's criterion). y
  // = 1 gives u = 0 and w = 0, the zero case.
  EXPECT_TRUE(BN_hex2bn(&p, "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed") &&
              BN_hex2bn(&d, "52036cee2b6ffe738cc740797779e89800700a4d4141d8ab75eb4dca135978a3") &&
              BN_lebin2bn(bytes.data(), 32, y) && BN_mod_sqr(yy, y, p, ctx) &&
              BN_sub(u, yy, BN_value_one()) && BN_nnmod(u, u, p, ctx) && BN_mod_mul(v, d, yy, p, ctx) &&
              BN_add(v, v, BN_value_one()) && BN_nnmod(v, v, p, ctx) && BN_mod_inverse(v, v, p, ctx) &&
              BN_mod_mul(w, u, v, p, ctx) && BN_rshift1(e, p) && BN_mod_exp(e, w, e, p, ctx));
  // Read before BN_CTX_end, which hands w and e back to the context.
  const bool point = BN_is_zero(w) || BN_is_one(e);
  BN_CTX_end(ctx);
  return point;
}

TEST(Ed25519, PointCheckAgreesWithBigNumbers) {
  std::vector<std::array<std::uint8_t, 32>> encodings;
  // Edges of the field: 0, 1, 2, p - 1, p, p + 1, 2^255 - 1, each with and without the sign bit.
  const auto p_plus = [](std::uint8_t low) {
    std::array<std::uint8_t, 32> e{};
    e.fill(0xff);
    e[31] = 0x7f;
    e[0] = low;
    return e;
  };
  for (std::uint8_t low : {0, 1, 2}) {
    std::array<std::uint8_t, 32> e{};
    e[0] = low;
    encodings.push_back(e);
  }
  // p = 2^255 - 19 is ed ff .. ff 7f in little-endian, so the low byte alone selects the value:
  // 0xec is p - 1, 0xed is p, 0xee is p + 1 and 0xff is 2^255 - 1.
  for (std::uint8_t low : {0xec, 0xed, 0xee, 0xff}) encodings.push_back(p_plus(low));
  // n is fixed before the loop because the loop grows the vector: the 7 edge values become 14.
  for (std::size_t i = 0, n = encodings.size(); i < n; ++i) {
    encodings.push_back(encodings[i]);
    encodings.back()[31] |= 0x80;
  }
  std::mt19937_64 draw(20261217);
  for (int i = 0; i < 3000; ++i) {
    std::array<std::uint8_t, 32> e{};
    for (auto& byte : e) byte = static_cast<std::uint8_t>(draw());
    encodings.push_back(e);
  }
  // There are 14 + 3000 = 3014 encodings, so about 1507 should be points, and the limits below
  // leave wide room on both sides. A check that gave one answer throughout would fall outside
  // them.
  int points = 0;
  for (const auto& e : encodings) {
    const bool expected = bignum_is_point(e);
    ASSERT_EQ(is_ed25519_point(e), expected) << hex_encode(e);
    points += expected ? 1 : 0;
  }
  // About half of all y values have an x; both answers must have been exercised.
  EXPECT_GT(points, 1200);
  EXPECT_LT(points, 1800);
  // Every public key is a point.
  for (int i = 0; i < 64; ++i) {
    std::array<std::uint8_t, 32> seed{};
    for (auto& byte : seed) byte = static_cast<std::uint8_t>(draw());
    EXPECT_TRUE(is_ed25519_point(*ed25519_public_from_seed(seed)));
  }
}

struct StoredKeyCase {
  const char* name;
  // An owned string because some rows are joined at run time; a pointer into such a temporary
  // would dangle.
  std::string key_hex;
  const char* refusal;  // none: accepted
};

const std::vector<StoredKeyCase>& stored_key_cases() {
  // Declared before the table, whose y = p row copies it.
  static const std::string p = "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f";
  // Decoding is checked before order. The y = p row stands for the same y as the all-zero row, yet
  // it fails to decode because it is not reduced, while the all-zero row decodes and is refused
  // for its order. Likewise y = 1 means x = 0: with the sign bit set it does not decode, with it
  // clear it is the identity. This is stricter than is_ed25519_point, which the big-number test
  // expects to reduce y and ignore the sign.
  static const std::vector<StoredKeyCase> cases = {
      {"a real key", RFC8032_VECTORS[0].public_key, nullptr},
      {"short", "0102", "Invalid public key: Ed25519 public key must be 32 bytes, got 2"},
      {"not a curve point (y = 1..32)", "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20",
       "Invalid public key: Cannot decompress Edwards point"},
      {"y = p (0 not reduced)", p, "Invalid public key: Cannot decompress Edwards point"},
      {"y = 2^255 - 1 (18 not reduced)", std::string(62, 'f') + "7f",
       "Invalid public key: Cannot decompress Edwards point"},
      {"negative zero x (y = 1, sign set)", "01" + std::string(60, '0') + "80",
       "Invalid public key: Cannot decompress Edwards point"},
      {"identity", "01" + std::string(62, '0'), "Invalid public key: Ed25519 public key has small order"},
      {"all zero (order 4)", std::string(64, '0'), "Invalid public key: Ed25519 public key has small order"},
      {"order 4, x negative", std::string(62, '0') + "80",
       "Invalid public key: Ed25519 public key has small order"},
      {"order 2", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       "Invalid public key: Ed25519 public key has small order"},
      {"order 8", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
       "Invalid public key: Ed25519 public key has small order"},
      {"order 8, x negative", "26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
       "Invalid public key: Ed25519 public key has small order"},
      {"order 8 (other y)", "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
       "Invalid public key: Ed25519 public key has small order"},
  };
  return cases;
}

class Ed25519StoredKeys : public ::testing::TestWithParam<StoredKeyCase> {};

TEST_P(Ed25519StoredKeys, PublicKeysAStoreMayKeep) {
  const StoredKeyCase& c = GetParam();
  const auto checked = check_ed25519_public_key(unhex(c.key_hex));
  if (c.refusal == nullptr) {
    // The streamed text is evaluated just when the check fails, so error() is not called on a
    // result that holds a value.
    EXPECT_TRUE(checked.has_value()) << checked.error().message();
  } else {
    // An ASSERT, because the lines after it call error(), which needs a result without a value.
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().message(), c.refusal);
    EXPECT_EQ(checked.error().kind(), CryptoError::Kind::InvalidPublicKey);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, Ed25519StoredKeys, ::testing::ValuesIn(stored_key_cases()),
                         morva::test::row_names(stored_key_cases(), &StoredKeyCase::name));

// A seed's clamped scalar is a multiple of 8 from 2^254 up to below 2^255. The smallest non-zero
// multiple of 8 that is also a multiple of L is 8L, above 2^255, so the public key cannot be the
// identity and has the full order L.
TEST(Ed25519, PublicKeysMadeFromASeedAreKept) {
  // Every key made from a seed is accepted.
  std::mt19937 draw(7);
  for (int i = 0; i < 64; ++i) {
    std::array<std::uint8_t, 32> seed{};
    for (auto& byte : seed) byte = static_cast<std::uint8_t>(draw());
    const auto key = *ed25519_public_from_seed(seed);
    EXPECT_TRUE(check_ed25519_public_key(key).has_value());
  }
}

TEST(Ed25519, AcceptanceRules) {
  // S + L (not reduced) is refused as a non-verifying signature, not as an error.
  Bytes key = unhex(RFC8032_VECTORS[0].public_key);
  Bytes signature = unhex(RFC8032_VECTORS[0].signature);
  const Bytes order =
      unhex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");  // L, little-endian
  // Adds L to S, the second half of the signature, byte by byte from the low end. The first step
  // is 0x5f + 0xed = 0x14c, which stores 0x4c and carries 1. S is below L and L is below 2^253, so
  // the sum fits in 32 bytes and the last carry is 0.
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S + L equals S modulo L, so the curve equation alone would still hold; the refusal has to come
  // from a range check on S.
  EXPECT_EQ(ed25519_verify(key, {}, signature), false);

  // Small-order keys and R are not refused: with A and R the identity and S = 0 the cofactorless
  // equation holds for every message.
  Bytes identity(32, 0);
  // The identity is (0, 1), and y = 1 in little-endian is a 1 followed by 31 zero bytes.
  identity[0] = 1;
  Bytes trivial_signature = identity;
  trivial_signature.resize(64, 0);
  // S B = R + h A becomes 0 = 0 + h 0, whatever the hash h is. check_ed25519_public_key refuses
  // this same key, so a caller that wants small-order keys kept out must call that check itself.
  EXPECT_EQ(ed25519_verify(identity, to_bytes("anything"), trivial_signature), true);
}

struct X25519Vector {
  const char* name;
  const char* scalar;
  const char* u;
  const char* output;
};

// The scalars are given unclamped: in the first row the low byte a5 is used as a0 and the high
// byte c4 as 44. The second row's u ends in 93, so its bit 255 is set, and the expected output is
// reached when that bit is ignored.
const std::vector<X25519Vector>& x25519_vectors() {
  static const std::vector<X25519Vector> vectors = {
      {"first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"second", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
  };
  return vectors;
}

class X25519Rfc7748 : public ::testing::TestWithParam<X25519Vector> {};

TEST_P(X25519Rfc7748, FunctionVectors) {
  const X25519Vector& v = GetParam();
  auto out = x25519_agree(unhex_array<32>(v.scalar), unhex_array<32>(v.u));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Bytes(out->view().begin(), out->view().end()), unhex(v.output));
}

INSTANTIATE_TEST_SUITE_P(Rows, X25519Rfc7748, ::testing::ValuesIn(x25519_vectors()),
                         morva::test::row_names(x25519_vectors(), &X25519Vector::name));

TEST(X25519, Rfc7748IteratedFunction) {
  std::array<std::uint8_t, 32> k{};
  k[0] = 9;
  std::array<std::uint8_t, 32> u = k;
  for (int i = 1; i <= 1000; ++i) {
    auto out = x25519_agree(k, u).value();
    // u takes the old k before k is overwritten. Swapped, both would hold the new value and the
    // chain would leave the RFC's sequence.
    u = k;
    std::copy(out.data(), out.data() + 32, k.begin());
    // The value after one round separates a wrong single step from an error that shows up later in
    // the chain.
    if (i == 1) {
      EXPECT_EQ(k, unhex_array<32>("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, unhex_array<32>("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519, Rfc7748DiffieHellman) {
  auto alice_private = unhex_array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto bob_private = unhex_array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_public = x25519_public_from_private(alice_private).value();
  auto bob_public = x25519_public_from_private(bob_private).value();
  EXPECT_EQ(alice_public,
            unhex_array<32>("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bob_public, unhex_array<32>("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  auto shared = unhex_array<32>("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Both directions are compared with the published secret, so two sides that agree on a wrong
  // value still fail.
  EXPECT_EQ(x25519_agree(alice_private, bob_public).value(), Secret<32>(shared));
  EXPECT_EQ(x25519_agree(bob_private, alice_public).value(), Secret<32>(shared));
}

TEST(X25519, EphemeralAgreementMatchesTheResponder) {
  auto responder = x25519::generate_ephemeral_keypair().value();
  auto agreement = x25519_ephemeral_agree(responder.public_key).value();
  EXPECT_EQ(x25519_agree(responder.private_key, agreement.ephemeral_public_key).value(),
            agreement.shared_secret);
  // A second call for the same peer must make a new key pair, so the two public keys differ.
  auto second = x25519_ephemeral_agree(responder.public_key).value();
  EXPECT_NE(second.ephemeral_public_key, agreement.ephemeral_public_key);
}

TEST(X25519, LowOrderPeerKeysAreRefused) {
  // A random key is enough here. Clamping makes the scalar a multiple of 8, while u = 0 has order
  // 2 and u = 1 has order 4, so the product is the neutral element, written as zero, whichever key
  // was drawn.
  auto own = x25519::generate_ephemeral_keypair().value();
  // u = 0 and u = 1 (and p, which reduces to 0) give the all-zero secret for every scalar.
  std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> one{};
  one[0] = 1;
  auto p = unhex_array<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  for (const auto& peer : {zero, one, p}) {
    auto shared = x25519_agree(own.private_key, peer);
    ASSERT_FALSE(shared.has_value());
    EXPECT_EQ(shared.error().message(),
              "Invalid public key: X25519 peer public key has low order (all-zero shared secret)");
    EXPECT_FALSE(x25519_ephemeral_agree(peer).has_value());
  }
}

}  // namespace
}  // namespace morva::crypto
