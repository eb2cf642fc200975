// The search key of a scan (search_key.cpp).
#pragma once
#include "py.hpp"

namespace al {

struct SearchKey {
    enum Mode { kNone, kAddress, kPrefix, kRegex } mode = kNone;
    Ref key;
    Ref compiled;  // the regular expression, compiled at the first line that needs it
    // 0, or -1 with an exception set.
    int init(PyObject* searchkey, bool by_path);
    // Per-address scan: 1 when the request target passes the key, 0 when
    // not, -1 with an exception set.
    int accept_request(PyObject* request);
};

// 1 when the key has the IPv4 shape, 0 when not, -1 on error (a key that is not text).
int ipv4_shape(PyObject* key);
// 1 when `key` is text that the host's ipaddress.IPv6Address accepts, 0 when
// not, -1 with an exception set on any other failure.
int ipv6_address(PyObject* key);

}  // namespace al
