// The file source of the native scan (scan_file.cpp).
#pragma once
#include "analysis/accesslog.hpp"
#include "analysis/scanner.hpp"

namespace al::native {

// The underlying binary buffer of the file the constructor opened, when it is
// still untouched, in UTF-8 with strict decoding; otherwise a null Ref (no
// error set).
Ref fresh_buffer(AccessLogObject* self, PyObject* file);

// Scans the file of the binary buffer (see scan_file.cpp).
int scan_buffer(Scanner& sc, PyObject* buffer, PyObject* records);

}  // namespace al::native
