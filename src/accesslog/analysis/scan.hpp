// Shared pieces of the two scans.
#pragma once
#include "py.hpp"

#include <cstdint>

namespace al {

// A new statistics record with its initial values (per-path: with "ips").
Ref new_record(bool by_path);
// A new per-path record whose "ips" (its last key) holds None, for a caller
// that puts the dictionary there before anything else can see the record.
Ref new_path_record_unfilled();
// records.setdefault(key, new record).
Ref setdefault_record(PyObject* records, PyObject* key, bool by_path);
// The per-path key of a request target: cut at "#", then "?", trailing "/" stripped.
Ref path_of_request(PyObject* request);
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
// 1 when the key has the IPv4 shape, 0 when not, -1 on error (a key that is not text).
int ipv4_shape(PyObject* key);
// 1 when `key` is text that the host's ipaddress.IPv6Address accepts, 0 when
// not, -1 with an exception set on any other failure.
int ipv6_address(PyObject* key);

struct SearchKey {
    enum Mode { kNone, kAddress, kPrefix, kRegex } mode = kNone;
    Ref key;
    Ref compiled;  // the regular expression, compiled at the first line that needs it
    int init(PyObject* searchkey, bool by_path);
    // Per-address scan: 1 when the request target passes the key.
    int accept_request(PyObject* request);
};

// One line through the host's objects (`search` is the bound p.search).
// `timeline` is the time view's dictionary, or null when it is not asked for.
int slow_line(PyObject* line, PyObject* search, SearchKey& sk, bool by_path, PyObject* records,
              PyObject* timeline);
// Line by line through the host's objects.
// `lines` receives the number of lines read whole (those before a failing one).
PyObject* scan_slow(PyObject* file, PyObject* pattern, SearchKey& sk, bool by_path, PyObject* records,
                    PyObject* timeline, unsigned long long& lines);

}  // namespace al
