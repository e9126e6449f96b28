// Argument checks shared by the AV surfaces of `morva_edge` (AvSession, RelayNode and the sealing
// functions): fixed-width byte strings, unsigned bytes and layer triples. Lock held for all.
#pragma once

#include "base/bytes.hpp"
#include "base/python/args.hpp"
#include "base/python/failure.hpp"
#include "base/try.hpp"
#include "edge/av/av_frame.hpp"

#include <Python.h>

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

namespace morva::edge::ffi {

// `ValueError` "{name}: expected {N} bytes, got {length}" for any other length.
template <std::size_t N>
[[nodiscard]] std::expected<std::array<std::uint8_t, N>, python::Failure> as_array(std::string_view name,
                                                                                   ByteView bytes);
[[nodiscard]] std::expected<std::array<std::uint8_t, 32>, python::Failure> as_array32(std::string_view name,
                                                                                      ByteView bytes);

// An int 0..255 (TypeError for a non-int, the argument refusal of base/python outside).
[[nodiscard]] std::expected<std::uint8_t, python::Failure> u8_arg(PyObject* object, std::string_view name);
// A tuple of exactly three such ints: TypeError for a non-tuple, ValueError for another length.
[[nodiscard]] std::expected<av::Layer, python::Failure> layer_arg(PyObject* object, std::string_view name);

// ---- the parameter kinds of these checks ----

// `bytes` of exactly N, its length judged after every argument is converted.
template <std::size_t N>
struct FixedBytes {
  struct value {
    std::span<const std::uint8_t> bytes;
    std::string_view name;
  };
  static constexpr std::string_view stub = "bytes";
  static std::expected<value, python::Failure> convert(PyObject* object, std::string_view name) {
    auto bytes = python::extract_bytes_arg(object, name);
    MORVA_TRY(bytes);
    return value{*bytes, name};
  }
  static std::expected<std::array<std::uint8_t, N>, python::Failure> decode(value&& given) {
    return as_array<N>(given.name, given.bytes);
  }
};
using Bytes16 = FixedBytes<16>;
using Bytes32 = FixedBytes<32>;

struct U8 {
  using value = std::uint8_t;
  static constexpr std::string_view stub = "int";
  static std::expected<value, python::Failure> convert(PyObject* object, std::string_view name) {
    return u8_arg(object, name);
  }
};

struct LayerTriple {
  using value = av::Layer;
  static constexpr std::string_view stub = "tuple[int, int, int]";
  static std::expected<value, python::Failure> convert(PyObject* object, std::string_view name) {
    return layer_arg(object, name);
  }
};

}  // namespace morva::edge::ffi
