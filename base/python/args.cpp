// Argument binding and conversion. The texts are the interpreter's own forms so that a native
// method fails like a Python function would; they are part of the modules' interface.
#include "base/python/args.hpp"

#include "base/json/reader.hpp"
#include "base/text_forms.hpp"
#include "base/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>

namespace morva::python {

namespace {

constexpr std::string_view NOTE_TEMPLATE = "while processing '{}'";

std::string_view was_or_were(std::size_t count) { return count == 1 ? "was" : "were"; }

// The UTF-8 text of a `str` keyword name; null when it cannot be encoded.
std::optional<std::string_view> keyword_text(PyObject* name) {
  // The view points into UTF-8 text cached by the str object itself, so it is good only while
  // `name` lives. A lone surrogate cannot be encoded and ends in the null case.
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::unexpected<Failure> binding_error(std::string message) {
  return fail(PyErrorValue::type_error(std::move(message)));
}

// Refuses surplus positional arguments before a slot is written. With two required and one
// optional parameter, four given arguments read "takes from 2 to 3 positional arguments but 4 were
// given"; with nothing optional the range shrinks to one number.
std::expected<void, Failure> check_positional_count(const Method& method, std::size_t given) {
  const std::size_t accepted = method.positional();
  if (given <= accepted) return {};
  if (method.required() == accepted) {
    return binding_error(fmt::format("{} takes {} positional arguments but {} {} given", method.full_name(),
                                     accepted, given, was_or_were(given)));
  }
  return binding_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                   method.full_name(), method.required(), accepted, given,
                                   was_or_were(given)));
}

// Places one keyword argument; collects positional-only names passed by keyword.
std::expected<void, Failure> bind_keyword(const Method& method, PyObject* key, PyObject* value,
                                          std::span<PyObject*> out,
                                          std::vector<std::string_view>& positional_only) {
  const std::optional<std::string_view> text = PyUnicode_Check(key) ? keyword_text(key) : std::nullopt;
  if (!text) return binding_error(fmt::format("{} keywords must be strings", method.full_name()));
  for (std::size_t i = 0; i < method.parameters.size(); ++i) {
    if (method.parameters[i].name != *text) continue;
    if (i < method.positional_only) {
      // Only noted here, with the slot left null: `check_complete` can then list all such names in
      // one message instead of stopping at the first.
      positional_only.push_back(method.parameters[i].name);
      return {};
    }
    // A filled slot means that a positional argument or an earlier keyword came first: for `f(a)`
    // called as `f(1, a=2)`, slot 0 already holds 1 when `a` arrives.
    if (out[i] != nullptr) {
      return binding_error(
          fmt::format("{} got multiple values for argument '{}'", method.full_name(), *text));
    }
    out[i] = value;
    return {};
  }
  return binding_error(fmt::format("{} got an unexpected keyword argument '{}'", method.full_name(), *text));
}

// Runs last, once every argument is placed. Slots past `required` may stay null, which tells the
// caller that the parameter was not given.
std::expected<void, Failure> check_complete(const Method& method, std::span<PyObject*> out,
                                            const std::vector<std::string_view>& positional_only) {
  // Must come before the search for missing arguments: a positional-only name passed by keyword
  // left its slot null and would otherwise be reported as missing.
  if (!positional_only.empty()) {
    return binding_error(fmt::format("{} got some positional-only arguments passed as keyword arguments: {}",
                                     method.full_name(), quoted_name_list(positional_only)));
  }
  const std::size_t required = method.required();
  // Counts the filled slots at the front, so a complete call returns without building a list. For
  // `f(a, b, c)` given only `b`, it stops at 0 and the loop below collects `a` and `c`: "missing 2
  // required positional arguments: 'a' and 'c'".
  std::size_t given = 0;
  while (given < required && out[given] != nullptr) ++given;
  if (given == required) return {};
  std::vector<std::string_view> missing;
  for (std::size_t i = given; i < required; ++i) {
    if (out[i] == nullptr) missing.push_back(method.parameters[i].name);
  }
  return binding_error(fmt::format("{} missing {} required positional {}: {}", method.full_name(),
                                   missing.size(), missing.size() == 1 ? "argument" : "arguments",
                                   quoted_name_list(missing)));
}

template <class T>
std::expected<T, Failure> with_note(std::expected<T, Failure> result, std::string_view name) {
  if (result) return result;
  return std::unexpected(annotate_argument_error(std::move(result.error()), name));
}

}  // namespace

