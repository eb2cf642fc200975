// The file source of the native scan (scan_file.cpp).
#pragma once
#include "analysis/accesslog.hpp"
#include "analysis/scanner.hpp"

namespace al::native {

// The binary stream beneath a text stream, when reading it in blocks gives
// exactly the lines that iterating the text stream would (see scan_file.cpp);
// otherwise a null Ref (no error set). `escape` tells whether the stream
// decodes with "surrogateescape" (otherwise "strict").
Ref plain_binary_stream(PyObject* file, bool& escape);

// Scans the binary stream (see scan_file.cpp); a large file (`may_split`: one no
// other code reads meanwhile) by several threads.
int scan_buffer(Scanner& sc, PyObject* buffer, PyObject* records, bool may_split);

}  // namespace al::native
