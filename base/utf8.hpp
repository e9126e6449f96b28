// UTF-8 checks shared by every layer that takes text from outside (file names, environment
// values): shortest forms only, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace morva {

[[nodiscard]] bool is_valid_utf8(std::string_view text);

// Sets `out` to `text` when `text` is valid UTF-8, ASCII checked as it is copied (one pass over
// the bytes, not a check and then a copy); false otherwise, `out` then holding any text.
[[nodiscard]] bool assign_valid_utf8(std::string& out, std::string_view text);

// Appends the UTF-8 form of `code_point`. Precondition: a Unicode scalar value (not a surrogate,
// at most U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

// Decodes the character at `i` and advances `i` past it. A byte that does not start a complete
// sequence reads as U+FFFD and advances `i` by one, so any text can be walked. Precondition:
// i < text.size().
[[nodiscard]] char32_t decode_utf8(std::string_view text, std::size_t& i);

}  // namespace morva
