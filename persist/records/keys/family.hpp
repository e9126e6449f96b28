// The family record (one row of federation_families: a small group of trusted nodes with its own
// key, its whole roster and the protocol under which both may change) and its signed wrapper.
//
// Invariants: declaration order is the written member order and the array-form order. Both
// writers emit all seven members, consensus_protocol_entrenched included when false, so a family
// that left the flag out hashes like one that gave false. The array form needs all seven
// elements (persist_row_hash is required). Readers check JSON types only.
// Not here: the canonical-protocol check, registered keys, the store's version number (it is not
// part of the record and not hashed).
#pragma once

#include "base/json/json.hpp"
#include "base/time.hpp"
#include "persist/records/groups/community.hpp"  // FamilyMember

#include <string>
#include <vector>

namespace morva::persist::records {

struct Family {
  std::string family_key_id;
  std::string family_name;
  std::vector<FamilyMember> members;  // may be empty; duplicates are the store's concern
  Timestamp founded_at;
  std::string consensus_protocol;  // open text here
  bool consensus_protocol_entrenched = false;
  std::string persist_row_hash;  // callers pass ""; the store writes its own
  friend bool operator==(const Family&, const Family&) = default;
};

// {"family": Family} or [Family]; the transfer form of a family write, never stored.
struct SignedFamily {
  Family family;
  friend bool operator==(const SignedFamily&, const SignedFamily&) = default;
};

// Engine.put_family_json: "family decode: {}"; the supersede path: "supersede family JSON: {}".
inline constexpr std::string_view FAMILY_DECODE_PREFIX = "family decode: ";
inline constexpr std::string_view SUPERSEDE_FAMILY_DECODE_PREFIX = "supersede family JSON: ";

}  // namespace morva::persist::records

extern template struct morva::json::Codecs<morva::persist::records::Family>;
extern template struct morva::json::Codecs<std::vector<morva::persist::records::Family>>;
extern template struct morva::json::Codecs<morva::persist::records::SignedFamily>;
