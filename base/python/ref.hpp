// Owned references to Python objects. A `Ref` holds one strong reference and gives it up when it
// is destroyed, so it may only be destroyed while the calling thread holds the interpreter lock;
// code that must drop a reference without the lock hands it to `release_later` instead.
#pragma once

#include "base/python/python.hpp"

#include <utility>

namespace morva::python {

class Ref {
 public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  // Takes over a new reference (as returned by most API calls); null stays null.
  [[nodiscard]] static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference to a borrowed object.
  [[nodiscard]] static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }

  [[nodiscard]] PyObject* get() const { return object_; }
  [[nodiscard]] explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}
  PyObject* object_ = nullptr;
};

// Gives up one reference from a thread that may not hold the interpreter lock; the reference is
// released by the next entry into the module (or the next retake of the lock by a bridge).
void release_later(PyObject* object);

// Releases the references handed to `release_later`. The interpreter lock must be held.
void drain_released_references();

}  // namespace morva::python
