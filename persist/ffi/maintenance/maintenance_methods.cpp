// The `Engine` methods over maintenance and retention: the retention policies and pass, the
// archive of expired rows, the audit-chain prune, the vacuum and the umbrella. Each converts its
// arguments, runs the alive check, then one operation of persist/engine/maintenance with the
// interpreter lock released; a backend failure is raised as backend_failure classes its cause, any
// other maintenance error through substrate_error_to_py with its display text.
#include "base/json/json.hpp"
#include "base/python/declare.hpp"
#include "base/try.hpp"
#include "persist/engine/maintenance/audit_prune.hpp"
#include "persist/engine/maintenance/retention.hpp"
#include "persist/engine/maintenance/umbrella.hpp"
#include "persist/ffi/engine_call.hpp"
#include "persist/ffi/engine_methods.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morva::persist::ffi {
namespace {

namespace maintenance_ops = engine::maintenance;
using call::as_json;
using call::Decoded;
using engine::EngineHandles;
using python::Outcome;

// `of_the_arguments`: the call names the table and column it is refused for (set and get), so a
// refusal of them is the caller's; a pass refuses what the store holds.
python::PyErrorValue maintenance_error_to_py(const store::MaintenanceError& error, bool of_the_arguments) {
  // Mapping takes two steps: the store error is classified first, with the flag deciding whose
  // fault a refusal is, and the classified error then becomes the Python exception. Here
  // set_retention and get_retention pass true, while the other methods keep the default false.
  return mapped_error_to_py(map_maintenance_error(error, of_the_arguments));
}

// Runs `op(backend)` with the interpreter lock released; its value through `convert`.
template <class Op, class Convert>
Outcome run_maintenance(const PyEngine& engine, Op op, Convert convert, bool of_the_arguments = false) {
  // `op` and whatever it captures are used by reference, which holds because the call hands back
  // op's own result before this frame ends. Only the backend is passed on, so an operation sees
  // nothing else of the engine handles.
  auto result = call::bridged(engine, [&](const EngineHandles& h) { return op(h.backend); });
  // Two layers can fail: the outer one is the bridged call itself and already carries a Python
  // failure, the inner one is the store's error and still needs mapping. The outer must be tested
  // before `*result` is read.
  if (!result) return python::fail(std::move(result.error()));
  if (!*result) return python::fail(maintenance_error_to_py(result->error(), of_the_arguments));
  // An operation without a value yields None and its `convert` is never called. The test has to be
  // `if constexpr`: with a void value type, `convert(**result)` would not compile, so that branch
  // must be discarded.
  if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(*result)>::value_type>) {
    return python::none();
  } else {
    // Conversion happens after the bridged call has returned, not inside `op`, because it builds
    // Python objects and those need the interpreter lock.
    return convert(**result);
  }
}

// None or absent: the current time; else an RFC 3339 date-time, its fault under `prefix`.
Decoded<Timestamp> instant_arg(std::optional<std::string_view> text, std::string_view prefix) {
  // Only an absent argument means the current time. An empty string is still text, so it goes to
  // the parser.
  if (!text) return Timestamp::now();
  auto at = parse_rfc3339(*text, Rfc3339Reading::lenient);
  // The prefix and the parser's message are joined with nothing between them, so a prefix has to
  // bring its own closing colon and space, as both callers' prefixes do.
  if (!at)
    return python::fail(python::PyErrorValue::value_error(fmt::format("{}{}", prefix, at.error().message())));
  return *at;
}

// ---- what the methods of this file raise ----

constexpr std::string_view MAINTENANCE_TEXT =
    "ValueError: a cutoff that is not RFC 3339 (\"<argument> parse: ...\")";
constexpr std::string_view MAINTENANCE_FAILURE =
    "Refused (ValueError): \"maintenance_invalid_argument\" for a table or column set_retention or "
    "get_retention names that retention does not manage, or a number that does not fit (the detail lists "
    "what is); \"invalid_argument\" for a negative number\n"
    "Transient, Permanent: \"maintenance_backend\", the store failed (the note says why); Permanent: a "
    "stored policy the pass cannot run, by its token";

// One text serves all eight methods of the table below, so an edit to any piece changes the
// documentation of each of them. That is why the refusal text names set_retention and
// get_retention explicitly.
constexpr std::string_view MAINTENANCE_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, MAINTENANCE_TEXT, MAINTENANCE_FAILURE,
                         call::RAISES_STATE>;

