// Routing views, path control and blackhole rules of the C interface. The views read the mesh
// node's path and announce-rate tables (times converted from the node clock) and the edge's
// reachability samples; path control changes the node's path table; the blackhole rules live in
// the store the mesh transport consults on its send path. Views the node keeps no table for
// answer NotImplemented rather than an empty list that would read as "nothing there".
#include "base/encoding.hpp"
#include "edge/cabi/cabi_wire.hpp"
#include "edge/cabi/edge_slot.hpp"
#include "edge/cabi/mesh_access.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "mesh-std/driver/mesh_node.hpp"
#include "mesh-std/driver/node_cell.hpp"

#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// The exports are in the global namespace; the names of ours they use:
namespace edge = morva::edge;
namespace mesh = morva::mesh;
namespace persist = morva::persist;
using morva::Bytes;
using morva::ByteView;
using morva::hex_encode;
using morva::Rfc3339Reading;
using morva::Timestamp;
using morva::edge::cabi::CallError;
using morva::edge::cabi::edge_from_slot;
using morva::edge::cabi::FfiError;
using morva::edge::cabi::guarded;
using morva::edge::cabi::hash16;
using morva::edge::cabi::lift_value;
using morva::edge::cabi::make_buffer;
using morva::edge::cabi::mesh_from_slot;
using morva::edge::cabi::node_clock_text;
using morva::edge::cabi::read_bytes;
using morva::edge::cabi::take_arguments;
using morva::edge::cabi::time_text;
using morva::edge::cabi::WireReader;
using morva::edge::cabi::WireWriter;

namespace {

// One path of the node's table as a RoutingPathEntry.
void write_path(WireWriter& w, edge::MeshTransport& mesh, const mesh::DestinationHash& destination,
                const mesh::PathEntry& path, const std::string& local_transport_id,
                const std::string& observed_at) {
  w.byte_sequence(ByteView(destination.bytes));
  w.optional_text(mesh.rooted_key_of(destination));
  w.u32(path.hops);
  w.text(local_transport_id);
  w.text("mesh");
  if (path.next_hop) {
    w.byte_sequence(ByteView(*path.next_hop));
  } else {
    w.byte_sequence({});
  }
  w.text(observed_at);
  w.text(node_clock_text(mesh.node(), path.expires));
}

std::string local_transport_id(mesh::MeshNode& node) {
  const auto id = node.transport_identity_hash();
  return hex_encode(ByteView(id));
}

// The blackhole-rule store the mesh transport consults; without one nothing can be kept.
std::shared_ptr<const persist::federation::BlackholeRules> rules_of(const edge::MeshTransport& mesh) {
  auto rules = mesh.config().blackhole_rules;
  if (!rules) throw CallError{FfiError::InvalidArgument};
  return rules;
}

template <class T>
T stored(persist::federation::Result<T> result) {
  if (!result) throw CallError{FfiError::Transport};
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace

extern "C" {

// --- views ------------------------------------------------------------------------------------

MorvaEdgeByteBuffer morva_edge_fn_path_table(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto edge = edge_from_slot();
    const auto mesh = edge->mesh_transport();
    const auto entries = edge->reachability().snapshot();
    WireWriter w;
    w.count(entries.size());
    for (const auto& entry : entries) {
      // A mesh peer's hop count is the node's path to its destination when it holds one; every
      // other attempt went straight to the peer.
      std::uint32_t hops = 1;
      if (mesh && entry.medium == edge::MESH_TRANSPORT_ID) {
        if (auto peer = mesh->rooted_peer(entry.peer_key_id)) {
          if (auto path = mesh->node().path_to(peer->destination)) hops = path->hops;
        }
      }
      w.text(entry.peer_key_id);
      w.text(entry.medium);
      w.u32(hops);
      w.optional_text(std::nullopt);
      w.optional_text(entry.last_attempt ? std::optional(time_text(*entry.last_attempt)) : std::nullopt);
    }
    return make_buffer(ByteView(w.bytes()));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_routing_path_table(MorvaEdgeByteBuffer max_hops_buf,
                                                     MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto [raw] = take_arguments(max_hops_buf);
    const auto max_hops = lift_value("max_hops", raw, [](WireReader& r) { return r.optional_u32(); });
    auto mesh = mesh_from_slot();
    const auto table = mesh->node().path_table();
    const std::string observed_at = time_text(Timestamp::now());
    const std::string local = local_transport_id(mesh->node());
    std::size_t kept = 0;
    for (const auto& item : table) {
      if (!max_hops || item.second.hops <= *max_hops) ++kept;
    }
    WireWriter w;
    w.count(kept);
    for (const auto& [destination, path] : table) {
      if (!max_hops || path.hops <= *max_hops) write_path(w, *mesh, destination, path, local, observed_at);
    }
    return make_buffer(ByteView(w.bytes()));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_routing_path_to(MorvaEdgeByteBuffer destination_buf,
                                                  MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto [raw] = take_arguments(destination_buf);
    const Bytes destination_bytes = lift_value("destination_hash", raw, read_bytes);
    auto mesh = mesh_from_slot();
    WireWriter w;
    std::optional<mesh::PathEntry> path;
    mesh::DestinationHash destination{};
    // A wrong length names no destination: absent, like an unknown one.
    if (destination_bytes.size() == 16) {
      destination = mesh::DestinationHash{hash16(destination_bytes)};
      path = mesh->node().path_to(destination);
    }
    w.boolean(path.has_value());
    if (path) {
      write_path(w, *mesh, destination, *path, local_transport_id(mesh->node()), time_text(Timestamp::now()));
    }
    return make_buffer(ByteView(w.bytes()));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_routing_rate_table(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto mesh = mesh_from_slot();
    const auto table = mesh->node().rate_table();
    WireWriter w;
    w.count(table.size());
    for (const auto& [destination, rate] : table) {
      w.byte_sequence(ByteView(destination.bytes));
      w.u64(0);
      w.u32(rate.violations);
      w.optional_text(rate.blocked_until == 0
                          ? std::nullopt
                          : std::optional(node_clock_text(mesh->node(), rate.blocked_until)));
    }
    return make_buffer(ByteView(w.bytes()));
  });
}

static MorvaEdgeByteBuffer table_not_kept(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&]() -> MorvaEdgeByteBuffer {
    (void)mesh_from_slot();
    throw CallError{FfiError::NotImplemented};
  });
}

MorvaEdgeByteBuffer morva_edge_fn_routing_reverse_table(MorvaEdgeCallStatus* status) {
  return table_not_kept(status);
}
MorvaEdgeByteBuffer morva_edge_fn_routing_announce_table(MorvaEdgeCallStatus* status) {
  return table_not_kept(status);
}
MorvaEdgeByteBuffer morva_edge_fn_routing_tunnels(MorvaEdgeCallStatus* status) {
  return table_not_kept(status);
}

MorvaEdgeByteBuffer morva_edge_fn_routing_transport_id(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto mesh = mesh_from_slot();
    const auto id = mesh->node().transport_identity_hash();
    WireWriter w;
    w.byte_sequence(ByteView(id));
    return make_buffer(ByteView(w.bytes()));
  });
}