// One name gives "'a'", two "'a' and 'b'", three "'a', 'b', and 'c'"; no names give an empty text.
std::string quoted_name_list(std::span<const std::string_view> names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        text += " and ";
      } else if (i + 1 == names.size()) {
        text += ", and ";
      } else {
        text += ", ";
      }
    }
    text += fmt::format("'{}'", names[i]);
  }
  return text;
}

// Binds a call that arrives as one array: `nargs` positional values, then the keyword values in
// the order of `kwnames`. `out` needs one slot per parameter of `method`, in the same order, and
// receives borrowed pointers, so the caller's arguments must outlive its use.
std::expected<void, Failure> bind_fastcall(const Method& method, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames, std::span<PyObject*> out) {
  const auto given = static_cast<std::size_t>(nargs);
  if (auto counted = check_positional_count(method, given); !counted) return counted;
  // Every slot is written, so old contents cannot pass for a given argument; null marks one not
  // given, which the duplicate and completeness checks rely on.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = i < given ? args[i] : nullptr;

  std::vector<std::string_view> positional_only;
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < count; ++k) {
      PyObject* key = PyTuple_GetItem(kwnames, k);
      // For `f(1, b=2)`, `nargs` is 1 and `kwnames` is `('b',)`, so the value of `b` is `args[1]`.
      if (auto placed = bind_keyword(method, key, args[nargs + k], out, positional_only); !placed)
        return placed;
    }
  }
  return check_complete(method, out, positional_only);
}

// The same binding for a call that arrives as a tuple and a dict, either of which may be null. The
// pointers in `out` are borrowed from them.
std::expected<void, Failure> bind_tuple(const Method& method, PyObject* args, PyObject* kwargs,
                                        std::span<PyObject*> out) {
  const auto given = args == nullptr ? std::size_t{0} : static_cast<std::size_t>(PyTuple_Size(args));
  if (auto counted = check_positional_count(method, given); !counted) return counted;
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = i < given ? PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)) : nullptr;
  }

  std::vector<std::string_view> positional_only;
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &position, &key, &value) != 0) {
      if (auto placed = bind_keyword(method, key, value, out, positional_only); !placed) return placed;
    }
  }
  return check_complete(method, out, positional_only);
}

