// Delivery receipt: both forms, the 32-byte root, the written receipt and the store range check.
#include "persist/records/blobs/delivery_receipt.hpp"

#include "base/test_rows.hpp"
#include "persist/records/record_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

namespace json = morva::json;
using morva::persist::records::check_receipt_fits_store;
using morva::persist::records::DeliveryReceipt;
using morva::persist::records::StoreBackend;
using morva::persist::records::testing::error_of;

constexpr std::string_view kSignature =
    R"({"crypto_kind":[77,79,82,49],"classical":{"algorithm":"Ed25519","signature":[1,2],"public_key":[3]},)"
    R"("pqc":{"algorithm":"MlDsa65","signature":[4],"public_key":[5,6]},"mode":"HybridRequired"})";

// "[0,1,...,n-1]"
std::string byte_list(int n) {
  std::string out = "[";
  for (int i = 0; i < n; ++i) out += (i ? "," : "") + std::to_string(i);
  return out + "]";
}

std::string receipt_object(std::string_view k = "7", std::string_view root = "") {
  const std::string r = root.empty() ? byte_list(32) : std::string(root);
  return std::string(R"({"signature":)") + std::string(kSignature) + R"(,"chunk_root":)" + r + R"(,"k":)" +
         std::string(k) + R"(,"epoch":2,"subscriber_key_id":"sub-1","stream_id":"s-1"})";
}

TEST(DeliveryReceipt, WritesBackInDeclarationOrderWithTheRootAsIntegers) {
  const auto receipt = json::read_text<DeliveryReceipt>(receipt_object());
  ASSERT_TRUE(receipt) << receipt.error().text();
  EXPECT_EQ(receipt->chunk_root[31], 31);
  EXPECT_EQ(receipt->signature.crypto_kind, (morva::crypto::CryptoKind{'M', 'O', 'R', '1'}));
  const std::string written = json::write_compact(*receipt);
  EXPECT_EQ(written,
            std::string(R"({"stream_id":"s-1","subscriber_key_id":"sub-1","epoch":2,"k":7,"chunk_root":)") +
                byte_list(32) + R"(,"signature":)" + std::string(kSignature) + "}");
  EXPECT_EQ(json::read_text<DeliveryReceipt>(written).value(), *receipt);
  const auto array = json::read_text<DeliveryReceipt>(std::string(R"(["s-1","sub-1",2,7,)") + byte_list(32) +
                                                      "," + std::string(kSignature) + "]");
  ASSERT_TRUE(array) << array.error().text();
  EXPECT_EQ(*array, *receipt);

  // The listing's array: empty, and in the order given.
  EXPECT_EQ(json::write_compact(std::vector<DeliveryReceipt>{}), "[]");
  const std::vector<DeliveryReceipt> two{*receipt, *array};
  EXPECT_EQ(json::write_compact(two), "[" + written + "," + written + "]");
}

TEST(DeliveryReceipt, CountersReadFullRangeAndAreRefusedAboveI64WhenStored) {
  const auto big_k = json::read_text<DeliveryReceipt>(receipt_object("9223372036854775808"));
  ASSERT_TRUE(big_k) << big_k.error().text();
  EXPECT_EQ(check_receipt_fits_store(*big_k, StoreBackend::sqlite).error().message(),
            "invalid argument: put_delivery_receipt: k exceeds i64 — federation_stream_delivery_receipts.k "
            "is INTEGER");
  EXPECT_EQ(check_receipt_fits_store(*big_k, StoreBackend::postgres).error().message(),
            "invalid argument: put_delivery_receipt: k exceeds i64 — federation_stream_delivery_receipts.k "
            "is BIGINT");

  DeliveryReceipt both = *big_k;
  both.epoch = UINT64_MAX;  // k is reported first
  EXPECT_EQ(check_receipt_fits_store(both, StoreBackend::sqlite).error().message(),
            "invalid argument: put_delivery_receipt: k exceeds i64 — federation_stream_delivery_receipts.k "
            "is INTEGER");
  both.k = 9223372036854775807u;
  EXPECT_EQ(check_receipt_fits_store(both, StoreBackend::postgres).error().message(),
            "invalid argument: put_delivery_receipt: epoch exceeds i64");
  both.epoch = 9223372036854775807u;
  EXPECT_TRUE(check_receipt_fits_store(both, StoreBackend::sqlite).has_value());
}

struct DeliveryReceiptRefusalCase {
  std::string input;
  const char* text;
};

const std::vector<DeliveryReceiptRefusalCase>& delivery_receipt_refusal_cases() {
  const std::string hex_root = "\"" + std::string(64, 'a') + "\"";
  std::string root_256 = byte_list(32);
  root_256.replace(1, 1, "256");
  static const std::vector<DeliveryReceiptRefusalCase> cases = {
      {receipt_object("7", hex_root),
       "invalid type: string \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", "
       "expected an array of length 32 at line 1 column 282"},
      {receipt_object("7", byte_list(31)),
       "invalid length 31, expected an array of length 32 at line 1 column 300"},
      {receipt_object("7", byte_list(33)), "trailing characters at line 1 column 304"},
      {receipt_object("7", root_256), "invalid value: integer `256`, expected u8 at line 1 column 220"},
      {receipt_object("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 310"},
      {R"({"stream_id":"s","subscriber_key_id":"k","epoch":0,"k":0,"chunk_root":)" + byte_list(32) + "}",
       "missing field `signature` at line 1 column 158"},
      {R"(["s","k",0,0])",
       "invalid length 4, expected struct DeliveryReceipt with 6 elements at line 1 column 13"},
  };
  return cases;
}

class DeliveryReceiptRefusal : public ::testing::TestWithParam<DeliveryReceiptRefusalCase> {};

TEST_P(DeliveryReceiptRefusal, Refusals) {
  const DeliveryReceiptRefusalCase& c = GetParam();
  EXPECT_EQ(error_of<DeliveryReceipt>(c.input), c.text) << c.input;
}

INSTANTIATE_TEST_SUITE_P(Rows, DeliveryReceiptRefusal, ::testing::ValuesIn(delivery_receipt_refusal_cases()),
                         morva::test::row_names(delivery_receipt_refusal_cases(),
                                                &DeliveryReceiptRefusalCase::input));

}  // namespace
