// What the two subscription classes share: their native value (the shared receiver cell), one
// `__anext__` step handed to the cell and settled into an asyncio future, and the deallocation
// that lets the cell go without the interpreter lock.
//
// A step ends with the item's dict, RuntimeError "{subject} lagged by {} events" (the iterator
// stays usable and its next step has the oldest item still held), or StopAsyncIteration once the
// channel's sending side is gone and nothing is left to read. A cancelled await gives its turn up.
#pragma once

#include "base/python/class_type.hpp"
#include "base/python/guard.hpp"
#include "base/try.hpp"
#include "edge/ffi/async_subscription.hpp"
#include "edge/ffi/loop_future.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace morva::edge::ffi {

template <class T>
struct SubscriptionValue {
  std::shared_ptr<SubscriptionCell<T>> cell;
};

template <class T>
using ItemConverter = python::Outcome (*)(const T&);

template <class T>
class PythonStep final : public SubscriptionStep<T> {
 public:
  PythonStep(ItemConverter<T> convert, std::string_view subject) : convert_(convert), subject_(subject) {}

  void attach(std::shared_ptr<LoopFuture> future) { future_ = std::move(future); }

  void finish(StepOutcome<T> outcome) override {
    future_->settle([&]() -> python::Outcome {
      if (auto* item = std::get_if<0>(&outcome)) return convert_(*item);
      if (auto* lagged = std::get_if<Lagged>(&outcome))
        return python::fail(python::PyErrorValue::runtime_error(
            fmt::format("{} lagged by {} events", subject_, lagged->missed)));
      return python::fail(stop_async_iteration());
    });
  }

 private:
  ItemConverter<T> convert_;
  std::string_view subject_;
  std::shared_ptr<LoopFuture> future_;
};

// The awaitable of one step: a future of the running loop. Lock held.
template <class T>
[[nodiscard]] python::Outcome next_step(const std::shared_ptr<SubscriptionCell<T>>& cell,
                                        ItemConverter<T> convert, std::string_view subject) {
  auto step = std::make_shared<PythonStep<T>>(convert, subject);
  auto future = LoopFuture::create([weak = std::weak_ptr<PythonStep<T>>(step)] {
    if (auto live = weak.lock()) live->cancel();
  });
  MORVA_TRY(future);
  step->attach(*future);
  python::Ref awaitable = (*future)->future();
  cell->enqueue(std::move(step));
  return awaitable;
}

// The `__aiter__` slot body: the object itself.
template <class T>
[[nodiscard]] python::Outcome subscription_self(PyObject* self) {
  auto value = python::SharedBorrow<SubscriptionValue<T>>::take(self);
  MORVA_TRY(value);
  return python::Ref::borrow(self);
}

// The deallocator: the cell may hold the last reference to a runtime, whose end joins threads
// that could be waiting for the interpreter lock, so it goes with the lock released.
template <class T>
void dealloc_subscription(PyObject* object) noexcept {
  try {
    SubscriptionValue<T> parts = std::move(python::instance_of<SubscriptionValue<T>>(object)->value());
    const python::GilRelease released;
    parts.cell.reset();
  } catch (...) {
    python::detail::abort_in_deallocator();
  }
  python::dealloc_instance<SubscriptionValue<T>>(object);
}

}  // namespace morva::edge::ffi
