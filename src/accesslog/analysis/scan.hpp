// Shared pieces of the two scans: the record, the search key, and the scan
// line by line through the host's objects (scan_slow.cpp).
#pragma once
#include "analysis/record.hpp"
#include "analysis/search_key.hpp"
#include "py.hpp"

namespace al {

// One line through the host's objects (`search` is the bound p.search).
// `timeline` is the time view's dictionary, or null when it is not asked for.
int slow_line(PyObject* line, PyObject* search, SearchKey& sk, bool by_path, PyObject* records,
              PyObject* timeline);
// Line by line through the host's objects.
// `lines` receives the number of lines read whole (those before a failing one).
PyObject* scan_slow(PyObject* file, PyObject* pattern, SearchKey& sk, bool by_path, PyObject* records,
                    PyObject* timeline, unsigned long long& lines);

}  // namespace al
