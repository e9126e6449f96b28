// Transport descriptions, health and interface statistics of the C interface. Transports cannot
// be added, switched or removed through this interface: those entry points check their
// arguments and refuse with NotImplemented.
#include "base/json/json.hpp"
#include "base/time.hpp"
#include "edge/cabi/cabi_wire.hpp"
#include "edge/cabi/edge_slot.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "mesh-std/driver/mesh_node.hpp"
#include "mesh-std/driver/node_cell.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

// The exports are in the global namespace; the names of ours they use:
namespace edge = morva::edge;
namespace json = morva::json;
namespace mesh = morva::mesh;
using morva::ByteView;
using morva::Rfc3339Form;
using morva::Timestamp;
using morva::edge::cabi::CallError;
using morva::edge::cabi::edge_from_slot;
using morva::edge::cabi::FfiError;
using morva::edge::cabi::guarded;
using morva::edge::cabi::lift_bool;
using morva::edge::cabi::lift_text;
using morva::edge::cabi::lift_value;
using morva::edge::cabi::make_buffer;
using morva::edge::cabi::take_arguments;
using morva::edge::cabi::WireReader;
using morva::edge::cabi::WireWriter;

namespace {

// Answers the transport calls by reading the running edge and writing each record field by field
// in wire order. Each entry point works inside guarded, which takes the status, and passes its
// buffers to take_arguments before it decodes them; the edge is looked up only once the arguments
// have been read. The two handle fields serve different calls: health matches the kind against the
// medium of the reachability entries, while stats uses the id as an index into the mesh
// interfaces. The calls that would change a transport stop after decoding and never reach the
// edge.
struct TransportHandle {
  std::uint64_t id = 0;
  std::string kind;
};

// The reader moves forward with each call, so the id must be read before the kind, in the order of
// the wire record.
TransportHandle read_transport_handle(WireReader& r) {
  TransportHandle h;
  h.id = r.u64();
  h.kind = r.text();
  return h;
}

// What `transport_stats` reports of the mesh interface numbered `handle.id`: the transport's
// description of it with the node's live state (registered, traffic totals and rates); an
// interface the edge does not have is described from the handle alone.
struct InterfaceStats {
  std::string name;
  std::string class_name;
  std::string status = "unknown";
  bool online = false;
  std::string mode = "full";
  std::uint64_t rx_bytes = 0;
  std::uint64_t tx_bytes = 0;
  std::optional<std::string> detail;
  // Written out in index order. Only the first two, the receive and send rates, are ever filled;
  // the other four go out as absent.
  std::array<std::optional<double>, 6> reals{};
};

// Fills the result in layers, each overriding the one before: the handle, then the transport's
// description, then the node's live state. An early return leaves the defaults, such as status
// "unknown", in place.
InterfaceStats interface_stats(const edge::MeshTransport* mesh, const TransportHandle& handle) {
  InterfaceStats out;
  out.name = handle.kind;
  out.class_name = handle.kind;
  if (mesh == nullptr) return out;
  const auto entries = mesh->interface_status();
  // Checked on the full 64-bit id before it is used as an index or cast. With two interfaces, ids
  // 0 and 1 pass, and id 2 returns the handle's kind as both name and class.
  if (handle.id >= entries.size()) return out;
  const auto& entry = entries[handle.id];
  out.name = entry.name;
  out.class_name = entry.kind;
  out.status = entry.status;
  out.online = entry.online;
  out.mode = entry.mode;
  out.rx_bytes = entry.rx_bytes;
  out.tx_bytes = entry.tx_bytes;
  out.detail = entry.detail;
  const auto id = static_cast<mesh::InterfaceId>(handle.id);
  {
    auto& online = *mesh->node().interface_online();
    // The block ends this lock before the handles' mutex is taken, so the two are never held
    // together here.
    std::scoped_lock lock(online.mutex);
    // An interface without an entry keeps the status and online flag of the transport's
    // description.
    if (auto it = online.entries.find(id); it != online.entries.end()) {
      out.online = it->second;
      out.status = it->second ? "online" : "offline";
    }
  }
  // A shared copy keeps the counters alive after the map's lock is released, even if the interface
  // is removed meanwhile.
  std::shared_ptr<mesh::InterfaceTraffic> traffic;
  {
    auto& handles = *mesh->node().interface_handles();
    std::scoped_lock lock(handles.mutex);
    if (auto it = handles.entries.find(id); it != handles.entries.end()) traffic = it->second;
  }
  // Without a traffic record the transport's byte totals stand and both rates stay absent. The
  // totals are loaded before the lock, which covers only the rates, so the four numbers need not
  // belong to the same instant.
  if (traffic) {
    out.rx_bytes = traffic->rx_bytes.load();
    out.tx_bytes = traffic->tx_bytes.load();
    std::scoped_lock lock(traffic->mutex);
    out.reals[0] = traffic->rx_bps;
    out.reals[1] = traffic->tx_bps;
  }
  return out;
}

// The kind written as a JSON string (never spliced: a quote in it must not change the structure).
// {"kind":"mesh"} or {"kind":"mesh", "id":0}: kind first, as callers read it. The kind is escaped
// (a quote in it would otherwise break the JSON a host parses).
std::string config_json(std::string_view kind, std::optional<std::uint64_t> id) {
  std::string out = "{\"kind\":" + json::write_compact(json::Value(kind));
  // Tests whether an id is present, not its value, so id 0 is still written.
  if (id) out += fmt::format(", \"id\":{}", *id);
  out += '}';
  return out;
}

}  // namespace

