// The answer bytes of the signer and outbound-queue capsules, pinned as the consumer reads them.
#include "persist/ffi/capsule_replies.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace morva::persist::ffi {
namespace {

namespace sres = records::signer_result;
namespace qres = records::queue_result;

// Each case compares the whole text, so a changed tag, an added space or a different escape fails
// here before it reaches a consumer that parses these bytes.
TEST(CapsuleReplies, SignerAnswers) {
  // Parentheses, not braces: 64 bytes of value 200, where braces would give the two bytes 64 and
  // 200.
  const Bytes signature(64, 200);
  std::string sixty_four = "[";
  for (int i = 0; i < 64; ++i) sixty_four += i == 0 ? "200" : ",200";
  sixty_four += "]";
  // An absent value is null while an empty one is [], and the two must stay distinct. The first
  // Err literal is split after \x01 because a hex escape takes in every hex digit that follows, so
  // an adjoining d would turn it into the single byte 0x1d.
  const std::vector<std::pair<records::SignerOpResult, std::string>> cases = {
      {sres::Signature{signature}, R"({"Signature":)" + sixty_four + "}"},
      {sres::PublicKey{{}}, R"({"PublicKey":[]})"},
      {sres::PublicKey{{0, 1, 255}}, R"({"PublicKey":[0,1,255]})"},
      {sres::MaybeSignature{std::nullopt}, R"({"MaybeSignature":null})"},
      {sres::MaybeSignature{Bytes{9}}, R"({"MaybeSignature":[9]})"},
      {sres::MaybePublicKey{std::nullopt}, R"({"MaybePublicKey":null})"},
      {sres::MaybePublicKey{Bytes{}}, R"({"MaybePublicKey":[]})"},
      {sres::KeyId{"node-7"}, R"({"KeyId":"node-7"})"},
      {sres::Err{"a\"b\nc\x01"
                 "d\\ é\t"},
       R"({"Err":"a\"b\nc\u0001d\\ é\t"})"},
      {sres::Err{"\b\f\r\x1f"}, R"({"Err":"\b\f\r\u001f"})"},
  };
  for (const auto& [result, expected] : cases) EXPECT_EQ(to_json(result), expected);
}

TEST(CapsuleReplies, OutboundQueueAnswers) {
  // The two int64 limits show that counts are written as exact integers, since a detour through
  // double would round 9223372036854775807. An outcome without data is a bare string
  // ("Abandoned"), one with data an object keyed by its name.
  const std::vector<std::pair<records::OutboundQueueOpResult, std::string>> cases = {
      {qres::Unit{}, R"("Unit")"},
      {qres::Enqueued{"3f2a"}, R"({"Enqueued":"3f2a"})"},
      {qres::Rows{}, R"({"Rows":[]})"},
      {qres::MaybeRowDetailed{}, R"({"MaybeRowDetailed":null})"},
      {qres::Count{0}, R"({"Count":0})"},
      {qres::Count{-1}, R"({"Count":-1})"},
      {qres::Count{std::numeric_limits<std::int64_t>::min()}, R"({"Count":-9223372036854775808})"},
      {qres::Count{std::numeric_limits<std::int64_t>::max()}, R"({"Count":9223372036854775807})"},
      {qres::Failure{records::failure_outcome::Abandoned{}}, R"({"FailureOutcome":"Abandoned"})"},
      {qres::Failure{records::failure_outcome::Retrying{2}},
       R"({"FailureOutcome":{"Retrying":{"attempt":2}}})"},
      {qres::Err{"queue_id \"q\"\nnot in 'sending'"}, R"({"Err":"queue_id \"q\"\nnot in 'sending'"})"},
  };
  for (const auto& [result, expected] : cases) EXPECT_EQ(to_json(result), expected);
}

}  // namespace
}  // namespace morva::persist::ffi
