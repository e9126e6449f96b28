/*
 * Teaches the JSON layer the two scope types by specialising its Record and TaggedEnum templates,
 * then has their codecs generated here. Each scope is a tagged choice: "kind" names the variant,
 * and the variants that carry data have a Record listing their required field. The specialisations
 * have to precede the Codecs instantiations, which use them. Reading a cohort scope then returns
 * either the scope or a ReadError.
 */
#include "edge/wire/scope.hpp"

#include "base/json/record.hpp"

namespace wire = morva::edge::wire;
namespace cs = morva::edge::wire::cohort_scope;
namespace kb = morva::edge::wire::key_boundary_scope;

namespace morva::json {

template <>
struct Record<cs::Cohort> {
  static constexpr auto fields = std::tuple{required("cohort_id", &cs::Cohort::cohort_id)};
};

template <>
struct TaggedEnum<wire::CohortScope> {
  static constexpr std::string_view name = "CohortScope";
  static constexpr std::string_view tag = "kind";
  // The strings are the wire tags and needn't match the type names: SelfOnly is "self".
  static constexpr auto variants =
      std::tuple{unit<cs::Public>("public"), unit<cs::SelfOnly>("self"), unit<cs::Family>("family"),
                 struct_variant<cs::Cohort>("cohort")};
};

template <>
struct Record<kb::Tenant> {
  static constexpr auto fields = std::tuple{required("tenant_id", &kb::Tenant::tenant_id)};
};
template <>
struct Record<kb::Channel> {
  static constexpr auto fields = std::tuple{required("channel_id", &kb::Channel::channel_id)};
};
template <>
struct Record<kb::Cohort> {
  static constexpr auto fields = std::tuple{required("cohort_id", &kb::Cohort::cohort_id)};
};
template <>
struct Record<kb::DataClass> {
  // The wire key is "class", a C++ keyword, so the member has to be called data_class.
  static constexpr auto fields = std::tuple{required("class", &kb::DataClass::data_class)};
};

template <>
struct TaggedEnum<wire::KeyBoundaryScope> {
  static constexpr std::string_view name = "KeyBoundaryScope";
  static constexpr std::string_view tag = "kind";
  static constexpr auto variants =
      std::tuple{unit<kb::Process>("process"), struct_variant<kb::Tenant>("tenant"),
                 struct_variant<kb::Channel>("channel"), struct_variant<kb::Cohort>("cohort"),
                 struct_variant<kb::DataClass>("data_class")};
};

}  // namespace morva::json

template struct morva::json::Codecs<wire::CohortScope>;
template struct morva::json::Codecs<wire::KeyBoundaryScope>;

namespace morva::edge::wire {

std::expected<CohortScope, json::ReadError> cohort_scope_from_value(const json::Value& value) {
  return json::read_value<CohortScope>(value);
}

}  // namespace morva::edge::wire
