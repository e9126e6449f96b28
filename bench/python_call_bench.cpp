// The cost of a Python call into a declared method: binding, conversion and the body's dispatch,
// for a cheap method (one str) and a ten-argument one (five positional, five by keyword), each
// beside two baselines doing the same conversions in the same interpreter: the form methods had
// before their declaration was typed (bind, then look each argument up by its name) and the raw
// primitive (the argument vector read in place, positionally, no binding at all).
//
// The calls are made by Python code, a loop of 1,000 calls a timed iteration, as a host calls them.
// Each body returns None, so what is timed is the glue (and the loop, the same for every row).
#include "base/python/args.hpp"
#include "base/python/declare.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

namespace {

namespace python = morva::python;
using python::Outcome;

// ---- the declared form ----

constexpr python::Signature CHEAP{python::Method{.class_name = "",
                                                 .name = "cheap",
                                                 .returns = "None",
                                                 .summary = "-",
                                                 .kind = python::MethodKind::function},
                                  python::arg<python::Str>("key", "-")};

// All three cheap forms end in this body and hand it a converted view, so their rows differ only
// in how the argument got here. DoNotOptimize makes the value count as used, so the conversion
// can't be dropped as dead work.
Outcome cheap(std::string_view key) {
  benchmark::DoNotOptimize(key);
  return python::none();
}

// The parameter order must match the body's argument order, and the by-name form also takes its
// slot positions from it. The last two carry a default text, so they are the ones a caller may
// leave out.
constexpr python::Signature TEN{python::Method{.class_name = "",
                                               .name = "ten",
                                               .returns = "None",
                                               .summary = "-",
                                               .kind = python::MethodKind::function},
                                python::arg<python::Str>("a", "-"),
                                python::arg<python::Str>("b", "-"),
                                python::arg<python::Bytes>("c", "-"),
                                python::arg<python::U64>("d", "-"),
                                python::arg<python::Str>("e", "-"),
                                python::arg<python::Str>("f", "-"),
                                python::arg<python::Bytes>("g", "-"),
                                python::arg<python::I64>("h", "-"),
                                python::arg<python::Bool>("i", "-", "False"),
                                python::arg<python::OptionalStr>("j", "-", "None")};

// Shared by the declared, by-name and raw forms, like the cheap body: every argument is marked as
// used, and nothing else is done with it.
Outcome ten(std::string_view a, std::string_view b, std::span<const std::uint8_t> c, std::uint64_t d,
            std::string_view e, std::string_view f, std::span<const std::uint8_t> g, std::int64_t h, bool i,
            std::optional<std::string_view> j) {
  benchmark::DoNotOptimize(a);
  benchmark::DoNotOptimize(b);
  benchmark::DoNotOptimize(c);
  benchmark::DoNotOptimize(d);
  benchmark::DoNotOptimize(e);
  benchmark::DoNotOptimize(f);
  benchmark::DoNotOptimize(g);
  benchmark::DoNotOptimize(h);
  benchmark::DoNotOptimize(i);
  benchmark::DoNotOptimize(j);
  return python::none();
}

// ---- the form before: bound, then each argument looked up by its name ----

template <const auto& Sig>
struct ByName {
  // One slot per declared parameter, in declaration order, null until binding fills it. A slot
  // that is still null afterwards stands for an argument left out.
  std::array<PyObject*, Sig.parameters.size()> slots{};
  // Walks the declared names from the first one. The name must be one the signature declares,
  // since only a match ends the walk. The cost grows with position: "a" takes one comparison and
  // "j" ten, so one lookup of each of the ten names makes 55.
  PyObject* operator[](std::string_view name) const {
    std::size_t at = 0;
    while (Sig.parameters[at].name != name) ++at;
    return slots[at];
  }
};

template <const auto& Sig>
std::expected<ByName<Sig>, python::Failure> bind_by_name(PyObject* const* args, Py_ssize_t nargs,
                                                         PyObject* kwnames) {
  ByName<Sig> bound;
  // Binding sorts positional and keyword arguments into the slots without converting them; the
  // callers convert each slot afterwards.
  MORVA_TRY(python::bind_fastcall(Sig.method, args, nargs, kwnames, bound.slots));
  return bound;
}

// The name is given twice: once to find the slot, once for the extractor.
Outcome cheap_by_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_by_name<CHEAP>(args, nargs, kwnames);
  MORVA_TRY(bound);
  auto key = python::extract_string_arg((*bound)["key"], "key");
  MORVA_TRY(key);
  return cheap(*key);
}

