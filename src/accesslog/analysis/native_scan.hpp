// The native scan (see scan_sources.cpp).
#pragma once
#include "analysis/accesslog.hpp"
#include "analysis/scan.hpp"

namespace al {
// Both scans natively; only for the default pattern, the module's own
// parse_time and a records dictionary of the plain kind.
PyObject* scan_native(AccessLogObject* self, PyObject* file, PyObject* pattern, SearchKey& sk, bool by_path,
                      PyObject* records, PyObject* timeline);
// Import-time step: finds the host's signal-handler table (see scan_signals.cpp).
int scan_native_init();
// _scan_limits(**limits): sets the native scan's limits, returns the old ones (tests).
PyObject* scan_limits(PyObject*, PyObject* args, PyObject* kwargs);
// _alloc_faults(after, sticky=False): the native scan's allocations fail on plan (tests).
PyObject* alloc_faults(PyObject*, PyObject* args);
}  // namespace al
