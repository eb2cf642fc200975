// The scans line by line through the host's objects: the exact reference
// behaviour, used whenever the native scan cannot be certain (a pattern or
// parse_time replaced, records that are not plain dictionaries).
#include "analysis/scan.hpp"

#include "state.hpp"

namespace al {

namespace {

// The eight keys with their initial values, in order (with `ips_slot`, a
// ninth, "ips", holding None); new records are copies.
PyObject* record_template(bool ips_slot) {
    static PyObject* made[2] = {nullptr, nullptr};
    PyObject*& tmpl = made[ips_slot];
    if (tmpl) return tmpl;
    Names& n = G.n;
    Ref zero = integer(0);
    Ref rec = Ref::steal(PyDict_New());
    if (!zero || !rec) return nullptr;
    PyObject* counters[] = {n.k3xx, n.k4xx, n.k5xx, n.qts, n.post, n.body_bytes};
    for (PyObject* k : counters)
        if (PyDict_SetItem(rec.get(), k, zero.get()) < 0) return nullptr;
    if (PyDict_SetItem(rec.get(), n.ua, n.empty) < 0 || PyDict_SetItem(rec.get(), n.lasttime, n.empty) < 0)
        return nullptr;
    if (ips_slot && PyDict_SetItem(rec.get(), n.ips, Py_None) < 0) return nullptr;
    tmpl = rec.release();
    return tmpl;
}

}  // namespace

Ref new_record(bool by_path) {
    PyObject* tmpl = record_template(false);
    Ref rec = tmpl ? Ref::steal(PyDict_Copy(tmpl)) : Ref();
    if (!rec) return Ref();
    if (by_path) {
        Ref ips = Ref::steal(PyDict_New());
        if (!ips || PyDict_SetItem(rec.get(), G.n.ips, ips.get()) < 0) return Ref();
    }
    return rec;
}

Ref new_path_record_unfilled() {
    PyObject* tmpl = record_template(true);
    return tmpl ? Ref::steal(PyDict_Copy(tmpl)) : Ref();
}

Ref setdefault_record(PyObject* records, PyObject* key, bool by_path) {
    Ref fresh = new_record(by_path);
    if (!fresh) return Ref();
    if (PyDict_CheckExact(records)) return Ref::borrow(PyDict_SetDefault(records, key, fresh.get()));
    return call_method(records, "setdefault", key, fresh.get());
}

Ref path_of_request(PyObject* request) {
    Names& n = G.n;
    int truth = request == Py_None ? 0 : PyObject_IsTrue(request);
    if (truth < 0) return Ref();
    Ref path = Ref::borrow(truth ? request : n.slash);
    static const char* cuts[] = {"#", "?"};
    for (const char* c : cuts) {
        Ref sep = str(c);
        if (!sep) return Ref();
        Ref parts = Ref::steal(PyUnicode_Split(path.get(), sep.get(), 1));
        if (!parts) return Ref();
        path = Ref::borrow(PyList_GET_ITEM(parts.get(), 0));
    }
    return call_method(path.get(), "rstrip", n.slash);
}

namespace {

int add_to(PyObject* rec, PyObject* key, PyObject* amount) {
    Ref old = Ref::steal(PyObject_GetItem(rec, key));
    if (!old) return -1;
    Ref sum = Ref::steal(PyNumber_Add(old.get(), amount));
    if (!sum) return -1;
    return PyObject_SetItem(rec, key, sum.get());
}

Ref field(PyObject* gd, PyObject* name) {
    PyObject* v = PyDict_CheckExact(gd) ? PyDict_GetItemWithError(gd, name) : nullptr;
    if (PyDict_CheckExact(gd)) {
        if (!v && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
        return Ref::borrow(v);
    }
    return Ref::steal(PyObject_GetItem(gd, name));
}

// int(x) when x is true, else 0.
Ref int_field(PyObject* x) {
    int truth = PyObject_IsTrue(x);
    if (truth < 0) return Ref();
    if (!truth) return integer(0);
    return Ref::steal(PyNumber_Long(x));
}

}  // namespace

int update_record(PyObject* rec, PyObject* status, PyObject* body, PyObject* method, PyObject* agent,
                  PyObject* when, int* cls) {
    Names& n = G.n;
    Ref one = integer(1);
    if (!one || add_to(rec, n.body_bytes, body) < 0 || add_to(rec, n.qts, one.get()) < 0) return -1;
    static const long bounds[] = {500, 400, 300};
    PyObject* keys[] = {n.k5xx, n.k4xx, n.k3xx};
    if (cls) *cls = 0;
    for (int i = 0; i < 3; ++i) {
        Ref b = integer(bounds[i]);
        if (!b) return -1;
        int ge = PyObject_RichCompareBool(status, b.get(), Py_GE);
        if (ge < 0) return -1;
        if (ge) {
            if (add_to(rec, keys[i], one.get()) < 0) return -1;
            if (cls) *cls = 3 - i;
            break;
        }
    }
    int post = PyObject_RichCompareBool(method, n.POST, Py_EQ);
    if (post < 0 || (post && add_to(rec, n.post, one.get()) < 0)) return -1;
    int truth = PyObject_IsTrue(agent);
    if (truth < 0) return -1;
    if (truth) {
        int dash = PyObject_RichCompareBool(agent, n.dash, Py_NE);
        if (dash < 0) return -1;
        if (dash && PyObject_SetItem(rec, n.ua, agent) < 0) return -1;
    }
    return PyObject_SetItem(rec, n.lasttime, when);
}

Ref hour_counts(PyObject* timeline, PyObject* hour, const std::uint64_t (&n)[4], PyObject** old) {
    *old = PyDict_GetItemWithError(timeline, hour);
    if (!*old && PyErr_Occurred()) return Ref();
    if (*old && !(PyList_CheckExact(*old) && PyList_GET_SIZE(*old) == 4)) {
        PyErr_Format(PyExc_TypeError, "timeline[%R] holds %R, not a list of four counts", hour, *old);
        return Ref();
    }
    Ref counts = Ref::steal(PyList_New(4));
    if (!counts) return Ref();
    for (Py_ssize_t i = 0; i < 4; ++i) {
        Ref amount = Ref::steal(PyLong_FromUnsignedLongLong(n[i]));
        if (!amount) return Ref();
        Ref v = *old ? Ref::steal(PyNumber_Add(PyList_GET_ITEM(*old, i), amount.get())) : std::move(amount);
        if (!v) return Ref();
        PyList_SET_ITEM(counts.get(), i, v.release());
    }
    return counts;
}

int count_hour(PyObject* timeline, PyObject* when, int cls) {
    Ref text = Ref::borrow(when);
    if (!PyUnicode_Check(when) && !(text = Ref::steal(PyObject_Str(when)))) return -1;
    Ref hour = Ref::steal(PyUnicode_Substring(text.get(), 0, 13));
    if (!hour) return -1;
    std::uint64_t n[4] = {0, 0, 0, 0};
    n[cls] = 1;
    PyObject* old;
    Ref counts = hour_counts(timeline, hour.get(), n, &old);
    if (!counts) return -1;
    return PyDict_SetItem(timeline, hour.get(), counts.get());
}

int count_address(PyObject* rec, PyObject* ip) {
    Ref ips = Ref::steal(PyObject_GetItem(rec, G.n.ips));
    if (!ips) return -1;
    Ref zero = integer(0), one = integer(1);
    if (!zero || !one) return -1;
    int has = PySequence_Contains(ips.get(), ip);
    if (has < 0) return -1;
    if (!has && PyObject_SetItem(ips.get(), ip, zero.get()) < 0) return -1;
    return add_to(ips.get(), ip, one.get());
}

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

int slow_line(PyObject* line, PyObject* search, SearchKey& sk, bool by_path, PyObject* records,
              PyObject* timeline) {
    Names& n = G.n;
    int truth = PyObject_IsTrue(line);
    if (truth <= 0) return truth;
    Ref m = call(search, line);
    if (!m) return -1;
    int matched = PyObject_IsTrue(m.get());
    if (matched <= 0) return matched;
    Ref gd = call_method(m.get(), "groupdict");
    if (!gd) return -1;
    Ref date = field(gd.get(), n.g_date), month, year, day_time, ip;
    if (!date || !(month = field(gd.get(), n.g_month)) || !(year = field(gd.get(), n.g_year)) ||
        !(day_time = field(gd.get(), n.g_day_time)) || !(ip = field(gd.get(), n.g_ip)))
        return -1;
    if (by_path && sk.mode == SearchKey::kAddress) {
        int ne = PyObject_RichCompareBool(ip.get(), sk.key.get(), Py_NE);
        if (ne != 0) return ne < 0 ? -1 : 0;
    }
    Ref status_text = field(gd.get(), n.g_status);
    Ref status = status_text ? int_field(status_text.get()) : Ref();
    Ref body_text = status ? field(gd.get(), n.g_body_bytes) : Ref();
    Ref body = body_text ? int_field(body_text.get()) : Ref();
    Ref agent, method, request;
    if (!body || !(agent = field(gd.get(), n.g_agent)) || !(method = field(gd.get(), n.g_method)) ||
        !(request = field(gd.get(), n.g_request)))
        return -1;
    Ref key;
    if (by_path) {
        key = path_of_request(request.get());
    } else {
        if (sk.mode == SearchKey::kPrefix || sk.mode == SearchKey::kRegex) {
            int ok = sk.accept_request(request.get());
            if (ok <= 0) return ok;
        }
        key = ip;
    }
    if (!key) return -1;
    Ref rec = setdefault_record(records, key.get(), by_path);
    if (!rec) return -1;
    Ref pt = module_attr("parse_time");
    if (!pt) return -1;
    Ref when = call(pt.get(), date.get(), month.get(), year.get(), day_time.get());
    if (!when) return -1;
    int cls;
    if (update_record(rec.get(), status.get(), body.get(), method.get(), agent.get(), when.get(), &cls) < 0)
        return -1;
    if (by_path && count_address(rec.get(), ip.get()) < 0) return -1;
    return timeline ? count_hour(timeline, when.get(), cls) : 0;
}

PyObject* scan_slow(PyObject* file, PyObject* pattern, SearchKey& sk, bool by_path, PyObject* records,
                    PyObject* timeline, unsigned long long& lines) {
    Ref it = Ref::steal(PyObject_GetIter(file));
    if (!it) return nullptr;
    Ref search = getattr(pattern, "search");
    if (!search) return nullptr;
    for (;;) {
        Ref line = Ref::steal(PyIter_Next(it.get()));
        if (!line) {
            if (PyErr_Occurred()) return nullptr;
            break;
        }
        if (slow_line(line.get(), search.get(), sk, by_path, records, timeline) < 0) return nullptr;
        ++lines;
    }
    return Py_NewRef(records);
}

}  // namespace al
