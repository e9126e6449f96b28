// The exception-class cells of the module; the factory and the first-use rule are the binding
// layer's (`python::ExceptionCell`).
#include "persist/ffi/exceptions.hpp"

#include "base/python/exception_class.hpp"

namespace morva::persist::ffi {

namespace {

python::ExceptionCell g_persist_error("morva_persist.PersistError", &python::exception_class);
python::ExceptionCell g_not_found("morva_persist.NotFound", &persist_error_class);
python::ExceptionCell g_conflict("morva_persist.Conflict", &persist_error_class);
python::ExceptionCell g_transient("morva_persist.Transient", &persist_error_class);
python::ExceptionCell g_permanent("morva_persist.Permanent", &persist_error_class);
python::ExceptionCell g_engine_config_mismatch("morva_persist.EngineConfigMismatch", &persist_error_class);
python::ExceptionCell g_engine_closed("morva_persist.EngineClosed", &persist_error_class);
python::ExceptionCell g_engine_used_across_fork("morva_persist.EngineUsedAcrossFork", &persist_error_class);
python::ExceptionCell g_lens_query_error("morva_persist.LensQueryError", &python::exception_class);
python::ExceptionCell g_transient_backend("morva_persist.TransientBackendError", &python::runtime_error_class,
                                          &transient_class);
python::ExceptionCell g_permanent_backend("morva_persist.PermanentBackendError", &python::runtime_error_class,
                                          &permanent_class);

// The bases (PersistError, RuntimeError), made once and kept for the life of the process. Lock held.
ClassResult setup_error_bases() {
  static PyObject* bases = nullptr;
  if (bases != nullptr) return bases;
  auto persist = g_persist_error.get();
  if (!persist) return persist;
  bases = PyTuple_Pack(2, *persist, PyExc_RuntimeError);
  if (bases == nullptr) {
    PyErr_Clear();
    return std::unexpected(python::Fault{"cannot make the bases of morva_persist.EngineSetupError"});
  }
  return bases;
}

python::ExceptionCell g_engine_setup_error("morva_persist.EngineSetupError", &setup_error_bases);

}  // namespace

ClassResult persist_error_class() { return g_persist_error.get(); }
ClassResult not_found_class() { return g_not_found.get(); }
ClassResult conflict_class() { return g_conflict.get(); }
ClassResult transient_class() { return g_transient.get(); }
ClassResult permanent_class() { return g_permanent.get(); }
ClassResult engine_config_mismatch_class() { return g_engine_config_mismatch.get(); }
ClassResult engine_closed_class() { return g_engine_closed.get(); }
ClassResult engine_used_across_fork_class() { return g_engine_used_across_fork.get(); }
ClassResult lens_query_error_class() { return g_lens_query_error.get(); }
ClassResult engine_setup_error_class() { return g_engine_setup_error.get(); }
ClassResult transient_backend_class() { return g_transient_backend.get(); }
ClassResult permanent_backend_class() { return g_permanent_backend.get(); }

}  // namespace morva::persist::ffi
