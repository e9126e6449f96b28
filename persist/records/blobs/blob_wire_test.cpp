// Blob and chunk wire records: both forms of each, BlobBody's two variants, the defaulted
// media_type, integer widths and the byte reader of the stored manifest.
#include "persist/records/blobs/blob_wire.hpp"

#include "base/byte_strings.hpp"
#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {
namespace blob_wire_cases {

namespace blob_body = morva::persist::records::blob_body;
namespace json = morva::json;
using morva::bytes_of;
using morva::Timestamp;
using morva::persist::records::BlobBody;
using morva::persist::records::ChunkBodyWire;
using morva::persist::records::ChunkManifestWire;
using morva::persist::records::ChunkRefWire;
using morva::persist::records::ExternalRef;
using morva::persist::records::ManifestWire;
using morva::persist::records::PutBlobAttestationWire;
using morva::persist::records::PutBlobChunksJsonWire;
using morva::persist::records::PutBlobJsonWire;
using morva::persist::records::testing::error_of;

constexpr std::string_view kAttestation =
    R"({"attesting_key_id":"holder","attestation_id":"6f1c1d8e-8a3b-4a6e-9c35-0e4f2b7d9a11",)"
    R"("original_content_hash_hex":"00ff","scrub_signature_classical":"c2ln","scrub_key_id":"holder",)"
    R"("scrub_timestamp":"2026-05-01T00:00:00Z"})";
// The same values as the object form, by position; the null stands where scrub_signature_pqc goes,
// so both forms must read to equal records.
constexpr std::string_view kAttestationArray =
    R"(["holder","6f1c1d8e-8a3b-4a6e-9c35-0e4f2b7d9a11","00ff","c2ln",null,"holder","2026-05-01T00:00:00Z"])";
const std::string kSha(64, 'A');

// `members` is spliced in after the body and must bring its own leading comma; an empty string
// leaves media_type out.
std::string put_blob(std::string_view members) {
  return R"({"sha256":")" + kSha + R"(","body":{"inline":"aGk="})" + std::string(members) +
         R"(,"attestation":)" + std::string(kAttestation) + "}";
}

TEST(BlobWire, PutBlobJsonWireMediaTypeIsDefaultedInBothForms) {
  const auto absent = json::read_text<PutBlobJsonWire>(put_blob(""));
  const auto null = json::read_text<PutBlobJsonWire>(put_blob(R"(,"media_type":null)"));
  ASSERT_TRUE(absent) << absent.error().text();
  ASSERT_TRUE(null) << null.error().text();
  // A missing media_type and an explicit null read to the same value, so a reader cannot tell them
  // apart afterwards.
  EXPECT_EQ(*absent, *null);
  EXPECT_FALSE(absent->media_type.has_value());
  EXPECT_EQ(absent->sha256, kSha);  // hex stays as given, upper case included
  EXPECT_EQ(std::get<blob_body::Inline>(absent->body).base64, "aGk=");
  // 1777593600 is 2026-05-01T00:00:00Z in Unix seconds, so the timestamp is parsed while reading,
  // unlike the digests and base64 fields, which stay text.
  EXPECT_EQ(absent->attestation.scrub_timestamp, Timestamp::from_unix_seconds(1777593600));
  EXPECT_FALSE(absent->attestation.scrub_signature_pqc.has_value());

  // The null holds the place of media_type, because attestation has to be the fourth element.
  const std::string array =
      R"([")" + kSha + R"(",{"inline":"aGk="},null,)" + std::string(kAttestationArray) + "]";
  EXPECT_EQ(json::read_text<PutBlobJsonWire>(array).value(), *absent);

  // Written (declaration order, none left out) and read back; also with a media type.
  PutBlobJsonWire typed = *absent;
  typed.media_type = "image/png";
  typed.attestation.scrub_signature_pqc = "cHE=";
  const std::string text = json::write_compact(typed);
  // The first 140 characters end right after the "attestation" key: 75 through the address, 26
  // more through the inline body, 26 through the media type and its comma, and 13 for the quoted
  // key. The prefix thus pins the member order without repeating the attestation.
  EXPECT_EQ(text.substr(0, 140), R"({"sha256":")" + kSha +
                                     R"(","body":{"inline":"aGk="},"media_type":"image/png",)" +
                                     R"("attestation")");
  EXPECT_EQ(json::read_text<PutBlobJsonWire>(text).value(), typed);
}

