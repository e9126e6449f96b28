// The `Engine` methods over moderation, stewardship, delegation graphs, reachability and
// directory queries (persist/engine/cohort/stewardship.hpp).
#include "base/try.hpp"
#include "persist/engine/cohort/stewardship.hpp"
#include "persist/ffi/cohort/cohort_call.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/records/attestations/delegation.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::ffi::cohort {

namespace cohort_ops = engine::cohort;
namespace {

constexpr python::Parameter IS_NAMED_MODERATOR_ARGS[] = {
    {"key_id", "str", "", "key id of the would-be moderator"},
    {"community_id", "str", "", "id of the community"},
    {"duty", "str", "", "the moderation duty asked about"}};
constexpr python::Method IS_NAMED_MODERATOR{.class_name = "Engine",
                                            .name = "is_named_moderator_json",
                                            .parameters = IS_NAMED_MODERATOR_ARGS,
                                            .returns = "str",
                                            .summary = "\"true\" or \"false\".",
                                            .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter IS_STEWARD_BOUND_ARGS[] = {{"key_id", "str", "", "key id of the node or agent"}};
constexpr python::Method IS_STEWARD_BOUND{.class_name = "Engine",
                                          .name = "is_steward_bound_json",
                                          .parameters = IS_STEWARD_BOUND_ARGS,
                                          .returns = "str",
                                          .summary = "\"true\" or \"false\".",
                                          .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter AGE_BAND_ARGS[] = {{"key_id", "str", "", "key id of the identity"}};
constexpr python::Method AGE_BAND{.class_name = "Engine",
                                  .name = "age_band_json",
                                  .parameters = AGE_BAND_ARGS,
                                  .returns = "str",
                                  .summary = "The key's age band as a JSON string.",
                                  .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter COMMUNITY_HOLDERS_ARGS[] = {
    {"community_id", "str", "", "id of the community"},
    {"duty", "str", "", "the duty whose holders are wanted"}};
constexpr python::Method COMMUNITY_HOLDERS{.class_name = "Engine",
                                           .name = "duty_holders_for_community_json",
                                           .parameters = COMMUNITY_HOLDERS_ARGS,
                                           .returns = "str",
                                           .summary = "The community's duty holders.",
                                           .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter CONTENT_HOLDERS_ARGS[] = {
    {"content_sha256", "str", "", "SHA-256 of the content item, 64 hex digits"},
    {"community_id", "str", "", "id of the community the content is in"},
    {"duty", "str", "", "the duty whose holders are wanted"}};
constexpr python::Method CONTENT_HOLDERS{.class_name = "Engine",
                                         .name = "duty_holders_for_content_json",
                                         .parameters = CONTENT_HOLDERS_ARGS,
                                         .returns = "str",
                                         .summary = "The duty holders over a content item.",
                                         .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter MODERATORS_OF_ARGS[] = {
    {"community_key_id", "str", "", "key id of the community"}, {"duty", "str", "", "the moderation duty"}};
constexpr python::Method MODERATORS_OF{.class_name = "Engine",
                                       .name = "moderators_of_json",
                                       .parameters = MODERATORS_OF_ARGS,
                                       .returns = "str",
                                       .summary = "The community's moderators.",
                                       .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter DELEGATIONS_TO_ARGS[] = {{"key_id", "str", "", "key id of the delegate"}};
constexpr python::Method DELEGATIONS_TO{.class_name = "Engine",
                                        .name = "delegations_to_json",
                                        .parameters = DELEGATIONS_TO_ARGS,
                                        .returns = "str",
                                        .summary = "The delegates_to attestations naming the key.",
                                        .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter STEWARD_BINDINGS_ARGS[] = {
    {"key_id", "str", "", "key id of the bound node or agent"}};
constexpr python::Method STEWARD_BINDINGS{.class_name = "Engine",
                                          .name = "steward_bindings_of_json",
                                          .parameters = STEWARD_BINDINGS_ARGS,
                                          .returns = "str",
                                          .summary = "The key's steward anchors.",
                                          .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter NODES_STEWARDED_ARGS[] = {
    {"steward_user_key_id", "str", "", "key id of the stewarding user"}};
constexpr python::Method NODES_STEWARDED{.class_name = "Engine",
                                         .name = "nodes_stewarded_by_json",
                                         .parameters = NODES_STEWARDED_ARGS,
                                         .returns = "str",
                                         .summary = "The keys the user stewards.",
                                         .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter BINDING_CHAIN_ARGS[] = {
    {"key_id", "str", "", "key id of the bound node or agent"}};
constexpr python::Method BINDING_CHAIN{.class_name = "Engine",
                                       .name = "steward_binding_chain_json",
                                       .parameters = BINDING_CHAIN_ARGS,
                                       .returns = "str",
                                       .summary = "The key's binding path, anchor first.",
                                       .raises_doc = COHORT_READ_RAISES};
constexpr python::Parameter DIRECTORY_QUERY_ARGS[] = {
    {"filter_json", "str", "", "the query's filter, JSON object text"}};
constexpr python::Method DIRECTORY_QUERY{.class_name = "Engine",
                                         .name = "federation_directory_query",
                                         .parameters = DIRECTORY_QUERY_ARGS,
                                         .returns = "str",
                                         .summary = "The trust topology as JSON.",
                                         .raises_doc = FILTER_READ_RAISES};
constexpr python::Parameter DELEGATES_GRAPH_ARGS[] = {
    {"from_key", "str", "", "key id the graph starts from"},
    {"max_depth", "int", "", "the most delegation hops followed"}};
constexpr python::Method DELEGATES_GRAPH{.class_name = "Engine",
                                         .name = "delegates_to_graph",
                                         .parameters = DELEGATES_GRAPH_ARGS,
                                         .returns = "str",
                                         .summary = "The delegation graph as JSON.",
                                         .raises_doc = COHORT_DEPTH_READ_RAISES};
constexpr python::Parameter REACHABLE_ARGS[] = {
    {"issuer_key_id", "str", "", "key id the chain starts from"},
    {"target_key_id", "str", "", "key id the chain must reach"},
    {"scope", "str", "", "the scope every link must carry"},
    {"max_depth", "int", "", "the most delegation hops followed"}};
constexpr python::Method REACHABLE{
    .class_name = "Engine",
    .name = "reachable_under_scope",
    .parameters = REACHABLE_ARGS,
    .returns = "bool",
    .summary = "Whether a scoped delegation chain leads from the issuer to the target.",
    .raises_doc = REACHABILITY_RAISES};
constexpr python::Parameter REACHABLE_REASONS_ARGS[] = {
    {"issuer_key_id", "str", "", "key id the chain starts from"},
    {"target_key_id", "str", "", "key id the chain must reach"},
    {"scope", "str", "", "the scope every link must carry"},
    {"max_depth", "int", "", "the most delegation hops followed"}};
constexpr python::Method REACHABLE_REASONS{.class_name = "Engine",
                                           .name = "reachable_under_scope_with_reasons",
                                           .parameters = REACHABLE_REASONS_ARGS,
                                           .returns = "str",
                                           .summary = "The reachability verdict's token.",
                                           .raises_doc = REACHABILITY_RAISES};

Outcome directory_query_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return text_method(DIRECTORY_QUERY, self, args, nargs, kwnames, [](const PyEngine& engine, const auto& t) {
    auto filter =
        decode<records::FederationDirectoryFilter>(t["filter_json"], "FederationDirectoryFilter decode: ");
    if (!filter) return Outcome(python::fail(std::move(filter.error())));
    return call::run_on_directory(
        engine,
        [&](const FederationDirectory& d) { return cohort_ops::federation_directory_query(d, *filter); },
        as_str);
  });
}

Outcome delegates_graph_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = python::Arguments::bind(DELEGATES_GRAPH, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto from = slots->get<&python::extract_string_arg>("from_key");
  if (!from) return python::fail(std::move(from.error()));
  auto depth = slots->get<&python::extract_u64_arg>("max_depth");
  if (!depth) return python::fail(std::move(depth.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) { return cohort_ops::delegates_to_graph(d, *from, *depth); }, as_str);
}

// The four arguments of both reachability methods.
struct ReachArgs {
  call::Texts texts;
  std::uint64_t max_depth = 0;
};

Decoded<ReachArgs> reach_args(const python::Method& signature, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  auto texts = call::Texts::bind(signature, args, nargs, kwnames);
  MORVA_TRY(texts);
  auto depth = texts->get<&python::extract_u64_arg>("max_depth");
  MORVA_TRY(depth);
  return ReachArgs{*texts, *depth};
}

Outcome reachable_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto reach = reach_args(REACHABLE, args, nargs, kwnames);
  if (!reach) return python::fail(std::move(reach.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  const auto& t = reach->texts;
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) {
        return cohort_ops::reachable_under_scope(d, t["issuer_key_id"], t["target_key_id"], t["scope"],
                                                 reach->max_depth);
      },
      as_bool);
}

Outcome reachable_reasons_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto reach = reach_args(REACHABLE_REASONS, args, nargs, kwnames);
  if (!reach) return python::fail(std::move(reach.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  const auto& t = reach->texts;
  // Never an error: a failed read is the verdict "substrate_unavailable".
  return call::run_on_directory(
      **engine,
      [&](const FederationDirectory& d) -> federation::Result<std::string> {
        return cohort_ops::reachable_under_scope_with_reasons(d, t["issuer_key_id"], t["target_key_id"],
                                                              t["scope"], reach->max_depth);
      },
      as_str);
}

}  // namespace

std::vector<PyMethodDef> stewardship_methods() {
  using python::fastcall_method;
  return {
      fastcall_method<&three_text_body<IS_NAMED_MODERATOR, &cohort_ops::is_named_moderator_json, &as_str>>(
          IS_NAMED_MODERATOR),
      fastcall_method<&one_text_body<IS_STEWARD_BOUND, &cohort_ops::is_steward_bound_json, &as_str>>(
          IS_STEWARD_BOUND),
      fastcall_method<&one_text_body<AGE_BAND, &cohort_ops::age_band_json, &as_str>>(AGE_BAND),
      fastcall_method<
          &two_text_body<COMMUNITY_HOLDERS, &cohort_ops::duty_holders_for_community_json, &as_str>>(
          COMMUNITY_HOLDERS),
      fastcall_method<&three_text_body<CONTENT_HOLDERS, &cohort_ops::duty_holders_for_content_json, &as_str>>(
          CONTENT_HOLDERS),
      fastcall_method<&two_text_body<MODERATORS_OF, &cohort_ops::moderators_of_json, &as_str>>(MODERATORS_OF),
      fastcall_method<&one_text_body<DELEGATIONS_TO, &cohort_ops::delegations_to_json, &as_str>>(
          DELEGATIONS_TO),
      fastcall_method<&one_text_body<STEWARD_BINDINGS, &cohort_ops::steward_bindings_of_json, &as_str>>(
          STEWARD_BINDINGS),
      fastcall_method<&one_text_body<NODES_STEWARDED, &cohort_ops::nodes_stewarded_by_json, &as_str>>(
          NODES_STEWARDED),
      fastcall_method<&one_text_body<BINDING_CHAIN, &cohort_ops::steward_binding_chain_json, &as_str>>(
          BINDING_CHAIN),
      fastcall_method<&reachable_body>(REACHABLE),
      fastcall_method<&reachable_reasons_body>(REACHABLE_REASONS),
      fastcall_method<&directory_query_body>(DIRECTORY_QUERY),
      fastcall_method<&delegates_graph_body>(DELEGATES_GRAPH),
  };
}

}  // namespace morva::persist::ffi::cohort
