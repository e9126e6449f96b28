// Type-object creation from a class definition, and the allocation and release of bare instances
// through the slots of `object` and of the instance's own type.
#include "base/python/class_type.hpp"

#include "base/python/guard.hpp"

#include <fmt/format.h>

namespace morva::python {

// A failure leaves `type_` null, so the next call runs `define_` and tries again; after a success
// `define_` is never called again.
std::expected<PyTypeObject*, Failure> TypeCell::get() {
  if (type_ != nullptr) return type_;
  ClassDefinition definition = define_();

  std::vector<PyType_Slot> slots;
  slots.reserve(definition.slots.size() + 2);
  if (definition.doc != nullptr && definition.doc[0] != '\0') {
    slots.push_back({Py_tp_doc, const_cast<char*>(definition.doc)});
  }
  slots.insert(slots.end(), definition.slots.begin(), definition.slots.end());
  // The zero slot ends the array for `PyType_FromSpec`, so it must stay last.
  slots.push_back({0, nullptr});

  unsigned int flags = Py_TPFLAGS_DEFAULT;
  if (!definition.instantiable) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
  PyType_Spec spec{definition.qualified_name, definition.basic_size, 0, flags, slots.data()};

  PyObject* created = PyType_FromSpec(&spec);
  if (created == nullptr) {
    Failure cause = fetch_pending_error();
    auto* cause_error = std::get_if<PyErrorValue>(&cause);
    if (cause_error == nullptr) return fail(std::move(cause));
    auto made_cause = std::move(*cause_error).materialize();
    if (!made_cause) return fail(std::move(made_cause.error()));

    auto error = PyErrorValue::runtime_error(
                     fmt::format("An error occurred while initializing class {}", definition.short_name))
                     .materialize();
    if (!error) return fail(std::move(error.error()));
    if (error->value() != nullptr && made_cause->value() != nullptr) {
      // `PyException_SetCause` steals a reference, so the Ref gives its own up through `release()`
      // rather than dropping it here.
      PyException_SetCause(error->value(), Ref::borrow(made_cause->value()).release());
    }
    return fail(std::move(*error));
  }
  type_ = reinterpret_cast<PyTypeObject*>(created);
  return type_;
}

namespace detail {

// Either kind of failure ends in the same text; a Python error is first made pending again and
// printed, unless restoring it yields a fault, which is returned instead.
Fault type_object_fault(Failure failure, const char* class_name) {
  if (auto* error = std::get_if<PyErrorValue>(&failure)) {
    if (auto fault = std::move(*error).restore()) return *fault;
    // Printing also clears the pending error, so none stays set beside the returned fault.
    PyErr_WriteUnraisable(nullptr);
  }
  return Fault{fmt::format("failed to create type object for `{}`", class_name)};
}

Outcome allocate_bare(PyTypeObject* type) {
  // The slot comes from `object`, since `type` may have a `tp_new` of its own that expects call
  // arguments, or none when instantiation is disallowed.
  auto object_new = reinterpret_cast<newfunc>(PyType_GetSlot(&PyBaseObject_Type, Py_tp_new));
  if (object_new == nullptr) return fail(PyErrorValue::type_error("base type without tp_new"));
  Ref empty = Ref::steal(PyTuple_New(0));
  if (!empty) return fail(fetch_pending_error());
  // The native value and borrow flag are not constructed yet; `create_instance` places them.
  Ref object = Ref::steal(object_new(type, empty.get(), nullptr));
  if (!object) return fail(fetch_pending_error());
  return object;
}

void free_bare(PyObject* object) noexcept {
  // Read before the free, as the object's header is gone afterwards.
  PyTypeObject* type = Py_TYPE(object);
  auto free_slot = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_slot(object);
  // An instance of a heap type owns a reference to its type, dropped last because the free slot
  // belongs to that type.
  Py_DECREF(reinterpret_cast<PyObject*>(type));
}

void abort_in_deallocator() noexcept { abort_at_boundary(); }

}  // namespace detail

}  // namespace morva::python
