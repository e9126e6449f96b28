// The `Engine` methods over maintenance and retention: the retention policies and pass, the
// archive of expired rows, the audit-chain prune, the vacuum and the umbrella. Each converts its
// arguments, runs the alive check, then one operation of persist/engine/maintenance with the
// interpreter lock released; a backend failure is raised as backend_failure classes its cause, any
// other maintenance error through substrate_error_to_py with its display text.
#include "base/json/json.hpp"
#include "base/python/args.hpp"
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

python::PyErrorValue maintenance_error_to_py(const store::MaintenanceError& error) {
  // A backend failure is classed by its cause: a damaged row is no passing state.
  if (error.kind == store::MaintenanceError::Kind::Backend)
    return mapped_error_to_py(backend_failure(std::string(error.kind_token()), error.message()));
  return substrate_error_to_py(error.kind_token(), error.message());
}

// Runs `op(backend)` with the interpreter lock released; its value through `convert`.
template <class Op, class Convert>
Outcome run_maintenance(const PyEngine& engine, Op op, Convert convert) {
  auto result = call::bridged(engine, [&](const EngineHandles& h) { return op(h.backend); });
  if (!result) return python::fail(std::move(result.error()));
  if (!*result) return python::fail(maintenance_error_to_py(result->error()));
  if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(*result)>::value_type>) {
    return python::none();
  } else {
    return convert(**result);
  }
}

Decoded<std::optional<std::uint64_t>> optional_u64(PyObject* object, std::string_view name) {
  if (object == nullptr || object == Py_None) return std::optional<std::uint64_t>();
  auto value = python::extract_u64_arg(object, name);
  MORVA_TRY(value);
  return std::optional<std::uint64_t>(*value);
}

// None or absent: the current time; else an RFC 3339 date-time, its fault under `prefix`.
Decoded<Timestamp> instant_arg(const std::optional<std::string>& text, std::string_view prefix) {
  if (!text) return Timestamp::now();
  auto at = parse_rfc3339(*text, Rfc3339Reading::lenient);
  if (!at)
    return python::fail(python::PyErrorValue::value_error(fmt::format("{}{}", prefix, at.error().message())));
  return *at;
}

// ---- what the methods of this file raise ----

constexpr std::string_view MAINTENANCE_TEXT =
    "ValueError: a cutoff that is not RFC 3339 (\"<argument> parse: ...\")";
constexpr std::string_view MAINTENANCE_FAILURE =
    "Transient: \"maintenance_backend\", the store failed (retrying may succeed)\n"
    "Permanent: any other maintenance refusal, by its token (an unknown table, a table with no retention)";

constexpr std::string_view MAINTENANCE_RAISES =
    python::raises_lines<call::RAISES_TYPE, call::RAISES_INT, MAINTENANCE_TEXT, MAINTENANCE_FAILURE,
                         call::RAISES_STATE>;

constexpr python::Parameter SET_RETENTION_ARGS[] = {
    {"table_name", "str", "", "the retention-managed table"},
    {"min_keep_secs", "int", "", "rows younger than this many seconds are always kept"},
    {"time_column", "str", "", "the table's column that dates a row"},
    {"pressure_trigger_bytes", "int | None", "None",
     "table size in bytes from which older rows are pruned early; None: no pressure pruning"},
    {"pressure_target_bytes", "int | None", "None",
     "size in bytes pressure pruning brings the table down to; None: none"},
    {"interval_secs", "int", "86400", "seconds between two runs of the policy"}};
constexpr python::Method SET_RETENTION{
    .class_name = "Engine",
    .name = "set_retention",
    .parameters = SET_RETENTION_ARGS,
    .returns = "None",
    .summary = "Store the retention policy of one retention-managed table.",
    .raises_doc = MAINTENANCE_RAISES};
constexpr python::Parameter GET_RETENTION_ARGS[] = {{"table_name", "str", "", "the retention-managed table"}};
constexpr python::Method GET_RETENTION{.class_name = "Engine",
                                       .name = "get_retention",
                                       .parameters = GET_RETENTION_ARGS,
                                       .returns = "str | None",
                                       .summary = "The stored retention policy of a table as JSON, or None.",
                                       .raises_doc = MAINTENANCE_RAISES};
constexpr python::Parameter RUN_RETENTION_ARGS[] = {
    {"now", "str | None", "None", "RFC 3339 time the policies are applied at; None: now"}};
constexpr python::Method RUN_RETENTION{
    .class_name = "Engine",
    .name = "run_retention",
    .parameters = RUN_RETENTION_ARGS,
    .returns = "None",
    .summary = "Apply every stored retention policy once; one report per policy.",
    .raises_doc = MAINTENANCE_RAISES};
constexpr python::Parameter ARCHIVE_ARGS[] = {
    {"window_seconds", "int | None", "None",
     "one age cutoff in seconds for every module; None: each module's own default"}};
constexpr python::Method ARCHIVE{
    .class_name = "Engine",
    .name = "maintenance_archive_expired",
    .parameters = ARCHIVE_ARGS,
    .returns = "str",
    .summary = "Delete expired telemetry, access-log, incident and key rows; the ArchiveReport.",
    .raises_doc = MAINTENANCE_RAISES};
constexpr python::Parameter PRUNE_ARGS[] = {
    {"tenant", "str", "", "the tenant whose audit chain is pruned"},
    {"before", "str", "", "RFC 3339 time; entries recorded before it are archived"}};
