// The locale manifest leaf: one locale of a build target, the per-locale sub-manifest that is one
// leaf of the target's Merkle tree of locale manifests.
//
// Invariants: the reader checks JSON kinds only; every field is required text, the empty text
// included, and nothing is decoded (`files_root` stays the text it is).
// Not here: the leaf hash, the root and the inclusion check (morva-verify-core).
#pragma once

#include "base/json/json.hpp"

#include <string>
#include <vector>

namespace morva::persist::records {

struct LocaleLeaf {
  std::string target;
  std::string lang_code;  // enters the leaf hash after "locale="
  std::string files_root;
  std::string build_id;
  std::string signer_identity;
  bool operator==(const LocaleLeaf&) const = default;
};

}  // namespace morva::persist::records

// json::read_text<LocaleLeaf> (one leaf) and json::read_text<std::vector<LocaleLeaf>> (a list).
extern template struct morva::json::Codecs<morva::persist::records::LocaleLeaf>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::LocaleLeaf>>;
