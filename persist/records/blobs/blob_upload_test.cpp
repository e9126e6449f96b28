// Blob uploads: conversion order and texts of both payload methods, storage kinds, and the written
// body in byte-ordered form.
#include "persist/records/blobs/blob_upload.hpp"

#include "base/encoding.hpp"
#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {
namespace blob_upload_cases {

namespace decoded_body = morva::persist::records::decoded_body;
using morva::persist::records::BlobAddress;
using morva::persist::records::BlobStorageKind;
using morva::persist::records::ChunkManifest;
using morva::persist::records::decode_external_ref_json;
using morva::persist::records::decode_put_blob_json;
using morva::persist::records::decode_store_blob_local_json;
using morva::persist::records::DecodedBlobBody;
using morva::persist::records::ExternalRef;
using morva::persist::records::storage_kind_of;
using morva::persist::records::storage_kind_text;

// The digits are lower case, so the text can be compared directly with hex_encode of the decoded
// address. Rows about the body or the JSON use this valid address, which leaves their own failure
// as the first one met.
constexpr std::string_view kHiSha = "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4";
// This text is 220 characters long, and column 334 in the trailing-character row counts them: 84
// up to the body, 13 for the empty inline body, 15 for the attestation key, these 220 and the
// closing brace make 333, so the extra x is character 334. A value of another length here moves
// that column.
constexpr std::string_view kAttestation =
    R"({"attesting_key_id":"holder","attestation_id":"6f1c1d8e-8a3b-4a6e-9c35-0e4f2b7d9a11",)"
    R"("original_content_hash_hex":"00ff","scrub_signature_classical":"c2ln","scrub_key_id":"holder",)"
    R"("scrub_timestamp":"2026-05-01T00:00:00Z"})";

std::string put(std::string_view sha, std::string_view body) {
  return R"({"sha256":")" + std::string(sha) + R"(","body":)" + std::string(body) + R"(,"attestation":)" +
         std::string(kAttestation) + "}";
}
// The body goes in as raw JSON, so a row can pass an object or a bare string. With a 64-digit
// address 84 characters come before it, which puts the closing quote of a bare "inline" at column
// 92, where the refusal is reported.
std::string local(std::string_view sha, std::string_view body) {
  return R"({"sha256":")" + std::string(sha) + R"(","body":)" + std::string(body) + "}";
}

// Success and failure are folded into one string so that both kinds of row fit one table. The
// signature must stay that of the `decode` pointer in the case struct.
std::string put_outcome(std::string_view payload) {
  const auto r = decode_put_blob_json(payload);
  return r ? "ok" : r.error().message();
}
std::string local_outcome(std::string_view payload) {
  const auto r = decode_store_blob_local_json(payload);
  return r ? "ok" : r.error().message();
}

// `decode` picks the payload method that reads `input`; `expected` is "ok" or the whole message,
// compared exactly.
struct BlobUploadConversionMessagesCase {
  const char* name;
  std::string (*decode)(std::string_view);
  std::string input;
  std::string expected;
};

const std::vector<BlobUploadConversionMessagesCase>& blob_upload_conversion_messages_cases() {
  static const std::string upper(64, 'A');
  // The address is decoded before its length is judged: 62 digits report 31 bytes and 66 report
  // 33, while 63 already fail as an odd number of digits. The row with a bad address and a bad
  // body expects only the address text, which pins the order of conversion. "aGk" lacks its
  // padding and "aG=k" has it in the wrong place; both give the same decoder text, and only the
  // method name in front differs.
  static const std::vector<BlobUploadConversionMessagesCase> cases = {
      {"put ok", put_outcome, put(kHiSha, R"({"inline":"aGk="})"), "ok"},
      {"upper-case hex", put_outcome, put(upper, R"({"inline":"aGk="})"), "ok"},
      {"62 digits", put_outcome, put(std::string(62, 'a'), R"({"inline":""})"),
       "sha256 must be 32 bytes (64 hex chars), got 31 bytes"},
      {"66 digits", local_outcome, local(std::string(66, 'a'), R"({"inline":""})"),
       "sha256 must be 32 bytes (64 hex chars), got 33 bytes"},
      {"63 digits", put_outcome, put(std::string(63, 'a'), R"({"inline":""})"),
       "sha256 hex decode: Odd number of digits"},
      {"address before body", put_outcome, put("zz", R"({"inline":"!"})"),
       "sha256 hex decode: Invalid character 'z' at position 0"},
      {"put bad base64", put_outcome, put(kHiSha, R"({"inline":"aGk"})"),
       "put_blob_json inline base64 decode: Invalid padding"},
      {"local bad base64", local_outcome, local(kHiSha, R"({"inline":"aG=k"})"),
       "store_blob_local_json inline base64 decode: Invalid padding"},
      {"put trailing", put_outcome, put(kHiSha, R"({"inline":""})") + "x",
       "put_blob_json decode: trailing characters at line 1 column 334"},
      {"local bare body", local_outcome, local(kHiSha, R"("inline")"),
       "store_blob_local_json decode: invalid type: unit variant, expected newtype variant at line 1 column "
       "92"},
      {"local no attestation needed", local_outcome,
       local(kHiSha, R"({"external":{"uri":"u","size_bytes":1}})"), "ok"},
  };
  return cases;
}

class BlobUploadConversionMessages : public ::testing::TestWithParam<BlobUploadConversionMessagesCase> {};

TEST_P(BlobUploadConversionMessages, ConversionMessages) {
  const BlobUploadConversionMessagesCase& c = GetParam();
  EXPECT_EQ(c.decode(c.input), c.expected);
}

// The table is asked for twice, once for values and once for names; its static storage makes both
// calls see the same rows.
INSTANTIATE_TEST_SUITE_P(Rows, BlobUploadConversionMessages,
                         ::testing::ValuesIn(blob_upload_conversion_messages_cases()),
                         morva::test::row_names(blob_upload_conversion_messages_cases(),
                                                &BlobUploadConversionMessagesCase::name));

TEST(BlobUpload, DecodedValues) {
  const auto put_upload = decode_put_blob_json(put(std::string(64, 'A'), R"({"inline":""})"));
  ASSERT_TRUE(put_upload) << put_upload.error().message();
  BlobAddress all_aa{};
  // Each pair of digits "AA" becomes one byte 0xaa, so 64 digits fill all 32 bytes.
  all_aa.fill(0xaa);
  EXPECT_EQ(put_upload->blob.sha256, all_aa);
  // An empty base64 text is a valid body of zero bytes, not a failure.
  EXPECT_TRUE(std::get<decoded_body::Inline>(put_upload->blob.body).bytes.empty());
  EXPECT_EQ(put_upload->attestation.attesting_key_id, "holder");

  // The local form may leave media_type off the end of the array form.
  const auto array = decode_store_blob_local_json(R"([")" + std::string(kHiSha) + R"(",{"inline":"aGk="}])");
  ASSERT_TRUE(array) << array.error().message();
  EXPECT_EQ(std::get<decoded_body::Inline>(array->body).bytes, (morva::Bytes{'h', 'i'}));
  EXPECT_FALSE(array->media_type.has_value());
  EXPECT_EQ(morva::hex_encode(array->sha256), kHiSha);

  // The column is that of the closing brace, the 18th character, because a missing member is known
  // only once the object ends.
  EXPECT_EQ(decode_external_ref_json(R"({"uri":"s3://b/k"})").error().message(),
            "put_blob_signing external_ref_json decode: missing field `size_bytes` at line 1 column 18");
  // The size is 2^63, one more than a signed 64-bit column can hold, and the two-element array
  // also leaves out media_type.
  const auto ref = decode_external_ref_json(R"(["https://x/y",9223372036854775808])");
  ASSERT_TRUE(ref) << ref.error().message();
  EXPECT_EQ(ref->size_bytes, 9223372036854775808u);  // refused only by the store
}

TEST(BlobUpload, StorageKinds) {
  EXPECT_EQ(storage_kind_of(ExternalRef{"s3://bucket/key", 1, {}}), BlobStorageKind::s3);
  EXPECT_EQ(storage_kind_of(ExternalRef{"S3://bucket/key", 1, {}}), BlobStorageKind::external_url);
  EXPECT_EQ(storage_kind_of(ExternalRef{"https://h/s3://", 1, {}}), BlobStorageKind::external_url);
  EXPECT_EQ(storage_kind_of(DecodedBlobBody{decoded_body::Inline{}}), BlobStorageKind::inline_bytes);
  EXPECT_EQ(storage_kind_text(storage_kind_of(DecodedBlobBody{decoded_body::ChunkDag{}})), "chunk_dag");
  EXPECT_EQ(storage_kind_text(BlobStorageKind::external_url), "external_url");
}

struct BlobUploadWrittenBodyCase {
  const char* name;
  DecodedBlobBody body;
  std::string expected;
};

const std::vector<BlobUploadWrittenBodyCase>& blob_upload_written_body_cases() {
  // The manifest is rebuilt on each call, but only the first call's copy reaches the static table.
  // Its digest is 0xAB followed by 31 zero bytes, hence "ab" and 62 zeros in the expected text.
  ChunkManifest manifest{1, 3, {{BlobAddress{}, 3}}};
  manifest.chunks[0].sha[0] = 0xAB;
  // Members are expected in byte order of their names: media_type, size_bytes, uri, and chunks,
  // total_size, v. This differs from the wire codec, which writes an ExternalRef in declaration
  // order with uri first, so the two writers are not interchangeable.
  static const std::vector<BlobUploadWrittenBodyCase> cases = {
      {"inline", decoded_body::Inline{{'h', 'i'}}, R"({"inline":"aGk="})"},
      {"inline empty", decoded_body::Inline{}, R"({"inline":""})"},
      {"external no media type", decoded_body::External{{"s3://b/k", 7, std::nullopt}},
       R"({"external":{"size_bytes":7,"uri":"s3://b/k"}})"},
      {"external media type first", decoded_body::External{{"https://x", 7, "text/plain"}},
       R"({"external":{"media_type":"text/plain","size_bytes":7,"uri":"https://x"}})"},
      {"chunk dag", decoded_body::ChunkDag{manifest},
       R"({"chunk_dag":{"chunks":[{"sha":"ab)" + std::string(62, '0') +
           R"(","size":3}],"total_size":3,"v":1}})"},
  };
  return cases;
}

class BlobUploadWrittenBody : public ::testing::TestWithParam<BlobUploadWrittenBodyCase> {};

TEST_P(BlobUploadWrittenBody, WrittenBodies) {
  const BlobUploadWrittenBodyCase& c = GetParam();
  EXPECT_EQ(write_blob_body_json(c.body), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, BlobUploadWrittenBody, ::testing::ValuesIn(blob_upload_written_body_cases()),
                         morva::test::row_names(blob_upload_written_body_cases(),
                                                &BlobUploadWrittenBodyCase::name));

}  // namespace blob_upload_cases
}  // namespace
