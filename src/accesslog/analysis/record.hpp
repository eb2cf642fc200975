// A statistics record (record.cpp): what both scans make and update.
#pragma once
#include "py.hpp"

namespace al {

// A new statistics record with its initial values (per-path: with "ips").
Ref new_record(bool by_path);
// A new per-path record whose "ips" (its last key) holds None, for a caller
// that puts the dictionary there before anything else can see the record.
Ref new_path_record_unfilled();
// One counted line applied to a record, in the documented order.
int update_record(PyObject* rec, PyObject* status, PyObject* body, PyObject* method, PyObject* agent,
                  PyObject* when);
// record["ips"][ip] += 1 (entered with 0 first).
int count_address(PyObject* rec, PyObject* ip);

}  // namespace al
