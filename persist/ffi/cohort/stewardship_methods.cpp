// The `Engine` methods over moderation, stewardship, delegation graphs, reachability and
// directory queries (persist/engine/cohort/stewardship.hpp).
#include "base/try.hpp"
#include "persist/engine/cohort/stewardship.hpp"
#include "persist/federation/admission/admission_checks.hpp"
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

// Publishes to Python the questions about moderators, duty holders, stewardship, age bands and
// delegation, all of them reads. Most go straight from their signature through `on_directory` to
// an operation that already gives text or a bool. The directory query has a handler of its own
// because its filter is JSON to decode, and the reachability verdict has one to fix the type of
// its result. The three delegation walks share one depth argument, whose text is tied to the
// directory's bound at compile time.
constexpr python::Signature IS_NAMED_MODERATOR{
    python::Method{.class_name = "Engine",
                   .name = "is_named_moderator_json",
                   .returns = "str",
                   .summary = "\"true\" or \"false\".",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("key_id", "key id of the would-be moderator"),
    python::arg<python::Str>("community_id", "id of the community"),
    python::arg<python::Str>("duty", "the moderation duty asked about")};
// The answer is JSON text and not a Python bool. Both "true" and "false" are non-empty strings and
// so count as true in an `if`: callers have to parse or compare the text. The same holds for
// `is_named_moderator_json`.
constexpr python::Signature IS_STEWARD_BOUND{
    python::Method{.class_name = "Engine",
                   .name = "is_steward_bound_json",
                   .returns = "str",
                   .summary = "\"true\" or \"false\".",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("key_id", "key id of the node or agent")};
// The band comes as a JSON string, so the text includes the quotation marks and needs parsing
// before it is compared with a bare word.
constexpr python::Signature AGE_BAND{python::Method{.class_name = "Engine",
                                                    .name = "age_band_json",
                                                    .returns = "str",
                                                    .summary = "The key's age band as a JSON string.",
                                                    .raises_doc = COHORT_READ_RAISES},
                                     python::arg<python::Str>("key_id", "key id of the identity")};
// Asks about the whole community; `duty_holders_for_content_json` narrows the question to one
// content item and still needs the community named.
constexpr python::Signature COMMUNITY_HOLDERS{
    python::Method{.class_name = "Engine",
                   .name = "duty_holders_for_community_json",
                   .returns = "str",
                   .summary = "The community's duty holders.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("community_id", "id of the community"),
    python::arg<python::Str>("duty", "the duty whose holders are wanted")};
// The digest is passed as text: 32 bytes at two hex digits each make the 64 digits. It comes
// before the community, so the arguments are not simply those of `duty_holders_for_community_json`
// with one added at the end.
constexpr python::Signature CONTENT_HOLDERS{
    python::Method{.class_name = "Engine",
                   .name = "duty_holders_for_content_json",
                   .returns = "str",
                   .summary = "The duty holders over a content item.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("content_sha256", "SHA-256 of the content item, 64 hex digits"),
    python::arg<python::Str>("community_id", "id of the community the content is in"),
    python::arg<python::Str>("duty", "the duty whose holders are wanted")};
// Takes the community first and then the duty, whereas `is_named_moderator_json` starts with the
// key being asked about. All are texts, so a mix-up shows only in the answer.
constexpr python::Signature MODERATORS_OF{
    python::Method{.class_name = "Engine",
                   .name = "moderators_of_json",
                   .returns = "str",
                   .summary = "The community's moderators.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("community_key_id", "key id of the community"),
    python::arg<python::Str>("duty", "the moderation duty")};
// Looks at delegation from the receiving end: the key is the delegate. `delegates_to_graph` starts
// from the delegating end instead.
constexpr python::Signature DELEGATIONS_TO{
    python::Method{.class_name = "Engine",
                   .name = "delegations_to_json",
                   .returns = "str",
                   .summary = "The delegates_to attestations naming the key.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("key_id", "key id of the delegate")};
constexpr python::Signature STEWARD_BINDINGS{
    python::Method{.class_name = "Engine",
                   .name = "steward_bindings_of_json",
                   .returns = "str",
                   .summary = "The key's steward anchors.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("key_id", "key id of the bound node or agent")};
// The reverse of `steward_bindings_of_json`: it starts from the user and gives the keys bound to
// that user, where the other starts from a bound key and gives its anchors.
constexpr python::Signature NODES_STEWARDED{
    python::Method{.class_name = "Engine",
                   .name = "nodes_stewarded_by_json",
                   .returns = "str",
                   .summary = "The keys the user stewards.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("steward_user_key_id", "key id of the stewarding user")};
// The order is part of the contract: the path begins at the anchor and ends towards the key asked
// about, so a caller that wants to climb from the key has to read it backwards.
constexpr python::Signature BINDING_CHAIN{
    python::Method{.class_name = "Engine",
                   .name = "steward_binding_chain_json",
                   .returns = "str",
                   .summary = "The key's binding path, anchor first.",
                   .raises_doc = COHORT_READ_RAISES},
    python::arg<python::Str>("key_id", "key id of the bound node or agent")};
// Its raises text is `FILTER_READ_RAISES`, apart from the other reads, as this is the one method
// here that can refuse a JSON argument.
constexpr python::Signature DIRECTORY_QUERY{
    python::Method{.class_name = "Engine",
                   .name = "federation_directory_query",
                   .returns = "str",
                   .summary = "The trust topology as JSON.",
                   .raises_doc = FILTER_READ_RAISES},
    python::arg<python::Str>("filter_json", "the query's filter, JSON object text")};
// A deeper request is followed to the directory's own bound, which the text states.
static_assert(federation::MAX_DELEGATION_DEPTH == 16, "MAX_DEPTH's text states it");
// One object serves the graph and both reachability signatures, so their texts cannot drift apart.
// A request for 3 hops follows 3, and a request for 40 follows 16 without an error. A caller that
// needs to know whether the walk was cut short has to compare its own number with 16. Raising the
// bound breaks the assertion above until this text is changed too.
constexpr auto MAX_DEPTH =
    python::arg<python::U64>("max_depth", "the most delegation hops followed; past 16, 16 are");
constexpr python::Signature DELEGATES_GRAPH{
    python::Method{.class_name = "Engine",
                   .name = "delegates_to_graph",
                   .returns = "str",
                   .summary = "The delegation graph as JSON.",
                   .raises_doc = COHORT_DEPTH_READ_RAISES},
    python::arg<python::Str>("from_key", "key id the graph starts from"), MAX_DEPTH};
// Gives a real Python bool, unlike the two `is_..._json` methods. Issuer and target are not
// interchangeable, since delegation has a direction, and the scope has to hold on every link and
// not just the last.
constexpr python::Signature REACHABLE{
    python::Method{.class_name = "Engine",
                   .name = "reachable_under_scope",
                   .returns = "bool",
                   .summary = "Whether a scoped delegation chain leads from the issuer to the target.",
                   .raises_doc = REACHABILITY_RAISES},
    python::arg<python::Str>("issuer_key_id", "key id the chain starts from"),
    python::arg<python::Str>("target_key_id", "key id the chain must reach"),
    python::arg<python::Str>("scope", "the scope every link must carry"), MAX_DEPTH};
// Takes exactly the arguments of `reachable_under_scope`, so a caller can move from the yes-or-no
// answer to the reason without changing the call. The two argument lists should be changed
// together.
constexpr python::Signature REACHABLE_REASONS{
    python::Method{.class_name = "Engine",
                   .name = "reachable_under_scope_with_reasons",
                   .returns = "str",
                   .summary = "The reachability verdict's token.",
                   .raises_doc = REACHABILITY_RAISES},
    python::arg<python::Str>("issuer_key_id", "key id the chain starts from"),
    python::arg<python::Str>("target_key_id", "key id the chain must reach"),
    python::arg<python::Str>("scope", "the scope every link must carry"), MAX_DEPTH};

// Decodes the filter before the directory is used, so a bad filter is reported as such and no
// query runs.
Outcome directory_query(const PyEngine& engine, std::string_view filter_json) {
  auto filter = decode<records::FederationDirectoryFilter>(filter_json, "FederationDirectoryFilter decode: ");
  if (!filter) return python::fail(std::move(filter.error()));
  // The filter is passed by reference and not moved, as the query only reads it. It lives in this
  // function's frame, so the answer must not keep hold of it.
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) { return cohort_ops::federation_directory_query(d, *filter); },
      as_str);
}

// The depth is passed on as it came: no limit is applied in this handler, and the bound stated in
// `MAX_DEPTH` is the directory's to keep.
Outcome reachable_reasons(const PyEngine& engine, std::string_view issuer_key_id,
                          std::string_view target_key_id, std::string_view scope, std::uint64_t max_depth) {
  // Never an error: a failed read is the verdict "substrate_unavailable".
  return call::run_on_directory(
      engine,
      [&](const FederationDirectory& d) -> federation::Result<std::string> {
        // The lambda's stated return type turns the operation's answer into a
        // `federation::Result<std::string>`. Left to deduction, the lambda would have the
        // operation's own return type instead.
        return cohort_ops::reachable_under_scope_with_reasons(d, issuer_key_id, target_key_id, scope,
                                                              max_depth);
      },
      as_str);
}

}  // namespace

// The converter decides what Python receives: `as_bool` appears only for `reachable_under_scope`,
// and the `is_..._json` pair use `as_str` in line with their signatures. Changing one to `as_bool`
// would alter the type that callers see. Entries stand in no order that matters, as methods are
// found by name.
std::vector<PyMethodDef> stewardship_methods() {
  return {
      python::def<IS_NAMED_MODERATOR, on_directory<&cohort_ops::is_named_moderator_json, &as_str>>(),
      python::def<IS_STEWARD_BOUND, on_directory<&cohort_ops::is_steward_bound_json, &as_str>>(),
      python::def<AGE_BAND, on_directory<&cohort_ops::age_band_json, &as_str>>(),
      python::def<COMMUNITY_HOLDERS, on_directory<&cohort_ops::duty_holders_for_community_json, &as_str>>(),
      python::def<CONTENT_HOLDERS, on_directory<&cohort_ops::duty_holders_for_content_json, &as_str>>(),
      python::def<MODERATORS_OF, on_directory<&cohort_ops::moderators_of_json, &as_str>>(),
      python::def<DELEGATIONS_TO, on_directory<&cohort_ops::delegations_to_json, &as_str>>(),
      python::def<STEWARD_BINDINGS, on_directory<&cohort_ops::steward_bindings_of_json, &as_str>>(),
      python::def<NODES_STEWARDED, on_directory<&cohort_ops::nodes_stewarded_by_json, &as_str>>(),
      python::def<BINDING_CHAIN, on_directory<&cohort_ops::steward_binding_chain_json, &as_str>>(),
      python::def<REACHABLE, on_directory<&cohort_ops::reachable_under_scope, &as_bool>>(),
      python::def<REACHABLE_REASONS, &reachable_reasons>(),
      python::def<DIRECTORY_QUERY, &directory_query>(),
      python::def<DELEGATES_GRAPH, on_directory<&cohort_ops::delegates_to_graph, &as_str>>(),
  };
}

}  // namespace morva::persist::ffi::cohort
