// Argument checks shared by the AV surfaces of `morva_edge` (AvSession, RelayNode and the sealing
// functions): fixed-width byte strings, unsigned bytes and layer triples. Lock held for all.
#pragma once

#include "base/bytes.hpp"
#include "base/python/failure.hpp"
#include "edge/av/av_frame.hpp"

#include <Python.h>

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

namespace morva::edge::ffi {

// `ValueError` "{name}: expected {N} bytes, got {length}" for any other length.
template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, python::Failure> as_array(std::string_view name,
                                                                                   ByteView bytes);
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, python::Failure> as_array32(std::string_view name,
                                                                                      ByteView bytes);

// An int 0..255 (TypeError for a non-int, OverflowError outside), noted with `name`.
[[nodiscard]] std::expected<std::uint8_t, python::Failure> u8_arg(PyObject* object, std::string_view name);
// A tuple of exactly three such ints: TypeError for a non-tuple, ValueError for another length.
[[nodiscard]] std::expected<av::Layer, python::Failure> layer_arg(PyObject* object, std::string_view name);

}  // namespace morva::edge::ffi
