// RPC requests: the error type of the RPC layer, the body codec choice, the typed request a body
// decodes to, the answer encoder, and `handle_rpc_get`, which answers a request from the node.
#pragma once

#include "base/bytes.hpp"
#include "mesh-std/driver/node_cell.hpp"
#include "mesh-std/rpc/rpc_error.hpp"
#include "mesh-std/rpc/value.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

namespace morva::mesh {

enum class RpcCodec : std::uint8_t { Pickle = 0, Msgpack = 1 };
[[nodiscard]] const char* codec_name(RpcCodec codec);

struct RpcRequest {
  enum class Kind : std::uint8_t {
    GetInterfaceStats,
    GetLinkCount,
    GetLinkTable,
    GetPathTable,
    GetRateTable,
    GetNextHop,
    GetNextHopIfName,
    GetFirstHopTimeout,
    GetPacketRssi,
    GetPacketSnr,
    GetPacketQ,
    GetBlackholedIdentities,
    DropPath,
    DropAllVia,
    DropAnnounceQueues,
    BlackholeIdentity,
    UnblackholeIdentity,
    DestinationDataUsed,
    DestinationDataRetain,
    DestinationDataUnretain,
  };
  Kind kind = Kind::GetInterfaceStats;
  Bytes hash;  // destination, packet or identity hash of the kinds that carry one
  std::optional<std::int64_t> max_hops;
  std::optional<double> until;
  std::optional<std::string> reason;

  [[nodiscard]] std::string debug_text() const;
};

[[nodiscard]] std::expected<std::pair<RpcRequest, RpcCodec>, RpcError> parse_rpc_request(ByteView body);
[[nodiscard]] std::expected<Bytes, RpcError> encode_response(const RpcValue& value, RpcCodec codec);

struct RpcHandlerContext {
  std::chrono::steady_clock::time_point start;
  std::shared_ptr<InterfaceHandleTable> handles;
  std::shared_ptr<InterfaceOnlineTable> online;
  std::uint64_t auto_peer_count = 0;
};

// The answer body for `request`; the caller holds the node lock.
[[nodiscard]] std::expected<Bytes, RpcError> handle_rpc_get(const RpcRequest& request, Node& node,
                                                            const RpcHandlerContext& context, RpcCodec codec);

// "TCPServerInterface" from "TCPServer[x]"; "Interface" when no prefix matches.
[[nodiscard]] std::string rpc_interface_type(std::string_view name);
// The text between the first "[" and the first "]" when the "[" comes first; else the name.
[[nodiscard]] std::string rpc_short_name(std::string_view name);

}  // namespace morva::mesh
