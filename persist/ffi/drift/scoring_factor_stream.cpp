// The `ScoringFactorStream` type and its slots. Reads (`__len__`, `__iter__`, `__aiter__`,
// `summary`) take a shared borrow; steps (`__next__`, `__anext__`) an exclusive one. An
// asynchronous step advances the cursor only once its future holds the item, so an asyncio
// failure loses nothing.
#include "persist/ffi/drift/scoring_factor_stream.hpp"

#include "base/python/guard.hpp"
#include "base/try.hpp"

namespace morva::persist::ffi {

namespace {

using python::fail;
using python::Outcome;
using python::Ref;
using StreamValue = ScoringFactorStreamValue;

constexpr const char* STREAM_CLASS_DOC =
    "An asynchronous iterator over a completed scoring-factor stream, returned by\n"
    "Engine.aggregate_scoring_factors_stream. The aggregates were computed eagerly at call time\n"
    "and this object replays them: each __anext__ hands back an already-resolved asyncio future\n"
    "wrapping the next ScoringFactorAggregate JSON text, so `async for` gets each row without\n"
    "blocking the event loop; StopAsyncIteration is raised once the buffer is drained.";

// The text was fixed when the object was made and does not depend on the cursor, so a call before
// or during the loop returns the same summary as one after it.
Outcome summary_body(PyObject* self) {
  auto stream = python::SharedBorrow<StreamValue>::take(self);
  MORVA_TRY(stream);
  return python::make_str((*stream)->summary);
}

// Counts all items and not those still to come: a stream of 5 items reports 5 after two steps and
// also once it is drained.
std::expected<Py_ssize_t, python::Failure> len_body(PyObject* self) {
  auto stream = python::SharedBorrow<StreamValue>::take(self);
  MORVA_TRY(stream);
  return static_cast<Py_ssize_t>((*stream)->items.size());
}

// Serves both `__iter__` and `__aiter__`. The stream is its own iterator, so a second loop goes on
// at the shared cursor and does not start again, and a drained stream yields nothing more.
Outcome self_body(PyObject* self) {
  auto stream = python::SharedBorrow<StreamValue>::take(self);
  MORVA_TRY(stream);
  return Ref::borrow(self);
}

// With two items the cursor goes 0, 1, 2, and the third call finds 2 >= 2 and ends. An empty
// stream ends on the first call.
Outcome next_body(PyObject* self) {
  auto stream = python::ExclusiveBorrow<StreamValue>::take(self);
  MORVA_TRY(stream);
  StreamValue& value = **stream;
  if (value.cursor >= value.items.size()) return Ref();  // no value: the end of the iteration
  Outcome item = python::make_str(value.items[value.cursor]);
  // Moves on only if the string was made, so after a failure the next call tries the same item
  // again.
  if (item) ++value.cursor;
  return item;
}

// Shares the cursor with `next_body`, so mixed steps hand out each item once. The exclusive borrow
// is held across the asyncio calls below, which run Python code, so the item read and the later
// increment belong to the same position.
Outcome anext_body(PyObject* self) {
  auto stream = python::ExclusiveBorrow<StreamValue>::take(self);
  MORVA_TRY(stream);
  StreamValue& value = **stream;
  if (value.cursor >= value.items.size()) {
    // The end must be a real exception here. An empty result with nothing pending ends `__next__`,
    // but Python treats it as an error in `__anext__`.
    PyErr_SetNone(PyExc_StopAsyncIteration);
    return fail(python::fetch_pending_error());
  }
  Outcome item = python::make_str(value.items[value.cursor]);
  if (!item) return item;

  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return fail(python::fetch_pending_error());
  // A future belongs to one loop, and awaiting it from another fails. Inside a coroutine this
  // returns the running loop, the one that will await the future.
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_event_loop", nullptr));
  if (!loop) return fail(python::fetch_pending_error());
  Ref future = Ref::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return fail(python::fetch_pending_error());
  // The "O" format takes its own reference to the string, and `item` releases its one on return.
  // `set_result` returns None, which is kept only to detect a failure and to be released.
  Ref done = Ref::steal(PyObject_CallMethod(future.get(), "set_result", "O", item->get()));
  if (!done) return fail(python::fetch_pending_error());
  // If `create_future` fails at cursor 3, this line is not reached and the next step offers item 3
  // again.
  ++value.cursor;
  return future;
}

constexpr python::Method SUMMARY_METHOD{
    .class_name = "ScoringFactorStream",
    .name = "summary",
    .parameters = {},
    .returns = "str",
    .summary =
        "Returns the terminal StreamSummary JSON (emitted / skipped / aborted / cache_hit "
        "/\nevaluated_at_unix_ms); read it after the loop completes."};

// The type keeps pointers into this array, so it has static storage. The null entry marks its end.
PyMethodDef g_stream_methods[] = {
    python::noargs_method<&summary_body>(SUMMARY_METHOD),
    {nullptr, nullptr, 0, nullptr},
};

// Python code cannot construct the class, so instances come from
// `new_scoring_factor_stream_object`. The size must be that of the whole `Instance`, object header
// included, and the deallocator must be for the same value type.
python::ClassDefinition define_stream_class() {
  return {
      .qualified_name = "builtins.ScoringFactorStream",
      .short_name = "ScoringFactorStream",
      .doc = STREAM_CLASS_DOC,
      .basic_size = static_cast<int>(sizeof(python::Instance<StreamValue>)),
      .instantiable = false,
      .slots =
          {
              {Py_tp_dealloc, reinterpret_cast<void*>(&python::dealloc_instance<StreamValue>)},
              {Py_tp_methods, g_stream_methods},
              {Py_sq_length, reinterpret_cast<void*>(&python::len_slot_entry<&len_body>)},
              {Py_tp_iter, reinterpret_cast<void*>(&python::unary_slot_entry<&self_body>)},
              {Py_tp_iternext, reinterpret_cast<void*>(&python::unary_slot_entry<&next_body>)},
              {Py_am_aiter, reinterpret_cast<void*>(&python::unary_slot_entry<&self_body>)},
              {Py_am_anext, reinterpret_cast<void*>(&python::unary_slot_entry<&anext_body>)},
          },
  };
}

python::TypeCell g_stream_type(&define_stream_class);

}  // namespace

std::expected<PyTypeObject*, python::Failure> scoring_factor_stream_type() { return g_stream_type.get(); }

// The cursor is taken as given, so it must be 0 for a stream that starts at its first item.
python::Outcome new_scoring_factor_stream_object(ScoringFactorStreamValue value) {
  return python::new_object(g_stream_type, "ScoringFactorStream", std::move(value));
}

}  // namespace morva::persist::ffi