extern "C" {

MorvaEdgeByteBuffer morva_edge_fn_transport_list(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto edge = edge_from_slot();
    const auto transports = edge->transports();
    WireWriter w;
    w.count(transports.size());
    for (std::size_t i = 0; i < transports.size(); ++i) {
      const std::string kind(transports[i]->id());
      // The id is the position in the edge's list, counted from 0, and so depends on that list's
      // order.
      w.u64(i);
      w.text(kind);
      w.text(config_json(kind, std::nullopt));
      // From here on nothing is read from the transport: fixed zeros, the time of this call and an
      // absent text. The reader decodes by position, so dropping or reordering one would shift
      // whatever follows.
      w.u32(0);
      w.u64(0);
      w.u64(0);
      w.text(to_rfc3339(Timestamp::now(), Rfc3339Form::utc_offset));
      w.optional_text(std::nullopt);
    }
    return make_buffer(ByteView(w.bytes()));
  });
}

// The text is built from the handle alone, without checking that such a transport exists. The edge
// is fetched only so that the call fails when none is running.
MorvaEdgeByteBuffer morva_edge_fn_transport_config_blob(MorvaEdgeByteBuffer handle_buf,
                                                        MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto [raw] = take_arguments(handle_buf);
    const auto handle = lift_value("handle", raw, read_transport_handle);
    (void)edge_from_slot();
    return make_buffer(config_json(handle.kind, handle.id));
  });
}

// "up" needs a success on the medium in the window; samples that all failed read "down".
MorvaEdgeByteBuffer morva_edge_fn_transport_health(MorvaEdgeByteBuffer handle_buf,
                                                   MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto [raw] = take_arguments(handle_buf);
    const auto handle = lift_value("handle", raw, read_transport_handle);
    auto edge = edge_from_slot();
    std::optional<Timestamp> last_ok;
    std::optional<Timestamp> last_attempt;
    std::optional<std::string> last_error;
    std::uint64_t peers = 0;
    std::uint64_t successes = 0;
    // Folds the entries of one medium into a single record; the handle's id plays no part. The
    // newest success and the newest failure are tracked separately and may come from different
    // peers.
    for (const auto& entry : edge->reachability().snapshot()) {
      if (entry.medium != handle.kind) continue;
      ++peers;
      successes += entry.successes;
      if (entry.last_ok && (!last_ok || *entry.last_ok > *last_ok)) last_ok = entry.last_ok;
      // Only entries that carry an error compete here, so the time reported is that of the attempt
      // belonging to the error text, not the latest attempt overall. If one peer failed at 10:01
      // and another at 10:03, the 10:03 time and its error are kept; on equal times the first
      // entry stays.
      if (entry.last_error && entry.last_attempt && (!last_attempt || *entry.last_attempt > *last_attempt)) {
        last_attempt = entry.last_attempt;
        last_error = entry.last_error;
      }
    }
    auto text = [](const std::optional<Timestamp>& t) {
      return t ? std::optional(to_rfc3339(*t, Rfc3339Form::utc_offset)) : std::nullopt;
    };
    WireWriter w;
    // No entry for the medium gives "unknown", which keeps a medium never tried apart from one
    // whose attempts failed.
    w.text(peers == 0 ? "unknown" : successes > 0 ? "up" : "down");
    w.optional_text(text(last_ok));
    w.optional_text(text(last_attempt));
    w.optional_text(last_error);
    // Clamped because a plain cast would wrap: 4294967296 peers would be reported as 0.
    w.u32(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(peers, std::numeric_limits<std::uint32_t>::max())));
    return make_buffer(ByteView(w.bytes()));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_transport_add(MorvaEdgeByteBuffer spec_buf, MorvaEdgeCallStatus* status) {
  // The return type is spelled out because the body only throws, and the lambda would otherwise be
  // deduced as returning void.
  return guarded<MorvaEdgeByteBuffer>(status, [&]() -> MorvaEdgeByteBuffer {
    auto [raw] = take_arguments(spec_buf);
    (void)lift_value("spec", raw, [](WireReader& r) { return std::pair(r.text(), r.text()); });
    throw CallError{FfiError::NotImplemented};
  });
}

