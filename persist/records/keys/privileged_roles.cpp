// The privileged-role list and its lenient role reader.
#include "persist/records/keys/privileged_roles.hpp"

#include "base/text_forms.hpp"

namespace morva::persist::records {

// The order in the text decides, not the order of the list: "x, witness ,user" gives "witness".
// The result views the constant list, so it stays valid after the argument's text is gone.
std::optional<std::string_view> privileged_role(std::string_view identity_type) {
  for (;;) {
    const std::size_t comma = identity_type.find(',');
    // Without a comma the count is npos and substr takes the whole rest, so the last role is still
    // compared before the loop ends.
    const std::string_view role = text::trim_unicode_white_space(identity_type.substr(0, comma));
    for (std::string_view privileged : PRIVILEGED_ROLES)
      if (role == privileged) return privileged;
    if (comma == std::string_view::npos) return std::nullopt;
    identity_type.remove_prefix(comma + 1);
  }
}

}  // namespace morva::persist::records
