// Text forms and kind tokens of the storage layer's error enumerations.
#include "persist/store/store_error.hpp"

#include <fmt/format.h>

#include "base/overloaded.hpp"
#include "persist/records/traces/trace_batch_parse.hpp"

namespace morva::persist::store {

WrappedError wrap_error(const records::TraceRowError& error) {
  return WrappedError{error.message(), std::string(error.kind()), error.detail()};
}

StoreError StoreError::migration(std::string_view context, std::string_view cause, std::string_view sqlstate) {
  if (sqlstate.empty()) return StoreError(Migration{std::nullopt, fmt::format("{}: {}", context, cause)});
  return StoreError(Migration{std::string(sqlstate), fmt::format("{}: [{}] {}", context, sqlstate, cause)});
}

std::string StoreError::message() const {
  return std::visit(
      Overloaded{
          [](const Schema& e) { return "schema: " + e.row_error.text; },
          [](const NotImplemented& e) { return fmt::format("not implemented: {}", e.what); },
          [](const Backend& e) { return "backend: " + e.message; },
          [](const FountainAdmissionRejected& e) { return "fountain admission rejected: " + e.admission.text; },
          [](const FountainIntegrity& e) { return "fountain integrity: " + e.message; },
          [](const AggregationMetaRejected& e) { return "aggregation meta rejected: " + e.meta.text; },
          [](const Migration& e) { return "migration: " + e.message; },
      },
      payload_);
}

std::string_view StoreError::kind_token() const {
  return std::visit(Overloaded{
                        [](const Schema& e) -> std::string_view { return e.row_error.kind_token; },
                        [](const NotImplemented&) -> std::string_view { return "store_not_implemented"; },
                        [](const Backend&) -> std::string_view { return "store_backend"; },
                        [](const FountainAdmissionRejected& e) -> std::string_view { return e.admission.kind_token; },
                        [](const FountainIntegrity&) -> std::string_view { return "fountain_integrity"; },
                        [](const AggregationMetaRejected& e) -> std::string_view { return e.meta.kind_token; },
                        [](const Migration&) -> std::string_view { return "store_migration"; },
                    },
                    payload_);
}

std::string IngestError::message() const {
  return std::visit(Overloaded{
                        [](const Schema& e) { return "schema: " + e.row_error.text; },
                        [](const Verify& e) { return "verify: " + e.verify_error.text; },
                        [](const Scrub& e) { return "scrub: " + e.text; },
                        [](const Store& e) { return "store: " + e.error.message(); },
                        [](const Sign& e) { return "sign: " + e.message; },
                        [](const Scope& e) { return "scope: " + e.cause.message(); },
                        [](const PipelineInvariant& e) { return fmt::format("pipeline invariant {}: {}", e.kind, e.detail); },
                    },
                    payload_);
}

std::string_view IngestError::kind_token() const {
  return std::visit(Overloaded{
                        [](const Schema& e) -> std::string_view { return e.row_error.kind_token; },
                        [](const Verify& e) -> std::string_view { return e.verify_error.kind_token; },
                        [](const Scrub& e) -> std::string_view {
                          return e.kind == Scrub::Kind::Internal ? "scrub_internal" : "scrub_external";
                        },
                        [](const Store& e) { return e.error.kind_token(); },
                        [](const Sign&) -> std::string_view { return "sign_keyring"; },
                        [](const Scope&) -> std::string_view { return "write_scope_refused"; },
                        [](const PipelineInvariant& e) { return e.kind; },
                    },
                    payload_);
}

std::optional<std::string> IngestError::detail() const {
  if (const auto* e = std::get_if<Schema>(&payload_)) return e->row_error.detail;
  if (const auto* e = std::get_if<Scope>(&payload_)) return std::string(e->cause.reason_token());
  if (const auto* e = std::get_if<PipelineInvariant>(&payload_)) return e->detail;
  return std::nullopt;
}

std::string QueryError::message() const {
  return std::visit(Overloaded{
                        [](const InvalidArgument& e) { return "invalid argument: " + e.message; },
                        [](const InvalidCursor& e) { return "invalid cursor: " + e.message; },
                        [](const Backend& e) { return "backend: " + e.message; },
                        [](const ScopeRefused& e) { return "scope refused: " + e.cause.message(); },
                    },
                    payload_);
}

std::string_view QueryError::kind_token() const {
  return std::visit(Overloaded{
                        [](const InvalidArgument&) { return std::string_view("read_invalid_argument"); },
                        [](const InvalidCursor&) { return std::string_view("read_invalid_cursor"); },
                        [](const Backend&) { return std::string_view("read_backend"); },
                        [](const ScopeRefused&) { return std::string_view("read_scope_refused"); },
                    },
                    payload_);
}

std::string DerivedError::message() const {
  return std::visit(Overloaded{
                        [](const InvalidArgument& e) { return "invalid argument: " + e.message; },
                        [](const Conflict& e) { return "conflicts with existing row: " + e.message; },
                        [](const CalibrationVersionNotFound& e) {
                          return fmt::format("calibration version not found: {}", e.version);
                        },
                        [](const Backend& e) { return "backend: " + e.message; },
                        [](const NotImplemented& e) { return fmt::format("not implemented: {}", e.what); },
                    },
                    payload_);
}

std::string_view DerivedError::kind_token() const {
  return std::visit(Overloaded{
                        [](const InvalidArgument&) { return std::string_view("derived_invalid_argument"); },
                        [](const Conflict&) { return std::string_view("derived_conflict"); },
                        [](const CalibrationVersionNotFound&) {
                          return std::string_view("derived_calibration_version_not_found");
                        },
                        [](const Backend&) { return std::string_view("derived_backend"); },
                        [](const NotImplemented&) { return std::string_view("derived_not_implemented"); },
                    },
                    payload_);
}

}  // namespace morva::persist::store
