// The JSON forms of the stored accord rows and of the active halt, as the accord reads hand
// them back: the record first, then the store's columns, times in UTC with "Z".
#pragma once

#include "base/json/json.hpp"
#include "persist/federation/directory_results.hpp"

extern template struct morva::json::Codecs<morva::persist::federation::StoredAccordProposal>;
extern template struct morva::json::Codecs<morva::persist::federation::StoredAccordParticipation>;
extern template struct morva::json::Codecs<morva::persist::federation::StoredAccordDecision>;
extern template struct morva::json::Codecs<morva::persist::federation::ActiveHalt>;
