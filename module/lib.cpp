// The quorvane_mcp extension module: its definition and the functions it exports.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

constexpr const char* kVersion = "0.1.0";

PyObject* version(PyObject* /*self*/, PyObject* /*unused*/) { return PyUnicode_FromString(kVersion); }

PyDoc_STRVAR(version_doc,
             "version()\n"
             "--\n"
             "\n"
             "Return the package version. Also serves as a smoke test that the module imports.");

PyMethodDef version_def = {"version", version, METH_NOARGS, version_doc};

// Adds the module's functions and attributes; a failed addition fails the import.
int init_module(PyObject* module) {
  PyObject* fn = PyCFunction_NewEx(&version_def, nullptr, PyModule_GetNameObject(module));
  if (fn == nullptr) return -1;
  int rc = PyModule_AddObjectRef(module, "version", fn);
  Py_DECREF(fn);
  if (rc < 0) return -1;
  return PyModule_AddStringConstant(module, "__version__", kVersion);
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "quorvane_mcp",
    "The quorvane_mcp extension module.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_quorvane_mcp() { return PyModuleDef_Init(&module_def); }
