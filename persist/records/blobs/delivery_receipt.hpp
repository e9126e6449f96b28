// A stream subscriber's delivery receipt: chunk `k` of a stream under key epoch `epoch`,
// committing to the tree-head root it saw; checked before it is stored.
//
// Invariants: the readers check JSON kinds and integer ranges only; `epoch` and `k` read over the
// full unsigned 64-bit range and are refused above the signed range only when stored. A receipt
// is written with all six members in declaration order, `chunk_root` as 32 integers.
// Not here: signing bytes, signature verification, tree-head matching.
#pragma once

#include "base/json/json.hpp"
#include "morva-crypto/hybrid_signature.hpp"
#include "persist/records/analytics/analytics_filters.hpp"  // StoreBackend
#include "persist/records/blobs/blob_error.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace morva::persist::records {

struct DeliveryReceipt {
  std::string stream_id;
  // The key that checks `signature` is the one registered under this id, never one carried in
  // the signature.
  std::string subscriber_key_id;
  std::uint64_t epoch = 0;  // stored in a signed 64-bit column
  std::uint64_t k = 0;      // stored in a signed 64-bit column
  std::array<std::uint8_t, 32> chunk_root{};
  crypto::HybridSignature signature;
  bool operator==(const DeliveryReceipt&) const = default;
};

// The store's range check, `k` first, then `epoch`: "put_delivery_receipt: k exceeds i64 —
// federation_stream_delivery_receipts.k is INTEGER" (SQLite; "... is BIGINT" on Postgres), then
// "put_delivery_receipt: epoch exceeds i64".
[[nodiscard]] std::expected<void, BlobError> check_receipt_fits_store(const DeliveryReceipt& receipt,
                                                                      StoreBackend backend);

}  // namespace morva::persist::records

// One receipt, and the listing's array of receipts.
extern template struct morva::json::Codecs<morva::persist::records::DeliveryReceipt>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::DeliveryReceipt>>;
