#pragma once
// `serve`: argument binding, start-up sequence and the server run, for the module definition.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace qv::module {

// METH_VARARGS | METH_KEYWORDS entry of quorvane_mcp.serve.
PyObject* serve(PyObject* self, PyObject* args, PyObject* kwargs);

}  // namespace qv::module