// Never fails, since its callers are often building an error already: whatever goes wrong is
// cleared and a fixed text takes the name's place.
std::string type_qualname(PyObject* object) {
  constexpr const char* UNKNOWN = "<failed to extract type name>";
  Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object)));
  Ref name = Ref::steal(PyObject_GetAttrString(type.get(), "__qualname__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return UNKNOWN;
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (data == nullptr) {
    PyErr_Clear();
    return UNKNOWN;
  }
  return std::string(data, static_cast<std::size_t>(size));
}

PyErrorValue downcast_error(PyObject* object, std::string_view expected) {
  if (object == Py_None)
    return PyErrorValue::type_error(fmt::format("'None' is not an instance of '{}'", expected));
  return PyErrorValue::type_error(
      fmt::format("'{}' object is not an instance of '{}'", type_qualname(object), expected));
}

namespace {

// Puts "argument '<name>': " before the message of a plain TypeError, OverflowError or ValueError
// (one text argument), so that the text alone says which parameter was refused; an exception of
// another class (an encoding error) keeps its own form, and a message that already names the
// parameter is left alone.
void name_the_argument(PyObject* value, std::string_view name) {
  // The type is compared exactly, as a subclass may need other constructor arguments:
  // `UnicodeEncodeError` is a ValueError, but carries five values rather than one message.
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  if (type != PyExc_TypeError && type != PyExc_OverflowError && type != PyExc_ValueError) return;
  Ref args = Ref::steal(PyObject_GetAttrString(value, "args"));
  if (!args || !PyTuple_Check(args.get()) || PyTuple_Size(args.get()) != 1) {
    PyErr_Clear();
    return;
  }
  PyObject* message = PyTuple_GetItem(args.get(), 0);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(message) ? PyUnicode_AsUTF8AndSize(message, &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return;
  }
  const std::string prefix = fmt::format("argument '{}': ", name);
  const std::string_view old(text, static_cast<std::size_t>(size));
  if (old.starts_with(prefix)) return;
  const std::string named = prefix + std::string(old);
  Ref replaced = Ref::steal(Py_BuildValue("(s#)", named.data(), static_cast<Py_ssize_t>(named.size())));
  // The exception's text is taken from `args`, so replacing the tuple changes what the user reads.
  // If that fails, the first error stands as it was.
  if (!replaced || PyObject_SetAttrString(value, "args", replaced.get()) != 0) PyErr_Clear();
}

}  // namespace

// Names the parameter twice: as a prefix to the message where the exception's type allows, and as
// a note such as "while processing 'path'". A failure that holds no `PyErrorValue` passes through
// unchanged.
Failure annotate_argument_error(Failure failure, std::string_view name) {
  auto* error = std::get_if<PyErrorValue>(&failure);
  if (error == nullptr) return failure;
  auto made = std::move(*error).materialize();
  if (!made) return std::move(made.error());
  if (PyObject* value = made->value()) {
    name_the_argument(value, name);
    const std::string note = fmt::format(fmt::runtime(NOTE_TEMPLATE), name);
    Ref result = Ref::steal(
        PyObject_CallMethod(value, "add_note", "s#", note.data(), static_cast<Py_ssize_t>(note.size())));
    if (!result) PyErr_Clear();  // an interpreter without notes: the error stays as it is
  }
  return std::move(*made);
}

// ---- the caller's wrong value ----

namespace {
// While this is null, `argument_refused` makes a plain ValueError; storing null again restores
// that.
std::atomic<ArgumentRefusal> g_argument_refusal{nullptr};
}  // namespace

void set_argument_refusal(ArgumentRefusal maker) { g_argument_refusal.store(maker); }

// For values of the right type but outside what the parameter accepts. Wrong types go through
// `downcast_error` and stay TypeErrors whatever maker is set.
Failure argument_refused(std::string detail) {
  if (ArgumentRefusal maker = g_argument_refusal.load()) return maker(std::move(detail));
  return PyErrorValue::value_error(std::move(detail));
}

// ---- converters ----

namespace {

// The view borrows the str object's cached UTF-8 text: keep the object alive as long as the view,
// or copy. A str with a lone surrogate fails with the interpreter's encoding error.
std::expected<std::string_view, Failure> string_of(PyObject* object) {
  if (!PyUnicode_Check(object)) return fail(downcast_error(object, "str"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(object, &size);
  if (data == nullptr) return fail(fetch_pending_error());
  return std::string_view(data, static_cast<std::size_t>(size));
}

// The span points into the bytes object and lives no longer than it. Because the size is asked
// for, zero bytes inside the data are allowed.
std::expected<std::span<const std::uint8_t>, Failure> bytes_of(PyObject* object) {
  if (!PyBytes_Check(object)) return fail(downcast_error(object, "bytes"));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(object, &data, &size) != 0) return fail(fetch_pending_error());
  return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data),
                                       static_cast<std::size_t>(size));
}

// Lists and tuples pass at once; anything else must be a `collections.abc.Sequence`.
std::expected<bool, Failure> is_sequence(PyObject* object) {
  if (PyList_Check(object) || PyTuple_Check(object)) return true;
  static PyObject* sequence_abc = nullptr;  // kept for the life of the process; lock held
  if (sequence_abc == nullptr) {
    Ref module = Ref::steal(PyImport_ImportModule("collections.abc"));
    if (!module) return fail(fetch_pending_error());
    sequence_abc = PyObject_GetAttrString(module.get(), "Sequence");
    if (sequence_abc == nullptr) return fail(fetch_pending_error());
  }
  // The check may run Python code, which can raise; -1 is that error and not a no.
  const int result = PyObject_IsInstance(object, sequence_abc);
  if (result < 0) return fail(fetch_pending_error());
  return result == 1;
}

// The int's decimal text for a refusal; a number too long for the interpreter to show (past its
// digit limit) is named as such.
std::string shown_int(PyObject* index) {
  Ref text = Ref::steal(PyObject_Str(index));
  Py_ssize_t size = 0;
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text.get(), &size) : nullptr;
  if (utf8 != nullptr) return {utf8, static_cast<std::size_t>(size)};
  PyErr_Clear();
  return "an int too long to show";
}

