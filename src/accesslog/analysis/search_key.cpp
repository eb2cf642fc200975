// The search key of a scan: what it selects (an address, a path prefix or a
// regular expression on the request target), and the address tests it uses.
#include "analysis/search_key.hpp"

#include "state.hpp"

namespace al {

int SearchKey::init(PyObject* searchkey, bool by_path) {
    mode = kNone;
    key = Ref::borrow(searchkey);
    int truth = PyObject_IsTrue(searchkey);
    if (truth < 0) return -1;
    if (!truth) return 0;
    int shape = ipv4_shape(searchkey);
    if (shape < 0) return -1;
    if (by_path) {
        if (!shape) shape = ipv6_address(searchkey);
        if (shape < 0) return -1;
        if (shape) mode = kAddress;
        return 0;
    }
    if (shape) return 0;
    // Not an address: a path prefix or a regular expression on the target.
    Ref first = Ref::steal(PySequence_GetItem(searchkey, 0));
    if (!first) return -1;
    int slash = PyObject_RichCompareBool(first.get(), G.n.slash, Py_EQ);
    if (slash < 0) return -1;
    mode = slash ? kPrefix : kRegex;
    return 0;
}

int SearchKey::accept_request(PyObject* request) {
    int truth = request == Py_None ? 0 : PyObject_IsTrue(request);
    if (truth <= 0) return truth;
    if (mode == kPrefix) {
        Py_ssize_t r = PyUnicode_Tailmatch(request, key.get(), 0, PY_SSIZE_T_MAX, -1);
        return r < 0 ? -1 : int(r);
    }
    if (!compiled) {
        Ref re = module_attr("re");
        if (!re) return -1;
        compiled = call_method(re.get(), "compile", key.get());
        if (!compiled) return -1;
    }
    Ref m = call_method(compiled.get(), "search", request);
    if (!m) return -1;
    return m.get() != Py_None;
}

int ipv4_shape(PyObject* key) {
    if (!PyUnicode_Check(key)) {
        Ref re = module_attr("re");
        if (!re) return -1;
        Ref pat = str("^(?:[0-9]{1,3}\\.){3}[0-9]{1,3}$");
        if (!pat) return -1;
        Ref m = call_method(re.get(), "match", pat.get(), key);
        if (!m) return -1;
        return m.get() != Py_None;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(key);
    int kind = PyUnicode_KIND(key);
    const void* d = PyUnicode_DATA(key);
    if (n > 0 && PyUnicode_READ(kind, d, n - 1) == '\n') --n;  // `$` allows one final newline
    Py_ssize_t i = 0;
    for (int part = 0; part < 4; ++part) {
        Py_ssize_t start = i;
        while (i < n && i - start < 3) {
            Py_UCS4 c = PyUnicode_READ(kind, d, i);
            if (c < '0' || c > '9') break;
            ++i;
        }
        if (i == start) return 0;
        if (part < 3) {
            if (i >= n || PyUnicode_READ(kind, d, i) != '.') return 0;
            ++i;
        }
    }
    return i == n;
}

int ipv6_address(PyObject* key) {
    // The host's own rules (ipaddress.IPv6Address), so that the per-path
    // scan keeps one IPv6 client's lines for what the host calls an address.
    if (!PyUnicode_Check(key) || PyUnicode_FindChar(key, ':', 0, PyUnicode_GET_LENGTH(key), 1) < 0) return 0;
    Ref mod = Ref::steal(PyImport_ImportModule("ipaddress"));
    if (!mod) return -1;
    Ref parsed = call_method(mod.get(), "IPv6Address", key);
    if (parsed) return 1;
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
    PyErr_Clear();
    return 0;
}

}  // namespace al
