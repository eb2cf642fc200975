// The two rankings (in progress).
#include "ranking/ranking.hpp"

namespace al {
PyObject* accesslog_sort(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "sort");
    return nullptr;
}
PyObject* accesslog_sort_path(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "sort_path");
    return nullptr;
}
}  // namespace al
