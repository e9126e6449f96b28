// Transport descriptions, links and path control of the C interface. Transports cannot be
// managed through this interface yet: those entry points check their arguments and refuse.
#include <array>
#include <limits>
#include <optional>
#include <string>

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "edge/cabi/cabi_wire.hpp"
#include "edge/cabi/edge_slot.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "mesh-std/driver/mesh_node.hpp"

using namespace morva;              // NOLINT: the exports are in the global namespace
using namespace morva::edge::cabi;  // NOLINT

namespace {

struct TransportHandle {
  std::uint64_t id = 0;
  std::string kind;
};

TransportHandle read_handle(WireReader& r) {
  TransportHandle h;
  h.id = r.u64();
  h.kind = r.text();
  return h;
}

Bytes read_byte_sequence(WireReader& r) {
  const auto n = static_cast<std::size_t>(r.count());
  Bytes out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(r.u8());
  return out;
}

// The kind written as a JSON string (never spliced: a quote in it must not change the structure).
std::string config_json(std::string_view kind, std::optional<std::uint64_t> id) {
  json::Object o;
  o.insert_or_assign("kind", json::Value(kind));
  if (id) o.insert_or_assign("id", json::Value(*id));
  return json::write_compact(json::Value(std::move(o)));
}

std::shared_ptr<edge::MeshTransport> mesh_of(const edge::Edge& edge) {
  if (!edge.mesh_transport()) throw CallError{FfiError::Unsupported};
  return edge.mesh_transport();
}

mesh::Hash16 hash16(const Bytes& bytes) {
  if (bytes.size() != 16) throw CallError{FfiError::InvalidArgument};
  mesh::Hash16 h{};
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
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
      w.u64(i);
      w.text(kind);
      w.text(config_json(kind, std::nullopt));
      w.u32(0);
      w.u64(0);
      w.u64(0);
      w.text(to_rfc3339(Timestamp::now(), Rfc3339Form::utc_offset));
      w.optional_text(std::nullopt);
    }
    return make_buffer(ByteView(w.bytes()));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_transport_config_blob(MorvaEdgeByteBuffer handle_buf,
                                                        MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto [raw] = take_arguments(handle_buf);
    const auto handle = lift_value("handle", raw, read_handle);
    (void)edge_from_slot();
    return make_buffer(config_json(handle.kind, handle.id));
  });
}

// "up" needs a success on the medium in the window; samples that all failed read "down".
MorvaEdgeByteBuffer morva_edge_fn_transport_health(MorvaEdgeByteBuffer handle_buf,
                                                   MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto [raw] = take_arguments(handle_buf);
    const auto handle = lift_value("handle", raw, read_handle);
    auto edge = edge_from_slot();
    std::optional<Timestamp> last_ok;
    std::optional<Timestamp> last_attempt;
    std::optional<std::string> last_error;
    std::uint64_t peers = 0;
    std::uint64_t successes = 0;
    for (const auto& entry : edge->reachability().snapshot()) {
      if (entry.medium != handle.kind) continue;
      ++peers;
      successes += entry.successes;
      if (entry.last_ok && (!last_ok || *entry.last_ok > *last_ok)) last_ok = entry.last_ok;
      if (entry.last_error && entry.last_attempt && (!last_attempt || *entry.last_attempt > *last_attempt)) {
        last_attempt = entry.last_attempt;
        last_error = entry.last_error;
      }
    }
    auto text = [](const std::optional<Timestamp>& t) {
      return t ? std::optional(to_rfc3339(*t, Rfc3339Form::utc_offset)) : std::nullopt;
    };
    WireWriter w;
    w.text(peers == 0 ? "unknown" : successes > 0 ? "up" : "down");
    w.optional_text(text(last_ok));
    w.optional_text(text(last_attempt));
    w.optional_text(last_error);
    w.u32(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(peers, std::numeric_limits<std::uint32_t>::max())));
    return make_buffer(ByteView(w.bytes()));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_transport_add(MorvaEdgeByteBuffer spec_buf, MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&]() -> MorvaEdgeByteBuffer {
    auto [raw] = take_arguments(spec_buf);
    (void)lift_value("spec", raw, [](WireReader& r) { return std::pair(r.text(), r.text()); });
    throw CallError{FfiError::NotImplemented};
  });
}

