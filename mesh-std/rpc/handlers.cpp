// Answers to RPC requests from the running node's tables.
//
// Invariants: the caller holds the node lock; the interface tables are locked inside it (handle
// table, then online table, then one traffic record at a time). A request this node cannot carry
// out is answered false, never true.
#include "mesh-core/transport/memory_storage.hpp"
#include "mesh-std/driver/mesh_node.hpp"
#include "mesh-std/rpc/request.hpp"
#include "mesh-std/storage/file_storage.hpp"

#include <algorithm>
#include <chrono>

namespace morva::mesh {

// Works from the name's prefix alone and is case-sensitive: "udp0" and "UDP[lan]" give
// "UDPInterface", while "Udp0" falls through to "Interface". GetInterfaceStats picks the bitrate,
// clients and peers values by the result, so a new prefix changes those as well.
std::string rpc_interface_type(std::string_view name) {
  auto starts = [&](std::string_view p) { return name.starts_with(p); };
  if (starts("AutoInterface") || starts("auto/")) return "AutoInterface";
  if (starts("tcp_client") || starts("TCPClient")) return "TCPClientInterface";
  if (starts("tcp_server") || starts("TCPServer")) return "TCPServerInterface";
  if (starts("udp") || starts("UDP")) return "UDPInterface";
  if (starts("local") || starts("Local")) return "LocalInterface";
  return "Interface";
}

// Takes the text between the first '[' and the first ']': "UDP[lan]" gives "lan" and "UDP[]" gives
// an empty string. Without both brackets in that order, as in "a]b[c", the whole name is returned.
std::string rpc_short_name(std::string_view name) {
  const auto open = name.find('[');
  const auto close = name.find(']');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    return std::string(name.substr(open + 1, close - open - 1));
  }
  return std::string(name);
}

namespace {

// Announces per second over the span from the oldest entry to now. For times 1000, 3000 and 4000
// with now at 6000 the sum is 2000 + 1000 + 2000 = 5000 ms, and 3 * 1000 / 5000 gives 0.6.
// Counting the time since the last entry makes the rate sink while an interface is silent. A
// missing ring or fewer than two entries give 0.
double announce_frequency(const std::deque<TimeMs>* ring, TimeMs now) {
  if (ring == nullptr || ring->size() < 2) return 0.0;
  TimeMs sum = 0;
  for (std::size_t i = 1; i < ring->size(); ++i) {
    // A step backwards in time adds nothing rather than reducing the sum.
    if ((*ring)[i] >= (*ring)[i - 1]) sum += (*ring)[i] - (*ring)[i - 1];
  }
  if (now > ring->back()) sum += now - ring->back();
  // All entries can carry the current millisecond; this avoids dividing by zero.
  if (sum == 0) return 0.0;
  return static_cast<double>(ring->size()) * 1000.0 / static_cast<double>(sum);
}

struct InterfaceEntry {
  std::string name;
  InterfaceId id = 0;
  double incoming = 0.0;
  double outgoing = 0.0;
  // Such interfaces get no row of their own in the statistics and appear only in the clients
  // count.
  bool local_client = false;
};

// Copies names and computed rates into a plain list, which the cases below use for rows and for
// turning ids into names.
std::vector<InterfaceEntry> interface_list(const Transport& transport, TimeMs now) {
  std::vector<InterfaceEntry> out;
  auto& t = const_cast<Transport&>(transport);
  for (const auto& [id, name] : t.interface_names()) {
    out.push_back(InterfaceEntry{name, id, announce_frequency(transport.announce_arrival_times(id), now),
                                 announce_frequency(transport.announce_send_times(id), now),
                                 t.local_client_interfaces().contains(id)});
  }
  return out;
}

// The fallback covers an id that is no longer in the list, for example a path learned through an
// interface since removed. Callers choose it: links use an empty string, paths "unknown".
std::string interface_name(const std::vector<InterfaceEntry>& list, InterfaceId id, std::string fallback) {
  for (const InterfaceEntry& e : list) {
    if (e.id == id) return e.name;
  }
  return fallback;
}

// Longer input is cut, so 20 bytes yield a hash of the first 16. Shorter input gives no hash, and
// the callers then answer as if nothing matched instead of failing the request.
std::optional<DestinationHash> hash16(const Bytes& bytes) {
  if (bytes.size() < 16) return std::nullopt;
  DestinationHash hash;
  std::copy_n(bytes.begin(), 16, hash.bytes.begin());
  return hash;
}

RpcValue bytes_value(ByteView b) { return RpcValue::of_bytes(b); }

}  // namespace

