// Subscribers' delivery receipts: stored only when the subscriber's hybrid signature (both
// halves) verifies against its registered key and the acknowledged root is the root of a head
// the stream's producer published that contains chunk `k`; and the stream's receipts in order.
//
// Invariants: `k` is a 0-based chunk index, as the leaves are counted, so a head covers it only at
// a tree size above `k`. One receipt per (stream, subscriber, k): the same root again changes
// nothing, another root is equivocation. The signature check completes before the store is
// touched; a refused receipt writes nothing.
#pragma once

#include "persist/records/blobs/delivery_receipt.hpp"
#include "persist/records/blobs/stream_merkle.hpp"  // BlobError
#include "persist/store/postgres/postgres_backend.hpp"
#include "persist/store/sqlite/sqlite_backend.hpp"

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

namespace morva::persist::engine::blobs {

// InvalidArgument: "put_delivery_receipt: subscriber signature verification failed for key_id={}:
// {}", the store's range texts, "put_delivery_receipt: no published STH for stream={} contains
// chunk k={} with the acknowledged chunk_root (a head contains chunk k only at tree_size > k)",
// "put_delivery_receipt: subscriber equivocation — a receipt for stream={} subscriber={} k={}
// already exists with a different chunk_root". Backend: "put_delivery_receipt tx: {}", "...
// STH JOIN: {}", "... insert: {}", "... commit: {}", "... conflict re-read: {}" (Postgres also the
// pool's text).
[[nodiscard]] std::expected<void, records::BlobError> put_delivery_receipt(
    const store::SqliteBackend& backend, const records::DeliveryReceipt& receipt);
[[nodiscard]] std::expected<void, records::BlobError> put_delivery_receipt(
    const store::PostgresBackend& backend, const records::DeliveryReceipt& receipt);

// At most `limit` receipts, ascending k then subscriber_key_id. InvalidArgument
// "list_delivery_receipts_for: limit {} is negative"; Backend "list_delivery_receipts_for query:
// {}", the stored-root length, the signature reader, "list_delivery_receipts_for: negative epoch"
// / "... negative k".
[[nodiscard]] std::expected<std::vector<records::DeliveryReceipt>, records::BlobError>
list_delivery_receipts_for(const store::SqliteBackend& backend, std::string_view stream_id,
                           std::int64_t limit);
[[nodiscard]] std::expected<std::vector<records::DeliveryReceipt>, records::BlobError>
list_delivery_receipts_for(const store::PostgresBackend& backend, std::string_view stream_id,
                           std::int64_t limit);

}  // namespace morva::persist::engine::blobs
