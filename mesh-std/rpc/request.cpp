// Decoding of RPC request bodies into typed requests, and the encoding of answers.
#include "mesh-std/rpc/request.hpp"

#include "base/try.hpp"

#include <fmt/format.h>

namespace morva::mesh {

// What each payload shows (with a leading comma, so that the payload-less kind shows nothing).
#define MORVA_RPC_ERROR_SHOW_none
// The leading comma belongs to the macro, so a `text` row expands to `fmt::format(display,
// detail_)` while a `none` row stays `fmt::format(display)` with no dangling comma.
#define MORVA_RPC_ERROR_SHOW_text , detail_

std::string RpcError::message() const {
  switch (kind_) {
// Each row of the .def file becomes one case, so a new row extends this switch and the `Kind` enum
// together. The payload column is pasted onto the SHOW prefix and must therefore be `none` or
// `text`.
#define MORVA_RPC_ERROR(kind, factory, payload, display) \
  case Kind::kind:                                       \
    return fmt::format(display MORVA_RPC_ERROR_SHOW_##payload);
#include "mesh-std/rpc/rpc_error_kinds.def"
#undef MORVA_RPC_ERROR
  }
  // Every row returns inside the switch, so control gets here only if `kind_` holds a value that
  // matches no row.
  return detail_;
}

#undef MORVA_RPC_ERROR_SHOW_none
#undef MORVA_RPC_ERROR_SHOW_text

const char* codec_name(RpcCodec codec) { return codec == RpcCodec::Pickle ? "Pickle" : "Msgpack"; }

namespace {

// Indexed by the numeric value of `RpcRequest::Kind` in `debug_text`, so the order must match that
// enum entry for entry. A kind added there without a name here would shift the later names or read
// past the end.
constexpr const char* KIND_NAMES[] = {
    "GetInterfaceStats",
    "GetLinkCount",
    "GetLinkTable",
    "GetPathTable",
    "GetRateTable",
    "GetNextHop",
    "GetNextHopIfName",
    "GetFirstHopTimeout",
    "GetPacketRssi",
    "GetPacketSnr",
    "GetPacketQ",
    "GetBlackholedIdentities",
    "DropPath",
    "DropAllVia",
    "DropAnnounceQueues",
    "BlackholeIdentity",
    "UnblackholeIdentity",
    "DestinationDataUsed",
    "DestinationDataRetain",
    "DestinationDataUnretain",
};

RpcError invalid(std::string text) { return RpcError(RpcError::Kind::InvalidMessage, std::move(text)); }

// Treats a key of the wrong type like an absent one, by returning null for both. The pointer
// refers into `dict` and is usable only as long as that value lives.
const RpcValue* member_of(const RpcValue& dict, std::string_view key, RpcValue::Kind kind) {
  const RpcValue* v = dict.get(key);
  return v != nullptr && v->kind == kind ? v : nullptr;
}

// A hash sent as another type, such as a string, is reported as missing too. The length is not
// checked here, so an empty byte string passes.
std::expected<Bytes, RpcError> required_hash(const RpcValue& dict, const char* key) {
  const RpcValue* v = member_of(dict, key, RpcValue::Kind::Bytes);
  if (v == nullptr) return std::unexpected(invalid(fmt::format("missing {}", key)));
  return v->bytes;
}

}  // namespace

// Builds a log line such as `GetNextHop { hash: [10, 255] }` or `GetPathTable { max_hops: Some(3)
// }`. An empty hash is left out, and `until` and `reason` are not shown.
std::string RpcRequest::debug_text() const {
  std::string out = KIND_NAMES[static_cast<int>(kind)];
  if (!hash.empty()) {
    out += " { hash: [";
    for (std::size_t i = 0; i < hash.size(); ++i) out += (i ? ", " : "") + std::to_string(hash[i]);
    out += "] }";
  }
  if (max_hops) out += fmt::format(" {{ max_hops: Some({}) }}", *max_hops);
  return out;
}

// Picks the codec from the first byte, decodes the body to a dict, then looks for one command key
// after another. The codec is returned with the request so that the answer can go out in the same
// encoding.
std::expected<std::pair<RpcRequest, RpcCodec>, RpcError> parse_rpc_request(ByteView body) {
  RpcCodec codec = RpcCodec::Msgpack;
  std::expected<RpcValue, RpcError> decoded;
  // 0x80 is the opcode that opens a pickle of protocol 2 or later. In Msgpack the same byte is an
  // empty map, which could name no command anyway. An empty body fails the size test first and
  // goes to the Msgpack decoder.
  if (!body.empty() && body[0] == 0x80) {
    codec = RpcCodec::Pickle;
    decoded = pickle_decode(body);
    if (!decoded)
      return std::unexpected(RpcError(RpcError::Kind::Pickle, "deserialize: " + decoded.error().message()));
  } else {
    decoded = msgpack_decode(body);
    if (!decoded) return std::unexpected(invalid(decoded.error().message()));
  }
  const RpcValue& dict = *decoded;
  if (dict.kind != RpcValue::Kind::Dict) return std::unexpected(invalid("expected dict"));
  RpcRequest request;
  using K = RpcRequest::Kind;
  // Completes the kinds that need a hash: it fails with "missing <key>" before `request` is
  // touched, otherwise fills in kind and hash and returns a copy paired with the codec.
  auto with_hash = [&](K kind, const char* key) -> std::expected<std::pair<RpcRequest, RpcCodec>, RpcError> {
    auto hash = required_hash(dict, key);
    MORVA_TRY(hash);
    request.kind = kind;
    request.hash = std::move(*hash);
    return std::pair{request, codec};
  };
  // The command keys are tried in a fixed order and the first one with the expected type decides:
  // a dict holding both "get" and "drop" is handled as a get. If "get" is not a string, the search
  // moves on to the next key.
  if (const RpcValue* get = member_of(dict, "get", RpcValue::Kind::String)) {
    const std::string& command = get->text;
    if (command == "interface_stats")
      request.kind = K::GetInterfaceStats;
    else if (command == "link_count")
      request.kind = K::GetLinkCount;
    else if (command == "link_table")
      request.kind = K::GetLinkTable;
    else if (command == "rate_table")
      request.kind = K::GetRateTable;
    else if (command == "blackholed_identities")
      request.kind = K::GetBlackholedIdentities;
    else if (command == "path_table") {
      request.kind = K::GetPathTable;
      // The limit is optional: when it is absent or not an integer, `max_hops` stays empty and the
      // request still succeeds.
      if (const RpcValue* limit = member_of(dict, "max_hops", RpcValue::Kind::Int))
        request.max_hops = limit->integer;
    } else if (command == "next_hop")
      return with_hash(K::GetNextHop, "destination_hash");
    else if (command == "next_hop_if_name")
      return with_hash(K::GetNextHopIfName, "destination_hash");
    else if (command == "first_hop_timeout")
      return with_hash(K::GetFirstHopTimeout, "destination_hash");
    else if (command == "packet_rssi")
      return with_hash(K::GetPacketRssi, "packet_hash");
    else if (command == "packet_snr")
      return with_hash(K::GetPacketSnr, "packet_hash");
    else if (command == "packet_q")
      return with_hash(K::GetPacketQ, "packet_hash");
    else
      return std::unexpected(invalid("unknown get command: " + command));
    return std::pair{request, codec};
  }
  // Once "drop" is a string the request is settled here, either as one of the three commands or as
  // an error; later keys are not consulted.
  if (const RpcValue* drop = member_of(dict, "drop", RpcValue::Kind::String)) {
    if (drop->text == "path") return with_hash(K::DropPath, "destination_hash");
    if (drop->text == "all_via") return with_hash(K::DropAllVia, "destination_hash");
    if (drop->text == "announce_queues") {
      request.kind = K::DropAnnounceQueues;
      return std::pair{request, codec};
    }
    return std::unexpected(invalid("unknown drop command: " + drop->text));
  }
  // Here the command key itself carries the hash as its value, so `with_hash`, which reads a
  // separate key, is not used.
  if (const RpcValue* identity = member_of(dict, "blackhole_identity", RpcValue::Kind::Bytes)) {
    request.kind = K::BlackholeIdentity;
    request.hash = identity->bytes;
    if (const RpcValue* until = member_of(dict, "until", RpcValue::Kind::Float)) request.until = until->real;
    if (const RpcValue* reason = member_of(dict, "reason", RpcValue::Kind::String))
      request.reason = reason->text;
    return std::pair{request, codec};
  }
  if (const RpcValue* identity = member_of(dict, "unblackhole_identity", RpcValue::Kind::Bytes)) {
    request.kind = K::UnblackholeIdentity;
    request.hash = identity->bytes;
    return std::pair{request, codec};
  }
  if (const RpcValue* op = member_of(dict, "destination_data", RpcValue::Kind::String)) {
    if (op->text == "used") return with_hash(K::DestinationDataUsed, "destination_hash");
    if (op->text == "retain") return with_hash(K::DestinationDataRetain, "destination_hash");
    if (op->text == "unretain") return with_hash(K::DestinationDataUnretain, "destination_hash");
    return std::unexpected(invalid("unknown destination_data operation: " + op->text));
  }
  return std::unexpected(invalid("unrecognized request"));
}

// The two codecs report failure differently: Pickle keeps its own error kind with a "serialize: "
// prefix, while a Msgpack failure becomes `InvalidMessage`, mirroring `parse_rpc_request`.
std::expected<Bytes, RpcError> encode_response(const RpcValue& value, RpcCodec codec) {
  if (codec == RpcCodec::Pickle) {
    Bytes out;
    if (auto written = pickle_write_value(out, value); !written) {
      return std::unexpected(RpcError(RpcError::Kind::Pickle, "serialize: " + written.error().message()));
    }
    return out;
  }
  auto encoded = msgpack_encode(value);
  if (!encoded) return std::unexpected(invalid(encoded.error().message()));
  // The move is needed because `*encoded` is part of a local, not a local itself, and would
  // otherwise be copied into the result.
  return std::move(*encoded);
}

}  // namespace morva::mesh
