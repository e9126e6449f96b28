// One declaration per Python method, from which its binding, its converters and its documentation
// all follow, and a body that receives the converted values:
//
//     constexpr python::Signature REVOKE{
//         python::Method{.class_name = "Engine", .name = "revoke", .returns = "None", .summary = "..."},
//         python::arg<python::Str>("key", "key id whose grant ends"),
//         python::arg<python::U32>("limit", "the most rows", "100")};
//
//     Outcome revoke(const PyEngine& engine, std::string_view key, std::uint32_t limit);
//
//     python::def<REVOKE, &revoke>()
//
// A parameter is named once, with its kind: the kind gives the C++ type the body receives, the
// stub's annotation and the conversion (with the interpreter's own error texts). The body's
// parameters follow the declaration's order and types, so a body that does not match its
// declaration does not compile. The order of a call is fixed: binding, each conversion in turn, the
// check of `self` (an instance method's first body parameter, read through `SelfOf`), then each
// kind's own decoding (a JSON record), then the body.
#pragma once

#include "base/python/args.hpp"
#include "base/python/class_type.hpp"
#include "base/python/guard.hpp"
#include "base/python/method.hpp"
#include "base/try.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace morva::python {

// ---- kinds ----
//
// A kind is a type with `value` (what the body receives), `stub` (the annotation the docstring and
// the type stubs show) and `convert(object, name)`, which reads a given argument (never null). A kind
// a parameter may omit also has `omitted(default_text)`: the value of the omitted argument, read from
// the default as the text signature shows it ("None", "100", "\"http\""); it runs at compile time for
// every declaration, so a default a kind cannot read does not compile. A kind may add
// `decode(value)`, run after the check of `self`, whose result the body receives instead.

template <class K>
concept Kind = requires(PyObject* object, std::string_view name) {
  typename K::value;
  { K::stub } -> std::convertible_to<std::string_view>;
  { K::convert(object, name) } -> std::same_as<std::expected<typename K::value, Failure>>;
};

namespace kinds {
// A compile-time refusal: reached only in a constant evaluation, where it does not compile.
inline void refused_default(const char* /*why*/) {}

constexpr void expect_none(std::string_view text) {
  if (text != "None") refused_default("a default other than None for an optional kind");
}

constexpr std::string_view quoted(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
    refused_default("a str default that is not a double-quoted literal");
    return {};
  }
  return text.substr(1, text.size() - 2);
}

template <class Int>
constexpr Int integer(std::string_view text) {
  bool negative = false;
  std::size_t at = 0;
  if (!text.empty() && text[0] == '-') {
    negative = true;
    at = 1;
  }
  if (at == text.size()) refused_default("an int default that is not a decimal integer");
  Int value = 0;
  for (; at < text.size(); ++at) {
    if (text[at] < '0' || text[at] > '9') refused_default("an int default that is not a decimal integer");
    value = static_cast<Int>(value * 10 + (text[at] - '0'));
  }
  return negative ? static_cast<Int>(-value) : value;
}

constexpr bool boolean(std::string_view text) {
  if (text != "True" && text != "False") refused_default("a bool default other than True or False");
  return text == "True";
}

template <std::size_t N>
struct FixedText {
  std::array<char, N> chars{};
  [[nodiscard]] constexpr std::string_view view() const { return {chars.data(), N}; }
};

template <Kind K>
constexpr auto or_none_stub() {
  constexpr std::string_view suffix = " | None";
  FixedText<K::stub.size() + suffix.size()> text;
  std::size_t at = 0;
  for (char c : K::stub) text.chars[at++] = c;
  for (char c : suffix) text.chars[at++] = c;
  return text;
}
template <Kind K>
inline constexpr auto OR_NONE_STUB = or_none_stub<K>();
}  // namespace kinds