// An int read through `__index__`: its value when it fits a long long, else which way it overflows.
struct ReadInt {
  // The plain int that `__index__` gave, kept so that a refusal can show the number even when it
  // does not fit `value`.
  Ref index;
  long long value = 0;
  int overflow = 0;  // -1: below a long long, 1: above it
};

// Errors of the conversion itself, such as a TypeError for a float, get the parameter's name here.
// An int too large for a long long is no error: it is left in `overflow` for the caller to judge
// against its own bounds.
std::expected<ReadInt, Failure> read_int(PyObject* object, std::string_view name) {
  ReadInt read{Ref::steal(PyNumber_Index(object))};
  if (!read.index) return std::unexpected(annotate_argument_error(fetch_pending_error(), name));
  read.value = PyLong_AsLongLongAndOverflow(read.index.get(), &read.overflow);
  // -1 is also an ordinary value and the one returned on overflow, so only a pending exception
  // tells a failure.
  if (read.value == -1 && read.overflow == 0 && PyErr_Occurred() != nullptr)
    return std::unexpected(annotate_argument_error(fetch_pending_error(), name));
  return read;
}

// The caller's mistake of an int below or above its field, as argument_refused says.
std::unexpected<Failure> below_field(std::string_view name, std::int64_t min, PyObject* index) {
  if (min == 0)
    return std::unexpected(
        argument_refused(fmt::format("{} must not be negative (got {})", name, shown_int(index))));
  return std::unexpected(
      argument_refused(fmt::format("{} must be at least {} (got {})", name, min, shown_int(index))));
}

template <class Int>
std::unexpected<Failure> above_field(std::string_view name, Int max, PyObject* index) {
  return std::unexpected(
      argument_refused(fmt::format("{} must be at most {} (got {})", name, max, shown_int(index))));
}

// An int (through `__index__`) within [min, max]; below or above it the caller's mistake.
std::expected<std::int64_t, Failure> bounded_signed(PyObject* object, std::string_view name, std::int64_t min,
                                                    std::int64_t max) {
  auto read = read_int(object, name);
  MORVA_TRY(read);
  // `overflow` is tested as well because `value` is -1 on any overflow. For 2**70 with `min` 0,
  // `overflow` is 1 and `value` -1: without `overflow == 0` the number would be refused as
  // negative rather than too large.
  if (read->overflow < 0 || (read->overflow == 0 && read->value < min))
    return below_field(name, min, read->index.get());
  if (read->overflow > 0 || read->value > max) return above_field(name, max, read->index.get());
  return static_cast<std::int64_t>(read->value);
}

// Covers 0 to `max`, including the upper half of the unsigned range, which does not fit the long
// long of `read_int` and is read a second time.
std::expected<std::uint64_t, Failure> bounded_unsigned(PyObject* object, std::string_view name,
                                                       std::uint64_t max) {
  auto read = read_int(object, name);
  MORVA_TRY(read);
  if (read->overflow < 0 || (read->overflow == 0 && read->value < 0))
    return below_field(name, 0, read->index.get());
  auto wide = static_cast<std::uint64_t>(read->value);
  // For 2**63 the first read overflows and `wide` holds a converted -1, so the value is read again
  // as unsigned and becomes 9223372036854775808. 2**64 does not fit that either: the interpreter's
  // OverflowError is dropped for the refusal naming `max`.
  if (read->overflow > 0) {
    const unsigned long long big = PyLong_AsUnsignedLongLong(read->index.get());
    if (big == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
      PyErr_Clear();
      return above_field(name, max, read->index.get());
    }
    wide = static_cast<std::uint64_t>(big);
  }
  if (wide > max) return above_field(name, max, read->index.get());
  return wide;
}

