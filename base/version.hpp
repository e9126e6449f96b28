// The project's one version, `project(morva VERSION ...)` in CMakeLists.txt: the wheel's metadata,
// both modules' `__version__`, `Edge.crate_version()` and the C `morva_edge_version()` all read it.
// The build writes its definition into one generated source, so a new version recompiles only that.
#pragma once

namespace morva {

extern const char* const VERSION;  // NUL-terminated, static

}  // namespace morva
