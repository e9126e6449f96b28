// A Python method's entry: its name, its parameters (name, stub type, default), its return's stub
// type and its documentation; a method's declaration (declare.hpp) makes its entry from its typed
// arguments. From the entry follow the method-table row, the text signature (`__text_signature__`,
// "name($self, a, b=None)"), the docstring's sections and the binding of a call's arguments to its
// parameters (args.hpp); scripts/stubs.py writes the type stubs from the docstrings these entries
// produce, so a stub cannot say what the method does not.
//
// Docstring layout (the stubs script reads it back):
//
//     name($self, a, b=None)
//     --
//
//     <summary>
//
//     Arguments:
//         a (str): <its text>
//         b (int | None, default None): <its text>
//     Returns:
//         <return type>: <returns text>
//     Raises:
//         <raises text, one line per exception>
//
// Parameters without a default come first; the first `positional_only` cannot be passed by
// keyword, the last `keyword_only` only by keyword. Entries are constants; the generated texts live as long
// as the process.
#pragma once

#include "base/python/failure.hpp"

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace morva::python {

struct Parameter {
  std::string_view name;
  std::string_view type;                // the stub's annotation ("str", "int | None")
  std::string_view default_value = {};  // as the text signature shows it; empty: required
  std::string_view doc = {};

  [[nodiscard]] constexpr bool is_required() const { return default_value.empty(); }
};

enum class MethodKind {
  instance,       // bound to an instance; the text signature starts with $self
  static_method,  // a static method of a class
  function,       // a module function
  constructor,    // a class's `__new__`; its text signature, the class docstring's, is named as the class
};

namespace detail {
template <const std::string_view&... Parts>
struct JoinedLines {
  static constexpr std::size_t size = (Parts.size() + ...) + sizeof...(Parts) - 1;
  static constexpr std::array<char, size + 1> chars = [] {
    std::array<char, size + 1> out{};
    std::size_t at = 0;
    for (std::string_view part : {Parts...}) {
      if (at != 0) out[at++] = '\n';
      for (char c : part) out[at++] = c;
    }
    return out;
  }();
};
}  // namespace detail

// Raises texts joined line under line at compile time, so that the methods of one room state
// the exceptions their class shares beside their own, written once each.
template <const std::string_view&... Parts>
inline constexpr std::string_view raises_lines{detail::JoinedLines<Parts...>::chars.data(),
                                               detail::JoinedLines<Parts...>::size};

struct Method {
  // Texts are literals: the method table takes `name` as a NUL-terminated string.
  std::string_view class_name;  // empty for a module function
  std::string_view name;
  std::span<const Parameter> parameters = {};  // a Signature fills it from its declared arguments
  std::string_view returns;                    // the stub's annotation of the result
  std::string_view summary;
  std::string_view returns_doc = {};
  std::string_view raises_doc = {};  // "Error: when", one per line
  MethodKind kind = MethodKind::instance;
  std::size_t positional_only = 0;
  std::size_t keyword_only = 0;  // the last ones, after "*"

  // The parameters a call may give by position.
  [[nodiscard]] constexpr std::size_t positional() const { return parameters.size() - keyword_only; }

  // The parameters without a default (they lead the list).
  [[nodiscard]] constexpr std::size_t required() const {
    std::size_t count = 0;
    while (count < parameters.size() && parameters[count].is_required()) ++count;
    return count;
  }

  // "Class.function()" or "function()", as the binding errors name the callee.
  [[nodiscard]] std::string full_name() const;
};

// The whole docstring: text signature, "--" line, summary and sections.
[[nodiscard]] std::string docstring(const Method& method);

// The docstring of `method`, kept for the life of the process (method tables point at it).
[[nodiscard]] const char* lasting_docstring(const Method& method);

// A read-only attribute: its name, its stub type and its documentation, from which its docstring
// ("<doc>\n\nReturns:\n    <type>") follows.
struct Property {
  std::string_view name;  // a literal
  std::string_view type;
  std::string_view doc;
};

// The docstring of `property`, kept for the life of the process.
[[nodiscard]] const char* lasting_docstring(const Property& property);

}  // namespace morva::python
