// Test-only bodies for the capsules and the scrubber bridge (see the header).
#if defined(MORVA_TEST_HOOKS)

#include "persist/ffi/capsule_testing_hooks.hpp"

#include "base/json/json.hpp"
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
// Weak, so that watching the runtime does not keep it alive: it expires once the capsule and all
// other owners have let go. Only the runtime of the latest executor_capsule_body call is watched.
std::weak_ptr<Runtime> g_last_runtime;  // guarded by g_runtime_mutex

// The op capsule the name says, matched exactly; any other object is refused as a signer capsule
// would refuse it.
struct OpCapsuleArg {
  using value = const OpCapsuleHandle*;
  static constexpr std::string_view stub = "object";
  static std::expected<value, Failure> convert(PyObject* capsule, std::string_view /*name*/) {
    // The signer's name and version are the fallback. An object that is no capsule, or a capsule
    // under some other name such as the executor's, keeps them and is then refused by the name
    // check in op_capsule_handle.
    const char* name = SIGNER_CAPSULE_NAME;
    std::uint32_t version = SIGNER_ABI_VERSION;
    // Asked first because PyCapsule_GetName raises for an object that is not a capsule.
    if (PyCapsule_CheckExact(capsule) != 0) {
      const char* given = PyCapsule_GetName(capsule);
      if (given == nullptr) return fail(python::fetch_pending_error());
      const std::string_view found(given);
      if (found == DIRECTORY_CAPSULE_NAME) {
        // The look-up gets the constant, not the capsule's own text, so name and expected version
        // are always chosen as a pair.
        name = DIRECTORY_CAPSULE_NAME;
        version = DIRECTORY_ABI_VERSION;
      } else if (found == OUTBOUND_QUEUE_CAPSULE_NAME) {
        name = OUTBOUND_QUEUE_CAPSULE_NAME;
        version = OUTBOUND_QUEUE_ABI_VERSION;
      }
    }
    return op_capsule_handle(capsule, name, version);
  }
};

struct ExecutorArg {
  using value = const AsyncExecutor*;
  static constexpr std::string_view stub = "object";
  // The pointer is borrowed from the capsule argument and is good only while that object lives.
  static std::expected<value, Failure> convert(PyObject* capsule, std::string_view /*name*/) {
    return executor_capsule_handle(capsule);
  }
};

constexpr python::Signature SIGNER{python::Method{.class_name = "",
                                                  .name = "signer_capsule",
                                                  .returns = "object",
                                                  .summary = "",
                                                  .kind = python::MethodKind::function},
                                   python::arg<python::Object>("with_pqc", "")};
// The arguments stand in the order of capsule_call's parameters, and each converter's value type
// has to match the parameter it feeds.
constexpr python::Signature CALL{python::Method{.class_name = "",
                                                .name = "capsule_call",
                                                .returns = "object",
                                                .summary = "",
                                                .kind = python::MethodKind::function},
                                 python::arg<OpCapsuleArg>("capsule", ""),
                                 python::arg<ExecutorArg>("executor", ""),
                                 python::arg<python::Str>("op", "")};
constexpr python::Signature SCRUB{python::Method{.class_name = "",
                                                 .name = "scrub",
                                                 .returns = "object",
                                                 .summary = "",
                                                 .kind = python::MethodKind::function},
                                  python::arg<python::Object>("callable", ""),
                                  python::arg<python::Str>("batch", "")};

}  // namespace

Outcome executor_capsule_body(PyObject*) {
  auto runtime = Runtime::start({2, "capsule-test"});
  if (!runtime) return fail(python::PyErrorValue::runtime_error(runtime.error().message()));
  {
    // The mutex covers only the assignment and is let go before the capsule is created.
    const std::lock_guard lock(g_runtime_mutex);
    // Must come before the move below, which leaves *runtime null; a weak pointer taken after it
    // would report the runtime as gone from the start.
    g_last_runtime = *runtime;
  }
  return make_executor_capsule(std::move(*runtime));
}

Outcome executor_runtime_alive_body(PyObject*) {
  const std::lock_guard lock(g_runtime_mutex);
  // Also False before any executor capsule was made, as an empty weak pointer counts as expired.
  return Ref::borrow(g_last_runtime.expired() ? Py_False : Py_True);
}

