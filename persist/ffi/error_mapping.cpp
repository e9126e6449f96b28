// The error converters of the engine's Python methods. Each kind's class comes from the
// enumeration itself; texts are the enumerations' own tokens and messages.
#include "persist/ffi/error_mapping.hpp"

#include <array>
#include <optional>

#include "base/log.hpp"
#include "persist/ffi/exceptions.hpp"
#include "persist/records/blobs/stream_merkle.hpp"
#include "persist/records/federation_error.hpp"
#include "persist/records/signing/signed_document_checks.hpp"
#include "persist/records/store_error_texts.hpp"
#include "persist/store/directory/local_signer.hpp"
#include "persist/store/store_error.hpp"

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

PyErrorValue by_class(bool runtime, std::string text) {
  return runtime ? PyErrorValue::runtime_error(std::move(text)) : PyErrorValue::value_error(std::move(text));
}

// The exact tokens of the substrate paths that are not Permanent.
struct SubstrateClass {
  std::string_view family;
  bool conflict;
  bool not_found;
};
constexpr std::array<SubstrateClass, 22> SUBSTRATE_FAMILIES = {{
    {"audit", true, true},
    {"tasks", true, true},
    {"secrets", true, true},
    {"tickets", true, true},
    {"wa_cert", true, true},
    {"incident", true, true},
    {"thoughts", true, true},
    {"sequence", true, true},
    {"morvanode", true, true},
    {"telemetry", false, true},
    {"morvagraph", true, true},
    {"occurrence", true, true},
    {"maintenance", false, false},
    {"correlations", true, true},
    {"scheduled_tasks", true, true},
    {"deferral_reports", true, true},
    {"legacy_migration", true, true},
    {"maintenance_locks", true, true},
    {"feedback_mappings", true, true},
    {"creation_ceremonies", true, true},
    {"continuity_awareness", true, true},
    {"service_token_revocation", true, true},
}};

python::ExceptionTypeGetter substrate_class(std::string_view token) {
  for (const SubstrateClass& row : SUBSTRATE_FAMILIES) {
    if (!token.starts_with(row.family)) continue;
    const std::string_view suffix = token.substr(row.family.size());
    if (suffix == "_backend") return &transient_class;
    if (suffix == "_conflict" && row.conflict) return &conflict_class;
    if (suffix == "_not_found" && row.not_found) return &not_found_class;
  }
  return &permanent_class;
}

}  // namespace

PyErrorValue federation_error_to_py(const records::federation::Error& error) {
  namespace fed = records::federation;
  const std::string_view token = error.kind_token();
  warn("federation error", error.message(), token);
  const bool runtime =
      error.is<fed::RateLimited>() || error.is<fed::Backend>() || error.is<fed::Unsupported>();
  return by_class(runtime, std::string(token));
}

PyErrorValue blob_error_to_py(const records::BlobError& error) {
  using Kind = records::BlobError::Kind;
  const std::string_view token = error.kind_token();
  warn("blob storage error", error.message(), token);
  if (error.kind() == Kind::AttestationEmissionFailed)
    return PyErrorValue::value_error(std::string(token) + ": " + error.text());
  return by_class(error.kind() == Kind::Backend, std::string(token));
}

PyErrorValue read_error_to_py(const store::QueryError& error) {
  const std::string_view token = error.kind_token();
  warn("read error", error.message(), token);
  return by_class(error.is<store::QueryError::Backend>(), std::string(token));
}

PyErrorValue derived_error_to_py(const store::DerivedError& error) {
  const std::string_view token = error.kind_token();
  warn("derived error", error.message(), token);
  const bool runtime =
      error.is<store::DerivedError::Backend>() || error.is<store::DerivedError::NotImplemented>();
  return by_class(runtime, std::string(token));
}

PyErrorValue outbound_error_to_py(const records::OutboundQueueError& error) {
  const std::string_view token = error.kind_token();
  warn("outbound error", error.message(), token);
  return by_class(error.kind() == records::OutboundQueueError::Kind::Backend, std::string(token));
}

PyErrorValue local_signer_error_to_py(const store::LocalSignerError& error) {
  using Kind = store::LocalSignerError::Kind;
  std::string text = error.message();
  warn("local signer error", text, std::nullopt);
  switch (error.kind()) {
    case Kind::SeedWrongLength:
    case Kind::PqcPairing:
    case Kind::PqcNotConfigured:
    case Kind::NoLocalSigner:
      return PyErrorValue::value_error(std::move(text));
    case Kind::SeedRead:
    case Kind::PqcSeedLoad:
    case Kind::PqcSign:
    case Kind::ClassicalSign:
      break;
  }
  return PyErrorValue::runtime_error(std::move(text));
}

PyErrorValue fountain_error_to_py(const store::StoreError& error) {
  using E = store::StoreError;
  const std::string_view token = error.kind_token();
  std::string text = error.message();
  warn("fountain store error", text, token);
  if (error.is<E::NotImplemented>() || error.is<E::Backend>() || error.is<E::Migration>())
    return PyErrorValue::runtime_error(std::move(text));
  return PyErrorValue::value_error(std::string(token));
}

PyErrorValue substrate_error_to_py(std::string_view token, std::string message) {
  return PyErrorValue::lazy(substrate_class(token), std::move(message));
}

PyErrorValue storage_contention_error_to_py(const records::StorageContentionError& error) {
  return PyErrorValue::lazy(&lens_query_error_class, error.lens_query_text());
}

python::Failure ingest_error_to_py(const store::IngestError& error) {
  using E = store::IngestError;
  const std::string_view token = error.kind_token();
  const std::optional<std::string> detail = error.detail();
  log::log_event(ERROR_LOG_TARGET, log::LogLevel::Warn, "ingest rejected",
                 {{"kind", token}, {"detail", detail.value_or("")}, {"error", error.message()}});
  const bool runtime = error.is<E::Store>() || error.is<E::Sign>();
  PyObject* type = runtime ? PyExc_RuntimeError : PyExc_ValueError;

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
  return PyErrorValue::made(python::Ref::borrow(type), std::move(value), python::Ref());
}

}  // namespace morva::persist::ffi
