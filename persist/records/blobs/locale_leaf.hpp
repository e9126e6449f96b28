// The locale manifest leaf: one locale of a build target, the per-locale sub-manifest that is one
// leaf of the target's Merkle tree of locale manifests. It is declared once, with its readers, its
// leaf hash and the inclusion check, in morva-verify-core; the records name it here.
#pragma once

#include "morva-verify-core/locale_proof.hpp"

namespace morva::persist::records {

using verify::LocaleLeaf;

}  // namespace morva::persist::records
