// What the cohort rooms of `Engine` methods share: the cohort parse, the converters of the stored
// rows, their Raises texts, the cohort argument and the frame of the methods answered by one
// directory operation.
// Included by persist/ffi/cohort/*_methods.cpp only.
#pragma once

#include "base/json/json.hpp"
#include "base/python/declare.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"
#include "persist/federation/federation_directory.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/records/groups/cohort_group.hpp"
#include "persist/records/keys/identity_occurrence.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

namespace morva::persist::ffi::cohort {

using call::as_bool;
using call::as_none;
using call::as_optional_str;
using call::as_str;
using call::as_u32;
using call::decode;
using call::decode_argument;
using call::decode_value;
using call::Decoded;
using federation::FederationDirectory;
using python::Outcome;
using records::CohortKind;

// `ValueError` "unknown cohort {quoted} (expected one of: self | family | community | affiliations)".
inline Decoded<CohortKind> cohort_from_text(std::string_view text) {
  // The wording of the refusal comes from the records parser; this function settles that it
  // surfaces as a ValueError. An accepted text gives the kind itself, so callers do not compare
  // cohort names again.
  auto kind = records::cohort_kind_from_text(text);
  if (kind) return *kind;
  return std::unexpected(python::PyErrorValue::value_error(kind.error().message()));
}

// ---- converters of the accord reads (JSON text of the stored rows) ----

template <class Stored>
Outcome optional_record(const std::optional<Stored>& stored) {
  // A missing row is an answer and not an error: the caller gets None, and a row that exists gives
  // a str with its compact JSON.
  if (!stored) return python::none();
  return python::make_str(json::write_compact(*stored));
}

// Joins the compact text of each row in the vector's order. No rows give "[]", one row gives "[a]"
// and two give "[a,b]", so the answer is a valid array in every case and never None.
template <class Stored>
Outcome record_list(const std::vector<Stored>& stored) {
  std::string out = "[";
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (i != 0) out += ',';
    out += json::write_compact(stored[i]);
  }
  out += ']';
  return python::make_str(out);
}

// ---- what the methods of the cohort rooms raise ----

inline constexpr std::string_view COHORT_TEXT =
    "ValueError: \"unknown cohort ... (expected one of: self | family | community | affiliations)\"";
// A std::string_view cannot be a template argument by value, so the lines given to raises_lines
// below are named constants with static storage rather than literals written in place.
inline constexpr std::string_view DIRECTORY_REFUSAL =
    "ValueError: \"federation_invalid_argument\" for an id or value the "
    "directory does not take";
inline constexpr std::string_view RECORD_WRITE =
    "ValueError: \"<record> decode: ...\" for a record that does not read; \"federation_conflict\" when "
    "a row under its id holds other content; \"federation_invalid_argument\"";
inline constexpr std::string_view MEMBER_WRITE =
    "ValueError: \"CommunityMember decode: ...\"; \"federation_unstewarded_community_member\" for a member "
    "that is not steward-bound; \"federation_invalid_argument\"";
// The last clause sets an order for callers: the proposal has to be stored before a participation
// or a decision that refers to it, or the write ends in "federation_unknown_reference".
inline constexpr std::string_view ACCORD_WRITE =
    "ValueError: \"accord proposal decode: ...\", \"accord participation decode: ...\", \"accord decision "
    "decode: ...\"; \"federation_conflict\" for an id stored with other content; "
    "\"federation_invalid_argument\" (a nonce never issued, a participation its roster does not bear out); "
    "\"federation_unknown_reference\" for a decision or participation of a proposal not stored (store the "
    "proposal first)";
inline constexpr std::string_view FILTER_TEXT = "ValueError: \"FederationDirectoryFilter decode: ...\"";
inline constexpr std::string_view GROUP_WRITE =
    "ValueError: \"<method>: the `self` cohort is not versioned\", \"supersede family JSON: ...\", "
    "\"supersede community JSON: ...\"; \"federation_invalid_argument\" for a group, member or "
    "version the directory does not hold";
inline constexpr std::string_view QUORUM_CHECK =
    "ValueError: \"change_envelope_json: ...\", \"signatures_json: ...\", \"new_member_key_ids_json: "
    "...\"; \"federation_consensus_protocol_malformed\"; \"federation_invalid_argument\" when "
    "the signatures do not reach the group's quorum";

