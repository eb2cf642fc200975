// The two rankings: AccessLog.sort and AccessLog.sort_path.
#pragma once
#include "py.hpp"

namespace al {
PyObject* accesslog_sort(PyObject* self, PyObject* args, PyObject* kw);
PyObject* accesslog_sort_path(PyObject* self, PyObject* args, PyObject* kw);
}  // namespace al
