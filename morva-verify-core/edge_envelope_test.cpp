/*
 * Runs `EdgeEnvelope` and `SignedEnvelopeReading` over JSON text assembled from shared pieces:
 * NONCE goes into REQUIRED, and envelope_text puts REQUIRED and further members between braces.
 * Tests make their variants by cutting that text or replacing a substring of it, so they lean on
 * its exact spelling, its member order and its lack of white space. Written output is compared as
 * text, signing bytes mostly by comparing two readings of equal content, and refusals by a part of
 * the error message.
 */
#include "morva-verify-core/edge_envelope.hpp"

#include "base/test_rows.hpp"

#include <gtest/gtest.h>

#include <string>

namespace morva::verify {
namespace {

// The view borrows `text`. A temporary string is enough for from_slice, which copies the body out,
// but a SignedEnvelopeReading still points into the text, so there the string must be a named one
// that outlives the reading.
ByteView bytes_of(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// A JSON array counting up from 0: nonce_text(3) is [0,1,2]. Up to n = 256 every element fits a
// byte, so the lengths 15, 17 and 31 used below are wrong by their count alone.
std::string nonce_text(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i);
  return out + "]";
}

const std::string NONCE = nonce_text(16);
// Must stay below NONCE, whose text is copied in while this string is initialised. The eight
// members stand in the writer's order without white space, which is what lets a test expect the
// written text to equal the input.
const std::string REQUIRED =
    R"("edge_schema_version":"v2_0_0","signing_key_id":"k1","destination_key_id":"k2",)"
    R"("message_type":"OpaqueEvent","sent_at":"2026-01-02T03:04:05Z","nonce":)" +
    NONCE + R"(,"body":{"kind":7,"payload":[]},"signature":"c2ln")";

// `extra` lands right after the signature's value, so it has to bring its own leading comma, as in
// `,"x":1`.
std::string envelope_text(const std::string& extra = "") { return "{" + REQUIRED + extra + "}"; }

std::string written(const EdgeEnvelope& e) {
  std::string out;
  e.to_writer(out);
  return out;
}

TEST(EdgeEnvelope, RequiredMembersRoundTripInMemberOrder) {
  auto e = EdgeEnvelope::from_slice(bytes_of(envelope_text()));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->message_type, MessageType::OpaqueEvent);
  EXPECT_FALSE(e->signature_pqc || e->in_reply_to || e->testimonial_witness || e->key_boundary_scope ||
               e->cohort_scope);
  EXPECT_EQ(written(*e), envelope_text());
  auto again = EdgeEnvelope::from_slice(bytes_of(written(*e)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *e);
  auto value = e->to_value();
  ASSERT_TRUE(value);
  // Eight is the count of required members: the five absent optional ones are left out of the
  // value form, not held there as null.
  EXPECT_EQ(value->as_object().size(), 8u);
}

TEST(EdgeEnvelope, BodyKeepsItsTextWhileTheValueFormParsesIt) {
  // REQUIRED is cut just before its body and finished by hand with a spaced one. The blanks inside
  // the braces belong to the body; those between the closing brace and the next comma belong to
  // the envelope and are dropped.
  const std::string text = "{" + REQUIRED.substr(0, REQUIRED.find("\"body\"")) +
                           R"("body": { "a" : [ 1 , 2 ] } ,"signature":"s"})";
  auto e = EdgeEnvelope::from_slice(bytes_of(text));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->body, R"({ "a" : [ 1 , 2 ] })");
  EXPECT_NE(written(*e).find(R"("body":{ "a" : [ 1 , 2 ] },)"), std::string::npos);
  auto value = e->to_value();
  ASSERT_TRUE(value);
  EXPECT_EQ(json::write_compact(*value->find("body")), R"({"a":[1,2]})");
}

TEST(EdgeEnvelope, OptionalMembersAndTheirAbsence) {
  const std::string in_reply = nonce_text(32);
  // Null means two things here: for `signature_pqc` it reads as absent and is not written again,
  // while for the witness `payload` it is a value and is written as null. The input also puts
  // `payload` before `kind`, puts `cohort_id` before its tag and adds an unknown `x`; the writer
  // restores member order and drops `x`.
  auto e = EdgeEnvelope::from_slice(bytes_of(envelope_text(
      R"(,"signature_pqc":null,"in_reply_to":)" + in_reply +
      R"(,"testimonial_witness":{"payload":null,"kind":"k","issuer_key_id":"i","issued_at":"2026-01-02T03:04:05Z"},)"
      R"("cohort_scope":{"cohort_id":"alpha","kind":"cohort"},"x":[1,{"y":2}])")));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_FALSE(e->signature_pqc);
  ASSERT_TRUE(e->testimonial_witness);
  EXPECT_TRUE(e->testimonial_witness->payload.is_null());
  EXPECT_EQ(written(*e),
            envelope_text(R"(,"in_reply_to":)" + in_reply +
                          R"(,"testimonial_witness":{"kind":"k","payload":null,"issuer_key_id":"i",)"
                          R"("issued_at":"2026-01-02T03:04:05Z"},"cohort_scope":{"kind":"cohort",)"
                          R"("cohort_id":"alpha"})"));
}

struct TimestampCase {
  std::string in, out;
};

// In the first row 03:04:05 at +01:00 is 02:04:05 UTC. A fraction is written with 3, 6 or 9
// digits, so .5 becomes .500 and .000001 keeps its six. The last row shows that a blank for the
// "T" and a lower-case "z" are read too.
const std::vector<TimestampCase>& timestamp_cases() {
  static const std::vector<TimestampCase> rows = {
      {"2026-01-02T03:04:05+01:00", "2026-01-02T02:04:05Z"},
      {"2026-01-02T02:04:05.5Z", "2026-01-02T02:04:05.500Z"},
      {"2026-01-02 02:04:05.000001z", "2026-01-02T02:04:05.000001Z"},
  };
  return rows;
}

class EdgeEnvelopeTimestamps : public ::testing::TestWithParam<TimestampCase> {};

TEST_P(EdgeEnvelopeTimestamps, TimestampsReadAnyOffsetAndWriteUtc) {
  const TimestampCase& c = GetParam();
  std::string text = envelope_text();
  // 20 is the length of the timestamp being replaced. These rows go through from_slice;
  // from_signed_slice takes `sent_at` only in its signed form and would refuse such texts.
  text.replace(text.find("2026-01-02T03:04:05Z"), 20, c.in);
  auto e = EdgeEnvelope::from_slice(bytes_of(text));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_NE(written(*e).find("\"sent_at\":\"" + c.out + "\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rows, EdgeEnvelopeTimestamps, ::testing::ValuesIn(timestamp_cases()),
                         morva::test::row_names(timestamp_cases(), &TimestampCase::in));

TEST(EdgeEnvelope, ArrayForm) {
  // Left without its closing bracket so that each case below can add elements before closing it.
  // Members are known by position here: a ninth element is `signature_pqc`.
  const std::string eight =
      R"(["v2_0_0","k1","k2","OpaqueEvent","2026-01-02T03:04:05Z",)" + NONCE + R"(,{},"s")";
  auto e = EdgeEnvelope::from_slice(bytes_of(eight + "]"));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_FALSE(e->signature_pqc);
  auto nine = EdgeEnvelope::from_slice(bytes_of(eight + R"(,"pq"])"));
  ASSERT_TRUE(nine);
  EXPECT_EQ(nine->signature_pqc, "pq");
  // The last comma stands before the signature, so cutting there leaves seven elements, one fewer
  // than the required members.
  const std::string seven = eight.substr(0, eight.rfind(',')) + "]";
  auto short_form = EdgeEnvelope::from_slice(bytes_of(seven));
  ASSERT_FALSE(short_form);
  EXPECT_NE(short_form.error().message.find("invalid length 7"), std::string::npos)
      << short_form.error().message;
  // Eight elements and six nulls make fourteen, one more than the envelope has members, so nulls
  // past the end are refused too.
  EXPECT_FALSE(EdgeEnvelope::from_slice(bytes_of(eight + ",null,null,null,null,null,null]")));
}

struct RefusalCase {
  std::string name, text, message_part;
};

// Each row spoils one thing in an otherwise good envelope. Where the schema version is removed or
// replaced, REQUIRED is cut at `signing_key_id` so that the commas still fit and the text stays
// valid JSON; otherwise a syntax error would hide the refusal under test.
const std::vector<RefusalCase>& refusal_cases() {
  static const std::vector<RefusalCase> rows = {
      {"a second nonce", envelope_text(",\"nonce\":" + NONCE), "duplicate field `nonce`"},
      {"a second cohort scope", envelope_text(R"(,"cohort_scope":null,"cohort_scope":{"kind":"self"})"),
       "duplicate field `cohort_scope`"},
      {"no schema version", "{" + REQUIRED.substr(REQUIRED.find(",\"signing_key_id\"") + 1) + "}",
       "missing field `edge_schema_version`"},
      {"another schema version",
       "{\"edge_schema_version\":\"1.0.0\"," + REQUIRED.substr(REQUIRED.find("\"signing_key_id\"")) + "}",
       "unknown variant `1.0.0`, expected `v2_0_0`"},
      {"a message type in the wrong case",
       [] {
         std::string t = envelope_text();
         // 11 is the length of `OpaqueEvent`. The new name differs from a known one only in the
         // case of its first letter.
         t.replace(t.find("OpaqueEvent"), 11, "opaqueRequest");
         return t;
       }(),
       "unknown variant `opaqueRequest`, expected one of `OpaqueRequest`"},
      {"a short nonce",
       [] {
         std::string t = envelope_text();
         t.replace(t.find(NONCE), NONCE.size(), nonce_text(15));
         return t;
       }(),
       "invalid length 15"},
      {"a long nonce",
       [] {
         std::string t = envelope_text();
         t.replace(t.find(NONCE), NONCE.size(), nonce_text(17));
         return t;
       }(),
       ""},
      {"a nonce byte past 255",
       [] {
         std::string t = envelope_text();
         // The first `[0,` in the text opens the nonce. The array keeps its sixteen elements, so
         // the refusal comes from 256 not fitting a byte and not from the length.
         t.replace(t.find("[0,"), 3, "[256,");
         return t;
       }(),
       "256"},
      {"a short in_reply_to", envelope_text(",\"in_reply_to\":" + nonce_text(31)), "invalid length 31"},
      {"trailing characters", envelope_text() + " x", "trailing characters"},
      {"a witness without its payload",
       envelope_text(
           R"(,"testimonial_witness":{"kind":"k","issuer_key_id":"i","issued_at":"2026-01-02T03:04:05Z"})"),
       "missing field `payload`"},
      {"not an object", "\"envelope\"", "invalid type"},
  };
  return rows;
}

class EdgeEnvelopeRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(EdgeEnvelopeRefusals, Refusals) {
  const RefusalCase& c = GetParam();
  auto e = EdgeEnvelope::from_slice(bytes_of(c.text));
  ASSERT_FALSE(e) << c.text;
  EXPECT_NE(e.error().message.find(c.message_part), std::string::npos)
      << c.text << " -> " << e.error().message;
}

INSTANTIATE_TEST_SUITE_P(Rows, EdgeEnvelopeRefusals, ::testing::ValuesIn(refusal_cases()),
                         morva::test::row_names(refusal_cases(), &RefusalCase::name));

TEST(EdgeEnvelope, TakesTrailingBlanksAndTheVersionAsAnObject) {
  EXPECT_TRUE(EdgeEnvelope::from_slice(bytes_of(envelope_text() + " \n\t")));
  // A unit name may also come as an object with that name as its one member, holding null:
  // {"v2_0_0":null} reads as "v2_0_0" does.
  EXPECT_TRUE(EdgeEnvelope::from_slice(bytes_of("{\"edge_schema_version\":{\"v2_0_0\":null}," +
                                                REQUIRED.substr(REQUIRED.find("\"signing_key_id\"")) + "}")));
}

TEST(EdgeEnvelope, DeepBodyTravelsAsTextButCannotBeSigned) {
  // 200 nested arrays are past the 127 levels to_value() parses. Reading only scans the body, so
  // the envelope is still read and written back unchanged; signing needs the value form and fails
  // with it.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  std::string text = envelope_text();
  // 23 is the length of the body text in REQUIRED; a change to that body has to be followed here
  // and in the other tests that replace it.
  text.replace(text.find(R"({"kind":7,"payload":[]})"), 23, deep);
  auto e = EdgeEnvelope::from_slice(bytes_of(text));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(written(*e), text);
  EXPECT_FALSE(e->to_value());
  EXPECT_FALSE(envelope_signing_bytes(*e));
}

TEST(EdgeEnvelope, SigningBytesIgnoreTheTextFormAndBothSignatures) {
  auto a = EdgeEnvelope::from_slice(bytes_of(envelope_text()));
  // The same content in another text: 04:04:05 at +01:00 is the instant 03:04:05Z, the members of
  // envelope and body are reordered, `x` is unknown, and both signature members differ from the
  // first envelope's.
  auto b = EdgeEnvelope::from_slice(bytes_of(
      R"({"signature":"other","x":1,"sent_at":"2026-01-02T04:04:05+01:00","body":{ "payload" : [], "kind" : 7 },)" +
      REQUIRED.substr(0, REQUIRED.find(",\"sent_at\"")) + ",\"nonce\":" + NONCE +
      R"(,"signature_pqc":"pq"})"));
  ASSERT_TRUE(a && b) << (b ? "" : b.error().text());
  auto sa = envelope_signing_bytes(*a);
  auto sb = envelope_signing_bytes(*b);
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(*sa, *sb);
  const std::string signed_text(sa->begin(), sa->end());
  // One search covers both members, since `signature_pqc` contains the shorter name.
  EXPECT_EQ(signed_text.find("signature"), std::string::npos);
  EXPECT_EQ(signed_text.find("\"body\":{\"kind\":7,\"payload\":[]}"), 0u + signed_text.find("\"body\""));
}

TEST(EdgeEnvelope, RepeatedNamesInsideTheBodyCannotBeSigned) {
  std::string text = envelope_text();
  text.replace(text.find(R"({"kind":7,"payload":[]})"), 23, R"({"a":1,"a":2})");
  auto e = EdgeEnvelope::from_slice(bytes_of(text));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->to_value());  // the plain value form keeps the last
  auto signing = envelope_signing_bytes(*e);
  ASSERT_FALSE(signing);
  EXPECT_NE(signing.error().text().find("duplicate field `a`"), std::string::npos) << signing.error().text();
}

// A receiver's reading leaves the body where it was read (a large one is copied only once its
// signatures hold); its signing bytes and the envelope it gives are those of the copying read.
TEST(EdgeEnvelope, SignedReadingLeavesTheBodyInTheBytesRead) {
  const std::string text = envelope_text(R"(,"signature_pqc":"pq")");
  auto reading = SignedEnvelopeReading::read(bytes_of(text));
  ASSERT_TRUE(reading) << reading.error().text();
  EXPECT_EQ(reading->body, R"({"kind":7,"payload":[]})");
  // Comparing addresses shows that the body is a view into `text`; an equal copy elsewhere would
  // pass the line before but not this one.
  EXPECT_EQ(reading->body.data(), text.data() + text.find(R"({"kind")"));
  EXPECT_TRUE(reading->envelope.body.empty());
  auto copied = EdgeEnvelope::from_signed_slice(bytes_of(text));
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->body, reading->body);
  EXPECT_EQ(envelope_signing_bytes(*reading), envelope_signing_bytes(*copied));
  // take() consumes the reading, so this comes after every other use of it.
  EXPECT_EQ(std::move(*reading).take(), *copied);

  std::string repeated = envelope_text();
  repeated.replace(repeated.find(R"({"kind":7,"payload":[]})"), 23, R"({"a":1,"a":2})");
  // Reading accepts the repeated name, as from_slice does; the refusal comes only when the signing
  // bytes are built.
  auto twice = SignedEnvelopeReading::read(bytes_of(repeated));
  ASSERT_TRUE(twice);
  EXPECT_FALSE(envelope_signing_bytes(*twice));
}

TEST(EdgeEnvelope, BodyMustBeUtf8) {
  std::string text = envelope_text();
  // The byte 0xFF occurs nowhere in UTF-8. The quotes around it are well formed, so the refusal
  // shows that the scan checks the encoding of a body it does not parse.
  text.replace(text.find(R"({"kind":7,"payload":[]})"), 23, "\"\xff\"");
  EXPECT_FALSE(EdgeEnvelope::from_slice(bytes_of(text)));
}

}  // namespace
}  // namespace morva::verify
