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

using python::PyErrorValue;

void warn(std::string_view message, const std::string& display, std::optional<std::string_view> kind) {
  if (kind) {
    log::log_event(ERROR_LOG_TARGET, log::LogLevel::Warn, message,
                   {{"message", message}, {"error", display}, {"kind", *kind}});
  } else {
    log::log_event(ERROR_LOG_TARGET, log::LogLevel::Warn, message,
                   {{"message", message}, {"error", display}});
  }
}

PyErrorValue describe(MappedError mapped) {
  switch (mapped.cls) {
    case ErrorClass::ValueError:
      return PyErrorValue::value_error(std::move(mapped.text));
    case ErrorClass::RuntimeError:
      return PyErrorValue::runtime_error(std::move(mapped.text));
    case ErrorClass::NotFound:
      return PyErrorValue::lazy(&not_found_class, std::move(mapped.text));
    case ErrorClass::Conflict:
      return PyErrorValue::lazy(&conflict_class, std::move(mapped.text));
    case ErrorClass::Transient:
      return PyErrorValue::lazy(&transient_class, std::move(mapped.text));
    case ErrorClass::Permanent:
      return PyErrorValue::lazy(&permanent_class, std::move(mapped.text));
    case ErrorClass::TransientBackend:
      return PyErrorValue::lazy(&transient_backend_class, std::move(mapped.text))
          .with_note(std::move(mapped.note));
    case ErrorClass::PermanentBackend:
      return PyErrorValue::lazy(&permanent_backend_class, std::move(mapped.text))
          .with_note(std::move(mapped.note));
    case ErrorClass::LensQueryError:
      break;
  }
  return PyErrorValue::lazy(&lens_query_error_class, std::move(mapped.text));
}

}  // namespace

PyErrorValue federation_error_to_py(const records::federation::Error& error) {
  warn("federation error", error.message(), error.kind_token());
  return describe(map_federation_error(error));
}

PyErrorValue blob_error_to_py(const records::BlobError& error) {
  warn("blob storage error", error.message(), error.kind_token());
  return describe(map_blob_error(error));
}

PyErrorValue read_error_to_py(const store::QueryError& error) {
  warn("read error", error.message(), error.kind_token());
  return describe(map_read_error(error));
}

PyErrorValue derived_error_to_py(const store::DerivedError& error) {
  warn("derived error", error.message(), error.kind_token());
  return describe(map_derived_error(error));
}

PyErrorValue outbound_error_to_py(const records::OutboundQueueError& error) {
  warn("outbound error", error.message(), error.kind_token());
  return describe(map_outbound_error(error));
}

PyErrorValue local_signer_error_to_py(const store::LocalSignerError& error) {
  warn("local signer error", error.message(), std::nullopt);
  return describe(map_local_signer_error(error));
}

PyErrorValue fountain_error_to_py(const store::StoreError& error) {
  warn("fountain store error", error.message(), error.kind_token());
  return describe(map_fountain_error(error));
}

PyErrorValue substrate_error_to_py(std::string_view token, std::string message) {
  return describe(map_substrate_error(token, std::move(message)));
}

PyErrorValue admission_failure_to_py(const engine::analytics::AdmissionFailure& failure) {
  return describe(map_admission_failure(failure));
}

PyErrorValue storage_contention_error_to_py(const records::StorageContentionError& error) {
  return describe({ErrorClass::LensQueryError, error.lens_query_text()});
}

python::Failure ingest_error_to_py(const store::IngestError& error) {
  const std::string_view token = error.kind_token();
  const std::optional<std::string> detail = error.detail();
  log::log_event(ERROR_LOG_TARGET, log::LogLevel::Warn, "ingest rejected",
                 {{"kind", token}, {"detail", detail.value_or("")}, {"error", error.message()}});
  const MappedError mapped = map_ingest_error(error);
  PyObject* type = mapped.cls == ErrorClass::ValueError ? PyExc_ValueError : PyExc_RuntimeError;
  if (mapped.cls == ErrorClass::TransientBackend || mapped.cls == ErrorClass::PermanentBackend) {
    auto backend =
        mapped.cls == ErrorClass::TransientBackend ? transient_backend_class() : permanent_backend_class();
    if (!backend) return std::move(backend.error());
    type = *backend;
  }

  python::Ref args = python::Ref::steal(PyTuple_New(detail ? 2 : 1));
  if (!args) return python::fetch_pending_error();
  auto token_text = python::make_str(token);
  if (!token_text) return std::move(token_text.error());
  if (PyTuple_SetItem(args.get(), 0, token_text->release()) != 0) return python::fetch_pending_error();
  if (detail) {
    auto detail_text = python::make_str(*detail);
    if (!detail_text) return std::move(detail_text.error());
    if (PyTuple_SetItem(args.get(), 1, detail_text->release()) != 0) return python::fetch_pending_error();
  }
  python::Ref value = python::Ref::steal(PyObject_Call(type, args.get(), nullptr));
  if (!value) return python::fetch_pending_error();
  return PyErrorValue::made(python::Ref::borrow(type), std::move(value), python::Ref())
      .with_note(mapped.note);
}

}  // namespace morva::persist::ffi
