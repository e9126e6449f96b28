// A body that does not match its declaration, or a declaration that cannot hold, does not compile.
// Each case is built by its own test (tests/compile/CMakeLists.txt); `matching` is the control that
// must build, so that the others fail for their fault and not for the setup.
#include "base/python/declare.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace python = morva::python;

namespace {

constexpr python::Method ENTRY{
    .class_name = "", .name = "put", .returns = "None", .summary = "-", .kind = python::MethodKind::function};

#if defined(CASE_unreadable_default)
constexpr python::Signature PUT{ENTRY, python::arg<python::Str>("key", "-"),
                                python::arg<python::U32>("limit", "-", "a hundred")};
#elif defined(CASE_required_after_default)
constexpr python::Signature PUT{ENTRY, python::arg<python::U32>("limit", "-", "100"),
                                python::arg<python::Str>("key", "-")};
#elif defined(CASE_default_for_bytes)
constexpr python::Signature PUT{ENTRY, python::arg<python::Str>("key", "-"),
                                python::arg<python::Bytes>("limit", "-", "None")};
#else
constexpr python::Signature PUT{ENTRY, python::arg<python::Str>("key", "-"),
                                python::arg<python::U32>("limit", "-", "100")};
#endif

#if defined(CASE_wrong_type)
python::Outcome put(std::span<const std::uint8_t> key, std::uint32_t limit);
#elif defined(CASE_missing_parameter)
python::Outcome put(std::string_view key);
#elif defined(CASE_extra_parameter)
python::Outcome put(PyObject* self, std::string_view key, std::uint32_t limit, bool more);
#else
python::Outcome put(std::string_view key, std::uint32_t limit);
#endif

}  // namespace

PyMethodDef declared_row() { return python::def<PUT, &put>(); }
