// The texts of the method entries: their names, text signatures and docstrings.
#include "base/python/method.hpp"

#include "base/fork_pause.hpp"

#include <fmt/format.h>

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
  static fork_pause::ProcessMutex lock{fork_pause::ProcessMutex::HELD_FOR_A_MOMENT};
  static std::deque<std::string> texts;  // never shrinks: the method tables keep pointers into it
  const std::lock_guard guard(lock);
  return texts.emplace_back(std::move(text)).c_str();
}

}  // namespace

const char* lasting_docstring(const Method& method) { return lasting(docstring(method)); }

const char* lasting_docstring(const Property& property) {
  return lasting(fmt::format("{}\n\nReturns:\n{}{}", property.doc, INDENT, property.type));
}

}  // namespace morva::python
