/*
 * Runs the hashes, HKDF, AES-256-GCM, AES-256-CBC and the secret buffer through fixed known
 * answers, then through their edges: empty input, length limits, altered data and buffers that are
 * too small. Inputs and expected outputs are written as hex and decoded by the shared helpers, and
 * results are compared as plain byte vectors. The ciphers are driven in pairs, so what seal or
 * encrypt returns is what open or decrypt is given under the same key and nonce or IV.
 * Table-driven GCM tests take their rows from one array or vector, which also supplies the test
 * names.
 */
#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "morva-crypto/primitives.hpp"
#include "morva-crypto/test_support.hpp"

#include <gtest/gtest.h>

namespace morva::crypto {
namespace {

using testing::unhex;
using testing::unhex_array;

using morva::to_bytes;
// Copies a digest or other byte view into Bytes so that it compares with what unhex returns.
// Declaring this overload hides the outer to_bytes of the enclosing namespace, so the
// using-declaration above must stay for the calls that pass text.
Bytes to_bytes(ByteView view) { return Bytes(view.begin(), view.end()); }

// "abc" fits in a single block of each hash, so these answers fix the padding and the byte order
// of the output; input longer than a block is left to the concatenation test.
TEST(Hashes, KnownAnswers) {
  EXPECT_EQ(to_bytes(sha256(to_bytes("abc"))),
            unhex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
  EXPECT_EQ(
      to_bytes(sha512(to_bytes("abc"))),
      unhex(
          "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd45"
          "4d4423643ce80e2a9ac94fa54ca49f"));
  EXPECT_EQ(to_bytes(sha3_256(to_bytes("abc"))),
            unhex("3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"));
  // The empty message is nothing but padding, so this answer separates standard SHA3-256 from the
  // earlier Keccak-256, which differs only in its padding bits.
  EXPECT_EQ(to_bytes(sha3_256({})),
            unhex("a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"));
  // RFC 4231 test case 2
  EXPECT_EQ(to_bytes(hmac_sha256(to_bytes("Jefe"), to_bytes("what do ya want for nothing?"))),
            unhex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST(Hashes, Sha256OfPiecesEqualsSha256OfTheirConcatenation) {
  // 1000 bytes are 15 SHA-256 blocks of 64 and 40 bytes over, so the 4-byte piece that follows
  // starts in the middle of a block and must be added to the pending bytes.
  const Bytes long_piece(1000, 0x61);  // crosses block boundaries inside and between pieces
  // The empty piece in the middle must add nothing, not even a separator or a length, or the
  // digest would differ from that of "abc".
  EXPECT_EQ(sha256_concat({to_bytes("a"), {}, to_bytes("bc")}), sha256(to_bytes("abc")));
  // A list without pieces hashes as the empty message; it is not an error.
  EXPECT_EQ(sha256_concat({}), sha256({}));
  Bytes joined = long_piece;
  joined.insert(joined.end(), {1, 2, 3, 4});
  EXPECT_EQ(sha256_concat({long_piece, Bytes{1, 2, 3, 4}}), sha256(joined));
}

TEST(Hkdf, Rfc5869Cases) {
  // 22 bytes of 0x0b are the input key material of both cases below. Asking for 42 bytes takes one
  // whole 32-byte HMAC block and 10 bytes of a second, so the chaining between blocks is covered
  // as well as the cut at the end.
  Bytes ikm(22, 0x0b);
  // Test case 1: salt and info given.
  auto okm = hkdf_sha256(ikm, unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(to_bytes(*okm),
            unhex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
  // Test case 3: an empty salt is no salt; empty info.
  okm = hkdf_sha256(ikm, {}, {}, 42);
  ASSERT_TRUE(okm.has_value());
  EXPECT_EQ(to_bytes(*okm),
            unhex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

// HKDF numbers its output blocks with a single byte starting at 1, so it can give at most 255
// blocks of 32 bytes, which is 8160. One byte more would need block 256 and has to be refused.
TEST(Hkdf, OutputLengthLimit) {
  auto longest = hkdf_sha256(to_bytes("ikm"), {}, {}, 8160);
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), 8160u);
  // Every block is a prefix-consistent extension of the shorter outputs.
  auto shorter = hkdf_sha256(to_bytes("ikm"), {}, {}, 33);
  ASSERT_TRUE(shorter.has_value());
  EXPECT_TRUE(std::equal(shorter->view().begin(), shorter->view().end(), longest->view().begin()));

  auto too_long = hkdf_sha256(to_bytes("ikm"), {}, {}, 8161);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().kind(), CryptoError::Kind::KdfParameter);
  // The text is pinned along with the kind: the kind's own prefix comes first, then the function
  // name and the reason.
  EXPECT_EQ(too_long.error().message(),
            "KDF parameter error: hkdf_sha256: invalid number of blocks, too large output");

  // Zero length is a valid request that yields an empty key, so callers get a value here and not
  // an error.
  auto empty = hkdf_sha256(to_bytes("ikm"), {}, {}, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// One row of hex strings. The last one is the ciphertext with the 16-byte tag appended, the layout
// that seal returns and open expects, so it decodes to 16 bytes more than the plaintext: 0 gives
// 16 in case 13, and 16 gives 32 in case 14.
struct GcmVector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* plaintext;
  const char* ciphertext_and_tag;
};

// The GCM specification's test cases 13-15 (256-bit keys, no associated data).
const GcmVector GCM_VECTORS[] = {
    {"case 13: empty plaintext is the tag alone",
     "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"case 14", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf"
     "5aa0de6"
     "57ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6"
     "393ba7a"
     "0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
};

class Aes256GcmKnownAnswers : public ::testing::TestWithParam<GcmVector> {};

// Open is given the sealed bytes just compared with the vector, so both directions are held to the
// published answer and not merely to each other.
TEST_P(Aes256GcmKnownAnswers, KnownAnswersSealAndOpen) {
  const GcmVector& v = GetParam();
  auto key = unhex_array<32>(v.key);
  auto nonce = unhex_array<12>(v.nonce);
  auto sealed = aes256gcm_seal(key, nonce, unhex(v.plaintext));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(*sealed, unhex(v.ciphertext_and_tag));
  auto opened = aes256gcm_open(key, nonce, *sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, unhex(v.plaintext));
}

// The values and the names must come from the same array, since a name is matched to its row by
// position.
INSTANTIATE_TEST_SUITE_P(Rows, Aes256GcmKnownAnswers, ::testing::ValuesIn(GCM_VECTORS),
                         morva::test::row_names(GCM_VECTORS, &GcmVector::name));

// Associated data changes the tag and leaves the ciphertext alone: the first 60 bytes expected
// here equal those of case 15, and only the 16 bytes after them differ.
TEST(Aes256Gcm, AssociatedDataIsAuthenticated) {
  // McGrew-Viega test case 16: case 15's key and nonce, 60 bytes of plaintext, 20 bytes of AAD.
  auto key = unhex_array<32>("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  auto nonce = unhex_array<12>("cafebabefacedbaddecaf888");
  const Bytes plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aed"
      "f5aa0de657"
      "ba637b39");
  const Bytes aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto sealed = aes256gcm_seal(key, nonce, plain, aad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(*sealed,
            unhex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056"
                  "828838c5f61e6393ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"));
  EXPECT_EQ(aes256gcm_open(key, nonce, *sealed, aad), plain);
  // One flipped bit in the associated data is enough for a refusal, and so is leaving the data
  // out, which counts as empty associated data and not as a request to skip the check.
  Bytes other_aad = aad;
  other_aad[0] ^= 1;
  EXPECT_FALSE(aes256gcm_open(key, nonce, *sealed, other_aad));
  EXPECT_FALSE(aes256gcm_open(key, nonce, *sealed));
  // An empty plaintext under AAD is the tag alone and opens only with that AAD.
  auto tag_only = aes256gcm_seal(key, nonce, {}, aad);
  ASSERT_TRUE(tag_only);
  EXPECT_EQ(tag_only->size(), 16u);
  EXPECT_EQ(aes256gcm_open(key, nonce, *tag_only, aad), Bytes{});
  EXPECT_FALSE(aes256gcm_open(key, nonce, *tag_only));
}

// One input that open must refuse. Each row carries its own key, because one of them is refused
// for the key and not for its data.
struct OpenFailure {
  const char* name;
  std::array<std::uint8_t, 32> key;
  Bytes data;
};

// Builds the rows once, on the first call, and hands out the same vector afterwards, so the test
// values and the row names stay in step.
const std::vector<OpenFailure>& open_failures() {
  static const std::vector<OpenFailure> rows = [] {
    std::array<std::uint8_t, 32> key{};
    std::array<std::uint8_t, 12> nonce{};
    auto sealed = aes256gcm_seal(key, nonce, to_bytes("payload")).value();
    // Sealing nothing yields the tag alone, so this row has the smallest length that can be opened
    // and fails on the tag comparison, while the 15-byte row is too short to hold a tag.
    Bytes wrong_tag = aes256gcm_seal(key, nonce, {}).value();
    wrong_tag[0] ^= 1;
    Bytes flipped_body = sealed;
    // "payload" seals to 7 bytes of ciphertext and 16 of tag, so index 0 lies in the ciphertext
    // and the tag itself stays as it was.
    flipped_body[0] ^= 1;
    std::array<std::uint8_t, 32> other_key{};
    other_key[31] = 1;

    return std::vector<OpenFailure>{
        {"15 bytes", key, Bytes(15, 0)},
        {"16 bytes, wrong tag", key, wrong_tag},
        {"flipped ciphertext byte", key, flipped_body},
        {"other key", other_key, sealed},
    };
  }();
  return rows;
}

class Aes256GcmOpenFailures : public ::testing::TestWithParam<OpenFailure> {};

// The four causes must be indistinguishable to the caller, so every row is compared with the same
// error value and the same text.
TEST_P(Aes256GcmOpenFailures, OpenFailuresShareOneText) {
  // This has to be the nonce the rows were sealed with; another one would make them fail for a
  // reason they are not about.
  const std::array<std::uint8_t, 12> nonce{};
  auto opened = aes256gcm_open(GetParam().key, nonce, GetParam().data);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), CryptoError::aes256gcm(
                                "decrypt", "AES-256-GCM open failed (tag mismatch or malformed ciphertext)"));
  EXPECT_EQ(opened.error().message(),
            "AES-256-GCM decrypt failed: AES-256-GCM open failed (tag mismatch or malformed ciphertext)");
}

INSTANTIATE_TEST_SUITE_P(Rows, Aes256GcmOpenFailures, ::testing::ValuesIn(open_failures()),
                         morva::test::row_names(open_failures(), &OpenFailure::name));

// The plaintext is exactly four blocks, 64 bytes. PKCS#7 then adds a full block, because the last
// byte must always name a pad length, and the output is 80 bytes.
TEST(Aes256Cbc, Sp800_38aVectorWithPkcs7Padding) {
  auto key = unhex_array<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  auto iv = unhex_array<16>("000102030405060708090a0b0c0d0e0f");
  Bytes plaintext = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f24"
      "45df4f9b17a"
      "d2b417be66c3710");
  Bytes expected_blocks = unhex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d39f23369a9d9bacfa530e26304231461b2eb05"
      "e2c39be9fcd"
      "a6c19078c6a9d1b");
  auto encrypted = aes256cbc_encrypt(key, iv, plaintext);
  ASSERT_TRUE(encrypted.has_value());
  ASSERT_EQ(encrypted->size(), plaintext.size() + 16);  // a whole block of padding
  // The published vector has no padding, so only the first 64 bytes are compared; in CBC a block
  // depends on those before it, and the padding block cannot alter them.
  EXPECT_TRUE(std::equal(expected_blocks.begin(), expected_blocks.end(), encrypted->begin()));
  auto decrypted = aes256cbc_decrypt(key, iv, *encrypted);
  ASSERT_TRUE(decrypted.has_value());
  EXPECT_EQ(*decrypted, plaintext);

  auto empty = aes256cbc_encrypt(key, iv, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_EQ(aes256cbc_decrypt(key, iv, *empty).value(), Bytes{});
}

// Empty input is refused although 0 is a multiple of 16, since padding makes even an empty
// plaintext one block long. Length and padding errors share one message.
TEST(Aes256Cbc, MalformedCiphertextIsRefused) {
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> iv{};
  Bytes good = aes256cbc_encrypt(key, iv, to_bytes("hello")).value();
  Bytes bad_padding = good;
  bad_padding.back() ^= 0x55;  // the last plaintext byte no longer names a valid pad length
  for (const Bytes& data : {Bytes{}, Bytes(15, 0), Bytes(17, 0), bad_padding}) {
    auto decrypted = aes256cbc_decrypt(key, iv, data);
    ASSERT_FALSE(decrypted.has_value()) << data.size();
    EXPECT_EQ(decrypted.error().message(),
              "Serialization error: AES-256-CBC decrypt failed (bad length or padding)");
  }
}

TEST(Aes256Cbc, CallerBuffersGiveTheSameBytesAndDecryptInPlace) {
  auto key = unhex_array<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  auto iv = unhex_array<16>("000102030405060708090a0b0c0d0e0f");
  // The lengths cover the padding cases: 0 and 5 encrypt to 16 bytes, 16 to 32, and 431 to 432
  // with a single byte of padding.
  for (std::size_t length : {0u, 5u, 16u, 431u}) {
    const Bytes plaintext(length, 0x7A);
    const Bytes expected = aes256cbc_encrypt(key, iv, plaintext).value();
    // The filler makes a byte that encryption failed to write show up in the comparison below.
    Bytes buffer(expected.size(), 0xEE);
    ASSERT_EQ(aes256cbc_encrypt_into(key, iv, plaintext, buffer).value(), expected.size()) << length;
    EXPECT_EQ(buffer, expected);
    // In place: the plaintext lands over the ciphertext it came from.
    ASSERT_EQ(aes256cbc_decrypt_into(key, iv, buffer, buffer).value(), length);
    EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), buffer.begin())) << length;

    // One byte short of the ciphertext size is too small for decryption too, even where the
    // plaintext would fit: 431 bytes of plaintext encrypt to 432, and a 431-byte output is still
    // refused. Callers must size the output by the ciphertext.
    Bytes small(expected.size() - 1);
    auto refused = aes256cbc_encrypt_into(key, iv, plaintext, small);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Serialization error: AES-256-CBC output buffer too small");
    EXPECT_FALSE(aes256cbc_decrypt_into(key, iv, expected, small).has_value());
  }
  Bytes bad_padding = aes256cbc_encrypt(key, iv, to_bytes("hello")).value();
  bad_padding.back() ^= 0x55;
  // Input and output are the same buffer here, so a failed decryption also destroys the
  // ciphertext; a caller that needs it afterwards must keep a copy.
  ASSERT_FALSE(aes256cbc_decrypt_into(key, iv, bad_padding, bad_padding).has_value());
  EXPECT_EQ(bad_padding, Bytes(16, 0));  // unauthenticated plaintext never stays behind
}

// A moved-from secret must report itself empty, so that the key bytes have one owner and are not
// left readable in the source.
TEST(SecretBytes, MoveLeavesTheSourceEmpty) {
  SecretBytes a(to_bytes("key"));
  SecretBytes b = std::move(a);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the contract under test
}

}  // namespace
}  // namespace morva::crypto
