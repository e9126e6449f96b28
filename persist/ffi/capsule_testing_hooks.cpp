// Test-only bodies for the capsules and the scrubber bridge (see the header).
#if defined(MORVA_TEST_HOOKS)

#include "persist/ffi/capsule_testing_hooks.hpp"

#include "base/json/json.hpp"
#include "base/python/args.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "morva-keyring/software_signers.hpp"
#include "persist/ffi/capsule_objects.hpp"
#include "persist/ffi/ingest/scrubber_bridge.hpp"
#include "persist/records/traces/trace_batch_parse.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace morva::persist::ffi::testing_hooks {

namespace {

using python::fail;
using python::Failure;
using python::Outcome;
using python::Ref;

std::mutex g_runtime_mutex;
std::weak_ptr<Runtime> g_last_runtime;  // guarded by g_runtime_mutex

constexpr python::Parameter SIGNER_PARAMS[] = {{"with_pqc", "object"}};
constexpr python::Method SIGNER{
    .class_name = "",
    .name = "signer_capsule",
    .parameters = SIGNER_PARAMS,
    .returns = "object",
    .summary = "",
    .kind = python::MethodKind::function,
};
constexpr python::Parameter CALL_PARAMS[] = {{"capsule", "object"}, {"executor", "object"}, {"op", "object"}};
constexpr python::Method CALL{
    .class_name = "",
    .name = "capsule_call",
    .parameters = CALL_PARAMS,
    .returns = "object",
    .summary = "",
    .kind = python::MethodKind::function,
};
constexpr python::Parameter SCRUB_PARAMS[] = {{"callable", "object"}, {"batch", "object"}};
constexpr python::Method SCRUB{
    .class_name = "",
    .name = "scrub",
    .parameters = SCRUB_PARAMS,
    .returns = "object",
    .summary = "",
    .kind = python::MethodKind::function,
};

}  // namespace

Outcome executor_capsule_body(PyObject*) {
  auto runtime = Runtime::start({2, "capsule-test"});
  if (!runtime) return fail(python::PyErrorValue::runtime_error(runtime.error().message()));
  {
    const std::lock_guard lock(g_runtime_mutex);
    g_last_runtime = *runtime;
  }
  return make_executor_capsule(std::move(*runtime));
}

Outcome executor_runtime_alive_body(PyObject*) {
  const std::lock_guard lock(g_runtime_mutex);
  return Ref::borrow(g_last_runtime.expired() ? Py_False : Py_True);
}

Outcome signer_capsule_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(SIGNER, args, nargs, kwnames);
  MORVA_TRY(bound);
  const int with_pqc = PyObject_IsTrue((*bound)["with_pqc"]);
  if (with_pqc < 0) return fail(python::fetch_pending_error());
  auto classical = std::make_shared<keyring::Ed25519SoftwareSigner>("node");
  if (!classical->import_key(Bytes(32, 7))) return fail(python::PyErrorValue::runtime_error("test key"));
  std::shared_ptr<const keyring::PqcSigner> pqc;
  if (with_pqc != 0) {
    auto made = keyring::MlDsa65SoftwareSigner::from_seed("node-pq", Bytes(32, 9));
    if (!made) return fail(python::PyErrorValue::runtime_error(made.error().message()));
    pqc = std::move(*made);
  }
  return make_signer_ops_capsule({"node-test", std::move(classical), std::move(pqc)});
}

Outcome capsule_call_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(CALL, args, nargs, kwnames);
  MORVA_TRY(bound);
  // The op capsule the name says, matched exactly; any other object is refused as a signer
  // capsule would refuse it.
  const char* name = SIGNER_CAPSULE_NAME;
  std::uint32_t version = SIGNER_ABI_VERSION;
  if (PyCapsule_CheckExact((*bound)["capsule"]) != 0) {
    const char* given = PyCapsule_GetName((*bound)["capsule"]);
    if (given == nullptr) return fail(python::fetch_pending_error());
    const std::string_view found(given);
    if (found == DIRECTORY_CAPSULE_NAME) {
      name = DIRECTORY_CAPSULE_NAME;
      version = DIRECTORY_ABI_VERSION;
    } else if (found == OUTBOUND_QUEUE_CAPSULE_NAME) {
      name = OUTBOUND_QUEUE_CAPSULE_NAME;
      version = OUTBOUND_QUEUE_ABI_VERSION;
    }
  }
  auto capsule = op_capsule_handle((*bound)["capsule"], name, version);
  MORVA_TRY(capsule);
  auto executor = executor_capsule_handle((*bound)["executor"]);
  MORVA_TRY(executor);
  auto op = bound->get<&python::extract_string_arg>("op");
  MORVA_TRY(op);
  std::expected<std::string, OpCallEnd> answer = std::unexpected(OpCallEnd::dropped);
  {
    const python::GilRelease released;
    answer = call_op(**capsule, **executor, *op, DEFAULT_OP_REPLY_TIMEOUT);
  }
  if (!answer && answer.error() == OpCallEnd::timed_out)
    return fail(python::PyErrorValue::runtime_error("capsule_call: no reply within the time-out"));
  if (!answer) return python::none();
  return python::make_str(*answer);
}

Outcome scrub_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = python::Arguments::bind(SCRUB, args, nargs, kwnames);
  MORVA_TRY(bound);
  auto text = bound->get<&python::extract_string_arg>("batch");
  MORVA_TRY(text);
  auto batch = records::ingest::parse_batch_envelope(
      ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  if (!batch) return fail(python::PyErrorValue::value_error("batch: " + batch.error().message()));
  const PyScrubber scrubber((*bound)["callable"]);
  std::expected<std::uint64_t, engine::ScrubError> scrubbed = 0;
  {
    const python::GilRelease released;
    scrubbed = scrubber.scrub(*batch);
  }
  if (PyErr_Occurred() != nullptr)
    return fail(python::PyErrorValue::runtime_error("an exception was left set"));
  if (!scrubbed) {
    return fail(python::PyErrorValue::value_error(std::string(scrubbed.error().kind_token()) + ": " +
                                                  scrubbed.error().message()));
  }
  const std::string written = json::write_compact(records::batch_envelope_to_value(*batch));
  Ref count = Ref::steal(PyLong_FromUnsignedLongLong(*scrubbed));
  Outcome json_text = python::make_str(written);
  if (!count || !json_text) return fail(python::fetch_pending_error());
  return Ref::steal(PyTuple_Pack(2, count.get(), json_text->get()));
}

}  // namespace morva::persist::ffi::testing_hooks

#endif