namespace {

Outcome signer_capsule(PyObject* with_pqc_object) {
  // Truth testing can run Python code and raise, which gives -1; that has to be told apart from 1
  // before the value is used as a flag.
  const int with_pqc = PyObject_IsTrue(with_pqc_object);
  if (with_pqc < 0) return fail(python::fetch_pending_error());
  auto classical = std::make_shared<keyring::Ed25519SoftwareSigner>("node");
  // Fixed key bytes, here and for the second signer, give the same keys on every run, so a test
  // can compare against known public keys.
  if (!classical->import_key(Bytes(32, 7))) return fail(python::PyErrorValue::runtime_error("test key"));
  // Stays null when with_pqc is false, which yields a signer capsule without the post-quantum
  // half.
  std::shared_ptr<const keyring::PqcSigner> pqc;
  if (with_pqc != 0) {
    auto made = keyring::MlDsa65SoftwareSigner::from_seed("node-pq", Bytes(32, 9));
    if (!made) return fail(python::PyErrorValue::runtime_error(made.error().message()));
    pqc = std::move(*made);
  }
  return make_signer_ops_capsule({"node-test", std::move(classical), std::move(pqc)});
}

Outcome capsule_call(const OpCapsuleHandle* capsule, const AsyncExecutor* executor, std::string_view op) {
  // Only a starting value so the variable can outlive the block below; call_op's result replaces
  // it.
  std::expected<std::string, OpCallEnd> answer = std::unexpected(OpCallEnd::dropped);
  {
    // The calling thread waits in call_op for a worker's reply. Holding the interpreter lock
    // meanwhile would stall any worker that needs it until the time-out.
    const python::GilRelease released;
    answer = call_op(*capsule, *executor, op, DEFAULT_OP_REPLY_TIMEOUT);
  }
  // A time-out raises while a task dropped unrun returns None, so a test can tell the two ends
  // apart.
  if (!answer && answer.error() == OpCallEnd::timed_out)
    return fail(python::PyErrorValue::runtime_error("capsule_call: no reply within the time-out"));
  if (!answer) return python::none();
  return python::make_str(*answer);
}

Outcome scrub(PyObject* callable, std::string_view text) {
  auto batch = records::ingest::parse_batch_envelope(
      ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!batch) return fail(python::PyErrorValue::value_error("batch: " + batch.error().message()));
  // Built outside the block that releases the lock, so it is both created and destroyed with the
  // lock held.
  const PyScrubber scrubber(callable);
  std::expected<std::uint64_t, engine::ScrubError> scrubbed = 0;
  {
    // The scrubber is entered without the lock, so this also exercises its taking the lock for the
    // call into Python.
    const python::GilRelease released;
    scrubbed = scrubber.scrub(*batch);
  }
  // Looked at before the result and before further Python calls, so that an exception left behind
  // by the scrubber is reported as such even when the scrub claims success. The check needs the
  // lock, hence its place after the block.
  if (PyErr_Occurred() != nullptr)
    return fail(python::PyErrorValue::runtime_error("an exception was left set"));
  if (!scrubbed) {
    // The message reads "kind: text", which lets a test match the kind of error as a prefix.
    return fail(python::PyErrorValue::value_error(std::string(scrubbed.error().kind_token()) + ": " +
                                                  scrubbed.error().message()));
  }
  // Written from the same batch object the scrubber was given, so the text shows the batch as
  // scrubbing left it.
  const std::string written = json::write_compact(records::batch_envelope_to_value(*batch));
  Ref count = Ref::steal(PyLong_FromUnsignedLongLong(*scrubbed));
  Outcome json_text = python::make_str(written);
  if (!count || !json_text) return fail(python::fetch_pending_error());
  // PyTuple_Pack takes its own references, so both locals still release theirs on return.
  return Ref::steal(PyTuple_Pack(2, count.get(), json_text->get()));
}

}  // namespace

// Signature and body are bound as template arguments, so each row is put together from one pair
// and the Python name comes from the signature's `name`.
PyMethodDef signer_capsule_row() { return hook<SIGNER, &signer_capsule>(); }
PyMethodDef capsule_call_row() { return hook<CALL, &capsule_call>(); }
PyMethodDef scrub_row() { return hook<SCRUB, &scrub>(); }

}  // namespace morva::persist::ffi::testing_hooks

#endif
