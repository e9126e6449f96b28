// The groups of `Edge` methods. Each group is defined beside its bindings; the class's table puts
// their rows in the class's fixed method order (edge_class.cpp).
#pragma once

#include <Python.h>

#include <vector>

namespace morva::edge::ffi {

// crate_version, close, __enter__, __exit__, engine.
[[nodiscard]] std::vector<PyMethodDef> edge_lifecycle_methods();  // edge_lifecycle_methods.cpp
// transport_identity_pubkeys, mesh_dest_hash_hex, signer_key_id, resolve_peer_kex_pubkeys,
// list_transport_destinations_for.
[[nodiscard]] std::vector<PyMethodDef> identity_methods();  // identity_methods.cpp
// prime_peer, knows_peer, peer_reachability.
[[nodiscard]] std::vector<PyMethodDef> rooting_methods();  // rooting_methods.cpp
// set_trust_threshold, install_trust_resolver, resolve_default_scope.
[[nodiscard]] std::vector<PyMethodDef> trust_methods();  // trust_methods.cpp
// dispatch_inbound_bytes, build_signed_inbound_envelope.
[[nodiscard]] std::vector<PyMethodDef> inbound_conformance_methods();  // inbound_conformance_methods.cpp
// add_lora_node_channel_interface.
[[nodiscard]] std::vector<PyMethodDef> lora_channel_methods();  // lora_channel_methods.cpp
// send_opaque_request, send_opaque_event, register_opaque_handler, subscribe_opaque,
// opaque_subscriber_count.
[[nodiscard]] std::vector<PyMethodDef> opaque_methods();  // opaque_methods.cpp
// fetch_content, fetch_blob_swarm.
[[nodiscard]] std::vector<PyMethodDef> fetch_methods();  // fetch_methods.cpp
// subscribe_feed, subscribe_announces, subscribe_link_events, subscribe_interface_events,
// subscribe_path_events, subscribe_resource_events, subscribe_all.
[[nodiscard]] std::vector<PyMethodDef> subscription_methods();  // subscription_methods.cpp
// peer_sas, peer_sas_digits.
[[nodiscard]] std::vector<PyMethodDef> sas_methods();  // sas_methods.cpp
// metrics_snapshot.
[[nodiscard]] std::vector<PyMethodDef> metrics_methods();  // metrics_methods.cpp
// start_replication.
[[nodiscard]] std::vector<PyMethodDef> replication_methods();  // replication_methods.cpp

}  // namespace morva::edge::ffi