static void refuse_transport_change(MorvaEdgeByteBuffer handle_buf, MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [raw] = take_arguments(handle_buf);
    (void)lift_value("handle", raw, read_handle);
    throw CallError{FfiError::NotImplemented};
  });
}

void morva_edge_fn_transport_enable(MorvaEdgeByteBuffer handle, MorvaEdgeCallStatus* status) {
  refuse_transport_change(handle, status);
}

void morva_edge_fn_transport_disable(MorvaEdgeByteBuffer handle, MorvaEdgeCallStatus* status) {
  refuse_transport_change(handle, status);
}

void morva_edge_fn_transport_remove(MorvaEdgeByteBuffer handle_buf, int8_t drain,
                                    MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [raw] = take_arguments(handle_buf);
    (void)lift_value("handle", raw, read_handle);
    (void)lift_bool("drain", drain);
    throw CallError{FfiError::NotImplemented};
  });
}

void morva_edge_fn_transport_set_mode(MorvaEdgeByteBuffer handle_buf, MorvaEdgeByteBuffer mode_buf,
                                      MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [handle_raw, mode_raw] = take_arguments(handle_buf, mode_buf);
    (void)lift_value("handle", handle_raw, read_handle);
    (void)lift_text("mode", std::move(mode_raw));
    throw CallError{FfiError::NotImplemented};
  });
}

uint32_t morva_edge_fn_link_count(MorvaEdgeCallStatus* status) {
  return guarded<uint32_t>(status, [&] {
    auto mesh = mesh_of(*edge_from_slot());
    return static_cast<uint32_t>(
        std::min<std::size_t>(mesh->open_link_count(), std::numeric_limits<std::uint32_t>::max()));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_routing_transport_id(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto mesh = mesh_of(*edge_from_slot());
    const auto id = mesh->node().transport_identity_hash();
    WireWriter w;
    w.count(id.size());
    for (auto b : id) w.u8(b);
    return make_buffer(ByteView(w.bytes()));
  });
}

void morva_edge_fn_routing_path_drop(MorvaEdgeByteBuffer destination_buf, MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [raw] = take_arguments(destination_buf);
    const Bytes destination = lift_value("destination_hash", raw, read_byte_sequence);
    auto mesh = mesh_of(*edge_from_slot());
    (void)mesh->node().drop_path(mesh::DestinationHash{hash16(destination)});
  });
}

void morva_edge_fn_routing_path_drop_via(MorvaEdgeByteBuffer via_buf, MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [raw] = take_arguments(via_buf);
    const Bytes via = lift_value("transport_identity_hash", raw, read_byte_sequence);
    auto mesh = mesh_of(*edge_from_slot());
    (void)mesh->node().drop_paths_via(hash16(via));
  });
}

void morva_edge_fn_routing_path_request(MorvaEdgeByteBuffer destination_buf,
                                        MorvaEdgeByteBuffer on_interface_buf, MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [dest_raw, iface_raw] = take_arguments(destination_buf, on_interface_buf);
    const Bytes destination = lift_value("destination_hash", dest_raw, read_byte_sequence);
    (void)lift_value("on_interface", iface_raw,
                     [](WireReader& r) { return r.tag() ? std::optional(r.text()) : std::nullopt; });
    auto mesh = mesh_of(*edge_from_slot());
    if (!mesh->node().request_path(mesh::DestinationHash{hash16(destination)}))
      throw CallError{FfiError::Transport};
  });
}

}  // extern "C"
