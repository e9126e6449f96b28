// The published meta-schemas of the drafts the validator supports (4, 6, 7, 2019-09 with its
// vocabularies, 2020-12 with its vocabularies), carried as data files embedded at build time.
//
// Invariants: each is read once, on first use, and kept for the life of the process; the lookup
// key is the document's own identifier without its fragment.
// Not here: resolving references (schema.cpp), any fetching.
#pragma once

#include "base/json/value.hpp"

#include <span>
#include <string_view>

namespace morva::json {

// The meta-schema whose identifier is `uri` (a trailing "#" or empty fragment ignored), or null.
// Thread-safe.
[[nodiscard]] const Value* meta_schema(std::string_view uri);

// The embedded texts (generated from base/json/metaschemas/*.json).
[[nodiscard]] std::span<const std::string_view> embedded_meta_schema_texts();

}  // namespace morva::json
