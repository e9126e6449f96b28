// The error enumerations of the storage layer: StoreError (both backends), IngestError (the
// signed-trace ingest pipeline), QueryError (analytics reads), DerivedError (derived records) and
// MaintenanceError; and the builders that turn one client, migration or conversion failure into
// one of these (or a directory error) with its fixed text.
//
// Invariants: the text form is the variant's prefix, ": ", then the payload's own text, nothing
// more (no kind token, no SQLSTATE). Kind tokens are fixed lower-case identifiers that never hold
// payload text, except IngestError::PipelineInvariant, whose token is its static kind text.
// Errors of other components carried here (trace-row, fountain-admission, aggregation-meta,
// trace-verify, scrubber) are held as their text form and kind token, taken when they are wrapped.
// Not here: which operation raises which variant; the mapping to Python exceptions.
#pragma once

#include "base/json/value.hpp"
#include "persist/records/analytics/maintenance_error.hpp"
#include "persist/records/analytics/query_error.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/read_scope_error.hpp"

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace morva::persist::records {
class TraceRowError;
}

namespace morva::persist::store {

struct PgError;
struct MigrationError;

// Another component's error, kept as what the store's errors show of it.
struct WrappedError {
  std::string text;                        // its text form
  std::string kind_token;                  // its stable kind token
  std::optional<std::string> detail = {};  // the short detail the ingest reports, when it has one
};

// The wrapped form of any error with message() and kind_token().
template <class E>
[[nodiscard]] WrappedError wrap_error(const E& error) {
  return WrappedError{error.message(), std::string(error.kind_token()), std::nullopt};
}
// A trace-row refusal keeps its detail too (the ingest reports it beside the token).
[[nodiscard]] WrappedError wrap_error(const records::TraceRowError& error);

class StoreError {
 public:
  struct Schema {
    WrappedError row_error;
  };  // a TraceRowError
  struct NotImplemented {
    std::string_view what;
  };  // static text
  struct Backend {
    std::string message;
  };
  struct FountainAdmissionRejected {
    WrappedError admission;
  };  // a FountainAdmissionError
  struct FountainIntegrity {
    std::string message;
  };
  struct AggregationMetaRejected {
    WrappedError meta;
  };  // an AggregationMetaError
  struct Migration {
    std::optional<std::string> sqlstate;  // the server's code when Postgres reported the failure
    std::string message;
  };
  // A backend open that failed at `stage` (static text: "sqlite open", "connect", "migrations",
  // "genesis seed", "genesis anchor"); `cause` is that stage's own text form.
  struct Open {
    std::string_view stage;
    std::string cause;
  };
  using Payload = std::variant<Schema, NotImplemented, Backend, FountainAdmissionRejected, FountainIntegrity,
                               AggregationMetaRejected, Migration, Open>;

  StoreError(Payload payload) : payload_(std::move(payload)) {}  // NOLINT: a variant is an error

  [[nodiscard]] static StoreError backend(std::string message) {
    return StoreError(Backend{std::move(message)});
  }
  // Migration from a context and a cause: with a server SQLSTATE the message is
  // "{context}: [{code}] {cause}" and the code is kept; without one "{context}: {cause}".
  [[nodiscard]] static StoreError migration(std::string_view context, std::string_view cause,
                                            std::string_view sqlstate = {});

  [[nodiscard]] const Payload& payload() const { return payload_; }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(payload_);
  }
  template <class V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(&payload_);
  }

  // "backend: {}", "migration: {}", ..., "{stage}: {cause}" for Open.
  [[nodiscard]] std::string message() const;
  // "store_backend", "store_migration", ..., "store_open"; the wrapped error's token for Schema,
  // FountainAdmissionRejected and AggregationMetaRejected.
  [[nodiscard]] std::string_view kind_token() const;

 private:
  Payload payload_;
};

class IngestError {
 public:
  struct Schema {
    WrappedError row_error;
  };  // a TraceRowError
  struct Verify {
    WrappedError verify_error;
  };  // a TraceVerifyError
  struct Scrub {
    enum class Kind { Internal, External };  // the scrubber's own failure / the scrubber raised
    Kind kind;
    std::string text;  // the ScrubError's text form ("internal: {}", "scrubber raised: {}")
  };
  struct Store {
    StoreError error;
  };
  struct Sign {
    std::string message;
  };
  struct Scope {
    records::ReadScopeError cause;
  };
  struct PipelineInvariant {
    std::string_view kind;  // static text, also the kind token
    std::string detail;
  };
  using Payload = std::variant<Schema, Verify, Scrub, Store, Sign, Scope, PipelineInvariant>;

  IngestError(Payload payload) : payload_(std::move(payload)) {}        // NOLINT: a variant is an error
  IngestError(StoreError error) : payload_(Store{std::move(error)}) {}  // NOLINT: the store step

  [[nodiscard]] const Payload& payload() const { return payload_; }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(payload_);
  }

  [[nodiscard]] std::string message() const;
  // The host's class of the failure: a fixed token, or the carried one for Schema, Verify and
  // PipelineInvariant; a Store error takes its StoreError's token.
  [[nodiscard]] std::string_view kind_token() const;
  // The one or two values that explain a Schema failure, the ReadScopeError's reason token of a
  // Scope refusal, the message of a PipelineInvariant; nothing for the rest (a Store error never
  // has one, even around a schema error).
  [[nodiscard]] std::optional<std::string> detail() const;

 private:
  Payload payload_;
};

using records::QueryError;

// Backend "{context}: {message}": a failed statement of an analytics read, named by its step.
[[nodiscard]] QueryError query_backend_failure(std::string_view context, std::string_view message);

