// UTF-8 checks shared by every layer that takes text from outside (file names, environment
// values): shortest forms only, no surrogates, nothing above U+10FFFF.
#pragma once

#include <string_view>

namespace morva {

[[nodiscard]] bool is_valid_utf8(std::string_view text);

}  // namespace morva