// K, or None (or omitted, default "None") as no value.
template <Kind K>
struct OrNone {
  using value = std::optional<typename K::value>;
  static constexpr std::string_view stub = kinds::OR_NONE_STUB<K>.view();
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    if (object == Py_None) return std::nullopt;
    auto converted = K::convert(object, name);
    MORVA_TRY(converted);
    return value(std::move(*converted));
  }
  static constexpr value omitted(std::string_view text) {
    kinds::expect_none(text);
    return std::nullopt;
  }
};

// A `str` as a view into the Python string (valid while the call runs).
struct Str {
  using value = std::string_view;
  static constexpr std::string_view stub = "str";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return extract_string_arg(object, name);
  }
  static constexpr value omitted(std::string_view text) { return kinds::quoted(text); }
};

// A `str` as an owned copy, for a body that hands it to work done with the lock released.
struct Text {
  using value = std::string;
  static constexpr std::string_view stub = "str";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    auto text = extract_string_arg(object, name);
    MORVA_TRY(text);
    return std::string(*text);
  }
  static constexpr value omitted(std::string_view text) { return std::string(kinds::quoted(text)); }
};

// None, or omitted, reads as no value.
struct OptionalStr {
  using value = std::optional<std::string_view>;
  static constexpr std::string_view stub = "str | None";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return extract_optional_string_arg(object, name);
  }
  static constexpr value omitted(std::string_view text) {
    kinds::expect_none(text);
    return std::nullopt;
  }
};

struct OptionalText {
  using value = std::optional<std::string>;
  static constexpr std::string_view stub = "str | None";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    auto text = extract_optional_string_arg(object, name);
    MORVA_TRY(text);
    if (!*text) return std::nullopt;
    return std::string(**text);
  }
  static constexpr value omitted(std::string_view text) {
    kinds::expect_none(text);
    return std::nullopt;
  }
};

// A `bytes` object's contents, borrowed for the call.
struct Bytes {
  using value = std::span<const std::uint8_t>;
  static constexpr std::string_view stub = "bytes";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return extract_bytes_arg(object, name);
  }
};

using OptionalBytes = OrNone<Bytes>;

// bytes, bytearray, or any sequence of ints 0 to 255, as an owned copy.
struct ByteSequence {
  using value = std::vector<std::uint8_t>;
  static constexpr std::string_view stub = "bytes | bytearray | Sequence[int]";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return extract_byte_sequence_arg(object, name);
  }
};

struct Bool {
  using value = bool;
  static constexpr std::string_view stub = "bool";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return extract_bool_arg(object, name);
  }
  static constexpr value omitted(std::string_view text) { return kinds::boolean(text); }
};

namespace kinds {
template <class Int, auto Extract>
struct Integer {
  using value = Int;
  static constexpr std::string_view stub = "int";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return Extract(object, name);
  }
  static constexpr value omitted(std::string_view text) { return integer<Int>(text); }
};
}  // namespace kinds

// An int in Min..=Max; outside it the caller's mistake, refused as argument_refused says.
template <class Int, Int Min, Int Max>
struct Ranged {
  using value = Int;
  static constexpr std::string_view stub = "int";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    if constexpr (std::is_signed_v<Int>) {
      auto wide = extract_signed_arg(object, name, Min, Max);
      MORVA_TRY(wide);
      return static_cast<Int>(*wide);
    } else {
      auto wide = extract_unsigned_arg(object, name, Max);
      MORVA_TRY(wide);
      if (*wide < Min)
        return fail(argument_refused(std::string(name) + " must be at least " + std::to_string(Min) +
                                     " (got " + std::to_string(*wide) + ")"));
      return static_cast<Int>(*wide);
    }
  }
  static constexpr value omitted(std::string_view text) {
    const Int given = kinds::integer<Int>(text);
    if (given < Min || given > Max) kinds::refused_default("an int default outside its range");
    return given;
  }
};

// An unsigned field narrower than 32 bits.
template <class Int>
using Unsigned = Ranged<Int, 0, std::numeric_limits<Int>::max()>;
using U8 = Unsigned<std::uint8_t>;
using U16 = Unsigned<std::uint16_t>;
// A signed 64-bit count, limit or cursor, which is never negative.
using Count64 = Ranged<std::int64_t, 0, std::numeric_limits<std::int64_t>::max()>;