// The node is started by the transport's construction, so its clock is the transport's age.
uint64_t morva_edge_fn_routing_transport_uptime(MorvaEdgeCallStatus* status) {
  return guarded<uint64_t>(status, [&] { return mesh_from_slot()->node().transport_uptime_ms() / 1000; });
}

// --- path control -----------------------------------------------------------------------------

void morva_edge_fn_routing_path_drop(MorvaEdgeByteBuffer destination_buf, MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [raw] = take_arguments(destination_buf);
    const Bytes destination = lift_value("destination_hash", raw, read_bytes);
    auto mesh = mesh_from_slot();
    (void)mesh->node().drop_path(mesh::DestinationHash{hash16(destination)});
  });
}

void morva_edge_fn_routing_path_drop_via(MorvaEdgeByteBuffer via_buf, MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [raw] = take_arguments(via_buf);
    const Bytes via = lift_value("transport_identity_hash", raw, read_bytes);
    auto mesh = mesh_from_slot();
    (void)mesh->node().drop_paths_via(hash16(via));
  });
}

void morva_edge_fn_routing_path_request(MorvaEdgeByteBuffer destination_buf,
                                        MorvaEdgeByteBuffer on_interface_buf, MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [dest_raw, iface_raw] = take_arguments(destination_buf, on_interface_buf);
    const Bytes destination = lift_value("destination_hash", dest_raw, read_bytes);
    // The node sends every path request on all interfaces; the name is checked and not used.
    (void)lift_value("on_interface", iface_raw, [](WireReader& r) { return r.optional_text(); });
    auto mesh = mesh_from_slot();
    if (!mesh->node().request_path(mesh::DestinationHash{hash16(destination)}))
      throw CallError{FfiError::Transport};
  });
}

// --- blackhole rules --------------------------------------------------------------------------

void morva_edge_fn_routing_blackhole_add(MorvaEdgeByteBuffer identity_buf, MorvaEdgeByteBuffer until_buf,
                                         MorvaEdgeByteBuffer reason_buf, MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [id_raw, until_raw, reason_raw] = take_arguments(identity_buf, until_buf, reason_buf);
    const Bytes identity = lift_value("identity_hash", id_raw, read_bytes);
    const auto until_text = lift_value("until", until_raw, [](WireReader& r) { return r.optional_text(); });
    auto reason = lift_value("reason", reason_raw, [](WireReader& r) { return r.optional_text(); });
    auto mesh = mesh_from_slot();
    (void)hash16(identity);
    std::optional<Timestamp> until;
    if (until_text) {
      auto parsed = parse_rfc3339(*until_text, Rfc3339Reading::strict);
      if (!parsed) throw CallError{FfiError::InvalidArgument};
      until = *parsed;
    }
    stored(rules_of(*mesh)->blackhole_upsert(ByteView(identity), until, std::move(reason)));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_routing_blackhole_list(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto mesh = mesh_from_slot();
    const auto rules = stored(rules_of(*mesh)->blackhole_list());
    WireWriter w;
    w.count(rules.size());
    for (const auto& rule : rules) {
      w.byte_sequence(ByteView(rule.identity_hash));
      w.optional_text(rule.until ? std::optional(time_text(*rule.until)) : std::nullopt);
      w.optional_text(rule.reason);
      w.text(time_text(rule.added_at));
      w.u64(rule.hits < 0 ? 0 : static_cast<std::uint64_t>(rule.hits));
    }
    return make_buffer(ByteView(w.bytes()));
  });
}

void morva_edge_fn_routing_blackhole_remove(MorvaEdgeByteBuffer identity_buf, MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [raw] = take_arguments(identity_buf);
    const Bytes identity = lift_value("identity_hash", raw, read_bytes);
    auto mesh = mesh_from_slot();
    (void)hash16(identity);
    stored(rules_of(*mesh)->blackhole_remove(ByteView(identity)));
  });
}

uint64_t morva_edge_fn_routing_blackhole_prune_expired(MorvaEdgeCallStatus* status) {
  return guarded<uint64_t>(status, [&] {
    auto mesh = mesh_from_slot();
    const Timestamp now = Timestamp::now();
    return stored(rules_of(*mesh)->blackhole_prune_expired(now));
  });
}

}  // extern "C"
