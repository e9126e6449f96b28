// Text forms and kind tokens of the storage layer's error enumerations.
#include "persist/store/store_error.hpp"

#include "base/overloaded.hpp"
#include "persist/records/traces/trace_batch_parse.hpp"
#include "persist/store/postgres/pg_conn.hpp"
#include "persist/store/schema/migration_runner.hpp"

#include <fmt/format.h>

namespace morva::persist::store {

// Being a non-template, this overload wins over the wrap_error template for a TraceRowError, which
// is how the detail survives; the template always sets it to nullopt. The kind is copied into a
// string of its own, so the wrapped form does not depend on the source error's lifetime.
WrappedError wrap_error(const records::TraceRowError& error) {
  return WrappedError{error.message(), std::string(error.kind()), error.detail()};
}

StoreError StoreError::migration(std::string_view context, std::string_view cause,
                                 std::string_view sqlstate) {
  // An empty sqlstate is stored as nullopt, not as an empty string, so testing the optional is
  // enough to tell whether the server gave a code.
  if (sqlstate.empty()) return StoreError(Migration{std::nullopt, fmt::format("{}: {}", context, cause)});
  return StoreError(Migration{std::string(sqlstate), fmt::format("{}: [{}] {}", context, sqlstate, cause)});
}

// The visitor has no catch-all branch, so a new Payload alternative does not compile until it gets
// its text here. Prefixes stack: a Migration built from context "connect", cause "refused" and
// code "08006" reads "migration: connect: [08006] refused", while Open{"connect", "refused"} reads
// just "connect: refused".
std::string StoreError::message() const {
  return std::visit(
      Overloaded{
          [](const Schema& e) { return "schema: " + e.row_error.text; },
          [](const NotImplemented& e) { return fmt::format("not implemented: {}", e.what); },
          [](const Backend& e) { return "backend: " + e.message; },
          [](const FountainAdmissionRejected& e) {
            return "fountain admission rejected: " + e.admission.text;
          },
          [](const FountainIntegrity& e) { return "fountain integrity: " + e.message; },
          [](const AggregationMetaRejected& e) { return "aggregation meta rejected: " + e.meta.text; },
          [](const Migration& e) { return "migration: " + e.message; },
          [](const Open& e) { return std::string(e.stage) + ": " + e.cause; },
      },
      payload_);
}

// For Schema, FountainAdmissionRejected and AggregationMetaRejected the view points into the
// string held in payload_, so it must not outlive this error. The spelled-out return types matter
// there: a deduced one would be std::string, a copy that dies before the view is used.
std::string_view StoreError::kind_token() const {
  return std::visit(
      Overloaded{
          [](const Schema& e) -> std::string_view { return e.row_error.kind_token; },
          [](const NotImplemented&) -> std::string_view { return "store_not_implemented"; },
          [](const Backend&) -> std::string_view { return "store_backend"; },
          [](const FountainAdmissionRejected& e) -> std::string_view { return e.admission.kind_token; },
          [](const FountainIntegrity&) -> std::string_view { return "fountain_integrity"; },
          [](const AggregationMetaRejected& e) -> std::string_view { return e.meta.kind_token; },
          [](const Migration&) -> std::string_view { return "store_migration"; },
          [](const Open&) -> std::string_view { return "store_open"; },
      },
      payload_);
}

// A nested error brings its own prefix along: a Store holding StoreError::backend("disk full")
// reads "store: backend: disk full".
std::string IngestError::message() const {
  return std::visit(Overloaded{
                        [](const Schema& e) { return "schema: " + e.row_error.text; },
                        [](const Verify& e) { return "verify: " + e.verify_error.text; },
                        [](const Scrub& e) { return "scrub: " + e.text; },
                        [](const Store& e) { return "store: " + e.error.message(); },
                        [](const Sign& e) { return "sign: " + e.message; },
                        [](const Scope& e) { return "scope: " + e.cause.message(); },
                        [](const PipelineInvariant& e) {
                          // The kind appears in the text as well as being the token, unlike in the
                          // other branches, which show no token.
                          return fmt::format("pipeline invariant {}: {}", e.kind, e.detail);
                        },
                    },
                    payload_);
}

// A Store error is transparent here: a schema failure inside a StoreError gives the same token as
// a direct Schema one, so the token alone does not tell which step refused. Carried tokens are
// views into this error and share its lifetime.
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

// Unlike the visitors above, this chain compiles unchanged when Payload gains an alternative, and
// the new one then silently has no detail. A Schema may still give nullopt, when its wrapped error
// carried none.
std::optional<std::string> IngestError::detail() const {
  if (const auto* e = std::get_if<Schema>(&payload_)) return e->row_error.detail;
  if (const auto* e = std::get_if<Scope>(&payload_)) return std::string(e->cause.reason_token());
  if (const auto* e = std::get_if<PipelineInvariant>(&payload_)) return e->detail;
  return std::nullopt;
}

QueryError query_backend_failure(std::string_view context, std::string_view message) {
  return QueryError::backend(fmt::format("{}: {}", context, message));
}

// An error made by from_store already holds a prefixed text, so the prefix doubles:
// StoreError::backend("disk full") ends up as "backend: backend: disk full".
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

// Every token is a literal, so the view stays valid after the error is gone. A StoreError
// converted by from_store is "derived_backend" here whatever its own token was.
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

// PgError keeps only the primary message of a server report (or libpq's text without one).
MaintenanceError pg_error_with_db_message(const PgError& error, std::string_view context) {
  // The SQLSTATE is not carried over; a caller that has to branch on it must read it from the
  // PgError first.
  return MaintenanceError::backend(fmt::format("{}: {}", context, error.message));
}

StoreError store_migration_error_pg(std::string_view context, const PgError& error) {
  return StoreError::migration(context, error.message, error.sqlstate);
}
StoreError store_migration_error_runner(std::string_view context, const MigrationError& error) {
  return StoreError::migration(context, error.message, error.sqlstate);
}

records::federation::Error insert_refusal(std::string_view label, std::string_view message,
                                          bool foreign_key) {
  // The flag alone picks the class. Any other refusal, a duplicate key included, comes out as
  // Backend unless the caller has sorted it out beforehand.
  if (foreign_key)
    return records::federation::InvalidArgument{
        fmt::format("FK constraint violated on {} insert: {}", label, message)};
  return records::federation::backend(fmt::format("insert {}: {}", label, message));
}

// Despite the err_ prefix, this and the six integer checks after it return the converted value on
// success. An int64 cannot exceed the u64 maximum, so only a negative fails here: -1 gives "fan_in
// out of u64 range".
std::expected<std::uint64_t, StoreError> err_fan_in_out_of_range(std::int64_t fan_in) {
  return stored_unsigned<std::uint64_t>(fan_in, "fan_in");
}
std::expected<std::uint64_t, StoreError> err_original_content_length_out_of_range(std::int64_t length) {
  return stored_unsigned<std::uint64_t>(length, "original_content_length");
}
// Both ends matter for the 32-bit fields: 0 and 4294967295 pass, while -1 and 4294967296 give
// "n_source out of u32 range". Whether zero makes sense is not checked.
std::expected<std::uint32_t, StoreError> err_n_source_out_of_range(std::int64_t n_source) {
  return stored_unsigned<std::uint32_t>(n_source, "n_source");
}
std::expected<std::uint32_t, StoreError> err_k_repair_out_of_range(std::int64_t k_repair) {
  return stored_unsigned<std::uint32_t>(k_repair, "k_repair");
}
std::expected<std::uint32_t, StoreError> err_symbol_size_out_of_range(std::int64_t symbol_size) {
  return stored_unsigned<std::uint32_t>(symbol_size, "symbol_size");
}
std::expected<std::uint32_t, StoreError> err_min_viable_symbols_out_of_range(std::int64_t count) {
  return stored_unsigned<std::uint32_t>(count, "min_viable_symbols");
}
// The int32 widens to int64 without loss before the check, so 65535 passes and 65536 is refused,
// not wrapped to 0.
std::expected<std::uint16_t, StoreError> err_manifest_version_out_of_range(std::int32_t version) {
  return stored_unsigned<std::uint16_t>(version, "manifest_version");
}
// Takes the value over and hands the same one back. Only the outer type is checked: an empty array
// passes, and so do elements of any kind.
std::expected<json::Value, StoreError> err_symbol_hashes_not_array(json::Value symbol_hashes) {
  if (!symbol_hashes.is_array())
    return std::unexpected(StoreError::backend("symbol_hashes not a JSON array"));
  return symbol_hashes;
}

namespace {
// This helper and the next fix the error class for the builders below: Backend puts the failure on
// the store, InvalidArgument on the caller's input.
records::federation::Error backend_with(std::string_view what, std::string_view cause) {
  return records::federation::backend(fmt::format("{}: {}", what, cause));
}
records::federation::Error invalid_with(std::string_view what, std::string_view cause) {
  return records::federation::InvalidArgument{fmt::format("{}: {}", what, cause)};
}
}  // namespace

records::federation::Error err_members_serialize(std::string_view cause) {
  return backend_with("members serialize", cause);
}
records::federation::Error err_snapshot_serialize(std::string_view cause) {
  return backend_with("snapshot serialize", cause);
}
// Decoding counts as bad input, whereas serializing a snapshot, just above, counts as a store
// failure.
records::federation::Error err_supersede_snapshot_decode(std::string_view cause) {
  return invalid_with("supersede family snapshot decode", cause);
}
records::federation::Error err_subject_key_ids_serialize(std::string_view cause) {
  return backend_with("subject_key_ids serialize", cause);
}
// Backend, unlike the other UUID builders below, so picking one of them also decides which side is
// blamed.
records::federation::Error err_uuid_parse(std::string_view cause) {
  return backend_with("uuid parse", cause);
}
records::federation::Error err_attestation_id_not_uuid(std::string_view cause) {
  return invalid_with("attestation_id is not a valid UUID", cause);
}
records::federation::Error err_revocation_id_not_uuid(std::string_view cause) {
  return invalid_with("revocation_id is not a valid UUID", cause);
}
// Same class as err_attestation_id_not_uuid; only the prefix differs, "attestation_id uuid: "
// here.
records::federation::Error err_attestation_id_uuid(std::string_view cause) {
  return invalid_with("attestation_id uuid", cause);
}

// Yields plain text, not an error: the cause's class is lost, and the caller chooses the error
// that will carry it.
std::string err_admission_resolution(const records::federation::Error& cause) {
  return "admission resolution failed: " + cause.message();
}

}  // namespace morva::persist::store