// Each case fills answer and the single return at the end encodes it with the caller's codec. A
// case that breaks without assigning sends the default-constructed value, which is how a missing
// next hop and the packet signal queries are answered.
std::expected<Bytes, RpcError> handle_rpc_get(const RpcRequest& request, Node& node,
                                              const RpcHandlerContext& context, RpcCodec codec) {
  using K = RpcRequest::Kind;
  Transport& transport = node.transport();
  const TimeMs now = node.now_ms();
  const double since_start =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - context.start).count();
  const double wall =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Node time 0 on the wall clock, computed once per request.
  const double base = wall - static_cast<double>(now) / 1000.0;
  (void)since_start;
  // Turns node milliseconds into Unix seconds. With wall time 1700000000 and now at 5000, base is
  // 1699999995, so t = 2000 becomes 1699999997.
  auto unix_time = [&](TimeMs t) { return RpcValue::of_float(base + static_cast<double>(t) / 1000.0); };
  const auto interfaces = interface_list(transport, now);

  RpcValue answer;
  switch (request.kind) {
    case K::GetInterfaceStats: {
      RpcValue list = RpcValue::list({});
      std::int64_t rxb = 0, txb = 0;
      double rxs = 0.0, txs = 0.0;
      // Counted up front because the loop below skips these entries.
      const std::int64_t clients = static_cast<std::int64_t>(
          std::ranges::count_if(interfaces, [](const InterfaceEntry& e) { return e.local_client; }));
      // Both locks last until the end of this case's block, so the rows see one state of the two
      // tables, and they are released before the answer is encoded.
      std::lock_guard handles(context.handles->mutex);
      std::lock_guard online(context.online->mutex);
      for (const InterfaceEntry& entry : interfaces) {
        if (entry.local_client) continue;
        std::int64_t rx = 0, tx = 0;
        double rx_rate = 0.0, tx_rate = 0.0;
        // An interface without a handle is still listed, with zero traffic.
        if (auto it = context.handles->entries.find(entry.id); it != context.handles->entries.end()) {
          InterfaceTraffic& traffic = *it->second;
          rx = static_cast<std::int64_t>(traffic.rx_bytes.load());
          tx = static_cast<std::int64_t>(traffic.tx_bytes.load());
          // The byte counters are loaded without this lock; the two rates are read under it. It is
          // released at the end of this block, before the next record is locked.
          std::lock_guard record(traffic.mutex);
          rx_rate = traffic.rx_bps;
          tx_rate = traffic.tx_bps;
        }
        // An interface with no entry in the online table is reported as up.
        bool status = true;
        if (auto it = context.online->entries.find(entry.id); it != context.online->entries.end())
          status = it->second;
        const std::string type = rpc_interface_type(entry.name);
        // The reported hash depends on the full name only: it stays the same across restarts and
        // changes when the interface is renamed.
        const auto digest = crypto::sha256(
            ByteView(reinterpret_cast<const std::uint8_t*>(entry.name.data()), entry.name.size()));
        RpcValue stats = RpcValue::dict();
        stats.set("name", RpcValue::of_string(entry.name));
        stats.set("short_name", RpcValue::of_string(rpc_short_name(entry.name)));
        stats.set("hash", bytes_value(ByteView(digest).first(16)));
        stats.set("type", RpcValue::of_string(type));
        stats.set("rxb", RpcValue::of_int(rx));
        stats.set("txb", RpcValue::of_int(tx));
        stats.set("rxs", RpcValue::of_float(rx_rate));
        stats.set("txs", RpcValue::of_float(tx_rate));
        stats.set("status", RpcValue::of_bool(status));
        stats.set("mode", RpcValue::of_int(1));
        // A fixed figure chosen by type, not a measurement.
        stats.set("bitrate", RpcValue::of_int(type == "LocalInterface" ? 1000000000 : 10000000));
        // This is the node's total of local clients, so if there were several LocalInterface rows
        // each would show the same number.
        stats.set("clients", type == "LocalInterface" ? RpcValue::of_int(clients) : RpcValue::none());
        stats.set("peers", type == "AutoInterface"
                               ? RpcValue::of_int(static_cast<std::int64_t>(context.auto_peer_count))
                               : RpcValue::none());
        stats.set("incoming_announce_frequency", RpcValue::of_float(entry.incoming));
        stats.set("outgoing_announce_frequency", RpcValue::of_float(entry.outgoing));
        stats.set("held_announces", RpcValue::of_int(0));
        stats.set("announce_queue", RpcValue::none());
        stats.set("ifac_signature", RpcValue::none());
        auto code = transport.interface_access_codes().find(entry.id);
        // The stored size is multiplied by eight, so 16 is reported as 128; none means the
        // interface has no access code.
        stats.set("ifac_size", code == transport.interface_access_codes().end()
                                   ? RpcValue::none()
                                   : RpcValue::of_int(static_cast<std::int64_t>(code->second.size * 8)));
        stats.set("ifac_netname", RpcValue::none());
        list.items.push_back(std::move(stats));
        // Totals cover the listed rows only, so traffic of the skipped local clients is not in
        // them.
        rxb += rx, txb += tx, rxs += rx_rate, txs += tx_rate;
      }
      answer = RpcValue::dict();
      answer.set("interfaces", std::move(list));
      answer.set("rxb", RpcValue::of_int(rxb));
      answer.set("txb", RpcValue::of_int(txb));
      answer.set("rxs", RpcValue::of_float(rxs));
      answer.set("txs", RpcValue::of_float(txs));
      answer.set("rss", RpcValue::none());
      // With transport disabled these keys are absent altogether, not set to none.
      if (transport.config().enable_transport) {
        answer.set("transport_id", bytes_value(node.identity().identity_hash()));
        answer.set("transport_uptime", RpcValue::of_float(static_cast<double>(now) / 1000.0));
        answer.set("probe_responder", node.probe_responder_hash()
                                          ? bytes_value(node.probe_responder_hash()->bytes)
                                          : RpcValue::none());
        answer.set("network_id", RpcValue::none());
      }
      break;
    }
    case K::GetLinkCount:
      answer = RpcValue::of_int(static_cast<std::int64_t>(count_active_links(node)));
      break;
    case K::GetLinkTable: {
      answer = RpcValue::list({});
      // Links store their establishment time in whole seconds, so the node time is cut to match:
      // 12900 ms becomes 12, and a link established at 9 has age 3.
      const std::uint64_t now_s = now / 1000;
      for (const auto& [id, link] : node.links()) {
        RpcValue row = RpcValue::dict();
        row.set("link_id", bytes_value(id.bytes));
        row.set("state", RpcValue::of_string(std::string(link_status_name(link.link.status))));
        row.set("destination_hash", bytes_value(link.link.destination_hash.bytes));
        // A link not yet established has no age. A start later than now gives 0 instead of a
        // wrapped difference.
        row.set("age", link.established_at_s
                           ? RpcValue::of_float(static_cast<double>(
                                 now_s > *link.established_at_s ? now_s - *link.established_at_s : 0))
                           : RpcValue::none());
        row.set("interface",
                RpcValue::of_string(
                    link.attached_interface ? interface_name(interfaces, *link.attached_interface, "") : ""));
        answer.items.push_back(std::move(row));
      }
      break;
    }
    case K::GetPathTable: {
      answer = RpcValue::list({});
      // Entries hold only their expiry, so the time a path was learned is worked back from the
      // configured lifetime. With 600 seconds, an entry expiring at 900000 ms gets timestamp
      // 300000 ms. An expiry not beyond the lifetime is clamped to node time 0.
      const TimeMs lifetime = transport.config().path_expiry_secs * 1000;
      for (const auto& [hash, entry] : transport.storage().path_entries()) {
        // The limit is inclusive: a maximum of 2 keeps two hops and drops three. Without a limit
        // every path is listed.
        if (request.max_hops && static_cast<std::int64_t>(entry.hops) > *request.max_hops) continue;
        RpcValue row = RpcValue::dict();
        row.set("hash", bytes_value(hash.bytes));
        row.set("timestamp", unix_time(entry.expires > lifetime ? entry.expires - lifetime : 0));
        // With no next hop stored, the destination's own hash stands in, as it does in GetNextHop.
        row.set("via", bytes_value(entry.next_hop ? ByteView(*entry.next_hop) : ByteView(hash.bytes)));
        row.set("hops", RpcValue::of_int(entry.hops));
        row.set("expires", unix_time(entry.expires));
        row.set("interface",
                RpcValue::of_string(interface_name(interfaces, entry.receiving_interface, "unknown")));
        answer.items.push_back(std::move(row));
      }
      break;
    }
    case K::GetRateTable: {
      answer = RpcValue::list({});
      // Rate entries are reachable only when the storage yields in-memory tables; otherwise the
      // list stays empty.
      if (const MemoryStorage* memory = memory_tables(transport.storage())) {
        for (const auto& [hash, rate] : memory->rate_table_entries()) {
          RpcValue row = RpcValue::dict();
          row.set("hash", bytes_value(hash.bytes));
          row.set("last", unix_time(rate.last));
          row.set("rate_violations", RpcValue::of_int(rate.violations));
          // Zero means not blocked and is passed on as 0.0; unix_time would turn it into the wall
          // time of node time 0, which looks like a real date.
          row.set("blocked_until",
                  rate.blocked_until == 0 ? RpcValue::of_float(0.0) : unix_time(rate.blocked_until));
          row.set("timestamps", RpcValue::list({}));
          answer.items.push_back(std::move(row));
        }
      }
      break;
    }
    case K::GetNextHop: {
      auto hash = hash16(request.hash);
      const PathEntry* path = hash ? transport.storage().get_path(*hash) : nullptr;
      // Reached both for a hash that is too short and for a destination without a path.
      if (path == nullptr) break;
      answer = bytes_value(path->next_hop ? ByteView(*path->next_hop) : ByteView(hash->bytes));
      break;
    }
    case K::GetNextHopIfName: {
      auto hash = hash16(request.hash);
      const PathEntry* path = hash ? transport.storage().get_path(*hash) : nullptr;
      // Unlike GetNextHop, a missing path is answered with a string here, the same one used for an
      // interface id without a name.
      answer = RpcValue::of_string(path ? interface_name(interfaces, path->receiving_interface, "unknown")
                                        : "unknown");
      break;
    }
    case K::GetFirstHopTimeout:
      // The same for every destination; the request's hash is not looked at.
      answer = RpcValue::of_float(6.0);
      break;
    case K::GetPacketRssi:
    case K::GetPacketSnr:
    case K::GetPacketQ:
      break;
    case K::GetBlackholedIdentities:
      answer = RpcValue::dict();
      break;
    case K::DropPath: {
      auto hash = hash16(request.hash);
      // True only if a path was really removed; an unknown destination or a short hash gives
      // false.
      answer = RpcValue::of_bool(hash && transport.storage().remove_path(*hash).has_value());
      break;
    }
    case K::DropAllVia: {
      auto hash = hash16(request.hash);
      // Answers with the number of paths dropped. A short hash drops nothing and gives 0.
      answer =
          RpcValue::of_int(hash ? static_cast<std::int64_t>(drop_paths_via_impl(transport, hash->bytes)) : 0);
      break;
    }
    case K::DropAnnounceQueues:
      // Empties the waiting announces but keeps each interface's queue entry. The answer is true
      // even when there was nothing to clear.
      for (auto& [id, queue] : transport.announce_queues()) queue.queued.clear();
      answer = RpcValue::of_bool(true);
      break;
    case K::BlackholeIdentity:
    case K::UnblackholeIdentity:
    case K::DestinationDataUsed:
    case K::DestinationDataRetain:
    case K::DestinationDataUnretain:
      // This node keeps no blackhole list or destination-data retention: nothing was done.
      answer = RpcValue::of_bool(false);
      break;
  }
  return encode_response(answer, codec);
}

}  // namespace morva::mesh