Outcome ten_by_name(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto bound = bind_by_name<TEN>(args, nargs, kwnames);
  MORVA_TRY(bound);
  auto a = python::extract_string_arg((*bound)["a"], "a");
  MORVA_TRY(a);
  auto b = python::extract_string_arg((*bound)["b"], "b");
  MORVA_TRY(b);
  auto c = python::extract_bytes_arg((*bound)["c"], "c");
  MORVA_TRY(c);
  auto d = python::extract_u64_arg((*bound)["d"], "d");
  MORVA_TRY(d);
  auto e = python::extract_string_arg((*bound)["e"], "e");
  MORVA_TRY(e);
  auto f = python::extract_string_arg((*bound)["f"], "f");
  MORVA_TRY(f);
  auto g = python::extract_bytes_arg((*bound)["g"], "g");
  MORVA_TRY(g);
  auto h = python::extract_i64_arg((*bound)["h"], "h");
  MORVA_TRY(h);
  // False is the declared default and stays when the slot is null. The timed loop always passes i,
  // so there the branch runs and looks the name up twice, which brings the call to 64 name
  // comparisons.
  bool i = false;
  if ((*bound)["i"] != nullptr) {
    auto flag = python::extract_bool_arg((*bound)["i"], "i");
    MORVA_TRY(flag);
    i = *flag;
  }
  auto j = python::extract_optional_string_arg((*bound)["j"], "j");
  MORVA_TRY(j);
  return ten(*a, *b, *c, *d, *e, *f, *g, *h, i, *j);
}

// ---- the raw primitive: positional only, read in place ----

Outcome cheap_raw(PyObject*, PyObject* const* args, Py_ssize_t, PyObject*) {
  // Neither the count nor the keyword names are looked at, so the caller must pass the key by
  // position, as cheap_loop does.
  auto key = python::extract_string_arg(args[0], "key");
  MORVA_TRY(key);
  return cheap(*key);
}

// Reads ten fixed positions whatever the count says, so it belongs with ten_positional_loop, which
// fills all ten in declaration order.
Outcome ten_raw(PyObject*, PyObject* const* args, Py_ssize_t, PyObject*) {
  auto a = python::extract_string_arg(args[0], "a");
  MORVA_TRY(a);
  auto b = python::extract_string_arg(args[1], "b");
  MORVA_TRY(b);
  auto c = python::extract_bytes_arg(args[2], "c");
  MORVA_TRY(c);
  auto d = python::extract_u64_arg(args[3], "d");
  MORVA_TRY(d);
  auto e = python::extract_string_arg(args[4], "e");
  MORVA_TRY(e);
  auto f = python::extract_string_arg(args[5], "f");
  MORVA_TRY(f);
  auto g = python::extract_bytes_arg(args[6], "g");
  MORVA_TRY(g);
  auto h = python::extract_i64_arg(args[7], "h");
  MORVA_TRY(h);
  // No null test as in the by-name form: with ten positional arguments this position is always
  // filled.
  auto i = python::extract_bool_arg(args[8], "i");
  MORVA_TRY(i);
  auto j = python::extract_optional_string_arg(args[9], "j");
  MORVA_TRY(j);
  return ten(*a, *b, *c, *d, *e, *f, *g, *h, *i, *j);
}

// ---- the interpreter and the calls ----

PyMethodDef ROWS[] = {
    python::def<CHEAP, &cheap>(),
    python::def<TEN, &ten>(),
    python::fastcall_method<&cheap_by_name>("cheap_by_name", nullptr),
    python::fastcall_method<&ten_by_name>("ten_by_name", nullptr),
    python::fastcall_method<&cheap_raw>("cheap_raw", nullptr),
    python::fastcall_method<&ten_raw>("ten_raw", nullptr),
};

// In the ten-argument loops f is the function under test, so the argument of that name arrives as
// f_ and is passed on as f=f_. The count of 1000 is repeated in run_loop's item count, and the two
// must change together.
constexpr const char* LOOPS = R"(
def cheap_loop(f, key):
    for _ in range(1000):
        f(key)

def ten_loop(f, a, b, c, d, e, f_, g, h, i, j):
    for _ in range(1000):
        f(a, b, c, d, e, f=f_, g=g, h=h, i=i, j=j)

def ten_positional_loop(f, a, b, c, d, e, f_, g, h, i, j):
    for _ in range(1000):
        f(a, b, c, d, e, f_, g, h, i, j)
)";

// The functions and the loops, made once the interpreter runs (never finalised: the process ends
// with the bench).
struct Interpreter {
  // Same order as ROWS. The benchmarks pick their function by index, so reordering ROWS changes
  // what each one measures.
  std::array<PyObject*, std::size(ROWS)> functions{};
  PyObject* cheap_loop = nullptr;
  PyObject* ten_loop = nullptr;
  PyObject* ten_positional_loop = nullptr;
  PyObject* key = nullptr;
  // The values for a to j in declaration order, which run_loop passes on by position.
  std::array<PyObject*, 10> ten_args{};