// An element of a byte sequence, an int 0 to 255: another int is the caller's wrong number, named by
// its place in the sequence; anything else the interpreter's own conversion error.
std::expected<std::uint8_t, Failure> byte_of(PyObject* object, std::string_view name, Py_ssize_t position) {
  Ref index = Ref::steal(PyNumber_Index(object));
  if (!index) return fail(fetch_pending_error());
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && overflow == 0 && PyErr_Occurred() != nullptr) return fail(fetch_pending_error());
  // 300 as the third element of `data` reads "data[2] must be at most 255 (got 300)".
  if (overflow < 0 || (overflow == 0 && value < 0))
    return below_field(fmt::format("{}[{}]", name, position), 0, index.get());
  if (overflow > 0 || value > 255)
    return above_field(fmt::format("{}[{}]", name, position), 255, index.get());
  return static_cast<std::uint8_t>(value);
}

// Strict: 0, 1 and other truthy objects are refused; only a real bool or NumPy's scalar passes.
// That scalar is known by its type's module and name, so nothing here needs NumPy itself.
std::expected<bool, Failure> bool_of(PyObject* object) {
  if (PyBool_Check(object)) return object == Py_True;
  const std::string type = type_qualname(object);
  bool numpy = false;
  if (Ref module =
          Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__module__"))) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_Check(module.get()) ? PyUnicode_AsUTF8AndSize(module.get(), &size) : nullptr;
    numpy = text != nullptr && std::string_view(text, static_cast<std::size_t>(size)) == "numpy" &&
            (type == "bool_" || type == "bool");
  }
  // Drops what a missing `__module__` or an unreadable name left behind; a stale exception would
  // otherwise be pending during the next interpreter call.
  PyErr_Clear();
  if (!numpy) return fail(downcast_error(object, "PyBool"));
  const int truth = PyObject_IsTrue(object);
  if (truth < 0) return fail(fetch_pending_error());
  return truth == 1;
}

std::expected<std::vector<std::string>, Failure> vec_of(PyObject* object) {
  // A str is a Sequence of one-character strs: without this check "abc" would be taken as the list
  // "a", "b", "c".
  if (PyUnicode_Check(object)) {
    return fail(PyErrorValue::type_error("a single str is not accepted where a list of str is expected"));
  }
  return extract_str_sequence(object);
}

}  // namespace

// Only checks the container; its elements are not looked at. `PySequence_Check` is looser than
// `is_sequence`: a non-dict class with `__getitem__` is enough. A str would pass it too, so it is
// refused first.
std::expected<void, Failure> check_tuple_sequence_arg(PyObject* object, std::string_view name) {
  if (PyUnicode_Check(object))
    return std::unexpected(
        annotate_argument_error(Failure(PyErrorValue::type_error("Can't extract `str` to `Vec`")), name));
  if (!PySequence_Check(object))
    return std::unexpected(annotate_argument_error(Failure(downcast_error(object, "Sequence")), name));
  return {};
}

std::expected<std::string_view, Failure> extract_string_arg(PyObject* object, std::string_view name) {
  return with_note(string_of(object), name);
}

std::expected<std::optional<std::string_view>, Failure> extract_optional_string_arg(PyObject* object,
                                                                                    std::string_view name) {
  // A null slot left by the binding functions and an explicit None both mean not given.
  if (object == nullptr || object == Py_None) return std::optional<std::string_view>();
  auto text = extract_string_arg(object, name);
  MORVA_TRY(text);
  return std::optional<std::string_view>(*text);
}

