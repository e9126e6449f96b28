// Mesh links of the C interface: open one to a rooted peer and wait until it is established,
// tear one down after in-flight transfers had their chance, count and describe the established
// ones. A link counts as established once the mesh transport has seen it come up; what the
// node still holds of it (MTU, remote identity, age) is read from the node. A request on a link
// waits for its own outcome, which the transport records from the node's reports.
#include "edge/cabi/cabi_wire.hpp"
#include "edge/cabi/mesh_access.hpp"
#include "edge/transport/mesh_transport.hpp"
#include "mesh-core/resource/msgpack.hpp"
#include "mesh-std/driver/mesh_node.hpp"
#include "mesh-std/driver/node_cell.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

// The exports are in the global namespace; the names of ours they use:
namespace mesh = morva::mesh;
using morva::Bytes;
using morva::ByteView;
using morva::edge::MeshTransport;
using morva::edge::cabi::CallError;
using morva::edge::cabi::FfiError;
using morva::edge::cabi::guarded;
using morva::edge::cabi::hash16;
using morva::edge::cabi::lift_text;
using morva::edge::cabi::make_buffer;
using morva::edge::cabi::mesh_from_slot;
using morva::edge::cabi::read_bytes;
using morva::edge::cabi::take_arguments;
using morva::edge::cabi::WireWriter;

namespace {

constexpr std::chrono::milliseconds POLL{50};
constexpr std::chrono::milliseconds DRAIN_LIMIT{500};

// A caller's time-out as a wait: exact, capped (at about 146 years) so that adding it to a clock
// reading in nanoseconds cannot overflow; a larger one waits as long as ever needed.
std::chrono::milliseconds wait_limit(std::uint64_t timeout_ms) {
  constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000 / 2);
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, cap)));
}

// What the node holds of one link, copied under its lock.
struct NodeLinkView {
  mesh::LinkId id;
  std::uint32_t mtu = 0;
  Bytes remote_identity_hash;
  std::optional<std::uint64_t> established_at_s;
};

struct NodeLinks {
  std::vector<NodeLinkView> links;
  std::uint64_t now_s = 0;
  std::size_t outgoing_transfers = 0;
};

NodeLinks node_links(mesh::MeshNode& node) {
  return node.with_node([](mesh::Node& n) {
    NodeLinks out;
    out.now_s = n.now_ms() / 1000;
    for (const auto& [id, link] : n.links()) {
      if (link.link.outgoing_resource) ++out.outgoing_transfers;
      NodeLinkView view{id, link.link.mtu, {}, link.established_at_s};
      if (link.link.remote_identity) {
        const auto& h = link.link.remote_identity->identity_hash();
        view.remote_identity_hash.assign(h.begin(), h.end());
      }
      out.links.push_back(std::move(view));
    }
    return out;
  });
}

// The links link_count counts and link_list lists: those the node holds that the transport has
// seen come up. The node forgets a link as its close is made, so a teardown that returned has
// left both views, whenever the transport hears of the close.
NodeLinks established_links(MeshTransport& mesh) {
  NodeLinks held = node_links(mesh.node());
  std::erase_if(held.links, [&](const NodeLinkView& view) { return !mesh.link_established(view.id); });
  return held;
}

// The largest payload of a link of `mtu`: whole 16-byte blocks after the 68 bytes of framing,
// less one; 0 when not even one block fits.
std::uint32_t mdu_of(std::uint32_t mtu) {
  const std::uint32_t rounded = (mtu < 68 ? 0 : mtu - 68) / 16 * 16;
  return rounded == 0 ? 0 : rounded - 1;
}

// The payload of a response as the node reports it (one encoded value): the bytes of a binary
// value, nothing for nil (or nothing at all), any other value in its encoding as it arrived.
ByteView response_payload(const Bytes& value) {
  mesh::msgpack::Reader reader{ByteView(value)};
  if (auto bin = reader.read_bin(); bin && reader.at_end()) return *bin;
  if (value.empty() || (reader.read_nil() && reader.at_end())) return {};
  return ByteView(value);
}

}  // namespace

