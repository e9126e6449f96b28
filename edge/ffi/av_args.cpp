// The conversions fail with the texts and classes the interpreter's own conversions give: a wrong
// length is a ValueError (a byte or a number argument outside its field the caller-mistake refusal of
// base/python), a layer that is not a tuple a TypeError.
#include "edge/ffi/av_args.hpp"

#include "base/python/args.hpp"
#include "base/python/declare.hpp"
#include "base/try.hpp"

#include <algorithm>
#include <string>

namespace morva::edge::ffi {

using python::PyErrorValue;

// The length is checked before the copy, so `out` is filled exactly. For 31 bytes given as
// `epoch_dek` with N = 32 the text is "epoch_dek: expected 32 bytes, got 31".
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, python::Failure> as_array(std::string_view name, ByteView bytes) {
  if (bytes.size() != N) {
    return python::fail(PyErrorValue::value_error(std::string(name) + ": expected " + std::to_string(N) +
                                                  " bytes, got " + std::to_string(bytes.size())));
  }
  std::array<std::uint8_t, N> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// The template's body is in this source file, so other sources can link only to the widths
// instantiated here. A `FixedBytes` of another width needs its own line.
template std::expected<std::array<std::uint8_t, 16>, python::Failure> as_array<16>(std::string_view,
                                                                                   ByteView);
template std::expected<std::array<std::uint8_t, 32>, python::Failure> as_array<32>(std::string_view,
                                                                                   ByteView);

std::expected<std::array<std::uint8_t, 32>, python::Failure> as_array32(std::string_view name,
                                                                        ByteView bytes) {
  return as_array<32>(name, bytes);
}

std::expected<std::uint8_t, python::Failure> u8_arg(PyObject* object, std::string_view name) {
  return python::U8::convert(object, name);
}

// The type is checked before the length, because `PyTuple_Size` on anything but a tuple returns -1
// with a Python error set.
std::expected<av::Layer, python::Failure> layer_arg(PyObject* object, std::string_view name) {
  if (!PyTuple_Check(object)) {
    return std::unexpected(
        python::annotate_argument_error(python::Failure(python::downcast_error(object, "PyTuple")), name));
  }
  if (PyTuple_Size(object) != 3) {
    return std::unexpected(python::annotate_argument_error(
        python::Failure(PyErrorValue::value_error("expected tuple of length 3, but got tuple of length " +
                                                  std::to_string(PyTuple_Size(object)))),
        name));
  }
  std::array<std::uint8_t, 3> parts{};
  // `PyTuple_GetItem` lends its reference, so nothing is released here. Conversion stops at the
  // first bad part: (0, 300, 0) fails at the second, under the name of the whole argument.
  for (Py_ssize_t i = 0; i < 3; ++i) {
    auto part = u8_arg(PyTuple_GetItem(object, i), name);
    MORVA_TRY(part);
    parts[static_cast<std::size_t>(i)] = *part;
  }
  return av::Layer{parts[0], parts[1], parts[2]};
}

}  // namespace morva::edge::ffi
