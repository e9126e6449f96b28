// Fuzz target: the body of an RPC frame, read as a msgpack value, as a data-only pickle and as
// a request.
// Properties: decoded trees keep their order invariants (dicts sorted by key with unique keys,
// sets sorted and unique); a decoded value that can be written back decodes to the same value.
#include "fuzz/fuzz_check.hpp"
#include "mesh-std/rpc/request.hpp"
#include "mesh-std/rpc/value.hpp"

#include <cstddef>

using morva::fuzz::check;
using namespace morva::mesh;

namespace {

void check_invariants(const RpcValue& v) {
  using K = RpcValue::Kind;
  if (v.kind == K::Dict) {
    for (std::size_t i = 0; i < v.members.size(); ++i) {
      check(v.members[i].first.is_key(), "dict key is not hashable");
      if (i > 0) check(compare(v.members[i - 1].first, v.members[i].first) < 0, "dict keys out of order");
      check_invariants(v.members[i].first);
      check_invariants(v.members[i].second);
    }
    return;
  }
  const bool is_set = v.kind == K::Set || v.kind == K::FrozenSet;
  for (std::size_t i = 0; i < v.items.size(); ++i) {
    if (is_set && i > 0) check(compare(v.items[i - 1], v.items[i]) < 0, "set members out of order");
    check_invariants(v.items[i]);
  }
}

void msgpack(morva::ByteView body) {
  auto value = msgpack_decode(body);
  if (!value) return;
  check_invariants(*value);
  (void)value->debug_text();
  auto encoded = msgpack_encode(*value);
  if (!encoded) return;
  auto again = msgpack_decode(*encoded);
  check(again.has_value() && *again == *value, "msgpack value does not survive encoding");
  auto twice = msgpack_encode(*again);
  check(twice.has_value() && *twice == *encoded, "msgpack encoding is not stable");
}

void pickle(morva::ByteView body) {
  auto value = pickle_decode(body);
  if (!value) return;
  check_invariants(*value);
  (void)value->debug_text();
  morva::Bytes written;
  if (!pickle_write_value(written, *value)) return;
  auto again = pickle_decode(written);
  check(again.has_value() && *again == *value, "pickled value does not survive writing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const morva::ByteView body(data, size);
  msgpack(body);
  pickle(body);
  if (auto request = parse_rpc_request(body)) {
    (void)request->first.debug_text();
  } else {
    (void)request.error().message();
  }
  return 0;
}
