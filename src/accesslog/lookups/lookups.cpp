// Location lookup and update check (in progress).
#include "lookups/lookups.hpp"

namespace al {
int lookups_init() { return 0; }
PyObject* accesslog_getIpInfo(PyObject*, PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "getIpInfo");
    return nullptr;
}
PyObject* accesslog_get_version(PyObject*, PyObject*) {
    PyErr_SetString(PyExc_NotImplementedError, "get_version");
    return nullptr;
}
}  // namespace al
