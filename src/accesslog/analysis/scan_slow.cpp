// The scans line by line through the host's objects: the exact reference
// behaviour, used whenever the native scan cannot be certain (a pattern or
// parse_time replaced, records that are not plain dictionaries).
#include "analysis/scan.hpp"

#include "state.hpp"

namespace al {

namespace {

// records.setdefault(key, new record).
Ref setdefault_record(PyObject* records, PyObject* key, bool by_path) {
    // The fresh record is built before the lookup, even when the key is already there; in that
    // case it is simply dropped when the Ref goes.
    Ref fresh = new_record(by_path);
    if (!fresh) return Ref();
    // PyDict_SetDefault gives the stored value as a borrowed pointer, so it is taken as borrowed
    // here; any other mapping is served by its own setdefault method.
    if (PyDict_CheckExact(records)) return Ref::borrow(PyDict_SetDefault(records, key, fresh.get()));
    return call_method(records, "setdefault", key, fresh.get());
}

// The per-path key of a request target: cut at "#", then "?", trailing "/" stripped.
Ref path_of_request(PyObject* request) {
    Names& n = G.n;
    // None, and any other false request such as an empty str, falls back to the slash; a failing
    // truth test is passed on as an error.
    int truth = request == Py_None ? 0 : PyObject_IsTrue(request);
    if (truth < 0) return Ref();
    Ref path = Ref::borrow(truth ? request : n.slash);
    static const char* cuts[] = {"#", "?"};
    for (const char* c : cuts) {
        Ref sep = str(c);
        if (!sep) return Ref();
        // Splitting at most once and keeping item 0 keeps the text before the first separator, or
        // all of it when there is none: "/a/?x#y" gives "/a/?x", then "/a/".
        Ref parts = Ref::steal(PyUnicode_Split(path.get(), sep.get(), 1));
        if (!parts) return Ref();
        path = Ref::borrow(PyList_GET_ITEM(parts.get(), 0));
    }
    // "/a/" then becomes "/a", and the fallback "/" becomes the empty string.
    return call_method(path.get(), "rstrip", n.slash);
}

// A group of a match's groupdict.
Ref field(PyObject* gd, PyObject* name) {
    // A missing group raises KeyError for an exact dict, as indexing would; any other groupdict
    // result is indexed through the generic protocol.
    PyObject* v = PyDict_CheckExact(gd) ? PyDict_GetItemWithError(gd, name) : nullptr;
    if (PyDict_CheckExact(gd)) {
        if (!v && !PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, name);
        return Ref::borrow(v);
    }
    return Ref::steal(PyObject_GetItem(gd, name));
}

// int(x) when x is true, else 0.
Ref int_field(PyObject* x) {
    // "404" gives 404, while an empty or absent (None) group gives 0 without calling int.
    int truth = PyObject_IsTrue(x);
    if (truth < 0) return Ref();
    if (!truth) return integer(0);
    return Ref::steal(PyNumber_Long(x));
}

}  // namespace

int slow_line(PyObject* line, PyObject* search, SearchKey& sk, bool by_path, PyObject* records,
              PyObject* timeline) {
    Names& n = G.n;
    int truth = PyObject_IsTrue(line);
    // A false line, for example an empty str, is skipped before any matching.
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
    // Only per-path scans filter by address here: a line from another address returns 0.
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
        // For per-address scans only prefix and regex keys test the request; a rejection (0) or an
        // error (-1) ends the line.
        if (sk.mode == SearchKey::kPrefix || sk.mode == SearchKey::kRegex) {
            int ok = sk.accept_request(request.get());
            if (ok <= 0) return ok;
        }
        key = ip;
    }
    if (!key) return -1;
    Ref rec = setdefault_record(records, key.get(), by_path);
    if (!rec) return -1;
    // parse_time is looked up on the module for every line, so a replacement takes effect at once.
    Ref pt = module_attr("parse_time");
    if (!pt) return -1;
    Ref when = call(pt.get(), date.get(), month.get(), year.get(), day_time.get());
    if (!when) return -1;
    int cls;
    if (update_record(rec.get(), status.get(), body.get(), method.get(), agent.get(), when.get(), &cls) < 0)
        return -1;
    // The line's address is counted into the record only after the record itself was updated.
    if (by_path && count_address(rec.get(), ip.get()) < 0) return -1;
    // The hour bucket uses the status class that update_record reported.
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
        // PyIter_Next returns null both at the end and on failure; only the pending error tells
        // them apart.
        if (!line) {
            if (PyErr_Occurred()) return nullptr;
            break;
        }
        if (slow_line(line.get(), search.get(), sk, by_path, records, timeline) < 0) return nullptr;
        // A line is counted only once it has been handled without error.
        ++lines;
    }
    return Py_NewRef(records);
}

}  // namespace al
