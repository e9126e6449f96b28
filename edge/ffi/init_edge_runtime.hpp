// `init_edge_runtime`, the module function that builds an edge on a host engine: its binding and
// argument conversion, the settings checks (all made before anything is taken from the engine),
// and the capsule acquisition that starts the assembly.
#pragma once

#include <Python.h>

namespace morva::edge::ffi {

// The method definition of the module function (its docstring carries the text signature).
[[nodiscard]] PyMethodDef* init_edge_runtime_def();

}  // namespace morva::edge::ffi
