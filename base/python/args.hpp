// Binding of call arguments to parameters by name, and conversion of each argument to a native
// value, with the interpreter's usual error texts reproduced exactly.
//
// Binding follows the order: too many positional arguments, then each keyword (unknown name,
// positional-only name, given twice), then missing required parameters. Converters borrow from
// the argument objects (texts and bytes stay valid for the call). A conversion failure's message
// begins "argument '<parameter>': " (encoding errors keep their own form), and it carries the
// note "while processing '<parameter>'" when the interpreter supports exception notes.
// Everything here runs with the interpreter lock held.
#pragma once

#include "base/python/failure.hpp"
#include "base/python/method.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morva::python {

// Binds a fast call (argument vector, positional count, keyword names) to `out`, which has one
// slot per parameter of the entry; a slot stays null when its parameter was not given.
[[nodiscard]] std::expected<void, Failure> bind_fastcall(const Method& method, PyObject* const* args,
                                                         Py_ssize_t nargs, PyObject* kwnames,
                                                         std::span<PyObject*> out);

// The same for a constructor call (argument tuple and keyword dictionary, either may be null).
[[nodiscard]] std::expected<void, Failure> bind_tuple(const Method& method, PyObject* args, PyObject* kwargs,
                                                      std::span<PyObject*> out);

// Names each in single quotes, joined as "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
[[nodiscard]] std::string quoted_name_list(std::span<const std::string_view> names);

// The `TypeError` of a failed downcast: "'{type}' object is not an instance of '{expected}'", or
// "'None' is not an instance of '{expected}'" for `None`.
[[nodiscard]] PyErrorValue downcast_error(PyObject* object, std::string_view expected);

// The qualified name of an object's type, or "<failed to extract type name>".
[[nodiscard]] std::string type_qualname(PyObject* object);

// ---- the caller's wrong value ----
//
// An argument of the right type whose value its parameter does not take (a number outside its
// field, a float that is not finite) is the caller's mistake. Both modules raise it as one class
// with one token, its detail one of these texts:
//     "<name> must not be negative (got <value>)"
//     "<name> must be at least <min> (got <value>)"
//     "<name> must be at most <max> (got <value>)"
//     "<name> must be a finite number (got <value>)"
// The library installs the maker of that exception when a module loads; until then it is a
// ValueError with the detail as its text.
using ArgumentRefusal = Failure (*)(std::string detail);
void set_argument_refusal(ArgumentRefusal maker);
[[nodiscard]] Failure argument_refused(std::string detail);

// The members of a mapping argument (a dict or another mapping, or the instance attributes of an
// object, those beginning with "_" aside): one the call does not read is refused as
// argument_refused says, "<name>: unknown field `<key>`, expected one of `a`, `b`, ..." (the JSON
// reader's text), and so is a key that is no str. Nothing is read when all are known.
[[nodiscard]] std::expected<void, Failure> refuse_unknown_members(PyObject* object, std::string_view name,
                                                                  std::span<const std::string_view> known);

// ---- converters; `name` is the parameter's Python name, used for the note ----

[[nodiscard]] std::expected<std::string_view, Failure> extract_string_arg(PyObject* object,
                                                                          std::string_view name);
[[nodiscard]] std::expected<std::optional<std::string_view>, Failure> extract_optional_string_arg(
    PyObject* object, std::string_view name);
// A filesystem path: a `str`, or an `os.PathLike` (`pathlib.Path`) whose `__fspath__` gives str or
// bytes; anything else fails as the `str` converter does. The optional form reads None (or an
// absent argument) as no path.
[[nodiscard]] std::expected<std::string, Failure> extract_path_arg(PyObject* object, std::string_view name);
[[nodiscard]] std::expected<std::optional<std::string>, Failure> extract_optional_path_arg(
    PyObject* object, std::string_view name);
[[nodiscard]] std::expected<std::span<const std::uint8_t>, Failure> extract_bytes_arg(PyObject* object,
                                                                                      std::string_view name);
// Integers (an int, or anything with __index__; anything else the interpreter's TypeError): a value
// outside the field's range is refused as argument_refused says ("must not be negative" for an
// unsigned field, "must be at least" / "must be at most" its bounds).
[[nodiscard]] std::expected<std::int64_t, Failure> extract_signed_arg(PyObject* object, std::string_view name,
                                                                      std::int64_t min, std::int64_t max);
[[nodiscard]] std::expected<std::uint64_t, Failure> extract_unsigned_arg(PyObject* object,
                                                                         std::string_view name,
                                                                         std::uint64_t max);
[[nodiscard]] std::expected<std::int32_t, Failure> extract_i32_arg(PyObject* object, std::string_view name);
[[nodiscard]] std::expected<std::int64_t, Failure> extract_i64_arg(PyObject* object, std::string_view name);
[[nodiscard]] std::expected<std::uint64_t, Failure> extract_u64_arg(PyObject* object, std::string_view name);
[[nodiscard]] std::expected<std::uint32_t, Failure> extract_u32_arg(PyObject* object, std::string_view name);
// A byte sequence: bytes or bytearray (or a subclass) as it is, or any other sequence of ints
// 0 to 255; a str is refused (TypeError), an element that is no int is TypeError and one outside
// 0..255 refused as argument_refused says, named "<name>[<index>]". The `_arg` form adds the
// parameter's note.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Failure> extract_byte_sequence(PyObject* object,
                                                                                      std::string_view name);
[[nodiscard]] std::expected<std::vector<std::uint8_t>, Failure> extract_byte_sequence_arg(
    PyObject* object, std::string_view name);
// The interpreter's float conversion (an int, or anything with __float__ or __index__).
[[nodiscard]] std::expected<double, Failure> extract_float_arg(PyObject* object, std::string_view name);
// The same, a NaN or an infinity refused as argument_refused says.
[[nodiscard]] std::expected<double, Failure> extract_finite_float_arg(PyObject* object,
                                                                      std::string_view name);
// That refusal of a float already read (one a method checks only where it reads it).
[[nodiscard]] std::expected<double, Failure> finite_arg(double value, std::string_view name);
// A Python bool, or numpy's boolean scalar (told by its type, numpy is never imported).
[[nodiscard]] std::expected<bool, Failure> extract_bool_arg(PyObject* object, std::string_view name);
[[nodiscard]] std::expected<std::vector<std::string>, Failure> extract_vec_arg(PyObject* object,
                                                                               std::string_view name);

// A sequence of `str` (any object passing the sequence check) as owned UTF-8 texts; no note.
[[nodiscard]] std::expected<std::vector<std::string>, Failure> extract_str_sequence(PyObject* object);

// A parameter read as a sequence of tuples: a str is refused ("Can't extract `str` to `Vec`") and
// so is anything the sequence check rejects, each with the parameter's note.
[[nodiscard]] std::expected<void, Failure> check_tuple_sequence_arg(PyObject* object, std::string_view name);

// Adds the note "while processing '<name>'" to a Python error (a fault passes unchanged), and
// begins the message of a plain TypeError, OverflowError or ValueError with "argument '<name>': ".
[[nodiscard]] Failure annotate_argument_error(Failure failure, std::string_view name);

}  // namespace morva::python