// Decodes the handle before refusing, so a malformed one is reported as an unreadable argument
// rather than as NotImplemented. The refusal is the same whether or not an edge is running.
static void refuse_transport_change(MorvaEdgeByteBuffer handle_buf, MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [raw] = take_arguments(handle_buf);
    (void)lift_value("handle", raw, read_transport_handle);
    throw CallError{FfiError::NotImplemented};
  });
}

void morva_edge_fn_transport_enable(MorvaEdgeByteBuffer handle, MorvaEdgeCallStatus* status) {
  refuse_transport_change(handle, status);
}

void morva_edge_fn_transport_disable(MorvaEdgeByteBuffer handle, MorvaEdgeCallStatus* status) {
  refuse_transport_change(handle, status);
}

// Has its own body because drain must be checked too, after the handle and before the refusal.
void morva_edge_fn_transport_remove(MorvaEdgeByteBuffer handle_buf, int8_t drain,
                                    MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [raw] = take_arguments(handle_buf);
    (void)lift_value("handle", raw, read_transport_handle);
    (void)lift_bool("drain", drain);
    throw CallError{FfiError::NotImplemented};
  });
}

void morva_edge_fn_transport_set_mode(MorvaEdgeByteBuffer handle_buf, MorvaEdgeByteBuffer mode_buf,
                                      MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    // Both buffers are taken over in one step before either is decoded, so a bad handle does not
    // leave the mode buffer unclaimed.
    auto [handle_raw, mode_raw] = take_arguments(handle_buf, mode_buf);
    (void)lift_value("handle", handle_raw, read_transport_handle);
    (void)lift_text("mode", std::move(mode_raw));
    throw CallError{FfiError::NotImplemented};
  });
}

MorvaEdgeByteBuffer morva_edge_fn_transport_stats(MorvaEdgeByteBuffer handle_buf,
                                                  MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto [raw] = take_arguments(handle_buf);
    const auto handle = lift_value("handle", raw, read_transport_handle);
    auto edge = edge_from_slot();
    // The temporary shared pointer lives until the end of this statement, which covers the whole
    // call, and the result holds its own copies. An edge without a mesh gives a null pointer here
    // and a record made from the handle, not an Unsupported error.
    const auto stats = interface_stats(edge->mesh_transport().get(), handle);
    WireWriter w;
    w.text(stats.name);
    w.text(stats.class_name);
    w.text(stats.status);
    w.boolean(stats.online);
    // This optional and the two u32 ones below are always empty: their writers never run, and each
    // only marks its place in the record as absent.
    w.optional(std::optional<std::uint64_t>(), [&](std::uint64_t v) { w.u64(v); });
    w.text(stats.mode);
    w.u64(stats.rx_bytes);
    w.u64(stats.tx_bytes);
    w.optional(std::optional<std::uint32_t>(), [&](std::uint32_t v) { w.u32(v); });
    w.optional(std::optional<std::uint32_t>(), [&](std::uint32_t v) { w.u32(v); });
    w.optional_text(stats.detail);
    for (const auto& real : stats.reals) w.optional(real, [&](double v) { w.f64(v); });
    return make_buffer(ByteView(w.bytes()));
  });
}

}  // extern "C"
