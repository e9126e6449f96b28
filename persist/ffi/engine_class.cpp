// The `Engine` type object and its method and getter tables. A method row names the Python name,
// the docstring (text signature, "--", a blank line, the description) and the binding; the
// calling convention follows from the signature: parameters besides $self use the fast call with
// keywords, none use the no-argument convention, static methods add METH_STATIC.
#include "persist/ffi/engine_class.hpp"

#include "base/python/guard.hpp"
#include "persist/ffi/engine_methods.hpp"

namespace morva::persist::ffi {

namespace {

constexpr const char* CLASS_DOC =
    "Engine(dsn, signing_key_id, scrubber=None, local_key_id=None, local_key_path=None, "
    "local_pqc_key_id=None, local_pqc_key_path=None, pqc_sweep_on_init=True, "
    "replication_sweeper_enabled=True, cache_mode=None, max_cache_bytes=None, cache_ttl_seconds=None, "
    "disk_pressure=None)\n--\n\n"
    "The process-singleton handle to the persistence pipeline. The async runtime and the backend\n"
    "pool are built exactly once per process: constructing Engine(...) again with the same\n"
    "configuration returns a cheap handle to the existing engine, and a different configuration\n"
    "raises EngineConfigMismatch. close() gives deterministic teardown; using a closed engine\n"
    "raises EngineClosed, and using one across fork() raises EngineUsedAcrossFork.";

// The tables live as long as the type: built once, on first use, each ending in its sentinel.
std::vector<PyMethodDef>& method_table() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> rows;
    for (auto&& group : {lifecycle_methods(), key_signing_methods(), crypto_utility_methods(),
                         key_grant_methods(), attestation_methods(), cohort_methods()})
      rows.insert(rows.end(), group.begin(), group.end());
    rows.push_back({nullptr, nullptr, 0, nullptr});
    return rows;
  }();
  return table;
}

std::vector<PyGetSetDef>& getter_table() {
  static std::vector<PyGetSetDef> table = [] {
    std::vector<PyGetSetDef> rows = engine_getters();
    rows.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    return rows;
  }();
  return table;
}

python::ClassDefinition define() {
  return {
      .qualified_name = "morva_persist.Engine",
      .short_name = "Engine",
      .doc = CLASS_DOC,
      .basic_size = static_cast<int>(sizeof(python::Instance<PyEngine>)),
      .instantiable = false,
      .slots =
          {
              {Py_tp_dealloc, reinterpret_cast<void*>(&python::dealloc_instance<PyEngine>)},
              {Py_tp_methods, method_table().data()},
              {Py_tp_getset, getter_table().data()},
          },
  };
}

python::TypeCell g_type(&define);

}  // namespace

std::expected<PyTypeObject*, python::Failure> engine_type() { return g_type.get(); }

}  // namespace morva::persist::ffi
