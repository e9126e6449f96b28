// Two signed records the engine checks before it stores anything derived from them: a stream
// subscriber's delivery receipt (chunk `k` of a stream under key epoch `epoch`, committing to the
// tree-head root it saw) and an aggregator's verification statement about an aggregate
// composite (the `verification` member of an aggregation record).
//
// Invariants: the readers check JSON kinds and integer ranges only; `epoch` and `k` read over the
// full unsigned 64-bit range and are refused above the signed range only when stored. A receipt
// is written with all six members in declaration order, `chunk_root` as 32 integers.
// Not here: signing bytes, signature verification, tree-head matching, the dominance gate.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "morva-crypto/hybrid_signature.hpp"
#include "persist/records/analytics_filters.hpp"  // StoreBackend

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
[[nodiscard]] std::expected<void, std::string> check_receipt_fits_store(const DeliveryReceipt& receipt,
                                                                        StoreBackend backend);

// The aggregator's signed statement. All but `n_eff` are required; an absent `n_eff` is 0 (null
// is refused). `member_commitment_hex` is 64 hex digits of either case; both signatures are
// standard base64, the ML-DSA-65 half covering the signing bytes followed by the Ed25519 one.
struct AggregationMetaVerifyInputsV1 {
  std::uint32_t version = 0;  // from 2 on, n_eff is signed
  std::string content_id;
  std::string corpus_kind;
  std::uint32_t tier = 0;
  std::string aggregation_algorithm_id;
  std::uint32_t source_count = 0;
  std::uint32_t n_eff = 0;
  std::string member_commitment_hex;
  std::string noise_floor_descriptor;
  std::string sig_ed25519_b64;
  std::string sig_ml_dsa_65_b64;  // empty: the post-quantum half is missing
  bool operator==(const AggregationMetaVerifyInputsV1&) const = default;
};

}  // namespace morva::persist::records

// One receipt, and the listing's array of receipts.
extern template struct morva::json::Codecs<morva::persist::records::DeliveryReceipt>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::DeliveryReceipt>>;
extern template struct morva::json::Codecs<morva::persist::records::AggregationMetaVerifyInputsV1>;
