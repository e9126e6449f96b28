// `LoraNodeChannelHandle`: what `Edge.add_lora_node_channel_interface` returns for one radio the
// host attached through its own byte channel. It holds the radio's detach handle; `detach` (or
// the object going away) takes the radio down. The handle belongs to the thread that made it.
#pragma once

#include "base/python/failure.hpp"
#include "mesh-std/driver/mesh_node.hpp"

#include <Python.h>

namespace morva::edge::ffi {

// A new handle holding `radio`, owned by the calling thread. Lock held.
[[nodiscard]] python::Outcome new_lora_channel_handle(mesh::MeshNode::AttachedRadio radio);

}  // namespace morva::edge::ffi