struct I32 : kinds::Integer<std::int32_t, &extract_i32_arg> {};
struct I64 : kinds::Integer<std::int64_t, &extract_i64_arg> {};
struct U32 : kinds::Integer<std::uint32_t, &extract_u32_arg> {};
struct U64 : kinds::Integer<std::uint64_t, &extract_u64_arg> {};

// The interpreter's float conversion (an int is accepted).
struct Float {
  using value = double;
  static constexpr std::string_view stub = "float";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return extract_float_arg(object, name);
  }
};

using OptionalFloat = OrNone<Float>;

// A float that is finite: a NaN or an infinity is the caller's mistake (argument_refused).
struct FiniteFloat {
  using value = double;
  static constexpr std::string_view stub = "float";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return extract_finite_float_arg(object, name);
  }
};

// An unsigned 64-bit int, None (or omitted) read as no value.
using OptionalU64 = OrNone<U64>;

// A filesystem path: a str, or an os.PathLike whose __fspath__ gives str or bytes.
struct Path {
  using value = std::string;
  static constexpr std::string_view stub = "str | os.PathLike[str]";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return extract_path_arg(object, name);
  }
};

struct OptionalPath {
  using value = std::optional<std::string>;
  static constexpr std::string_view stub = "str | os.PathLike[str] | None";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return extract_optional_path_arg(object, name);
  }
  static constexpr value omitted(std::string_view text) {
    kinds::expect_none(text);
    return std::nullopt;
  }
};

// A sequence of str, as owned texts.
struct StrList {
  using value = std::vector<std::string>;
  static constexpr std::string_view stub = "Sequence[str]";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return extract_vec_arg(object, name);
  }
};

using OptionalStrList = OrNone<StrList>;

// Any object, borrowed as it was passed; an omitted one (default "None") is null, so that a body can
// tell an explicit None from no argument. The parameter's `stub` says what it takes.
struct Object {
  using value = PyObject*;
  static constexpr std::string_view stub = "object";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view /*name*/) { return object; }
  static constexpr value omitted(std::string_view text) {
    kinds::expect_none(text);
    return nullptr;
  }
};

// A callable, borrowed; anything else a TypeError "<name> must be callable", refused before the
// call does anything (never at the callable's first use). The parameter's `typed` stub says its
// signature.
struct Callable {
  using value = PyObject*;
  static constexpr std::string_view stub = "Callable[..., Any]";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    if (PyCallable_Check(object) == 0)
      return fail(PyErrorValue::type_error(std::string(name) + " must be callable"));
    return object;
  }
};

// A callable or None (or omitted, default "None"), None read as null.
struct OptionalCallable {
  using value = PyObject*;
  static constexpr std::string_view stub = "Callable[..., Any] | None";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    if (object == Py_None) return nullptr;
    return Callable::convert(object, name);
  }
  static constexpr value omitted(std::string_view text) {
    kinds::expect_none(text);
    return nullptr;
  }
};

// A kind that may be omitted although it takes no None: its default ("...") is decided by the body,
// which receives no value.
template <Kind K>
struct Omittable {
  using value = std::optional<typename K::value>;
  static constexpr std::string_view stub = K::stub;
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    auto converted = K::convert(object, name);
    MORVA_TRY(converted);
    return value(std::move(*converted));
  }
  static constexpr value omitted(std::string_view text) {
    if (text != "...") kinds::refused_default("an Omittable default other than ...");
    return std::nullopt;
  }
};

// A required K converted only after the check of `self` (for a method that checks its handle
// before it reads its arguments); the binding still comes first.
template <Kind K>
struct AfterSelf {
  struct value {
    PyObject* object;
    std::string_view name;
  };
  static constexpr std::string_view stub = K::stub;
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    return value{object, name};
  }
  static auto decode(value&& given) {
    auto converted = K::convert(given.object, given.name);
    if constexpr (requires { K::decode(std::move(*converted)); }) {
      using Result = decltype(K::decode(std::move(*converted)));
      if (!converted) return Result(std::unexpected(std::move(converted.error())));
      return K::decode(std::move(*converted));
    } else {
      return converted;
    }
  }
};

