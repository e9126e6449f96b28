// One converter per error enumeration an `Engine` method can meet: the error in, the Python
// exception ready to raise out. The kind tokens are part of the Python interface (callers compare
// the exception text with them), so each converter is total over its enumeration.
//
// The logging converters emit one warning under ERROR_LOG_TARGET with the fields `message` (the
// converter's fixed text), `error` (the error's display form) and, except for the local signer,
// `kind` (the token). The substrate and storage-contention converters log nothing.
//
// All but `ingest_error_to_py` describe the exception lazily: they may run without the
// interpreter lock (inside a bridge), the class is resolved when the error is raised.
#pragma once

#include "base/python/failure.hpp"
#include "persist/store/backend_cause.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace morva::persist::records {
class BlobError;
class OutboundQueueError;
class QueryError;
class StorageContentionError;
struct MaintenanceError;
namespace federation {
class Error;
}  // namespace federation
}  // namespace morva::persist::records

namespace morva::persist::store {
class StoreError;
class IngestError;
using records::QueryError;
class DerivedError;
class LocalSignerError;
}  // namespace morva::persist::store

namespace morva::persist::engine::analytics {
struct AdmissionFailure;
}  // namespace morva::persist::engine::analytics

namespace morva::persist::ffi {

// The class an error is raised as, and its text: what each converter decides, before the
// exception is described.
// Refused is the ValueError subclass of exceptions.hpp, TransientBackend and PermanentBackend the
// RuntimeError subclasses.
enum class ErrorClass {
  Refused,
  NotFound,
  Conflict,
  Transient,
  Permanent,
  LensQueryError,
  TransientBackend,
  PermanentBackend,
  EngineClosed
};
struct MappedError {
  ErrorClass cls;
  std::string text;      // args[0] and the attribute `token`: the kind token callers compare
  std::string note{};    // added to the exception's notes: what happened, what to do; empty: none
  std::string detail{};  // the attribute `detail`: what happened
  // The attribute `token` where the text says more than the kind token (a Display text kept as
  // the message); empty: the text is the token.
  std::string token{};
  friend bool operator==(const MappedError&, const MappedError&) = default;
};

// The note of a refusal: its detail (when it says more than the token), then, for the tokens whose
// cause a host can mend, what to do ("<detail>; <what to do>").
[[nodiscard]] std::string refusal_note(std::string_view token, std::string_view detail);
// The refusal tokens whose note names what to do.
[[nodiscard]] std::vector<std::string_view> mendable_refusal_tokens();
// A refusal of class `cls`: the token as its text, `detail` (unless it is the token) as its
// detail, refusal_note as its note.
[[nodiscard]] MappedError refusal(ErrorClass cls, std::string_view token, std::string_view detail);
// The causes of a backend failure and whether a retry can pass: decided in the store's layer,
// which the C interface shares.
using store::backend_cause;
using store::backend_cause_name;
using store::BackendCause;
using store::is_permanent;
// What a host does about an engine that cannot sign with both halves.
inline constexpr std::string_view SIGNER_MISSING_FIX =
    "this engine has no local signer with an ML-DSA-65 half: construct the Engine with local_key_id, "
    "local_key_path, local_pqc_key_id and local_pqc_key_path; a retry alone fails the same way";
// What a host does about a login the server refuses.
inline constexpr std::string_view LOGIN_REFUSED_FIX =
    "the database server refuses this engine's login: mend the user, password or database of the DSN "
    "(or the server's pg_hba.conf); a retry alone fails the same way";
// A backend failure raised with `message` (the kind token, which callers compare) as its text and
// the cause text as a note, led by "{cause name}: " for every cause but the plain backend one;
// the class by backend_cause (an unknown reference is Refused, its token unknown_reference_token's
// and its note saying what to do; a caller's mistake the store met, a refused number or a signer
// the engine was not opened with, is Refused too, its token invalid_argument_token's or the local
// signer's). A call that close() cut short is EngineClosed.
[[nodiscard]] MappedError backend_failure(std::string message, std::string_view cause);
// The token of a key put that stored a row granting nothing (in force for no time).
inline constexpr std::string_view KEY_STORED_NOT_IN_FORCE_TOKEN = "key_stored_not_in_force";
// The token of a DSN whose scheme names no backend.
inline constexpr std::string_view DSN_SCHEME_TOKEN = "dsn_scheme_unrecognized";
// The token of a caller's argument refused (a negative count, limit or cursor) before it reaches
// the store.
inline constexpr std::string_view INVALID_ARGUMENT_TOKEN = "invalid_argument";
// What a host does about an argument the engine refused.
inline constexpr std::string_view INVALID_ARGUMENT_FIX =
    "mend the argument named; a retry alone fails the same way";
// The token of a caller's argument the store refused, met by an operation whose backend token is
// `backend_token`: "store_backend" gives "store_invalid_argument"; a token of another form,
// "invalid_argument".
[[nodiscard]] std::string invalid_argument_token(std::string_view backend_token);
// What a host does about an unknown reference (the constraint the store names says which).
inline constexpr std::string_view UNKNOWN_REFERENCE_FIX =
    "the row names a key or record this store does not hold (the constraint named says which): store "
    "that first (a key with Engine.register_federation_key(), an accord proposal, group or peer with "
    "its own put call), or mend the name; a retry alone fails the same way";
// The token of an unknown reference met by an operation whose backend token is `backend_token`:
// "federation_backend" gives "federation_unknown_reference"; a token of another form,
// "unknown_reference".
[[nodiscard]] std::string unknown_reference_token(std::string_view backend_token);
// What a host does about a full disk: the same call passes once there is room. SQLite's own text
// also covers its temporary directory, where a large statement's journal spills.
inline constexpr std::string_view DISK_FULL_FIX =
    "free space on the database's file system, then run the call again";
inline constexpr std::string_view SQLITE_DISK_FULL_FIX =
    "free space on the database's file system (SQLite also spills a large statement's journal to its "
    "temporary directory: SQLITE_TMPDIR, else TMPDIR, else /var/tmp, /usr/tmp or /tmp), then run the "
    "call again";
// The fix for a disk_full cause text.
[[nodiscard]] std::string_view disk_full_fix(std::string_view cause);

[[nodiscard]] MappedError map_federation_error(const records::federation::Error& error);
[[nodiscard]] MappedError map_blob_error(const records::BlobError& error);
[[nodiscard]] MappedError map_read_error(const store::QueryError& error);
[[nodiscard]] MappedError map_derived_error(const store::DerivedError& error);
[[nodiscard]] MappedError map_outbound_error(const records::OutboundQueueError& error);
[[nodiscard]] MappedError map_local_signer_error(const store::LocalSignerError& error);
[[nodiscard]] MappedError map_fountain_error(const store::StoreError& error);
[[nodiscard]] MappedError map_substrate_error(std::string_view token, std::string message);
// Maintenance: a backend failure as backend_failure classes it; with `of_the_arguments` (the call
// names the table and column, as set_retention does) a refused argument (an unknown table or
// column, a number that does not fit) is Refused with its token and its text as detail; any other
// kind, and a refusal of what the store holds (a stored policy a pass cannot run), through
// map_substrate_error.
[[nodiscard]] MappedError map_maintenance_error(const records::MaintenanceError& error,
                                                bool of_the_arguments);
[[nodiscard]] MappedError map_admission_failure(const engine::analytics::AdmissionFailure& failure);
// The class of an ingest failure and its note; the text is its token (and detail).
[[nodiscard]] MappedError map_ingest_error(const store::IngestError& error);

// The class an error of class `cls` is raised as.
[[nodiscard]] python::ExceptionTypeGetter class_of(ErrorClass cls);
// The exception a mapped error is raised as: its class, `text` as its one argument and its
// `token`, `detail` as its detail, `note` as its note. Needs no interpreter lock.
[[nodiscard]] python::PyErrorValue mapped_error_to_py(MappedError mapped);

// The log target of the engine's Python bindings.
inline constexpr std::string_view ERROR_LOG_TARGET = "morva_persist::ffi::engine";

// ValueError with the token; RuntimeError for a rate limit or an operation the directory does not
// offer; a backend failure as backend_failure says. Logged at DEBUG as "federation error".
[[nodiscard]] python::PyErrorValue federation_error_to_py(const records::federation::Error& error);

// ValueError with the token ("blob_attestation_emission_failed: {detail}" for that kind);
// "blob_backend" as backend_failure says. Logged at DEBUG as "blob storage error".
[[nodiscard]] python::PyErrorValue blob_error_to_py(const records::BlobError& error);

// Analytics reads: ValueError with the token, "read_backend" as backend_failure says. Logged as
// "read error".
[[nodiscard]] python::PyErrorValue read_error_to_py(const store::QueryError& error);

// Detection events and calibration bundles: RuntimeError for not-implemented, backend_failure for
// backend, else ValueError; the token. Logged at DEBUG as "derived error".
[[nodiscard]] python::PyErrorValue derived_error_to_py(const store::DerivedError& error);

// The outbound queue: "outbound_backend" as backend_failure says, else ValueError; the token.
// Logged at DEBUG as "outbound error".
[[nodiscard]] python::PyErrorValue outbound_error_to_py(const records::OutboundQueueError& error);

// The local signer: the error's own message; ValueError for a wrong seed length, an unpaired
// post-quantum key and a missing post-quantum key (or signer), RuntimeError otherwise. Logged as
// "local signer error" (no kind field).
[[nodiscard]] python::PyErrorValue local_signer_error_to_py(const store::LocalSignerError& error);

// Fountain content and aggregation (StoreError): ValueError with the token for schema, admission,
// integrity and aggregation-meta refusals; RuntimeError with the full message ("backend: {}",
// "not implemented: {}", "migration: {}") otherwise, the backend one as backend_failure says.
// Logged at DEBUG as "fountain store error".
[[nodiscard]] python::PyErrorValue fountain_error_to_py(const store::StoreError& error);

// Maintenance and substrate paths: Transient, Conflict or NotFound for the exact tokens of the
// list, Permanent for every other token; the message is the exception text. Logs nothing.
[[nodiscard]] python::PyErrorValue substrate_error_to_py(std::string_view token, std::string message);

// An analytics read's caller admission: its full message, raised as backend_failure says when the
// directory could not be read, else as ValueError. Logs nothing.
[[nodiscard]] python::PyErrorValue admission_failure_to_py(
    const engine::analytics::AdmissionFailure& failure);

// Storage-budget and corpus-want documents: LensQueryError "{message} (kind={token})".
[[nodiscard]] python::PyErrorValue storage_contention_error_to_py(
    const records::StorageContentionError& error);

// Trace ingest: ValueError for the input's faults (schema, verify, scrub, write scope, carried
// tokens), RuntimeError for the store's and the signer's (a store backend failure's class and
// note as backend_failure says); the exception's arguments are (token,) or (token, detail). Logged at DEBUG
// as "ingest rejected" with the token and the detail. Lock held: the argument tuple is made here.
[[nodiscard]] python::Failure ingest_error_to_py(const store::IngestError& error);

}  // namespace morva::persist::ffi
