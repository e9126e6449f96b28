// How aliases and key ids become parts of file names in a key directory.
//
// Invariants: an accepted alias is 1 to 128 characters of A-Z, a-z, 0-9, '-' and '_', so it can
// neither leave the directory nor contain the dot that ends the alias prefix; the key-id
// encodings are injective (a character outside the storage's plain set, and '%' itself, becomes
// "%XX" with upper-case hex), so two key ids never name one file, and a plain key id is its own
// file-name part, as the documented shapes say.
// Not here: the file names themselves (each storage builds its own).
#pragma once

#include "base/utf8.hpp"
#include "morva-keyring/signer.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace morva::keyring {

// Refuses an alias outside the rule above with `InvalidConfiguration`
// "alias must be 1 to 128 characters of A-Z, a-z, 0-9, '-' or '_', got {quoted}".
[[nodiscard]] KeyringResult<void> validate_alias(std::string_view alias);

// The software storage's rule: every character is plain except / \ : * ? " < > | (which would
// be unsafe in a file name), '%', NUL and the other ASCII control characters.
[[nodiscard]] std::string encode_software_key_id(std::string_view key_id);

// The TPM storage's rule: ASCII letters and digits, '-', '_' and every non-ASCII byte are plain.
[[nodiscard]] std::string encode_tpm_key_id(std::string_view key_id);

// The key id of an encoded file-name part, or nothing when `encoded` is not exactly what
// `encode` gives for it (a file this storage did not write).
[[nodiscard]] std::optional<std::string> decode_key_id(std::string_view encoded,
                                                       std::string (*encode)(std::string_view));

}  // namespace morva::keyring
