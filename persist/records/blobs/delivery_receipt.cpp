// JSON declaration of the delivery receipt and the store range check of a receipt.
#include "persist/records/blobs/delivery_receipt.hpp"

#include "base/json/record.hpp"

#include <limits>

namespace records = morva::persist::records;
using records::DeliveryReceipt;

template <>
struct morva::json::Record<DeliveryReceipt> {
  using T = DeliveryReceipt;
  static constexpr std::string_view name = "DeliveryReceipt";
  static constexpr auto fields = std::tuple{
      required("stream_id", &T::stream_id),   required("subscriber_key_id", &T::subscriber_key_id),
      required("epoch", &T::epoch),           required("k", &T::k),
      required("chunk_root", &T::chunk_root), required("signature", &T::signature),
  };
};

template struct morva::json::Codecs<DeliveryReceipt>;
template struct morva::json::Codecs<std::vector<DeliveryReceipt>>;

namespace morva::persist::records {

std::expected<void, BlobError> check_receipt_fits_store(const DeliveryReceipt& receipt,
                                                        StoreBackend backend) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (receipt.k > kMax) {
    return std::unexpected(BlobError::invalid_argument(
        backend == StoreBackend::sqlite
            ? "put_delivery_receipt: k exceeds i64 — federation_stream_delivery_receipts.k is INTEGER"
            : "put_delivery_receipt: k exceeds i64 — federation_stream_delivery_receipts.k is BIGINT"));
  }
  if (receipt.epoch > kMax)
    return std::unexpected(BlobError::invalid_argument("put_delivery_receipt: epoch exceeds i64"));
  return {};
}

}  // namespace morva::persist::records
