// Class-level lookups of AccessLog: location lookup and update check.
#pragma once
#include "py.hpp"

namespace al {
// Called while the class is built: creates the shared default cache.
int lookups_init();
PyObject* accesslog_getIpInfo(PyObject* cls, PyObject* args, PyObject* kw);
PyObject* accesslog_get_version(PyObject* cls, PyObject* unused);
}  // namespace al
