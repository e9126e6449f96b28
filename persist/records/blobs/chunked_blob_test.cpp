// Chunked blobs: the manifest text and address against hand-built values, the upload's decode
// texts, and the stored manifest reader.
#include "persist/records/blobs/chunked_blob.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using morva::persist::records::ChunkManifest;
using morva::persist::records::decode_put_blob_chunks_json;
using morva::persist::records::manifest_address;
using morva::persist::records::parse_stored_manifest;
using morva::persist::records::write_chunk_manifest_json;

// SHA-256 of "he" and of "llo".
constexpr std::string_view kHe = "372f7e2fd2d01ce2a1d71dc072acbba4c6fd25a1087cd7f153f4ec0ce37e1ede";
constexpr std::string_view kLlo = "13d896353557f29e6c8aac4bde65c743f4206df820ff8328ae567f924189d339";

std::string upper(std::string_view hex) {
  std::string out(hex);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string payload(std::string_view manifest_shas_sizes, std::string_view chunks, std::uint64_t total = 5,
                    std::uint32_t v = 1) {
  return R"({"manifest":{"v":)" + std::to_string(v) + R"(,"total_size":)" + std::to_string(total) +
         R"(,"chunks":[)" + std::string(manifest_shas_sizes) + R"(]},"chunks":[)" + std::string(chunks) +
         "]}";
}
std::string entry(std::string_view sha, std::uint64_t size) {
  return R"({"sha":")" + std::string(sha) + R"(","size":)" + std::to_string(size) + "}";
}
std::string inline_chunk(std::string_view sha, std::string_view base64) {
  return R"({"sha":")" + std::string(sha) + R"(","body":{"inline":")" + std::string(base64) + R"("}})";
}
const std::string kEntries = entry(kHe, 2) + "," + entry(kLlo, 3);
const std::string kChunks = inline_chunk(kHe, "aGU=") + "," + inline_chunk(kLlo, "bGxv");

TEST(ChunkedBlob, CanonicalBytesAndAddress) {
  const auto upload =
      decode_put_blob_chunks_json(payload(entry(upper(kHe), 2) + "," + entry(kLlo, 3), kChunks));
  ASSERT_TRUE(upload) << upload.error().message();
  EXPECT_EQ(write_chunk_manifest_json(upload->manifest), R"({"chunks":[{"sha":")" + std::string(kHe) +
                                                             R"(","size":2},{"sha":")" + std::string(kLlo) +
                                                             R"(","size":3}],"total_size":5,"v":1})");
  // Upper-case input gives the same address as lower-case.
  EXPECT_EQ(morva::hex_encode(manifest_address(upload->manifest)),
            "133b3bcb879d1cefcefc828b582103e1d1dea6f4276f25b0780dec0db3a0cfb7");

  const auto v2 = decode_put_blob_chunks_json(payload(kEntries, kChunks, 5, 2));
  EXPECT_EQ(morva::hex_encode(manifest_address(v2.value().manifest)),
            "8679b25b72487074e881f87c504fbacc7836ba10a4f56a5865fa6d34fc42e05b");
  EXPECT_EQ(write_chunk_manifest_json(ChunkManifest{}), R"({"chunks":[],"total_size":0,"v":0})");
}

struct ChunkedBlobDecodeTextCase {
  const char* name;
  std::string input;
  std::string expected;
};

const std::vector<ChunkedBlobDecodeTextCase>& chunked_blob_decode_text_cases() {
  static const std::vector<ChunkedBlobDecodeTextCase> cases = {
      {"entry digest first", payload(entry("abc", 2), inline_chunk("zz", "!")),
       "sha256 hex decode: Odd number of digits"},
      {"entry short", payload(entry(std::string(62, 'a'), 2), ""),
       "sha256 must be 32 bytes (64 hex chars), got 31 bytes"},
      {"chunk digest before body", payload(kEntries, inline_chunk("0", "!")),
       "sha256 hex decode: Odd number of digits"},
      {"chunk base64", payload(kEntries, inline_chunk(kHe, "aGU")),
       "put_blob_chunks_json inline base64 decode: Invalid padding"},
      {"size is 32-bit", payload(entry(kHe, 4294967296u), ""),
       "put_blob_chunks_json decode: invalid value: integer `4294967296`, expected u32 at line 1 column 135"},
  };
  return cases;
}

class ChunkedBlobDecodeText : public ::testing::TestWithParam<ChunkedBlobDecodeTextCase> {};

TEST_P(ChunkedBlobDecodeText, DecodeTexts) {
  const ChunkedBlobDecodeTextCase& c = GetParam();
  const auto r = decode_put_blob_chunks_json(c.input);
  EXPECT_EQ(r ? "ok" : r.error().message(), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, ChunkedBlobDecodeText, ::testing::ValuesIn(chunked_blob_decode_text_cases()),
                         morva::test::row_names(chunked_blob_decode_text_cases(),
                                                &ChunkedBlobDecodeTextCase::name));

morva::ByteView bytes_of(std::string_view s) {
  return morva::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

TEST(ChunkedBlob, StoredManifest) {
  const std::string canonical =
      R"({"chunks":[{"sha":")" + upper(kHe) + R"(","size":2}],"total_size":2,"v":1})";
  const auto manifest = parse_stored_manifest(bytes_of(canonical));
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(morva::hex_encode(manifest->chunks.at(0).sha), kHe);
  EXPECT_EQ(manifest->total_size, 2u);
}

struct StoredManifestRefusalCase {
  std::string name;
  std::string input;
  std::string expected;
};

const std::vector<StoredManifestRefusalCase>& stored_manifest_refusal_cases() {
  static const std::vector<StoredManifestRefusalCase> cases = {
      {"truncated JSON", "{",
       "chunk_dag manifest JSON parse: EOF while parsing an object at line 1 column 1"},
      {"sha not hex", R"({"chunks":[{"sha":"0g","size":1}],"total_size":1,"v":1})",
       "chunk_dag manifest chunk sha hex: Invalid character 'g' at position 1"},
      {"sha too short", R"({"chunks":[{"sha":"00","size":1}],"total_size":1,"v":1})",
       "chunk_dag manifest chunk sha is 1 bytes, expected 32"},
  };
  return cases;
}

class StoredManifestRefusals : public ::testing::TestWithParam<StoredManifestRefusalCase> {};

TEST_P(StoredManifestRefusals, StoredManifest) {
  const StoredManifestRefusalCase& c = GetParam();
  EXPECT_EQ(parse_stored_manifest(bytes_of(c.input)).error().message(), "backend: " + c.expected) << c.input;
}

INSTANTIATE_TEST_SUITE_P(Rows, StoredManifestRefusals, ::testing::ValuesIn(stored_manifest_refusal_cases()),
                         morva::test::row_names(stored_manifest_refusal_cases(),
                                                &StoredManifestRefusalCase::name));

}  // namespace
