// The exports every binding needs before it calls an operation: buffers, the contract figures,
// the metadata objects, the version text and the future set (no operation hands out a future).
#include "base/version.hpp"
#include "edge/cabi/cabi_wire.hpp"
#include "edge/cabi/morva_edge.h"
#include "edge/wire/replication.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>

// The exports are in the global namespace; the names of ours they use:
using morva::edge::cabi::guarded;
using morva::edge::cabi::make_buffer;
using morva::edge::cabi::release_buffer;
using morva::edge::cabi::take_buffer;
using morva::edge::cabi::UnexpectedError;

namespace {

constexpr std::uint64_t max_size = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

extern "C" {

uint32_t morva_edge_contract_version(void) { return 30; }

// Expands once for each entry of the operation list and defines one checksum function per
// operation, so the functions follow the list without being written out here.
#define MORVA_EDGE_CHECKSUM_DEF(op, value) \
  uint16_t morva_edge_checksum_##op(void) { return value; }
MORVA_EDGE_OPERATIONS(MORVA_EDGE_CHECKSUM_DEF)
#undef MORVA_EDGE_CHECKSUM_DEF

const uint8_t morva_edge_meta_namespace[23] = {6,  10,  'm', 'o', 'r', 'v', 'a', '_', 'e', 'd', 'g', 'e',
                                               10, 'm', 'o', 'r', 'v', 'a', '_', 'e', 'd', 'g', 'e'};
const uint8_t morva_edge_meta_definition[34] = {8,   10,  'm', 'o', 'r', 'v', 'a', '_', 'e', 'd', 'g', 'e',
                                                10,  'm', 'o', 'r', 'v', 'a', '_', 'e', 'd', 'g', 'e', 10,
                                                'm', 'o', 'r', 'v', 'a', '_', 'e', 'd', 'g', 'e'};

MorvaEdgeByteBuffer morva_edge_buffer_alloc(uint64_t size, MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    // The size is refused before allocation, because the lengths are also handled as signed 64-bit
    // counts.
    if (size > max_size) throw UnexpectedError{"buffer size does not fit a signed 64-bit count"};
    if (size == 0) return MorvaEdgeByteBuffer{};
    // Zeroed memory matters here, since the returned length equals the capacity and the caller may
    // read the whole block before writing to it. The block must come from the C allocator, because
    // reserve may pass it to realloc.
    auto* data = static_cast<std::uint8_t*>(std::calloc(size, 1));
    if (data == nullptr) throw UnexpectedError{"buffer allocation failed"};
    return MorvaEdgeByteBuffer{size, size, data};
  });
}

MorvaEdgeByteBuffer morva_edge_buffer_from_bytes(MorvaEdgeBorrowedBytes bytes, MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    // Both checks precede the cast below, where -1 would turn into a huge size. A null pointer is
    // accepted as long as the length is 0.
    if (bytes.len < 0) throw UnexpectedError{"borrowed bytes with a negative length"};
    if (bytes.len > 0 && bytes.data == nullptr) throw UnexpectedError{"borrowed bytes without data"};
    return make_buffer(morva::ByteView(bytes.data, static_cast<std::size_t>(bytes.len)));
  });
}

// Takes over the buffer's memory, so the caller must not use the struct, or a copy of it,
// afterwards.
void morva_edge_buffer_free(MorvaEdgeByteBuffer buffer, MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] { (void)take_buffer(buffer); });
}

MorvaEdgeByteBuffer morva_edge_buffer_reserve(MorvaEdgeByteBuffer buffer, uint64_t additional,
                                              MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    // A length above the capacity, or a capacity without data, is rejected before the fields are
    // used for arithmetic or handed to realloc.
    if (buffer.len > buffer.capacity || (buffer.data == nullptr && buffer.capacity != 0)) {
      (void)take_buffer(buffer);  // throws the invariant failure
    }
    // Written as a subtraction so that the sum cannot wrap: the first test guarantees that
    // `max_size - additional` stays at or above zero.
    if (additional > max_size || buffer.len > max_size - additional) {
      // The caller gave the buffer up by passing it in, so a failure has to release it here or it
      // would leak.
      release_buffer(buffer);
      throw UnexpectedError{"reserved size does not fit a signed 64-bit count"};
    }
    const std::uint64_t wanted = buffer.len + additional;
    // With capacity 16, length 4 and 10 more bytes asked for, 14 fits and the same block goes back
    // unchanged.
    if (wanted <= buffer.capacity) return buffer;
    // A buffer of capacity 0 is grown from null, which makes realloc act as malloc whatever its
    // data pointer holds. `wanted` exceeds the capacity at this point, so it is not 0.
    auto* data =
        static_cast<std::uint8_t*>(std::realloc(buffer.capacity == 0 ? nullptr : buffer.data, wanted));
    // A failed realloc leaves the old block allocated, hence the release before the throw.
    if (data == nullptr) {
      release_buffer(buffer);
      throw UnexpectedError{"buffer allocation failed"};
    }
    // The length stays as it was; bytes past it are uninitialised until the caller writes them.
    return MorvaEdgeByteBuffer{wanted, buffer.len, data};
  });
}

MorvaEdgeByteBuffer morva_edge_fn_crate_version(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [] { return make_buffer(std::string_view(morva::BUILD)); });
}

// The handle is ignored throughout. Poll calls the continuation at once, on the caller's own
// stack, so a waiting binding is not left hanging; complete then reports cancellation and returns
// a zero value. Cancel and free have nothing to release.
#define MORVA_EDGE_FUTURE_DEF(kind, result_type)                                                          \
  void morva_edge_future_poll_##kind(uint64_t, MorvaEdgeFutureContinuation continuation, uint64_t data) { \
    if (continuation != nullptr) continuation(data, 0);                                                   \
  }                                                                                                       \
  void morva_edge_future_cancel_##kind(uint64_t) {}                                                       \
  result_type morva_edge_future_complete_##kind(uint64_t, MorvaEdgeCallStatus* status) {                  \
    if (status != nullptr) status->code = MORVA_EDGE_CALL_CANCELLED;                                      \
    return result_type{};                                                                                 \
  }                                                                                                       \
  void morva_edge_future_free_##kind(uint64_t) {}
MORVA_EDGE_FUTURE_DEF(u8, uint8_t)
MORVA_EDGE_FUTURE_DEF(i8, int8_t)
MORVA_EDGE_FUTURE_DEF(u16, uint16_t)
MORVA_EDGE_FUTURE_DEF(i16, int16_t)
MORVA_EDGE_FUTURE_DEF(u32, uint32_t)
MORVA_EDGE_FUTURE_DEF(i32, int32_t)
MORVA_EDGE_FUTURE_DEF(u64, uint64_t)
MORVA_EDGE_FUTURE_DEF(i64, int64_t)
MORVA_EDGE_FUTURE_DEF(f32, float)
MORVA_EDGE_FUTURE_DEF(f64, double)
MORVA_EDGE_FUTURE_DEF(buffer, MorvaEdgeByteBuffer)
#undef MORVA_EDGE_FUTURE_DEF
void morva_edge_future_poll_void(uint64_t, MorvaEdgeFutureContinuation continuation, uint64_t data) {
  if (continuation != nullptr) continuation(data, 0);
}
void morva_edge_future_cancel_void(uint64_t) {}
// The status is the sole outcome, as this kind has no result to return; a null status is
// tolerated.
void morva_edge_future_complete_void(uint64_t, MorvaEdgeCallStatus* status) {
  if (status != nullptr) status->code = MORVA_EDGE_CALL_CANCELLED;
}
void morva_edge_future_free_void(uint64_t) {}

}  // extern "C"