std::expected<std::string, Failure> extract_path_arg(PyObject* object, std::string_view name) {
  if (PyUnicode_Check(object) || object == Py_None) {
    auto text = extract_string_arg(object, name);
    MORVA_TRY(text);
    return std::string(*text);
  }
  // Returns a str or bytes object unchanged and otherwise calls `__fspath__`, which may give
  // either.
  Ref path = Ref::steal(PyOS_FSPath(object));
  if (!path) {
    PyErr_Clear();
    return with_note(std::expected<std::string, Failure>(fail(downcast_error(object, "str"))), name);
  }
  // Bytes are copied as they are, with no UTF-8 check, so a file name in another encoding gets
  // through.
  if (PyBytes_Check(path.get())) {
    auto bytes = bytes_of(path.get());
    MORVA_TRY(bytes);
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  auto text = extract_string_arg(path.get(), name);
  MORVA_TRY(text);
  // The copy is made while `path` still holds the object that the view points into.
  return std::string(*text);
}

std::expected<std::optional<std::string>, Failure> extract_optional_path_arg(PyObject* object,
                                                                             std::string_view name) {
  if (object == nullptr || object == Py_None) return std::optional<std::string>();
  auto path = extract_path_arg(object, name);
  MORVA_TRY(path);
  return std::optional<std::string>(std::move(*path));
}

std::expected<std::span<const std::uint8_t>, Failure> extract_bytes_arg(PyObject* object,
                                                                        std::string_view name) {
  return with_note(bytes_of(object), name);
}

// `name` is used here only to place a refused element, as in `data[2]`; other failures go out
// without it until `extract_byte_sequence_arg` adds the note.
std::expected<std::vector<std::uint8_t>, Failure> extract_byte_sequence(PyObject* object,
                                                                        std::string_view name) {
  if (PyBytes_Check(object)) {
    auto view = bytes_of(object);
    MORVA_TRY(view);
    return std::vector<std::uint8_t>(view->begin(), view->end());
  }
  if (PyByteArray_Check(object)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(object));
    return std::vector<std::uint8_t>(data, data + PyByteArray_Size(object));
  }
  // A str counts as a Sequence, so it has to be refused before that test; an empty one would
  // otherwise pass as no bytes at all.
  if (PyUnicode_Check(object))
    return fail(PyErrorValue::type_error("a str is not accepted where a byte sequence is expected"));
  auto sequence = is_sequence(object);
  MORVA_TRY(sequence);
  if (!*sequence) return fail(downcast_error(object, "Sequence"));
  // The size is read once. Fetching an item can run Python code; if the sequence shrinks
  // meanwhile, the fetch raises IndexError and that error is returned.
  const Py_ssize_t count = PySequence_Size(object);
  if (count < 0) return fail(fetch_pending_error());
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(object, i));
    if (!item) return fail(fetch_pending_error());
    auto value = byte_of(item.get(), name, i);
    MORVA_TRY(value);
    out.push_back(*value);
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, Failure> extract_byte_sequence_arg(PyObject* object,
                                                                            std::string_view name) {
  return with_note(extract_byte_sequence(object, name), name);
}

// Both bounds are allowed values. No `with_note` is needed: the range refusals name the parameter
// in their text, and `read_int` has named it in the others.
std::expected<std::int64_t, Failure> extract_signed_arg(PyObject* object, std::string_view name,
                                                        std::int64_t min, std::int64_t max) {
  return bounded_signed(object, name, min, max);
}

std::expected<std::uint64_t, Failure> extract_unsigned_arg(PyObject* object, std::string_view name,
                                                           std::uint64_t max) {
  return bounded_unsigned(object, name, max);
}

// The bounds make the cast exact: 2147483648 is refused as above 2147483647 and never wraps to a
// negative number.
std::expected<std::int32_t, Failure> extract_i32_arg(PyObject* object, std::string_view name) {
  auto value = bounded_signed(object, name, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max());
  MORVA_TRY(value);
  return static_cast<std::int32_t>(*value);
}

std::expected<std::int64_t, Failure> extract_i64_arg(PyObject* object, std::string_view name) {
  return bounded_signed(object, name, std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max());
}

std::expected<std::uint64_t, Failure> extract_u64_arg(PyObject* object, std::string_view name) {
  return bounded_unsigned(object, name, std::numeric_limits<std::uint64_t>::max());
}

std::expected<std::uint32_t, Failure> extract_u32_arg(PyObject* object, std::string_view name) {
  auto value = bounded_unsigned(object, name, std::numeric_limits<std::uint32_t>::max());
  MORVA_TRY(value);
  return static_cast<std::uint32_t>(*value);
}

// Ints and objects with `__float__` convert too, and NaN and infinities pass; use
// `extract_finite_float_arg` where they must not.
std::expected<double, Failure> extract_float_arg(PyObject* object, std::string_view name) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred() != nullptr)
    return fail(annotate_argument_error(fetch_pending_error(), name));
  return value;
}

