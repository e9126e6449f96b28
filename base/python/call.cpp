// Method calls on Python objects, with the pending error fetched as a failure.
#include "base/python/call.hpp"

namespace morva::python {

Outcome invoke_method_with_tuple(PyObject* object, PyObject* name, Ref args) {
  Ref method = Ref::steal(PyObject_GetAttr(object, name));
  if (!method) return fail(fetch_pending_error());
  Ref result = Ref::steal(PyObject_Call(method.get(), args.get(), nullptr));
  if (!result) return fail(fetch_pending_error());
  return result;
}

}  // namespace morva::python
