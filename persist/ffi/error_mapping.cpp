// The error converters of the engine's Python methods. Each kind's class comes from the
// enumeration itself; texts are the enumerations' own tokens and messages.
#include "persist/ffi/error_mapping.hpp"

#include "base/log.hpp"
#include "persist/engine/analytics/read_failure.hpp"
#include "persist/ffi/exceptions.hpp"
#include "persist/records/blobs/stream_merkle.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/signing/signed_document_checks.hpp"
#include "persist/records/store_error_texts.hpp"
#include "persist/store/directory/local_signer.hpp"
#include "persist/store/store_error.hpp"

#include <optional>

namespace morva::persist::ffi {

namespace {

using python::ExceptionTypeGetter;
using python::PyErrorValue;

// A failure raised to the host is the host's to report: DEBUG here, for a trace of the cause.
void warn(std::string_view message, const std::string& display, std::optional<std::string_view> kind) {
  // Without a kind the field is left out of the event altogether, not written empty, so a log
  // reader can tell the two cases apart.
  if (kind) {
    log::log_event(ERROR_LOG_TARGET, log::LogLevel::Debug, message, {{"error", display}, {"kind", *kind}});
  } else {
    log::log_event(ERROR_LOG_TARGET, log::LogLevel::Debug, message, {{"error", display}});
  }
}

}  // namespace

// Returns the function that yields the class, not the class itself. Nothing of Python is touched
// until that function is called, which lets the lazy converters run without the interpreter lock.
ExceptionTypeGetter class_of(ErrorClass cls) {
  switch (cls) {
    case ErrorClass::Refused:
      return &refused_class;
    case ErrorClass::NotFound:
      return &not_found_class;
    case ErrorClass::Conflict:
      return &conflict_class;
    case ErrorClass::Transient:
      return &transient_class;
    case ErrorClass::Permanent:
      return &permanent_class;
    case ErrorClass::TransientBackend:
      return &transient_backend_class;
    case ErrorClass::PermanentBackend:
      return &permanent_backend_class;
    case ErrorClass::EngineClosed:
      return &engine_closed_class;
    // Leaves the switch for the return below, which also gives a value outside the enumeration a
    // class, so the function has no path without a result.
    case ErrorClass::LensQueryError:
      break;
  }
  return &lens_query_error_class;
}

PyErrorValue mapped_error_to_py(MappedError mapped) {
  // Has to run before the text is moved out in the next statement. The text is copied here when no
  // separate token is set: a refusal with the text "blob_not_held" gets "blob_not_held" as its
  // token too.
  std::string token = mapped.token.empty() ? mapped.text : std::move(mapped.token);
  return PyErrorValue::lazy(class_of(mapped.cls), std::move(mapped.text))
      .with_note(std::move(mapped.note))
      .with_token(std::move(token), std::move(mapped.detail));
}

// This and the converters after it that log follow one pattern: record the error, then let the
// matching map function choose class and texts. Logging reads the error itself, so the log keeps
// the original kind even when the mapping changes the token.
PyErrorValue federation_error_to_py(const records::federation::Error& error) {
  warn("federation error", error.message(), error.kind_token());
  return mapped_error_to_py(map_federation_error(error));
}

PyErrorValue blob_error_to_py(const records::BlobError& error) {
  warn("blob storage error", error.message(), error.kind_token());
  return mapped_error_to_py(map_blob_error(error));
}

PyErrorValue read_error_to_py(const store::QueryError& error) {
  warn("read error", error.message(), error.kind_token());
  return mapped_error_to_py(map_read_error(error));
}

PyErrorValue derived_error_to_py(const store::DerivedError& error) {
  warn("derived error", error.message(), error.kind_token());
  return mapped_error_to_py(map_derived_error(error));
}

PyErrorValue outbound_error_to_py(const records::OutboundQueueError& error) {
  warn("outbound error", error.message(), error.kind_token());
  return mapped_error_to_py(map_outbound_error(error));
}

PyErrorValue local_signer_error_to_py(const store::LocalSignerError& error) {
  // The missing kind is deliberate in the log format: the event has the error field alone, while
  // the exception still receives its token from the mapping.
  warn("local signer error", error.message(), std::nullopt);
  return mapped_error_to_py(map_local_signer_error(error));
}

PyErrorValue fountain_error_to_py(const store::StoreError& error) {
  warn("fountain store error", error.message(), error.kind_token());
  return mapped_error_to_py(map_fountain_error(error));
}

PyErrorValue substrate_error_to_py(std::string_view token, std::string message) {
  return mapped_error_to_py(map_substrate_error(token, std::move(message)));
}

// Passes through no log call, as with the substrate converter above; a caller that wants a trace
// has to write it.
PyErrorValue admission_failure_to_py(const engine::analytics::AdmissionFailure& failure) {
  return mapped_error_to_py(map_admission_failure(failure));
}

PyErrorValue storage_contention_error_to_py(const records::StorageContentionError& error) {
  // Built directly, since the class is fixed and there is no note. The text already contains the
  // token in a sentence, so the bare token is given separately.
  return PyErrorValue::lazy(&lens_query_error_class, error.lens_query_text())
      .with_token(std::string(error.kind_token()), error.message());
}

// Builds the exception at once, because its arguments are a tuple of one or two items and the lazy
// form takes a single text. Each Python call can fail, and its own error is then returned in place
// of the ingest error.
python::Failure ingest_error_to_py(const store::IngestError& error) {
  const std::string_view token = error.kind_token();
  const std::optional<std::string> detail = error.detail();
  if (detail)
    log::log_event(ERROR_LOG_TARGET, log::LogLevel::Debug, "ingest rejected",
                   {{"kind", token}, {"detail", *detail}, {"error", error.message()}});
  else
    log::log_event(ERROR_LOG_TARGET, log::LogLevel::Debug, "ingest rejected",
                   {{"kind", token}, {"error", error.message()}});
  // Class, note and detail are taken from the mapping, but not its text: the first argument stays
  // the kind's token even where backend_failure chose another.
  const MappedError mapped = map_ingest_error(error);
  // The second pair of parentheses calls the getter now, which needs the interpreter lock and may
  // fail.
  auto type = class_of(mapped.cls)();
  if (!type) return std::move(type.error());

  // Sized by the presence of a detail, giving (token,) or (token, detail). The new reference is
  // owned by the Ref, so an early return below frees the tuple.
  python::Ref args = python::Ref::steal(PyTuple_New(detail ? 2 : 1));
  if (!args) return python::fetch_pending_error();
  auto token_text = python::make_str(token);
  if (!token_text) return std::move(token_text.error());
  // PyTuple_SetItem takes over the reference even when it fails, hence release(): keeping
  // ownership here would free the string twice.
  if (PyTuple_SetItem(args.get(), 0, token_text->release()) != 0) return python::fetch_pending_error();
  if (detail) {
    auto detail_text = python::make_str(*detail);
    if (!detail_text) return std::move(detail_text.error());
    if (PyTuple_SetItem(args.get(), 1, detail_text->release()) != 0) return python::fetch_pending_error();
  }
  // Called once every slot is filled; a tuple with an empty slot must not reach Python code.
  python::Ref value = python::Ref::steal(PyObject_Call(*type, args.get(), nullptr));
  if (!value) return python::fetch_pending_error();
  // The type is borrowed because its getter's result is still in use here, while the new instance
  // is handed over by move.
  return PyErrorValue::made(python::Ref::borrow(*type), std::move(value), python::Ref())
      .with_note(mapped.note)
      .with_token(std::string(token), mapped.detail);
}

}  // namespace morva::persist::ffi