std::expected<double, Failure> extract_finite_float_arg(PyObject* object, std::string_view name) {
  auto value = extract_float_arg(object, name);
  MORVA_TRY(value);
  return finite_arg(*value, name);
}

// Also serves a number already converted. NaN and both infinities are refused through
// `argument_refused`, as a wrong value and not a wrong type.
std::expected<double, Failure> finite_arg(double value, std::string_view name) {
  if (!std::isfinite(value))
    return fail(
        argument_refused(fmt::format("{} must be a finite number (got {})", name, text::display_f64(value))));
  return value;
}

std::expected<bool, Failure> extract_bool_arg(PyObject* object, std::string_view name) {
  return with_note(bool_of(object), name);
}

std::expected<std::vector<std::string>, Failure> extract_vec_arg(PyObject* object, std::string_view name) {
  return with_note(vec_of(object), name);
}

// Unlike `extract_vec_arg`, does not refuse a single str, which comes back as its characters. The
// first element that is no str ends the call with its error.
std::expected<std::vector<std::string>, Failure> extract_str_sequence(PyObject* object) {
  auto sequence = is_sequence(object);
  MORVA_TRY(sequence);
  if (!*sequence) return fail(downcast_error(object, "Sequence"));

  std::vector<std::string> texts;
  const Py_ssize_t length = PySequence_Size(object);
  // The length only sizes the reservation; when it cannot be had, the error is cleared and the
  // iterator alone decides how many items there are.
  if (length < 0) {
    PyErr_Clear();
  } else {
    texts.reserve(static_cast<std::size_t>(length));
  }
  Ref iterator = Ref::steal(PyObject_GetIter(object));
  if (!iterator) return fail(fetch_pending_error());
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    auto text = string_of(item.get());
    MORVA_TRY(text);
    // Copied because the view dies with `item` at the end of each turn.
    texts.emplace_back(*text);
  }
  // `PyIter_Next` returns null both at the end and on an error, so a list cut short by an
  // exception must be told apart here.
  if (PyErr_Occurred() != nullptr) return fail(fetch_pending_error());
  return texts;
}

// Checks names only, not values, and stops at the first one not in `known`. The names come from a
// dict's keys, a mapping's `keys()` or an object's instance attributes.
std::expected<void, Failure> refuse_unknown_members(PyObject* object, std::string_view name,
                                                    std::span<const std::string_view> known) {
  Ref keys;
  bool attributes = false;
  if (PyDict_Check(object) != 0) {
    keys = Ref::steal(PyDict_Keys(object));
  } else if (PyMapping_Check(object) != 0 && PyObject_HasAttrString(object, "keys") != 0) {
    // The `keys` test is needed because `PyMapping_Check` also holds for lists and other objects
    // with `__getitem__`.
    keys = Ref::steal(PyMapping_Keys(object));
  } else {
    Ref members = Ref::steal(PyObject_GetAttrString(object, "__dict__"));
    if (!members || PyDict_Check(members.get()) == 0) {
      PyErr_Clear();
      return {};  // slots or a named tuple: it has only the attributes its type declares
    }
    keys = Ref::steal(PyDict_Keys(members.get()));
    attributes = true;
  }
  if (!keys) return fail(fetch_pending_error());
  // Each branch leaves a new list, so the walk does not depend on the dict or mapping staying
  // unchanged.
  const Py_ssize_t count = PyList_Size(keys.get());
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject* key = PyList_GetItem(keys.get(), i);  // borrowed
    if (PyUnicode_Check(key) == 0)
      return fail(
          argument_refused(fmt::format("{}: a key must be a str (got {})", name, type_qualname(key))));
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &size);
    if (utf8 == nullptr) return fail(fetch_pending_error());
    const std::string_view text(utf8, static_cast<std::size_t>(size));
    // An object may carry private attributes, so `_cache` on it is skipped; the same name as a
    // dict or mapping key is refused unless `known` lists it.
    if (attributes && text.starts_with('_')) continue;
    if (std::find(known.begin(), known.end(), text) != known.end()) continue;
    return fail(argument_refused(
        fmt::format("{}: {}", name, json::unknown_field_message(text::one_line(text), known))));
  }
  return {};
}

}  // namespace morva::python