inline constexpr std::string_view COHORT_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, DIRECTORY_REFUSAL, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
inline constexpr std::string_view COHORT_DEPTH_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, DIRECTORY_REFUSAL,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
// Names no refused id and no backend failure, unlike COHORT_DEPTH_READ_RAISES, which otherwise
// shares its type and integer lines.
inline constexpr std::string_view REACHABILITY_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, call::RAISES_STATE>;
inline constexpr std::string_view RECORD_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, RECORD_WRITE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
inline constexpr std::string_view MEMBER_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, MEMBER_WRITE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
inline constexpr std::string_view ACCORD_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, ACCORD_WRITE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
inline constexpr std::string_view FILTER_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, FILTER_TEXT, DIRECTORY_REFUSAL, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
inline constexpr std::string_view COHORT_GROUP_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, COHORT_TEXT, DIRECTORY_REFUSAL, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
inline constexpr std::string_view COHORT_VERSION_READ_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, COHORT_TEXT, DIRECTORY_REFUSAL,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;
inline constexpr std::string_view COHORT_GROUP_WRITE_RAISES =
    python::raises_lines<call::RAISES_TYPE, COHORT_TEXT, GROUP_WRITE, call::RAISES_FEDERATION_BACKEND,
                         call::RAISES_STATE>;
// Joins QUORUM_CHECK with GROUP_WRITE, so one text covers both checking cosignatures and writing
// the group they authorize.
inline constexpr std::string_view COHORT_QUORUM_RAISES =
    python::raises_lines<call::RAISES_TYPE, COHORT_TEXT, QUORUM_CHECK, GROUP_WRITE,
                         call::RAISES_FEDERATION_BACKEND, call::RAISES_STATE>;

// ---- the cohort argument and the directory frame ----

// The cohort argument: read as a str with the others, parsed into its kind after the alive check.
struct Cohort {
  using value = std::string_view;
  // The Python type shown for the argument: callers pass a plain str, although the body ends up
  // with a CohortKind.
  static constexpr std::string_view stub = "str";
  static Decoded<value> convert(PyObject* object, std::string_view name) {
    // The first of two stages: it settles only that the object is text. The result is a view and
    // owns nothing, so the text behind it must stay alive until decode() has run.
    return python::extract_string_arg(object, name);
  }
  // The second stage, where an unknown name is refused. Keeping it apart from convert() lets a
  // wrong type be reported before the alive check and a wrong name after it.
  static Decoded<CohortKind> decode(value text) { return cohort_from_text(text); }
};

inline constexpr auto COHORT_ARG = python::arg<Cohort>(
    "cohort", "the kind of group: \"self\", \"family\", \"community\" or \"affiliations\"");

// Declared without a definition on purpose of the match below: an operation that is no plain
// function taking the directory first, such as a lambda, fails to compile instead of picking up a
// wrong frame.
template <class Op>
struct DirectoryOp;
// Splits the operation's function type into its result and the parameters after the directory. An
// operation (directory, a, b) thus yields a body (engine, a, b), and the parameter list is written
// once, in the operation.
template <class R, class... Args>
struct DirectoryOp<R (*)(const FederationDirectory&, Args...)> {
  template <auto Op, auto Convert>
  static Outcome body(const PyEngine& engine, Args... args) {
    // The lambda refers to the arguments by reference, so the operation must be over before body()
    // returns. They are passed as lvalues and nothing is moved out of them.
    return call::run_on_directory(
        engine, [&](const FederationDirectory& d) { return Op(d, args...); }, Convert);
  }
};

// The body of a method answered by one directory operation on its arguments as they come, its
// value converted by `Convert`.
template <auto Op, auto Convert>
inline constexpr auto on_directory = &DirectoryOp<decltype(Op)>::template body<Op, Convert>;

// The method-table rows of each room, in the order the table lists them.
[[nodiscard]] std::vector<PyMethodDef> occurrence_methods();        // occurrence_methods.cpp
// Defined in the same source file as cohort_member_methods(), although the two are separate blocks
// of rows and another three rooms are listed between them.
[[nodiscard]] std::vector<PyMethodDef> family_community_methods();  // group_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> accord_methods();            // accord_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> stewardship_methods();       // stewardship_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> cohort_member_methods();     // group_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> roster_change_methods();     // roster_change_methods.cpp
[[nodiscard]] std::vector<PyMethodDef> version_methods();           // version_methods.cpp

}  // namespace morva::persist::ffi::cohort
