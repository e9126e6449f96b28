// Test-only bodies (MORVA_TEST_HOOKS) through which the pytest suites reach the capsules and the
// scrubber bridge before the Engine hands them out. Listed in the test module's table.
#pragma once

#if defined(MORVA_TEST_HOOKS)

#include "base/python/declare.hpp"
#include "base/python/failure.hpp"

namespace morva::persist::ffi::testing_hooks {

// executor_capsule(): an executor capsule over a fresh runtime, which it alone holds.
python::Outcome executor_capsule_body(PyObject*);
// executor_runtime_alive(): whether the runtime of the last such capsule still exists.
python::Outcome executor_runtime_alive_body(PyObject*);
// signer_capsule(with_pqc): a signer capsule over fixed test keys, key id "node-test".
PyMethodDef signer_capsule_row();
// capsule_call(capsule, executor, op): the answer text of one op sent through the signer,
// outbound-queue or directory capsule (by its exact name) and spawned on the executor capsule,
// waited for with the interpreter lock released; None when the task was dropped unrun,
// RuntimeError when no answer came within the time-out.
PyMethodDef capsule_call_row();
// scrub(callable, batch): (count, scrubbed batch JSON) of PyScrubber over the batch text, run off
// the interpreter lock; a ScrubError raises ValueError "{kind token}: {message}".
PyMethodDef scrub_row();

// The row of a hook: declared as any function, listed without a docstring (no surface of the
// product), under its declared name or `name`.
template <const auto& Sig, auto Body>
[[nodiscard]] PyMethodDef hook(const char* name = nullptr) {
  PyMethodDef row = python::def<Sig, Body>();
  if (name != nullptr) row.ml_name = name;
  row.ml_doc = nullptr;
  return row;
}

}  // namespace morva::persist::ffi::testing_hooks

#endif
