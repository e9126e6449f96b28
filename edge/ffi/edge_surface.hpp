// The classes and module functions of `morva_edge` besides `Edge` and `init_edge_runtime`, as the
// module's registration takes them. A class accessor answers its process-wide type object (made on
// first use); each is defined beside its class. Lock held for all.
#pragma once

#include "base/python/failure.hpp"

#include <Python.h>

#include <expected>
#include <vector>

namespace morva::edge::ffi {

using TypeResult = std::expected<PyTypeObject*, python::Failure>;

[[nodiscard]] TypeResult durable_handle_type();              // durable_handle.cpp
[[nodiscard]] TypeResult subscription_handle_type();         // subscription_handle.cpp
[[nodiscard]] TypeResult verified_feed_subscription_type();  // feed_subscription.cpp
[[nodiscard]] TypeResult network_event_subscription_type();  // network_event_subscription.cpp
[[nodiscard]] TypeResult replication_handle_type();          // replication_handle.cpp
[[nodiscard]] TypeResult av_session_type();                  // av_session.cpp
[[nodiscard]] TypeResult relay_node_type();                  // av_relay.cpp
[[nodiscard]] TypeResult store_and_forward_type();           // store_and_forward_class.cpp
[[nodiscard]] TypeResult lora_channel_handle_type();         // lora_channel_handle.cpp

// seal_av_chunk, open_av_chunk, seal_av_inner, seal_av_outer, federation_session_initiate,
// federation_session_respond, mesh_destination_hash, plan_layered_by_policy (av_functions.cpp).
// The module registers them in this order, `plan_layered_by_policy` after the constants.
[[nodiscard]] std::vector<PyMethodDef> av_function_defs();

}  // namespace morva::edge::ffi
