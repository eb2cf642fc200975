// The class AccessLog: instance layout shared by the analysis and ranking code.
#pragma once
#include "py.hpp"

namespace al {

struct AccessLogObject {
    PyObject_HEAD
    PyObject* dict;    // instance __dict__: path, file, records, p
    PyObject* opened;  // the file object the constructor opened, if any
    bool scanning;     // a scan of this object is running (in any thread)
    // Lines the last scan read whole (after an error: the lines before the
    // failing one), for the command line's counts (accesslog._lines_read).
    unsigned long long lines_read;
};

// Both scans; returns self.records (new reference) or null with an error set.
PyObject* scan(AccessLogObject* self, PyObject* searchkey, bool by_path);

}  // namespace al
