// The one include of the CPython header for the binding layer and the modules built on it.
// Py_LIMITED_API comes from the build (the `morva_python` target): everything here uses the
// stable ABI at the 3.10 level, so one binary serves every interpreter from 3.10 on.
#pragma once

#ifndef Py_LIMITED_API
#error "the Python glue is built against the limited API; link the morva_python target"
#endif

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if Py_LIMITED_API + 0 < 0x030D0000
namespace morva::python {
// In the stable ABI from 3.13 on; earlier interpreters export it as `_Py_IsFinalizing` (looked
// up at run time, so the library loads into either).
int Py_IsFinalizing() noexcept;
}  // namespace morva::python
#endif
