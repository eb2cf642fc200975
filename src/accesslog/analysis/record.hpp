// A statistics record (record.cpp): what both scans make and update.
#pragma once
#include "py.hpp"

#include <cstdint>

namespace al {

// A new statistics record with its initial values (per-path: with "ips").
Ref new_record(bool by_path);
// A new per-path record whose "ips" (its last key) holds None, for a caller
// that puts the dictionary there before anything else can see the record.
Ref new_path_record_unfilled();
// One counted line applied to a record, in the documented order; `cls`, when
// given, receives the line's status class (0 other, 1 3xx, 2 4xx, 3 5xx).
int update_record(PyObject* rec, PyObject* status, PyObject* body, PyObject* method, PyObject* agent,
                  PyObject* when, int* cls = nullptr);
// The time view (AccessLog.timeline): the counts of `hour` with n[i] added to
// the i-th (a new list of four; an hour not there yet counts from zero). `old`
// receives what the dictionary held under the hour (borrowed, or null).
Ref hour_counts(PyObject* timeline, PyObject* hour, const std::uint64_t (&n)[4], PyObject** old);
// timeline[when[:13]][cls] += 1 (the hour of a "lasttime" value).
int count_hour(PyObject* timeline, PyObject* when, int cls);
// record["ips"][ip] += 1 (entered with 0 first).
int count_address(PyObject* rec, PyObject* ip);

}  // namespace al