  // Initialising must come before any other Python call. The argument 0 leaves Python's signal
  // handlers uninstalled, so an interrupt keeps its normal effect on the bench.
  Interpreter() {
    Py_InitializeEx(0);
    // A function object keeps a pointer to its PyMethodDef instead of a copy, so ROWS has to
    // outlive it; at namespace scope it does.
    for (std::size_t n = 0; n < std::size(ROWS); ++n)
      functions[n] = PyCFunction_NewEx(&ROWS[n], nullptr, nullptr);
    PyObject* globals = PyDict_New();
    // The loops find range through this entry.
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* code = Py_CompileString(LOOPS, "loops", Py_file_input);
    if (code == nullptr) std::abort();
    // The same dict serves as globals and locals, so the three definitions land where they are
    // looked up below.
    PyObject* ran = PyEval_EvalCode(code, globals, globals);
    if (ran == nullptr) std::abort();
    Py_DECREF(code);
    Py_DECREF(ran);
    // These three lookups give borrowed references. They stay valid because the globals dict is
    // never released.
    cheap_loop = PyDict_GetItemString(globals, "cheap_loop");
    ten_loop = PyDict_GetItemString(globals, "ten_loop");
    ten_positional_loop = PyDict_GetItemString(globals, "ten_positional_loop");
    key = PyUnicode_FromString("key-0123456789abcdef");
    ten_args = {PyUnicode_FromString("a-text"),
                PyUnicode_FromString("b-text"),
                PyBytes_FromStringAndSize("0123456789abcdef0123456789abcdef", 32),
                PyLong_FromUnsignedLongLong(1234567890123ULL),
                PyUnicode_FromString("e-text"),
                PyUnicode_FromString("f-text"),
                PyBytes_FromStringAndSize("ghij", 4),
                PyLong_FromLongLong(-42),
                Py_NewRef(Py_True),
                PyUnicode_FromString("j-text")};
    for (PyObject* made : functions) {
      if (made == nullptr) std::abort();
    }
  }
};

// Built on the first call. The callers fetch it before run_loop starts timing, so interpreter
// start-up is in no row's time.
Interpreter& interpreter() {
  static Interpreter made;
  return made;
}

void run_loop(benchmark::State& state, PyObject* loop, PyObject* function, std::span<PyObject* const> args) {
  // The tuple holds the function and then its arguments, 2 entries for the cheap loop and 11 for
  // the ten-argument ones. It is built once, outside the timed loop.
  PyObject* call = PyTuple_New(static_cast<Py_ssize_t>(args.size() + 1));
  // PyTuple_SetItem takes over the reference it is given, hence Py_NewRef: releasing the tuple
  // then leaves the interpreter's own references intact.
  PyTuple_SetItem(call, 0, Py_NewRef(function));
  for (std::size_t n = 0; n < args.size(); ++n)
    PyTuple_SetItem(call, static_cast<Py_ssize_t>(n + 1), Py_NewRef(args[n]));
  for (auto _ : state) {
    PyObject* result = PyObject_Call(loop, call, nullptr);
    if (result == nullptr) {
      // Prints the traceback and clears the pending exception, so that a later benchmark doesn't
      // start with it set.
      PyErr_Print();
      state.SkipWithError("the call raised");
      break;
    }
    Py_DECREF(result);
  }
  // Items are single calls: 500 iterations count as 500,000.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * 1000);
  Py_DECREF(call);
}

void call_cheap(benchmark::State& state, std::size_t row) {
  Interpreter& py = interpreter();
  run_loop(state, py.cheap_loop, py.functions[row], std::span<PyObject* const>(&py.key, 1));
}

// The raw row needs positional to be true; the by-name and declared forms accept either loop.
void call_ten(benchmark::State& state, std::size_t row, bool positional) {
  Interpreter& py = interpreter();
  run_loop(state, positional ? py.ten_positional_loop : py.ten_loop, py.functions[row], py.ten_args);
}

// Even rows are the cheap functions and odd rows the ten-argument ones, in the order declared, by
// name, raw.
void BM_CheapDeclared(benchmark::State& state) { call_cheap(state, 0); }
void BM_CheapByName(benchmark::State& state) { call_cheap(state, 2); }
void BM_CheapRaw(benchmark::State& state) { call_cheap(state, 4); }
void BM_TenDeclared(benchmark::State& state) { call_ten(state, 1, false); }
void BM_TenByName(benchmark::State& state) { call_ten(state, 3, false); }
// The declared form runs through both loops so that each baseline has a partner called the same
// way: by name with keywords, raw by position.
void BM_TenDeclaredPositional(benchmark::State& state) { call_ten(state, 1, true); }
void BM_TenRawPositional(benchmark::State& state) { call_ten(state, 5, true); }

// The time reported for an iteration covers 1,000 calls, so 60,000 ns means 60 ns a call, loop
// included.
BENCHMARK(BM_CheapDeclared);
BENCHMARK(BM_CheapByName);
BENCHMARK(BM_CheapRaw);
BENCHMARK(BM_TenDeclared);
BENCHMARK(BM_TenByName);
BENCHMARK(BM_TenDeclaredPositional);
BENCHMARK(BM_TenRawPositional);

}  // namespace
