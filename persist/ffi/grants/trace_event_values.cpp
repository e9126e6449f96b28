// Rows to dictionaries through the one exported-item list of the records layer, so the key set
// and order live in one place.
#include "persist/ffi/grants/trace_event_values.hpp"

#include "base/python/ref.hpp"

#include <type_traits>
#include <utility>

namespace morva::persist::ffi {
namespace {

using python::Outcome;
using python::Ref;

Outcome page_value_to_py(const records::PageValue& value) {
  return std::visit(
      [](const auto& v) -> Outcome {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          return python::none();
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          Ref number = Ref::steal(PyLong_FromLongLong(static_cast<long long>(v)));
          if (!number) return python::fail(python::fetch_pending_error());
          return number;
        } else if constexpr (std::is_same_v<V, double>) {
          Ref number = Ref::steal(PyFloat_FromDouble(v));
          if (!number) return python::fail(python::fetch_pending_error());
          return number;
        } else if constexpr (std::is_same_v<V, bool>) {
          return Ref::borrow(v ? Py_True : Py_False);
        } else {
          return python::make_str(v);
        }
      },
      value);
}

Outcome row_to_dict(records::TraceEventRow&& row) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return python::fail(python::fetch_pending_error());
  for (const records::PageItem& item : records::to_page_row(std::move(row))) {
    Outcome value = page_value_to_py(item.value);
    if (!value) return value;
    Outcome key = python::make_str(item.key);
    if (!key) return key;
    if (PyDict_SetItem(dict.get(), key->get(), value->get()) != 0)
      return python::fail(python::fetch_pending_error());
  }
  return dict;
}

}  // namespace

Outcome trace_event_rows_to_py(std::vector<records::TraceEventRow>&& rows) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return python::fail(python::fetch_pending_error());
  for (records::TraceEventRow& row : rows) {
    Outcome dict = row_to_dict(std::move(row));
    if (!dict) return dict;
    if (PyList_Append(list.get(), dict->get()) != 0) return python::fail(python::fetch_pending_error());
  }
  return list;
}

}  // namespace morva::persist::ffi
