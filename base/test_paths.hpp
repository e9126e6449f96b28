// Where a test binary finds the source tree and its own build tree. Test binaries only: the two
// names are defined in a one-line source file that CMake writes into each build tree, so no other
// test object carries a build's paths and the compiler cache serves those objects to every clone.
#pragma once

namespace morva::test {

extern const char* const SOURCE_DIR;
extern const char* const BINARY_DIR;

}  // namespace morva::test
