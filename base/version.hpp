// The project's one version, `project(morva VERSION ...)` in CMakeLists.txt: the wheel's metadata
// reads it, and the build's name (BUILD) leads with it.
// The build writes its definition into one generated source, so a new version recompiles only that.
#pragma once

namespace morva {

extern const char* const VERSION;  // NUL-terminated, static
// The build: VERSION and the commit it was configured from as a PEP 440 local label
// ("0.1.0+g1a2b3c4d5e6f"), or VERSION alone where the tree had no git. What the modules'
// `__version__`, `crate_version()`, `morva_edge_version()` and the engine's opening line say; the
// wheel's own version is VERSION.
extern const char* const BUILD;

}  // namespace morva
