// Texts and argument binding of the method entries.
#include "base/python/method.hpp"

#include "base/python/args.hpp"
#include "base/try.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

namespace morva::python {

namespace {

constexpr std::string_view INDENT = "    ";

// `text` under a section heading: its first line indented once, the lines that continue it twice,
// so that a reader (and scripts/stubs.py) tells an item from its continuation.
void append_item(std::string& out, std::string_view text) {
  std::string_view indent = INDENT;
  while (true) {
    const std::size_t end = text.find('\n');
    out += indent;
    out += text.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
    indent = "        ";
  }
}

// Each line of `text` an item of its own (the raises section: one exception a line).
void append_items(std::string& out, std::string_view text) {
  while (true) {
    const std::size_t end = text.find('\n');
    append_item(out, text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

std::string text_signature(const Method& method) {
  std::string out(method.kind == MethodKind::constructor ? method.class_name : method.name);
  out += '(';
  bool first = true;
  auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (method.kind == MethodKind::instance) {
    separate();
    out += "$self";
  }
  for (std::size_t i = 0; i < method.parameters.size(); ++i) {
    const Parameter& parameter = method.parameters[i];
    separate();
    if (i == method.positional() && method.keyword_only != 0) out += "*, ";
    out += parameter.name;
    if (!parameter.is_required()) {
      out += '=';
      out += parameter.default_value;
    }
    if (i + 1 == method.positional_only) out += ", /";
  }
  out += ')';
  return out;
}

}  // namespace

std::string Method::full_name() const {
  if (class_name.empty()) return fmt::format("{}()", name);
  return fmt::format("{}.{}()", class_name, name);
}

std::size_t Method::index_of(std::string_view parameter) const {
  for (std::size_t i = 0; i < parameters.size(); ++i)
    if (parameters[i].name == parameter) return i;
  misused(fmt::format("no parameter '{}'", parameter));
}

void Method::misused(std::string_view what) const {
  std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(name.size()), name.data(),
               static_cast<int>(what.size()), what.data());
  std::abort();
}

std::string docstring(const Method& method) {
  std::string out = text_signature(method);
  out += "\n--\n\n";
  out += method.summary;
  out += "\n\nArguments:\n";
  if (method.parameters.empty()) append_item(out, "none");
  for (const Parameter& parameter : method.parameters) {
    std::string line = fmt::format("{} ({}", parameter.name, parameter.type);
    if (!parameter.is_required()) line += fmt::format(", default {}", parameter.default_value);
    line += ')';
    if (!parameter.doc.empty()) line += fmt::format(": {}", parameter.doc);
    append_item(out, line);
  }
  out += "Returns:\n";
  append_item(out, method.returns_doc.empty() ? std::string(method.returns)
                                              : fmt::format("{}: {}", method.returns, method.returns_doc));
  out += "Raises:\n";
  append_items(out,
               method.raises_doc.empty() ? "TypeError: an argument of the wrong type" : method.raises_doc);
  if (out.back() == '\n') out.pop_back();
  return out;
}

namespace {

const char* lasting(std::string text) {
  static std::mutex lock;
  static std::deque<std::string> texts;  // never shrinks: the method tables keep pointers into it
  const std::lock_guard guard(lock);
  return texts.emplace_back(std::move(text)).c_str();
}

}  // namespace

const char* lasting_docstring(const Method& method) { return lasting(docstring(method)); }

const char* lasting_docstring(const Property& property) {
  return lasting(fmt::format("{}\n\nReturns:\n{}{}", property.doc, INDENT, property.type));
}

std::expected<Arguments, Failure> Arguments::bind(const Method& method, PyObject* const* args,
                                                  Py_ssize_t nargs, PyObject* kwnames) {
  Arguments bound(method);
  MORVA_TRY(bind_fastcall(method, args, nargs, kwnames,
                          std::span<PyObject*>(bound.slots_.data(), method.parameters.size())));
  return bound;
}

std::expected<Arguments, Failure> Arguments::bind_tuple(const Method& method, PyObject* args,
                                                        PyObject* kwargs) {
  Arguments bound(method);
  MORVA_TRY(python::bind_tuple(method, args, kwargs,
                               std::span<PyObject*>(bound.slots_.data(), method.parameters.size())));
  return bound;
}

}  // namespace morva::python
