// Test-only bodies (MORVA_TEST_HOOKS) through which the pytest suites reach the capsules and the
// scrubber bridge before the Engine hands them out. Listed in the test module's table.
#pragma once

#if defined(MORVA_TEST_HOOKS)

#include "base/python/failure.hpp"

namespace morva::persist::ffi::testing_hooks {

// executor_capsule(): an executor capsule over a fresh runtime, which it alone holds.
python::Outcome executor_capsule_body(PyObject*);
// executor_runtime_alive(): whether the runtime of the last such capsule still exists.
python::Outcome executor_runtime_alive_body(PyObject*);
// signer_capsule(with_pqc): a signer capsule over fixed test keys, key id "node-test".
python::Outcome signer_capsule_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// capsule_call(capsule, executor, op): the answer text of one op sent through the signer,
// outbound-queue or directory capsule (by its exact name) and spawned on the executor capsule,
// waited for with the interpreter lock released; None when the task was dropped unrun,
// RuntimeError when no answer came within the time-out.
python::Outcome capsule_call_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
// scrub(callable, batch): (count, scrubbed batch JSON) of PyScrubber over the batch text, run off
// the interpreter lock; a ScrubError raises ValueError "{kind token}: {message}".
python::Outcome scrub_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace morva::persist::ffi::testing_hooks

#endif