TEST(BlobWire, BlobBodyVariants) {
  // 2^63 does not fit a signed 64-bit integer; reading it unchanged shows that the reader applies
  // the unsigned range only.
  const auto external = json::read_text<BlobBody>(
      R"({"external":{"uri":"s3://bucket/key","size_bytes":9223372036854775808,"media_type":null}})");
  ASSERT_TRUE(external) << external.error().text();
  const ExternalRef& ref = std::get<blob_body::External>(*external).ref;
  EXPECT_EQ(ref.size_bytes, 9223372036854775808u);
  // The null media_type is left out on writing, so the text is shorter than the input yet reads
  // back to the same value.
  EXPECT_EQ(json::write_compact(*external),
            R"({"external":{"uri":"s3://bucket/key","size_bytes":9223372036854775808}})");
  // The array form of the reference may leave media_type off.
  EXPECT_EQ(json::read_text<ExternalRef>(R"(["https://x/y",5])").value(),
            (ExternalRef{"https://x/y", 5, std::nullopt}));
  EXPECT_EQ(json::read_text<ExternalRef>(R"(["https://x/y",5,"text/plain"])").value().media_type,
            "text/plain");
  EXPECT_EQ(std::get<blob_body::Inline>(json::read_text<BlobBody>(R"({"inline":""})").value()).base64, "");
}

TEST(BlobWire, ChunkedUploadReadsWithoutChecks) {
  // Three entries, two bodies, v 2: the reader takes it; the upload checks come later.
  const auto upload = json::read_text<PutBlobChunksJsonWire>(
      R"({"note":"skipped","manifest":{"v":2,"total_size":6,"chunks":[{"sha":"aa","size":1},["bb",2],)"
      R"({"size":3,"sha":"CC"}]},"chunks":[{"sha":"aa","x":{"y":[]},"body":{"inline":"eA=="}},)"
      R"(["bb",{"external":["https://h/b",2]}]]})");
  ASSERT_TRUE(upload) << upload.error().text();
  EXPECT_EQ(upload->manifest.v, 2u);
  ASSERT_EQ(upload->manifest.chunks.size(), 3u);
  // The digest keeps its upper case, so comparing digests as text would treat "CC" and "cc" as
  // different.
  EXPECT_EQ(upload->manifest.chunks[2], (ChunkRefWire{"CC", 3}));
  ASSERT_EQ(upload->chunks.size(), 2u);
  EXPECT_EQ(std::get<blob_body::External>(upload->chunks[1].body).ref.uri, "https://h/b");

  const std::string text = json::write_compact(*upload);
  // Whatever form came in, the writer gives objects in declaration order, without the skipped
  // members and the absent media_type.
  EXPECT_EQ(text,
            R"({"manifest":{"v":2,"total_size":6,"chunks":[{"sha":"aa","size":1},{"sha":"bb","size":2},)"
            R"({"sha":"CC","size":3}]},"chunks":[{"sha":"aa","body":{"inline":"eA=="}},)"
            R"({"sha":"bb","body":{"external":{"uri":"https://h/b","size_bytes":2}}}]})");
  EXPECT_EQ(json::read_text<PutBlobChunksJsonWire>(text).value(), *upload);
  // The all-array form must read to the same value. Only the body stays an object, because a
  // variant needs its name as a key.
  EXPECT_EQ(
      json::read_text<PutBlobChunksJsonWire>(
          R"([[2,6,[["aa",1],["bb",2],["CC",3]]],[["aa",{"inline":"eA=="}],["bb",{"external":["https://h/b",2]}]]])")
          .value(),
      *upload);
}

TEST(BlobWire, StoredManifestReadsFromBytes) {
  // Both integers are at their upper limits, 2^32 - 1 for a chunk size and 2^64 - 1 for the total.
  // The members stand in byte order of their names, not declaration order, which the object form
  // accepts.
  const std::string stored =
      R"({"chunks":[{"sha":"ab","size":4294967295}],"total_size":18446744073709551615,"v":1})";
  const auto manifest = json::read_bytes<ManifestWire>(bytes_of(stored));
  ASSERT_TRUE(manifest) << manifest.error().text();
  EXPECT_EQ(manifest->total_size, UINT64_MAX);
  EXPECT_EQ(manifest->chunks[0].size, 4294967295u);
  // An empty chunk list is a readable manifest.
  EXPECT_EQ(json::read_bytes<ManifestWire>(bytes_of(R"([1,0,[]])")).value(), (ManifestWire{1, 0, {}}));

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte. The error column 22 is
  // the closing quote, not the bad byte at column 20, so the position marks where the string
  // ended.
  const auto bad_utf8 =
      json::read_bytes<ManifestWire>(bytes_of("{\"chunks\":[{\"sha\":\"\xC3\x28\",\"size\":1}]}"));
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().text(), "invalid unicode code point at line 1 column 22");
  // The version and total are present but chunks has no default, so the array is refused at its
  // closing bracket, column 5.
  const auto short_array = json::read_bytes<ManifestWire>(bytes_of("[1,0]"));
  ASSERT_FALSE(short_array);
  EXPECT_EQ(short_array.error().text(),
            "invalid length 2, expected struct ManifestWire with 3 elements at line 1 column 5");
}

// `read` is error_of for the record under test, and `text` is the full message with its position,
// so a change in wording or column fails the row.
struct BlobWireRefusalCase {
  std::string input;
  std::string (*read)(std::string_view);
  const char* text;
};

const std::vector<BlobWireRefusalCase>& blob_wire_refusal_cases() {
  const std::string att = std::string(kAttestationArray);
  // In the array form the number reported is the index of the first required element not found,
  // not the count given: ["a",{"inline":""}] has two elements but says length 3, since media_type
  // at index 2 falls back to its default and attestation at index 3 is what fails. A body with two
  // variants is refused at the comma after the first one. Integers just past the range differ by
  // width: 2^32 for a u32 is an invalid value, while 2^64 no longer fits any integer and is
  // reported as a floating point.
  static const std::vector<BlobWireRefusalCase> cases = {
      {R"({"sha256":"a","body":{"inline":"aGk="}})", error_of<PutBlobJsonWire>,
       "missing field `attestation` at line 1 column 39"},
      {R"(["a",{"inline":""},null])", error_of<PutBlobJsonWire>,
       "invalid length 3, expected struct PutBlobJsonWire with 4 elements at line 1 column 24"},
      {R"(["a",{"inline":""}])", error_of<PutBlobJsonWire>,
       "invalid length 3, expected struct PutBlobJsonWire with 4 elements at line 1 column 19"},
      {R"(["a","inline",null,)" + att + "]", error_of<PutBlobJsonWire>,
       "invalid type: unit variant, expected newtype variant at line 1 column 13"},
      {R"({"sha":"a","body":{"chunk_dag":{}}})", error_of<ChunkBodyWire>,
       "unknown variant `chunk_dag`, expected `inline` or `external` at line 1 column 30"},
      {R"({"sha":"a","body":{"inline":"","external":{}}})", error_of<ChunkBodyWire>,
       "expected value at line 1 column 31"},
      {R"({"sha":"a","body":null})", error_of<ChunkBodyWire>, "expected value at line 1 column 19"},
      {R"({"sha":"a"})", error_of<ChunkBodyWire>, "missing field `body` at line 1 column 11"},
      {R"({"sha":"a","size":4294967296})", error_of<ChunkRefWire>,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
      {R"({"sha":"a","size":-1})", error_of<ChunkRefWire>,
       "invalid value: integer `-1`, expected u32 at line 1 column 20"},
      {R"({"sha":"a","size":1.5})", error_of<ChunkRefWire>,
       "invalid type: floating point `1.5`, expected u32 at line 1 column 21"},
      {R"({"sha":null,"size":0})", error_of<ChunkRefWire>,
       "invalid type: unit value, expected a string at line 1 column 11"},
      {R"(["a"])", error_of<ChunkRefWire>,
       "invalid length 1, expected struct ChunkRefWire with 2 elements at line 1 column 5"},
      {R"({"v":1,"total_size":18446744073709551616,"chunks":[]})", error_of<ChunkManifestWire>,
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 40"},
      {R"({"v":1,"chunks":[]})", error_of<ChunkManifestWire>,
       "missing field `total_size` at line 1 column 19"},
      {R"({"manifest":[1,0,[]]})", error_of<PutBlobChunksJsonWire>,
       "missing field `chunks` at line 1 column 21"},
      {R"({"uri":"u"})", error_of<ExternalRef>, "missing field `size_bytes` at line 1 column 11"},
      {R"(["h","a","00","c",null,"h"])", error_of<PutBlobAttestationWire>,
       "invalid length 6, expected struct PutBlobAttestationWire with 7 elements at line 1 column 27"},
  };
  return cases;
}

class BlobWireRefusal : public ::testing::TestWithParam<BlobWireRefusalCase> {};

TEST_P(BlobWireRefusal, Refusals) {
  const BlobWireRefusalCase& c = GetParam();
  // The input is printed on failure because several rows share a record type and nearly the same
  // message.
  EXPECT_EQ(c.read(c.input), c.text) << c.input;
}

// The rows have no name of their own, so the test names are derived from the input text.
INSTANTIATE_TEST_SUITE_P(Rows, BlobWireRefusal, ::testing::ValuesIn(blob_wire_refusal_cases()),
                         morva::test::row_names(blob_wire_refusal_cases(), &BlobWireRefusalCase::input));

}  // namespace blob_wire_cases
}  // namespace
