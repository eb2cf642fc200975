// A statistics record: its keys and initial values, and one counted line
// applied to it through the host's objects. Both scans make and update
// records with these.
#include "analysis/record.hpp"

#include "state.hpp"

namespace al {

namespace {

// The eight keys with their initial values, in order (with `ips_slot`, a
// ninth, "ips", holding None); new records are copies.
PyObject* record_template(bool ips_slot) {
    // Two templates, indexed by ips_slot, each built once and then kept for the life of the
    // process; a failed build leaves its slot null, so the next call tries again.
    static PyObject* made[2] = {nullptr, nullptr};
    PyObject*& tmpl = made[ips_slot];
    if (tmpl) return tmpl;
    Names& n = G.n;
    Ref zero = integer(0);
    Ref rec = Ref::steal(PyDict_New());
    if (!zero || !rec) return nullptr;
    // The six counters all share one integer zero; "ua" and "lasttime" start as n.empty.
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

// PyDict_Copy is shallow, so a dictionary in the template would be shared by every record; each
// per-path record therefore gets its own fresh "ips" dictionary after copying.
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

// The copy already has "ips" as its last key (holding None), so the key order matches
// new_record(true) once the caller stores the dictionary.
Ref new_path_record_unfilled() {
    PyObject* tmpl = record_template(true);
    return tmpl ? Ref::steal(PyDict_Copy(tmpl)) : Ref();
}

namespace {

// rec[key] = rec[key] + amount, through the host's operations.
int add_to(PyObject* rec, PyObject* key, PyObject* amount) {
    // Generic item access and addition, so values of any numeric type add; a missing key fails
    // with the host's error.
    Ref old = Ref::steal(PyObject_GetItem(rec, key));
    if (!old) return -1;
    Ref sum = Ref::steal(PyNumber_Add(old.get(), amount));
    if (!sum) return -1;
    return PyObject_SetItem(rec, key, sum.get());
}

}  // namespace

int update_record(PyObject* rec, PyObject* status, PyObject* body, PyObject* method, PyObject* agent,
                  PyObject* when, int* cls) {
    Names& n = G.n;
    Ref one = integer(1);
    if (!one || add_to(rec, n.body_bytes, body) < 0 || add_to(rec, n.qts, one.get()) < 0) return -1;
    // Bounds are tested from the highest down, and the first match wins: status 404 fails >= 500
    // and passes >= 400, so k4xx gets 1 and cls becomes 3 - 1 = 2; status 200 matches none and cls
    // stays 0.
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
    // An agent is stored only when it is truthy and unequal to n.dash, so an empty agent or one
    // equal to n.dash keeps the earlier "ua".
    int truth = PyObject_IsTrue(agent);
    if (truth < 0) return -1;
    if (truth) {
        int dash = PyObject_RichCompareBool(agent, n.dash, Py_NE);
        if (dash < 0) return -1;
        if (dash && PyObject_SetItem(rec, n.ua, agent) < 0) return -1;
    }
    // "lasttime" is written last, after every count has been added.
    return PyObject_SetItem(rec, n.lasttime, when);
}

Ref hour_counts(PyObject* timeline, PyObject* hour, const std::uint64_t (&n)[4], PyObject** old) {
    *old = PyDict_GetItemWithError(timeline, hour);
    if (!*old && PyErr_Occurred()) return Ref();
    // Anything other than an exact list of four counts is refused before any count is built, so
    // the timeline is left unchanged.
    if (*old && !(PyList_CheckExact(*old) && PyList_GET_SIZE(*old) == 4)) {
        PyErr_Format(PyExc_TypeError, "timeline[%R] holds %R, not a list of four counts", hour, *old);
        return Ref();
    }
    Ref counts = Ref::steal(PyList_New(4));
    if (!counts) return Ref();
    for (Py_ssize_t i = 0; i < 4; ++i) {
        Ref amount = Ref::steal(PyLong_FromUnsignedLongLong(n[i]));
        if (!amount) return Ref();
        // An hour not yet present takes the amount itself, so it counts up from zero.
        Ref v = *old ? Ref::steal(PyNumber_Add(PyList_GET_ITEM(*old, i), amount.get())) : std::move(amount);
        if (!v) return Ref();
        PyList_SET_ITEM(counts.get(), i, v.release());
    }
    return counts;
}

int count_hour(PyObject* timeline, PyObject* when, int cls) {
    Ref text = Ref::borrow(when);
    // A non-str time goes through str(); the hour key is its first 13 characters, or the whole
    // text when it is shorter.
    if (!PyUnicode_Check(when) && !(text = Ref::steal(PyObject_Str(when)))) return -1;
    Ref hour = Ref::steal(PyUnicode_Substring(text.get(), 0, 13));
    if (!hour) return -1;
    std::uint64_t n[4] = {0, 0, 0, 0};
    // cls indexes the four counts, so it must be 0 to 3, as update_record reports it.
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
    // An address not yet present is entered as 0 first, so add_to always adds to an existing key;
    // a newly seen address ends at 1.
    if (!has && PyObject_SetItem(ips.get(), ip, zero.get()) < 0) return -1;
    return add_to(ips.get(), ip, one.get());
}

}  // namespace al
