// A fresh version 4 UUID in its hyphenated text form for the edge's own names (node id, identity
// instance). Never fails: should the operating system's generator refuse, the bits come from the
// clock and the process id, which still tell two instances apart.
#pragma once

#include <string>

namespace morva::edge {

[[nodiscard]] std::string fresh_uuid_v4_text();

}  // namespace morva::edge