class DerivedError {
 public:
  struct InvalidArgument {
    std::string message;
  };
  struct Conflict {
    std::string message;
  };
  struct CalibrationVersionNotFound {
    std::int32_t version;
  };
  struct Backend {
    std::string message;
  };
  struct NotImplemented {
    std::string_view what;
  };
  using Payload =
      std::variant<InvalidArgument, Conflict, CalibrationVersionNotFound, Backend, NotImplemented>;

  DerivedError(Payload payload) : payload_(std::move(payload)) {}  // NOLINT: a variant is an error
  // A store failure met by a derived-record operation: Backend with the StoreError's text form.
  [[nodiscard]] static DerivedError from_store(const StoreError& error) {
    return DerivedError(Backend{error.message()});
  }

  [[nodiscard]] const Payload& payload() const { return payload_; }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(payload_);
  }

  [[nodiscard]] std::string message() const;
  [[nodiscard]] std::string_view kind_token() const;

 private:
  Payload payload_;
};

using records::MaintenanceError;

// ---- Builders: one failure in, one error value with its fixed text out ----

// Maintenance Backend "{context}: {}" with the server's primary message when Postgres reported
// the failure, else the client's own text.
[[nodiscard]] MaintenanceError pg_error_with_db_message(const PgError& error, std::string_view context);

// StoreError::Migration: "{context}: [{sqlstate}] {text}" keeping the code when the server
// reported the failure, else "{context}: {text}" without one.
[[nodiscard]] StoreError store_migration_error_pg(std::string_view context, const PgError& error);
[[nodiscard]] StoreError store_migration_error_runner(std::string_view context, const MigrationError& error);

// A refused directory insert: a broken foreign key is the caller's mistake (InvalidArgument
// "FK constraint violated on {label} insert: {message}"), anything else the store's (Backend
// "insert {label}: {message}"). Callers decide `foreign_key` from the SQLSTATE or SQLite's
// extended code, never from the message.
[[nodiscard]] records::federation::Error insert_refusal(std::string_view label, std::string_view message,
                                                        bool foreign_key);
// The same from a PgError (SQLSTATE 23503) or a SqliteError (SQLITE_CONSTRAINT_FOREIGNKEY).
template <class DbError>
  requires requires(const DbError& e) {
    { e.is_foreign_key_violation() } -> std::same_as<bool>;
    { e.message } -> std::convertible_to<std::string_view>;
  }
[[nodiscard]] records::federation::Error insert_refusal(std::string_view label, const DbError& error) {
  return insert_refusal(label, error.message, error.is_foreign_key_violation());
}

// A stored signed integer read into an unsigned field: StoreError::Backend "{column} out of
// u16|u32|u64 range" when it does not fit; never truncated.
template <std::unsigned_integral U>
[[nodiscard]] std::expected<U, StoreError> stored_unsigned(std::int64_t value, std::string_view column) {
  if (value >= 0 && static_cast<std::uint64_t>(value) <= std::numeric_limits<U>::max())
    return static_cast<U>(value);
  return std::unexpected(StoreError::backend(std::string(column) + " out of u" +
                                             std::to_string(std::numeric_limits<U>::digits) + " range"));
}

// The checked integers of fountain manifests and aggregation rows.
[[nodiscard]] std::expected<std::uint64_t, StoreError> err_fan_in_out_of_range(std::int64_t fan_in);
[[nodiscard]] std::expected<std::uint64_t, StoreError> err_original_content_length_out_of_range(
    std::int64_t length);
[[nodiscard]] std::expected<std::uint32_t, StoreError> err_n_source_out_of_range(std::int64_t n_source);
[[nodiscard]] std::expected<std::uint32_t, StoreError> err_k_repair_out_of_range(std::int64_t k_repair);
[[nodiscard]] std::expected<std::uint32_t, StoreError> err_symbol_size_out_of_range(std::int64_t symbol_size);
[[nodiscard]] std::expected<std::uint32_t, StoreError> err_min_viable_symbols_out_of_range(
    std::int64_t count);
[[nodiscard]] std::expected<std::uint16_t, StoreError> err_manifest_version_out_of_range(
    std::int32_t version);
// The stored symbol_hashes value, when it is a JSON array: "symbol_hashes not a JSON array".
[[nodiscard]] std::expected<json::Value, StoreError> err_symbol_hashes_not_array(json::Value symbol_hashes);

// Directory conversions; `cause` is the JSON reader's, writer's or UUID parser's text.
[[nodiscard]] records::federation::Error err_members_serialize(std::string_view cause);   // Backend
[[nodiscard]] records::federation::Error err_snapshot_serialize(std::string_view cause);  // Backend
[[nodiscard]] records::federation::Error err_supersede_snapshot_decode(
    std::string_view cause);  // InvalidArgument
[[nodiscard]] records::federation::Error err_subject_key_ids_serialize(std::string_view cause);  // Backend
[[nodiscard]] records::federation::Error err_uuid_parse(std::string_view cause);                 // Backend
[[nodiscard]] records::federation::Error err_attestation_id_not_uuid(
    std::string_view cause);  // InvalidArgument
[[nodiscard]] records::federation::Error err_revocation_id_not_uuid(
    std::string_view cause);                                                               // InvalidArgument
[[nodiscard]] records::federation::Error err_attestation_id_uuid(std::string_view cause);  // InvalidArgument

// The text form of a failed admission resolution: "admission resolution failed: {}" around the
// directory error's own text form.
[[nodiscard]] std::string err_admission_resolution(const records::federation::Error& cause);

}  // namespace morva::persist::store
