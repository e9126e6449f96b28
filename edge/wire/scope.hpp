// The edge's names for the envelope's two scope tags, which live in the trust layer with the
// envelope (morva-verify-core/envelope_vocabulary.hpp).
#pragma once

#include "morva-verify-core/envelope_vocabulary.hpp"

namespace morva::edge::wire {

namespace cohort_scope = ::morva::verify::cohort_scope;
namespace key_boundary_scope = ::morva::verify::key_boundary_scope;
using ::morva::verify::cohort_scope_from_value;
using ::morva::verify::CohortScope;
using ::morva::verify::KeyBoundaryScope;

}  // namespace morva::edge::wire