// The arguments stand in the order of the parameters of set_retention below, and the two lists
// must change together. The trigger and target have the same type, so swapping them in one list
// alone would still compile. The default interval of 86400 seconds is one day (24 * 60 * 60).
constexpr python::Signature SET_RETENTION{
    python::Method{.class_name = "Engine",
                   .name = "set_retention",
                   .returns = "None",
                   .summary = "Store the retention policy of one retention-managed table.",
                   .raises_doc = MAINTENANCE_RAISES},
    python::arg<python::Text>("table_name",
                              "the retention-managed table, by either backend's name (\"trace_events\" or "
                              "\"morvalens.trace_events\" on both)"),
    python::arg<call::CountU64>("min_keep_secs", "rows younger than this many seconds are always kept"),
    python::arg<python::Text>("time_column", "the table's column that dates a row"),
    python::arg<call::OptionalCountU64>(
        "pressure_trigger_bytes",
        "table size in bytes from which older rows are pruned early; None: no pressure pruning", "None")
        .typed("int | None"),
    python::arg<call::OptionalCountU64>("pressure_target_bytes",
                                        "size in bytes pressure pruning brings the table down to; None: none",
                                        "None")
        .typed("int | None"),
    python::arg<call::CountU64>("interval_secs", "seconds between two runs of the policy", "86400")};
// The two return types match the two outcomes of the converter in get_retention: a JSON string for
// a stored policy, None when there is none.
constexpr python::Signature GET_RETENTION{
    python::Method{.class_name = "Engine",
                   .name = "get_retention",
                   .returns = "str | None",
                   .summary = "The stored retention policy of a table as JSON, or None.",
                   .raises_doc = MAINTENANCE_RAISES},
    python::arg<python::Text>("table_name", "the retention-managed table, by either backend's name")};
constexpr python::Signature RUN_RETENTION{
    python::Method{.class_name = "Engine",
                   .name = "run_retention",
                   .returns = "None",
                   .summary = "Apply every stored retention policy once; one report per policy.",
                   .raises_doc = MAINTENANCE_RAISES},
    python::arg<python::OptionalStr>("now", "RFC 3339 time the policies are applied at; None: now", "None")};
constexpr python::Signature ARCHIVE{
    python::Method{
        .class_name = "Engine",
        .name = "maintenance_archive_expired",
        .returns = "str",
        .summary = "Delete expired telemetry, access-log, incident and key rows; the ArchiveReport.",
        .raises_doc = MAINTENANCE_RAISES},
    python::arg<python::OptionalU64>(
        "window_seconds", "one age cutoff in seconds for every module; None: each module's own default",
        "None")
        .typed("int | None")};
// Unlike `now` of run_retention, `before` has no default, so a prune cannot fall back to the
// current time by omission.
constexpr python::Signature PRUNE{
    python::Method{.class_name = "Engine",
                   .name = "maintenance_prune_audit_chain",
                   .returns = "str",
                   .summary = "Archive the tenant's audit entries recorded before `before`; the PruneReport.",
                   .raises_doc = MAINTENANCE_RAISES},
    python::arg<python::Text>("tenant", "the tenant whose audit chain is pruned"),
    python::arg<python::Str>("before", "RFC 3339 time; entries recorded before it are archived")};

// The table name and column arrive as owned strings, because the operation reads them while the
// interpreter lock is released and must not depend on a Python object's buffer.
Outcome set_retention(const PyEngine& engine, std::string table, std::uint64_t min_keep,
                      std::string time_column, std::optional<std::uint64_t> trigger,
                      std::optional<std::uint64_t> target, std::uint64_t interval) {
  // The policy is filled by position: minimum age, time column, trigger, target, interval. With a
  // trigger of 1000000 and a target of 600000, exchanging the two would compile and store the
  // reverse policy.
  const records::RetentionPolicy policy{min_keep, std::move(time_column), trigger, target, interval};
  // The trailing true marks a refusal as the caller's, since the table and column come straight
  // from the arguments.
  return run_maintenance(
      engine,
      [&](const engine::BackendDispatch& b) { return maintenance_ops::set_retention(b, table, policy); },
      [] { return python::none(); }, true);
}

Outcome get_retention(const PyEngine& engine, std::string table) {
  return run_maintenance(
      engine, [&](const engine::BackendDispatch& b) { return maintenance_ops::get_retention(b, table); },
      [](const std::optional<records::RetentionPolicy>& policy) -> Outcome {
        // A table with no stored policy is an ordinary answer: Python gets None, neither an
        // exception nor the JSON text "null".
        if (!policy) return python::none();
        return as_json(*policy);
      },
      true);
}

// A method without arguments gets the bare `self`, so it has to obtain the live engine itself
// before running anything. The methods that take arguments are handed a PyEngine reference
// instead.
Outcome list_retention(PyObject* self) {
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  // The first star opens the expected, the second reaches the engine it points to. The flag stays
  // false because there is no argument a refusal could be about.
  return run_maintenance(
      **engine, [](const engine::BackendDispatch& b) { return maintenance_ops::list_retention(b); },
      as_json<std::vector<records::RetentionPolicyRow>>);
}

