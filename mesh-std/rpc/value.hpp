// The RPC value tree (`RpcValue`) and its two wire forms: MessagePack values and data-only
// pickles (protocol 3 written; protocols 0-5 read).
//
// Invariants: a Dict is sorted by key under one total order over values (kind first, then value;
// strings by their UTF-8 bytes) with unique keys, the last one winning; Sets are sorted and
// unique. Decoders never construct objects, call globals or follow persistent ids; they refuse
// nesting deeper than RPC_MAX_DEPTH, and each decode stops once what it has built (every node,
// pickle marks and copies included, at RPC_NODE_COST each, plus every byte of Bytes, String and
// BigInt payloads, copies included) passes its budget.
#pragma once

#include "base/bytes.hpp"
#include "mesh-std/rpc/rpc_error.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morva::mesh {

inline constexpr std::size_t RPC_MAX_DEPTH = 1024;

struct RpcValue {
  enum class Kind : std::uint8_t {
    None,
    Bool,
    Int,
    BigInt,
    Float,
    Bytes,
    String,
    List,
    Tuple,
    Set,
    FrozenSet,
    Dict
  };

  Kind kind = Kind::None;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0.0;
  Bytes bytes;                                         // Bytes; BigInt as little-endian two's complement
  std::string text;                                    // String
  std::vector<RpcValue> items;                         // List, Tuple, Set, FrozenSet
  std::vector<std::pair<RpcValue, RpcValue>> members;  // Dict

  [[nodiscard]] static RpcValue none() { return {}; }
  [[nodiscard]] static RpcValue of_bool(bool b);
  [[nodiscard]] static RpcValue of_int(std::int64_t i);
  [[nodiscard]] static RpcValue of_float(double f);
  [[nodiscard]] static RpcValue of_bytes(ByteView b);
  [[nodiscard]] static RpcValue of_string(std::string s);
  [[nodiscard]] static RpcValue list(std::vector<RpcValue> items);
  [[nodiscard]] static RpcValue dict() {
    RpcValue v;
    v.kind = Kind::Dict;
    return v;
  }

  // Dict: inserts or replaces, keeping key order.
  void set(RpcValue key, RpcValue value);
  void set(std::string_view key, RpcValue value) { set(of_string(std::string(key)), std::move(value)); }
  // Dict: the member under a String key, or null.
  [[nodiscard]] const RpcValue* get(std::string_view key) const;

  // Hashable (may key a Dict or sit in a Set).
  [[nodiscard]] bool is_key() const;
  // A diagnostic form ("String(\"get\")", "List([Int(1)])").
  [[nodiscard]] std::string debug_text() const;
};

// The decode budget's price of one node: what it occupies before any payload.
inline constexpr std::size_t RPC_NODE_COST = sizeof(RpcValue);
// The budget of one RPC request body. A request is a small dict; this leaves room for a frame
// of payload bytes while bounding what a small frame can make the decoder build.
inline constexpr std::size_t RPC_DECODE_BUDGET = std::size_t{16} << 20;

// Total order over values; 0 when equal.
[[nodiscard]] int compare(const RpcValue& a, const RpcValue& b);
inline bool operator==(const RpcValue& a, const RpcValue& b) { return compare(a, b) == 0; }

// Builds a Dict: sorted by key, the last of equal keys surviving.
[[nodiscard]] RpcValue dict_from_pairs(std::vector<std::pair<RpcValue, RpcValue>> pairs);

// ---- MessagePack -----------------------------------------------------------------------------------

// The first value of `body` (later bytes ignored). Errors: `MsgpackDecode` for truncated or
// malformed input or nesting past the limit; else `Codec` with the conversion texts ("non-utf8
// msgpack string", "unexpected msgpack ext type", "unsupported msgpack map key", ...).
// Past `budget`: "msgpack decode: value too large".
[[nodiscard]] std::expected<RpcValue, RpcError> msgpack_decode(ByteView body,
                                                               std::size_t budget = RPC_DECODE_BUDGET);
// Shortest encodings, floats as float 64. Errors (`Codec`): "cannot msgpack-encode response
// value: {}", "unsupported msgpack map key: {}".
[[nodiscard]] std::expected<Bytes, RpcError> msgpack_encode(const RpcValue& value);

// ---- Pickle ----------------------------------------------------------------------------------------

// Data-only decoding of one pickle; the error is `Codec` with the codec's own message ("pickle
// value too large" past `budget`).
[[nodiscard]] std::expected<RpcValue, RpcError> pickle_decode(ByteView body,
                                                              std::size_t budget = RPC_DECODE_BUDGET);
// 0x80 0x03, the value, 0x2E. Sets cannot be written in protocol 3 without globals: refused
// (`Codec`).
[[nodiscard]] std::expected<void, RpcError> pickle_write_value(Bytes& out, const RpcValue& value);

}  // namespace morva::mesh
