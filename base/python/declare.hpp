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
}  // namespace kinds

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

struct OptionalBytes {
  using value = std::optional<std::span<const std::uint8_t>>;
  static constexpr std::string_view stub = "bytes | None";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    if (object == Py_None) return std::nullopt;
    auto bytes = extract_bytes_arg(object, name);
    MORVA_TRY(bytes);
    return *bytes;
  }
  static constexpr value omitted(std::string_view text) {
    kinds::expect_none(text);
    return std::nullopt;
  }
};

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

struct OptionalFloat {
  using value = std::optional<double>;
  static constexpr std::string_view stub = "float | None";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    if (object == Py_None) return std::nullopt;
    auto number = Float::convert(object, name);
    MORVA_TRY(number);
    return *number;
  }
  static constexpr value omitted(std::string_view text) {
    kinds::expect_none(text);
    return std::nullopt;
  }
};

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

struct OptionalStrList {
  using value = std::optional<std::vector<std::string>>;
  static constexpr std::string_view stub = "Sequence[str] | None";
  static std::expected<value, Failure> convert(PyObject* object, std::string_view name) {
    if (object == Py_None) return std::nullopt;
    auto texts = extract_vec_arg(object, name);
    MORVA_TRY(texts);
    return std::move(*texts);
  }
  static constexpr value omitted(std::string_view text) {
    kinds::expect_none(text);
    return std::nullopt;
  }
};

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

namespace kinds {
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

template <Kind K>
using Converted = typename K::value;

template <class K>
concept Decodes = requires(typename K::value&& value) { K::decode(std::move(value)); };

template <Kind K>
auto decode_one(typename K::value&& value) {
  if constexpr (Decodes<K>) {
    return K::decode(std::move(value));
  } else {
    return std::expected<typename K::value, Failure>(std::move(value));
  }
}

template <Kind K>
using Decoded = typename decltype(decode_one<K>(std::declval<typename K::value&&>()))::value_type;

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

// Applies `Step` to each value in order into `out`; the first failure ends the walk.
template <class In, class Out, class Step, std::size_t... I>
std::optional<Failure> each_in_order(In&& in, Out& out, Step step, std::index_sequence<I...>) {
  std::optional<Failure> failure;
  auto one = [&]<std::size_t N>() {
    if (failure) return;
    auto result = step.template operator()<N>(std::forward<In>(in));
    if (!result) {
      failure = std::move(result.error());
      return;
    }
    std::get<N>(out).emplace(std::move(*result));
  };
  (one.template operator()<I>(), ...);
  return failure;
}

// Converts the bound slots in declaration order, checks `self`, decodes, then runs the body.
template <const auto& Sig, auto Body, Kind... Kinds, std::size_t... I>
Outcome run_bound(const Signature<Kinds...>& /*tag*/, PyObject* self, std::span<PyObject* const> slots,
                  std::index_sequence<I...> order) {
  using Kinds_ = std::tuple<Kinds...>;
  std::tuple<std::optional<Converted<Kinds>>...> values;
  auto convert = [&]<std::size_t N>(std::span<PyObject* const> given) {
    return convert_slot<std::tuple_element_t<N, Kinds_>>(given[N], Sig.parameters[N]);
  };
  if (auto failure = each_in_order(slots, values, convert, order)) return fail(std::move(*failure));

  auto finish = [&](auto&&... lead) -> Outcome {
    if constexpr ((!Decodes<Kinds> && ...)) {
      return Body(std::forward<decltype(lead)>(lead)..., std::move(*std::get<I>(values))...);
    } else {
      std::tuple<std::optional<Decoded<Kinds>>...> ready;
      auto decode = [&]<std::size_t N>(auto& converted) {
        return decode_one<std::tuple_element_t<N, Kinds_>>(std::move(*std::get<N>(converted)));
      };
      if (auto failure = each_in_order(values, ready, decode, order)) return fail(std::move(*failure));
      return Body(std::forward<decltype(lead)>(lead)..., std::move(*std::get<I>(ready))...);
    }
  };

  using Params = typename BodyTraits<decltype(Body)>::parameters;
  constexpr std::size_t leading = std::tuple_size_v<Params> - sizeof...(Kinds);
  static_assert(leading <= 1, "a body takes at most self (or its class) before the declared parameters");
  if constexpr (leading == 0) {
    return finish();
  } else {
    using First = std::remove_cvref_t<std::tuple_element_t<0, Params>>;
    if constexpr (std::is_same_v<First, PyObject*> || std::is_same_v<First, PyTypeObject*>) {
      return finish(reinterpret_cast<First>(self));
    } else {
      auto held = SelfOf<First>::get(self);
      if (!held) return fail(std::move(held.error()));
      return finish(**held);
    }
  }
}

template <const auto& Sig, auto Body>
Outcome fastcall_body(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::array<PyObject*, Sig.parameters.size()> slots{};
  MORVA_TRY(bind_fastcall(Sig.method, args, nargs, kwnames, slots));
  return run_bound<Sig, Body>(Sig, self, slots, std::make_index_sequence<Sig.parameters.size()>());
}

template <const auto& Sig, auto Body>
Outcome constructor_body(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, Sig.parameters.size()> slots{};
  MORVA_TRY(bind_tuple(Sig.method, args, kwargs, slots));
  return run_bound<Sig, Body>(Sig, reinterpret_cast<PyObject*>(subtype), slots,
                              std::make_index_sequence<Sig.parameters.size()>());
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
