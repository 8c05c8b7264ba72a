// The quorvane_mcp extension module: its definition and the functions it exports.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "module/serve.h"

namespace {

constexpr const char* kVersion = "0.1.0";

PyObject* version(PyObject* /*self*/, PyObject* /*unused*/) {
  return PyUnicode_FromString(kVersion);
}

PyDoc_STRVAR(version_doc,
             "version()\n"
             "--\n"
             "\n"
             "Return the package version. Also serves as a smoke test that the module imports.");

PyMethodDef version_def = {"version", version, METH_NOARGS, version_doc};

PyDoc_STRVAR(serve_doc,
             "serve(listen_addr, upstream_url, upstream_server, policy_files=None, "
             "audit_path=None, upstream_timeout_ms=30000)\n"
             "--\n"
             "\n"
             "Run the MCP policy enforcement point in front of one upstream MCP server.\n"
             "\n"
             "Blocks the calling thread, with the interpreter lock released, until the process\n"
             "receives SIGINT; then drains open connections and returns None. Every governed\n"
             "tools/call is authorised in-process by the policy engine before it can reach\n"
             "upstream_url, and a denied call never leaves the enforcement point.\n"
             "policy_files are paths to Cedar policies in the engine's Policy JSON shape;\n"
             "audit_path names a JSON Lines audit file, and without it the audit goes to the\n"
             "log.");

// serve_def stores qv::module::serve, which takes three arguments, under the two-argument
// PyCFunction type by casting through a generic function pointer; the METH_KEYWORDS flag makes the
// interpreter call it with the keyword dictionary as the third argument.
PyMethodDef serve_def = {
    "serve", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(qv::module::serve)),
    METH_VARARGS | METH_KEYWORDS, serve_doc};

// Adds one function object to the module. The function keeps its own reference to the
// module's name.
int add_function(PyObject* module, PyMethodDef* def) {
  // PyModule_GetNameObject gives a new reference, so it is released right after PyCFunction_NewEx,
  // whether or not that call succeeded.
  PyObject* name = PyModule_GetNameObject(module);
  if (name == nullptr) return -1;
  PyObject* fn = PyCFunction_NewEx(def, nullptr, name);
  Py_DECREF(name);
  if (fn == nullptr) return -1;
  // PyModule_AddObjectRef does not take over fn, so the local reference is released whatever rc
  // is; on success the module's reference is the one left.
  int rc = PyModule_AddObjectRef(module, def->ml_name, fn);
  Py_DECREF(fn);
  return rc;
}

// Adds the module's functions and attributes; a failed addition fails the import.
int init_module(PyObject* module) {
  // The additions run in order and stop at the first failure, leaving its exception pending for
  // the import to raise.
  if (add_function(module, &version_def) < 0) return -1;
  if (add_function(module, &serve_def) < 0) return -1;
  return PyModule_AddStringConstant(module, "__version__", kVersion);
}

// The interpreter creates the module and then runs init_module through this exec slot; the zero
// entry ends the array.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(init_module)},
    {0, nullptr},
};

// A state size of 0 and no method table: the functions come only from the exec slot.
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

// PyModuleDef_Init returns the definition itself, which selects multi-phase initialisation.
PyMODINIT_FUNC PyInit_quorvane_mcp() {
  return PyModuleDef_Init(&module_def);
}