// ---- parameters and signatures ----

template <Kind K>
struct Arg {
  Parameter parameter;

  // Another annotation than the kind's (an `Object` that must be callable, say).
  [[nodiscard]] consteval Arg typed(std::string_view stub) const {
    Arg copy = *this;
    copy.parameter.type = stub;
    return copy;
  }
};

// A parameter of kind K; `default_value` as the text signature shows it, empty for a required one.
template <Kind K>
[[nodiscard]] consteval Arg<K> arg(std::string_view name, std::string_view doc,
                                   std::string_view default_value = {}) {
  if (!default_value.empty()) {
    if constexpr (requires { K::omitted(default_value); }) {
      (void)K::omitted(default_value);
    } else {
      kinds::refused_default("a default for a kind that cannot be omitted");
    }
  }
  return Arg<K>{Parameter{name, K::stub, default_value, doc}};
}

// The three arguments of a context manager's `__exit__`.
inline constexpr auto EXIT_TYPE =
    arg<Object>("_exc_type", "the with block's exception class, None when it ended normally", "None")
        .typed("type[BaseException] | None");
inline constexpr auto EXIT_VALUE =
    arg<Object>("_exc_value", "the with block's exception, None when it ended normally", "None")
        .typed("BaseException | None");
inline constexpr auto EXIT_TRACEBACK =
    arg<Object>("_traceback", "the exception's traceback, None when it ended normally", "None");

// A method's entry and its parameters' kinds. Declared as a namespace-scope constant: `method`
// points at the parameters it holds, so a signature is never copied.
template <Kind... Kinds>
struct Signature {
  std::array<Parameter, sizeof...(Kinds)> parameters;
  Method method;

  consteval Signature(Method entry, Arg<Kinds>... args) : parameters{args.parameter...}, method(entry) {
    if (!entry.parameters.empty()) kinds::refused_default("parameters given twice");
    method.parameters = parameters;
    bool optional_seen = false;
    for (const Parameter& parameter : parameters) {
      if (parameter.is_required() && optional_seen)
        kinds::refused_default("a required parameter after a default");
      optional_seen = optional_seen || !parameter.is_required();
    }
  }
  Signature(const Signature&) = delete;
  Signature& operator=(const Signature&) = delete;
};

template <Kind... Kinds>
Signature(Method, Arg<Kinds>...) -> Signature<Kinds...>;

