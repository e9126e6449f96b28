// The `Engine` methods over identity occurrences, families, communities, accords, cohort groups,
// stewardship, delegation graphs and reachability, one room per file of persist/engine/cohort they
// call; each binds its arguments, runs the alive check, decodes its JSON arguments (the method's
// own message prefix) and runs one operation through engine_call.hpp. Here the rooms' rows are
// joined in the table's order.
#include "persist/ffi/cohort/cohort_call.hpp"
#include "persist/ffi/engine_methods.hpp"

#include <initializer_list>
#include <vector>

namespace morva::persist::ffi {

std::vector<PyMethodDef> cohort_methods() {
  std::vector<PyMethodDef> rows;
  for (auto&& room :
       {cohort::occurrence_methods(), cohort::family_community_methods(), cohort::accord_methods(),
        cohort::stewardship_methods(), cohort::cohort_member_methods(), cohort::roster_change_methods(),
        cohort::version_methods()})
    rows.insert(rows.end(), room.begin(), room.end());
  return rows;
}

}  // namespace morva::persist::ffi
