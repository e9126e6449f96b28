// The envelope's two scope tags: `CohortScope` (the audience of a message) and
// `KeyBoundaryScope` (the key boundary it belongs to). Each travels as one object tagged inside
// by "kind" (lower-case wire tags only), followed by the variant's own member if it has one; the
// array form is the tag and then that member.
#pragma once

#include <expected>
#include <string>
#include <variant>

#include "base/json/json.hpp"

namespace morva::edge::wire {

namespace cohort_scope {
struct Public {
  friend bool operator==(const Public&, const Public&) = default;
};
struct SelfOnly {
  friend bool operator==(const SelfOnly&, const SelfOnly&) = default;
};
struct Family {
  friend bool operator==(const Family&, const Family&) = default;
};
struct Cohort {
  std::string cohort_id;
  friend bool operator==(const Cohort&, const Cohort&) = default;
};
}  // namespace cohort_scope

struct CohortScope
    : std::variant<cohort_scope::Public, cohort_scope::SelfOnly, cohort_scope::Family, cohort_scope::Cohort> {
  using variant::variant;
};

namespace key_boundary_scope {
struct Process {
  friend bool operator==(const Process&, const Process&) = default;
};
struct Tenant {
  std::string tenant_id;
  friend bool operator==(const Tenant&, const Tenant&) = default;
};
struct Channel {
  std::string channel_id;
  friend bool operator==(const Channel&, const Channel&) = default;
};
struct Cohort {
  std::string cohort_id;
  friend bool operator==(const Cohort&, const Cohort&) = default;
};
struct DataClass {
  std::string data_class;  // the wire member is "class"
  friend bool operator==(const DataClass&, const DataClass&) = default;
};
}  // namespace key_boundary_scope

struct KeyBoundaryScope
    : std::variant<key_boundary_scope::Process, key_boundary_scope::Tenant, key_boundary_scope::Channel,
                   key_boundary_scope::Cohort, key_boundary_scope::DataClass> {
  using variant::variant;
};

// A cohort scope from an already parsed document (a peer's stored policy); null is a type error.
[[nodiscard]] std::expected<CohortScope, json::ReadError> cohort_scope_from_value(const json::Value& value);

}  // namespace morva::edge::wire

extern template struct morva::json::Codecs<morva::edge::wire::CohortScope>;
extern template struct morva::json::Codecs<morva::edge::wire::KeyBoundaryScope>;