extern "C" {

MorvaEdgeByteBuffer morva_edge_fn_link_open(MorvaEdgeByteBuffer destination_buf, uint64_t timeout_ms,
                                            MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    // The call's time runs from its start, whatever the node takes to hand out the link.
    const auto deadline = std::chrono::steady_clock::now() + wait_limit(timeout_ms);
    auto [raw] = take_arguments(destination_buf);
    const Bytes destination_bytes = lift_value("destination_hash", raw, read_bytes);
    auto mesh = mesh_from_slot();
    const mesh::DestinationHash destination{hash16(destination_bytes)};
    // Links go only to peers the transport has rooted: their announced keys prove the far end.
    auto key_id = mesh->rooted_key_of(destination);
    if (!key_id) throw CallError{FfiError::NotFound};
    auto peer = mesh->rooted_peer(*key_id);
    if (!peer) throw CallError{FfiError::NotFound};
    auto link = mesh->node().open_link(destination, peer->transport_keys);
    if (!link) throw CallError{FfiError::Transport};
    // Given up, not left to the node's own time-out: the next open goes by a path asked anew.
    if (!mesh->wait_link_established(*link, deadline)) {
      (void)mesh->node().give_up_link(*link);
      throw CallError{FfiError::Transport};
    }
    WireWriter w;
    w.byte_sequence(ByteView(link->bytes));
    return make_buffer(ByteView(w.bytes()));
  });
}

void morva_edge_fn_link_teardown(MorvaEdgeByteBuffer link_buf, MorvaEdgeCallStatus* status) {
  guarded<void>(status, [&] {
    auto [raw] = take_arguments(link_buf);
    const Bytes id_bytes = lift_value("link_id", raw, read_bytes);
    auto mesh = mesh_from_slot();
    const mesh::LinkId link{hash16(id_bytes)};
    if (!mesh->link_established(link)) return;
    // Give transfers in flight (on any link) a short while before the close cuts this one.
    const auto started = std::chrono::steady_clock::now();
    while (node_links(mesh->node()).outgoing_transfers > 0 &&
           std::chrono::steady_clock::now() - started < DRAIN_LIMIT)
      std::this_thread::sleep_for(POLL);
    // A stopped driver cannot send the close; the node forgets the link all the same.
    (void)mesh->node().close_link(link);
  });
}

uint32_t morva_edge_fn_link_count(MorvaEdgeCallStatus* status) {
  return guarded<uint32_t>(status, [&] {
    auto mesh = mesh_from_slot();
    return static_cast<uint32_t>(std::min<std::size_t>(established_links(*mesh).links.size(),
                                                       std::numeric_limits<std::uint32_t>::max()));
  });
}

MorvaEdgeByteBuffer morva_edge_fn_link_list(MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&] {
    auto mesh = mesh_from_slot();
    const NodeLinks held = established_links(*mesh);
    const std::vector<NodeLinkView>& listed = held.links;
    WireWriter w;
    w.count(listed.size());
    for (const auto& view : listed) {
      w.byte_sequence(ByteView(view.id.bytes));
      w.byte_sequence(ByteView(view.remote_identity_hash));
      w.i32(2);  // established
      const std::uint64_t since = view.established_at_s.value_or(held.now_s);
      w.u64(held.now_s > since ? held.now_s - since : 0);
      for (int i = 0; i < 3; ++i) w.boolean(false);
      w.u32(view.mtu);
      w.u32(mdu_of(view.mtu));
      w.text("mesh");
      w.text("MeshTransport");
    }
    return make_buffer(ByteView(w.bytes()));
  });
}

// One request on an established link; the node keeps the request's own time-out, and whichever
// of its time-out report and this wait's deadline comes first ends the call.
MorvaEdgeByteBuffer morva_edge_fn_link_request(MorvaEdgeByteBuffer link_buf, MorvaEdgeByteBuffer path_buf,
                                               MorvaEdgeByteBuffer data_buf, uint64_t timeout_ms,
                                               MorvaEdgeCallStatus* status) {
  return guarded<MorvaEdgeByteBuffer>(status, [&]() -> MorvaEdgeByteBuffer {
    const auto deadline = std::chrono::steady_clock::now() + wait_limit(timeout_ms);
    auto [link_raw, path_raw, data_raw] = take_arguments(link_buf, path_buf, data_buf);
    const Bytes id_bytes = lift_value("link_handle", link_raw, read_bytes);
    const std::string path = lift_text("path", std::move(path_raw));
    const Bytes data = lift_value("data", data_raw, read_bytes);
    auto mesh = mesh_from_slot();
    const mesh::LinkId link{hash16(id_bytes)};
    // The node carries one encoded value as the request's payload: the bytes, as binary.
    Bytes payload;
    mesh::msgpack::write_bin(payload, ByteView(data));
    auto request = mesh->node().send_request(link, path, ByteView(payload), timeout_ms);
    if (!request) throw CallError{FfiError::Transport};
    auto outcome = mesh->wait_request_outcome(*request, deadline);
    if (!outcome) {
      mesh->abandon_request(*request);
      throw CallError{FfiError::Transport};
    }
    if (!outcome->response) throw CallError{FfiError::Transport};
    WireWriter w;
    w.byte_sequence(response_payload(*outcome->response));
    return make_buffer(ByteView(w.bytes()));
  });
}

}  // extern "C"