namespace detail {

template <class F>
struct BodyTraits;
template <class R, class... Params>
struct BodyTraits<R (*)(Params...)> {
  using parameters = std::tuple<Params...>;
};

template <class K>
concept Decodes = requires(typename K::value&& value) { K::decode(std::move(value)); };

template <Kind K>
std::expected<typename K::value, Failure> convert_slot(PyObject* object, const Parameter& parameter) {
  if (object == nullptr) {
    if constexpr (requires { K::omitted(parameter.default_value); }) {
      return K::omitted(parameter.default_value);
    } else {
      // Unreachable: binding refuses a call that omits a required argument.
      return fail(PyErrorValue::type_error(std::string(parameter.name) + " missing"));
    }
  }
  return K::convert(object, parameter.name);
}

template <class S>
struct KindsOf;
template <Kind... Kinds>
struct KindsOf<Signature<Kinds...>> {
  using type = std::tuple<Kinds...>;
};
template <const auto& Sig>
using KindsIn = typename KindsOf<std::remove_cvref_t<decltype(Sig)>>::type;

// What a body without a leading `self` (a module function, a static method) is given in its place.
struct NoSelf {};

template <auto Body, class Lead, class... Values>
Outcome invoke_body(Lead& lead, Values&... values) {
  if constexpr (std::is_same_v<std::remove_cv_t<Lead>, NoSelf>) {
    return Body(std::move(values)...);
  } else {
    return Body(lead, std::move(values)...);
  }
}

// The steps of a call, each handing what it made to the next as references to its own frame, so
// that nothing is wrapped or copied on the way: conversion of slot N, then `self`, then decoding.
template <const auto& Sig, auto Body, std::size_t N, class Lead, class Converted, class... Ready>
Outcome decode_from(Lead& lead, Converted& converted, Ready&... ready) {
  using Kinds = KindsIn<Sig>;
  if constexpr (N == std::tuple_size_v<Kinds>) {
    return invoke_body<Body>(lead, ready...);
  } else {
    using K = std::tuple_element_t<N, Kinds>;
    auto& value = std::get<N>(converted);
    if constexpr (Decodes<K>) {
      auto decoded = K::decode(std::move(value));
      if (!decoded) return fail(std::move(decoded.error()));
      return decode_from<Sig, Body, N + 1>(lead, converted, ready..., *decoded);
    } else {
      return decode_from<Sig, Body, N + 1>(lead, converted, ready..., value);
    }
  }
}

template <const auto& Sig, auto Body, class... Values>
Outcome with_self(PyObject* self, Values&... values) {
  using Params = typename BodyTraits<decltype(Body)>::parameters;
  static_assert(std::tuple_size_v<Params> >= sizeof...(Values),
                "the body takes fewer parameters than declared");
  constexpr std::size_t leading = std::tuple_size_v<Params> - sizeof...(Values);
  static_assert(leading <= 1, "a body takes at most self (or its class) before the declared parameters");
  auto converted = std::tie(values...);
  if constexpr (leading == 0) {
    NoSelf none;
    return decode_from<Sig, Body, 0>(none, converted);
  } else {
    using First = std::remove_cvref_t<std::tuple_element_t<0, Params>>;
    if constexpr (std::is_same_v<First, PyObject*> || std::is_same_v<First, PyTypeObject*>) {
      First raw = reinterpret_cast<First>(self);
      return decode_from<Sig, Body, 0>(raw, converted);
    } else {
      auto held = SelfOf<First>::get(self);
      if (!held) return fail(std::move(held.error()));
      auto& target = **held;
      return decode_from<Sig, Body, 0>(target, converted);
    }
  }
}

template <const auto& Sig, auto Body, std::size_t N = 0, class... Done>
Outcome convert_from(PyObject* self, PyObject* const* slots, Done&... done) {
  using Kinds = KindsIn<Sig>;
  if constexpr (N == std::tuple_size_v<Kinds>) {
    return with_self<Sig, Body>(self, done...);
  } else {
    auto value = convert_slot<std::tuple_element_t<N, Kinds>>(slots[N], Sig.parameters[N]);
    if (!value) return fail(std::move(value.error()));
    return convert_from<Sig, Body, N + 1>(self, slots, done..., *value);
  }
}

template <const auto& Sig, auto Body>
Outcome fastcall_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, Sig.parameters.size()> slots{};
  MORVA_TRY(bind_fastcall(Sig.method, args, nargs, kwnames, slots));
  return convert_from<Sig, Body>(self, slots.data());
}

template <const auto& Sig, auto Body>
Outcome constructor_body(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, Sig.parameters.size()> slots{};
  MORVA_TRY(bind_tuple(Sig.method, args, kwargs, slots));
  return convert_from<Sig, Body>(reinterpret_cast<PyObject*>(subtype), slots.data());
}

}  // namespace detail

// The method-table row of a declared method and its body.
template <const auto& Sig, auto Body>
[[nodiscard]] PyMethodDef def(int extra_flags = 0) {
  return fastcall_method<&detail::fastcall_body<Sig, Body>>(Sig.method, extra_flags);
}

// The `tp_new` of a declared constructor; its body takes the `PyTypeObject*` first.
template <const auto& Sig, auto Body>
PyObject* constructor_slot(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) noexcept {
  return ctor_entry<&detail::constructor_body<Sig, Body>>(subtype, args, kwargs);
}

}  // namespace morva::python