Outcome run_retention(const PyEngine& engine, std::optional<std::string_view> now_text) {
  // The time is parsed before the store is touched, so malformed text raises ValueError with no
  // policy applied. The single instant obtained here is used for the whole pass, however long it
  // runs.
  auto now = instant_arg(now_text, "run_retention: `now` must be RFC 3339: ");
  if (!now) return python::fail(std::move(now.error()));
  return run_maintenance(
      engine, [&](const engine::BackendDispatch& b) { return maintenance_ops::run_retention(b, *now); },
      as_json<std::vector<records::RetentionReport>>);
}

Outcome archive(const PyEngine& engine, std::optional<std::uint64_t> seconds) {
  // None and zero differ: None selects each module's own default, while 0 becomes a custom window
  // of 0 seconds and 3600 one of an hour. Both branches name ArchiveWindow because the conditional
  // needs one common type.
  const store::ArchiveWindow window = seconds
                                          ? store::ArchiveWindow{store::ArchiveWindow::Custom{*seconds}}
                                          : store::ArchiveWindow{store::ArchiveWindow::SubstrateDefault{}};
  return run_maintenance(
      engine,
      [&](const engine::BackendDispatch& b) {
        return maintenance_ops::maintenance_archive_expired(b, window);
      },
      as_json<records::ArchiveReport>);
}

// `tenant` is an owned string because the operation uses it with the lock released. `before_text`
// can be a view, since it is fully parsed before that point.
Outcome prune(const PyEngine& engine, std::string tenant, std::string_view before_text) {
  // instant_arg takes an optional, but here it always holds text, so its current-time branch is
  // not reached from this method.
  auto before = instant_arg(before_text, "maintenance_prune_audit_chain: `before` must be RFC 3339: ");
  if (!before) return python::fail(std::move(before.error()));
  return run_maintenance(
      engine,
      [&](const engine::BackendDispatch& b) {
        return maintenance_ops::maintenance_prune_audit_chain(b, tenant, *before);
      },
      as_json<records::PruneReport>);
}

// The alive check comes first, so a failure there is returned before any backend work starts.
Outcome vacuum(PyObject* self) {
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return run_maintenance(
      **engine, [](const engine::BackendDispatch& b) { return maintenance_ops::maintenance_vacuum(b); },
      as_json<records::VacuumReport>);
}

// Both stages run inside one backend operation, under a single release of the lock. The caller
// gets either the whole report or an exception, never a report together with an error.
Outcome maintain(PyObject* self) {
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return run_maintenance(
      **engine, [](const engine::BackendDispatch& b) { return maintenance_ops::maintain(b); },
      as_json<records::MaintenanceReport>);
}

}  // namespace

// The methods without arguments are described by a plain Method with empty parameters. They have
// nothing to decode, so they need no Signature and are bound through noargs_method.
constexpr python::Method LIST_RETENTION_METHOD{.class_name = "Engine",
                                               .name = "list_retention",
                                               .parameters = {},
                                               .returns = "str",
                                               .summary = "Every stored retention policy, as JSON.",
                                               .raises_doc = MAINTENANCE_RAISES};
constexpr python::Method MAINTENANCE_VACUUM_METHOD{.class_name = "Engine",
                                                   .name = "maintenance_vacuum",
                                                   .parameters = {},
                                                   .returns = "str",
                                                   .summary = "Vacuum the store; the VacuumReport.",
                                                   .raises_doc = MAINTENANCE_RAISES};
constexpr python::Method MAINTAIN_METHOD{
    .class_name = "Engine",
    .name = "maintain",
    .parameters = {},
    .returns = "str",
    .summary = "Vacuum, then archive expired rows; the MaintenanceReport.",
    .raises_doc = MAINTENANCE_RAISES};

// A method becomes visible to Python only through an entry here, which pairs a description with
// its function. The list holds just these entries, without the null entry that ends a CPython
// method table, so it is a part to be joined into one.
std::vector<PyMethodDef> maintenance_methods() {
  using python::noargs_method;
  return {
      python::def<SET_RETENTION, &set_retention>(),
      python::def<GET_RETENTION, &get_retention>(),
      noargs_method<&list_retention>(LIST_RETENTION_METHOD),
      python::def<RUN_RETENTION, &run_retention>(),
      python::def<ARCHIVE, &archive>(),
      python::def<PRUNE, &prune>(),
      noargs_method<&vacuum>(MAINTENANCE_VACUUM_METHOD),
      noargs_method<&maintain>(MAINTAIN_METHOD),
  };
}

}  // namespace morva::persist::ffi
