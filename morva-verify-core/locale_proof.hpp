// Locale manifest proofs: the leaf hash of one language's sub-manifest, the root over a build's
// leaves (a full binary tree: the leaf list is padded to a power of two with copies of the last
// leaf), hex hash parsing and the check of an inclusion proof with all its refusals.
//
// Leaf and node hashes use the transparency-log domain bytes (0x00 before a leaf's bytes, 0x01
// before two child hashes). Every refusal is one `Integrity` VerifyError. Pure; any thread.
#pragma once

#include "base/json/json.hpp"
#include "morva-verify-core/transparency.hpp"
#include "morva-verify-core/verify_error.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::verify {

struct LocaleLeaf {
  std::string target;
  std::string lang_code;
  std::string files_root;
  std::string build_id;
  std::string signer_identity;
  bool operator==(const LocaleLeaf&) const = default;
};

struct LocaleInclusionProof {
  std::string lang_code;
  std::string leaf_hash;  // hex, optional "sha256:" prefix
  std::uint64_t leaf_index = 0;
  std::uint64_t tree_size = 0;              // padded leaf count, a power of two
  std::vector<std::string> sibling_hashes;  // bottom level first
  bool operator==(const LocaleInclusionProof&) const = default;
};

// SHA-256 of 0x00, the locale-manifest tag and the lines "target=", "locale=" (the lang_code),
// "files_root=", "build_id=", "signer_identity=" (no newline after the last). Cannot fail.
[[nodiscard]] Hash32 locale_manifest_digest(const LocaleLeaf& leaf);

// Refuses a leaf any of whose fields holds a control character: values enter the leaf hash
// unescaped, so a line feed could move text from one line into the next and give two different
// leaves one hash. Callers that hash leaves from outside run this first.
[[nodiscard]] std::expected<void, VerifyError> validate_locale_leaf(const LocaleLeaf& leaf);

// The root of the padded tree over `leaf_hashes` in order; Integrity "merkle_root called on empty
// leaf set" for none.
[[nodiscard]] std::expected<Hash32, VerifyError> merkle_root(std::span<const Hash32> leaf_hashes);

// 32 bytes from 64 hex digits of either case, after an optional "sha256:" prefix. Refusals name
// `label`: "{label}: hex decode failed (...)", "{label}: expected 32 bytes, got {n}".
[[nodiscard]] std::expected<Hash32, VerifyError> parse_hex32(std::string_view text, std::string_view label);

// Checks, in order: the leaf's fields (validate_locale_leaf), lang_code, the leaf hash, the
// padding contract (power-of-two size), the index, the sibling count, then folds the siblings and
// compares with `expected_root`. The first failure is returned.
[[nodiscard]] std::expected<void, VerifyError> verify_locale_inclusion(const LocaleLeaf& leaf,
                                                                       const LocaleInclusionProof& proof,
                                                                       const Hash32& expected_root);

}  // namespace morva::verify

extern template struct morva::json::Codecs<morva::verify::LocaleLeaf>;
extern template struct morva::json::Codecs<morva::verify::LocaleInclusionProof>;
extern template struct morva::json::Codecs<std::vector<morva::verify::LocaleLeaf>>;