constexpr python::Method PRUNE{
    .class_name = "Engine",
    .name = "maintenance_prune_audit_chain",
    .parameters = PRUNE_ARGS,
    .returns = "str",
    .summary = "Archive the tenant's audit entries recorded before `before`; the PruneReport.",
    .raises_doc = MAINTENANCE_RAISES};

constexpr std::uint64_t DEFAULT_INTERVAL_SECS = 86'400;

Outcome set_retention_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = python::Arguments::bind(SET_RETENTION, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto table = slots->get<&call::text>("table_name");
  if (!table) return python::fail(std::move(table.error()));
  auto min_keep = slots->get<&python::extract_u64_arg>("min_keep_secs");
  if (!min_keep) return python::fail(std::move(min_keep.error()));
  auto time_column = slots->get<&call::text>("time_column");
  if (!time_column) return python::fail(std::move(time_column.error()));
  auto trigger = slots->get<&optional_u64>("pressure_trigger_bytes");
  if (!trigger) return python::fail(std::move(trigger.error()));
  auto target = slots->get<&optional_u64>("pressure_target_bytes");
  if (!target) return python::fail(std::move(target.error()));
  std::uint64_t interval = DEFAULT_INTERVAL_SECS;
  if (slots->given("interval_secs")) {
    auto given = slots->get<&python::extract_u64_arg>("interval_secs");
    if (!given) return python::fail(std::move(given.error()));
    interval = *given;
  }
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  const records::RetentionPolicy policy{*min_keep, std::move(*time_column), *trigger, *target, interval};
  return run_maintenance(
      **engine,
      [&](const engine::BackendDispatch& b) { return maintenance_ops::set_retention(b, *table, policy); },
      [] { return python::none(); });
}

Outcome get_retention_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = python::Arguments::bind(GET_RETENTION, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto table = slots->get<&call::text>("table_name");
  if (!table) return python::fail(std::move(table.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return run_maintenance(
      **engine, [&](const engine::BackendDispatch& b) { return maintenance_ops::get_retention(b, *table); },
      [](const std::optional<records::RetentionPolicy>& policy) -> Outcome {
        if (!policy) return python::none();
        return as_json(*policy);
      });
}

Outcome list_retention_body(PyObject* self) {
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return run_maintenance(
      **engine, [](const engine::BackendDispatch& b) { return maintenance_ops::list_retention(b); },
      as_json<std::vector<records::RetentionPolicyRow>>);
}

Outcome run_retention_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = python::Arguments::bind(RUN_RETENTION, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto now_text = slots->get<&call::optional_text>("now");
  if (!now_text) return python::fail(std::move(now_text.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto now = instant_arg(*now_text, "run_retention: `now` must be RFC 3339: ");
  if (!now) return python::fail(std::move(now.error()));
  return run_maintenance(
      **engine, [&](const engine::BackendDispatch& b) { return maintenance_ops::run_retention(b, *now); },
      as_json<std::vector<records::RetentionReport>>);
}

Outcome archive_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = python::Arguments::bind(ARCHIVE, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto seconds = slots->get<&optional_u64>("window_seconds");
  if (!seconds) return python::fail(std::move(seconds.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  const store::ArchiveWindow window = *seconds
                                          ? store::ArchiveWindow{store::ArchiveWindow::Custom{**seconds}}
                                          : store::ArchiveWindow{store::ArchiveWindow::SubstrateDefault{}};
  return run_maintenance(
      **engine,
      [&](const engine::BackendDispatch& b) {
        return maintenance_ops::maintenance_archive_expired(b, window);
      },
      as_json<records::ArchiveReport>);
}

Outcome prune_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto slots = python::Arguments::bind(PRUNE, args, nargs, kwnames);
  if (!slots) return python::fail(std::move(slots.error()));
  auto tenant = slots->get<&call::text>("tenant");
  if (!tenant) return python::fail(std::move(tenant.error()));
  auto before_text = slots->get<&call::text>("before");
  if (!before_text) return python::fail(std::move(before_text.error()));
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  auto before = instant_arg(*before_text, "maintenance_prune_audit_chain: `before` must be RFC 3339: ");
  if (!before) return python::fail(std::move(before.error()));
  return run_maintenance(
      **engine,
      [&](const engine::BackendDispatch& b) {
        return maintenance_ops::maintenance_prune_audit_chain(b, *tenant, *before);
      },
      as_json<records::PruneReport>);
}

Outcome vacuum_body(PyObject* self) {
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return run_maintenance(
      **engine, [](const engine::BackendDispatch& b) { return maintenance_ops::maintenance_vacuum(b); },
      as_json<records::VacuumReport>);
}

Outcome maintain_body(PyObject* self) {
  auto engine = alive_engine(self);
  if (!engine) return python::fail(std::move(engine.error()));
  return run_maintenance(
      **engine, [](const engine::BackendDispatch& b) { return maintenance_ops::maintain(b); },
      as_json<records::MaintenanceReport>);
}

}  // namespace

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

std::vector<PyMethodDef> maintenance_methods() {
  using python::fastcall_method;
  using python::noargs_method;
  return {
      fastcall_method<&set_retention_body>(SET_RETENTION),
      fastcall_method<&get_retention_body>(GET_RETENTION),
      noargs_method<&list_retention_body>(LIST_RETENTION_METHOD),
      fastcall_method<&run_retention_body>(RUN_RETENTION),
      fastcall_method<&archive_body>(ARCHIVE),
      fastcall_method<&prune_body>(PRUNE),
      noargs_method<&vacuum_body>(MAINTENANCE_VACUUM_METHOD),
      noargs_method<&maintain_body>(MAINTAIN_METHOD),
  };
}

}  // namespace morva::persist::ffi
