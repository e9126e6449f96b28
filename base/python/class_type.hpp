// Heap types made from type specifications, whose instances carry a native value and a borrow
// flag. Layout of an instance: the interpreter's object header, the native value, the flag.
//
// Borrow flag: 0 free, a positive count of shared borrows, -1 for one exclusive borrow; changed
// only atomically, so borrows taken while the interpreter lock is released are seen everywhere.
// A refused shared borrow is `RuntimeError` "Already mutably borrowed", a refused exclusive one
// "Already borrowed".
//
// Types are created once per process on first use (under the interpreter lock) and kept; a failed
// creation caches nothing. Classes are final, have no instance dictionary, no weak references and
// take no part in cyclic garbage collection.
#pragma once

#include "base/python/failure.hpp"

#include <atomic>
#include <cstddef>
#include <expected>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace morva::python {

class BorrowFlag {
 public:
  [[nodiscard]] bool try_shared() noexcept {
    std::intptr_t current = state_.load(std::memory_order_relaxed);
    do {
      if (current == -1) return false;
    } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return true;
  }
  void release_shared() noexcept { state_.fetch_sub(1, std::memory_order_release); }

  [[nodiscard]] bool try_exclusive() noexcept {
    std::intptr_t expected = 0;
    return state_.compare_exchange_strong(expected, -1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void release_exclusive() noexcept { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::intptr_t> state_{0};
};

template <class T>
struct Instance {
  PyObject ob_base;  // the interpreter's object header
  alignas(T) unsigned char storage[sizeof(T)];
  BorrowFlag borrow;

  [[nodiscard]] T& value() { return *std::launder(reinterpret_cast<T*>(storage)); }
};

template <class T>
[[nodiscard]] Instance<T>* instance_of(PyObject* object) {
  return reinterpret_cast<Instance<T>*>(object);
}

// A shared or exclusive borrow of an instance's value for a scope.
template <class T, bool Exclusive>
class Borrow {
 public:
  [[nodiscard]] static std::expected<Borrow, Failure> take(PyObject* object) {
    Instance<T>* instance = instance_of<T>(object);
    if constexpr (Exclusive) {
      if (!instance->borrow.try_exclusive()) return fail(PyErrorValue::runtime_error("Already borrowed"));
    } else {
      if (!instance->borrow.try_shared())
        return fail(PyErrorValue::runtime_error("Already mutably borrowed"));
    }
    return Borrow(instance);
  }

  Borrow(Borrow&& other) noexcept : instance_(std::exchange(other.instance_, nullptr)) {}
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  Borrow& operator=(Borrow&&) = delete;
  ~Borrow() {
    if (instance_ == nullptr) return;
    if constexpr (Exclusive) {
      instance_->borrow.release_exclusive();
    } else {
      instance_->borrow.release_shared();
    }
  }

  [[nodiscard]] T& operator*() const { return instance_->value(); }
  [[nodiscard]] T* operator->() const { return &instance_->value(); }

 private:
  explicit Borrow(Instance<T>* instance) : instance_(instance) {}
  Instance<T>* instance_;
};

template <class T>
using SharedBorrow = Borrow<T, false>;
template <class T>
using ExclusiveBorrow = Borrow<T, true>;

// What a class's type object is made from.
struct ClassDefinition {
  const char* qualified_name;  // "module.Name"; a class without a module uses "builtins.Name"
  const char* short_name;      // used in the creation error
  const char* doc;             // may be null
  int basic_size;
  bool instantiable;               // false: the disallow-instantiation flag is set
  std::vector<PyType_Slot> slots;  // without the doc slot and the terminator
};

// The process-wide type object of one class, made on first use by `define`.
class TypeCell {
 public:
  using Definer = ClassDefinition (*)();
  constexpr explicit TypeCell(Definer define) : define_(define) {}

  // Borrowed. Failure: `RuntimeError` "An error occurred while initializing class {}" with the
  // interpreter's error as its cause. Lock held.
  [[nodiscard]] std::expected<PyTypeObject*, Failure> get();

 private:
  Definer define_;
  PyTypeObject* type_ = nullptr;  // owned for the life of the process
};

// Creates a bare instance of `type` through the construction slot of `object` and moves `value`
// into it. On failure the value is released and the pending error returned. Lock held.
template <class T>
[[nodiscard]] Outcome create_instance(PyTypeObject* type, T&& value);

// The deallocator slot for `Instance<T>`: releases the value, frees the object through its type's
// free slot and drops the instance's reference to its type. A throw here aborts.
template <class T>
void dealloc_instance(PyObject* object) noexcept;

// Wraps `value` into a new instance of the class behind `cell`. A type object that cannot be made
// is printed as unraisable and becomes the fault "failed to create type object for `{class}`".
template <class T>
[[nodiscard]] Outcome new_object(TypeCell& cell, const char* class_name, T&& value);

namespace detail {
[[nodiscard]] Fault type_object_fault(Failure failure, const char* class_name);
[[nodiscard]] Outcome allocate_bare(PyTypeObject* type);
void free_bare(PyObject* object) noexcept;
[[noreturn]] void abort_in_deallocator() noexcept;
}  // namespace detail

template <class T>
Outcome create_instance(PyTypeObject* type, T&& value) {
  Outcome bare = detail::allocate_bare(type);
  if (!bare) return bare;  // `value` is released by the caller's scope
  Instance<T>* instance = instance_of<T>(bare->get());
  new (instance->storage) T(std::forward<T>(value));
  new (&instance->borrow) BorrowFlag();
  return bare;
}

template <class T>
Outcome new_object(TypeCell& cell, const char* class_name, T&& value) {
  auto type = cell.get();
  if (!type) return fail(detail::type_object_fault(std::move(type.error()), class_name));
  return create_instance(*type, std::forward<T>(value));
}

template <class T>
void dealloc_instance(PyObject* object) noexcept {
  try {
    drain_released_references();
    instance_of<T>(object)->value().~T();
  } catch (...) {
    detail::abort_in_deallocator();
  }
  detail::free_bare(object);
}

// How an instance method's body receives its `self`: specialise for the body's first parameter's
// type T, with `get(self)` giving `std::expected<X, Failure>`, where X is a pointer to T or a borrow
// of it (held while the body runs, which receives `*X`). A body whose first parameter is `PyObject*`
// (or a constructor's `PyTypeObject*`) receives it unchecked.
template <class T>
struct SelfOf;

}  // namespace morva::python
