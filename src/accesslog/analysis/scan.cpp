// Entry of both scans: chooses between the native scan and the line-by-line one.
#include "analysis/scan.hpp"

#include "analysis/accesslog.hpp"
#include "analysis/grammar.hpp"
#include "analysis/native_scan.hpp"
#include "state.hpp"

namespace al {
namespace {

// True when p is the default line pattern: compiled by the host's `re` from
// the default text with re.VERBOSE and nothing else.
int default_pattern(PyObject* p) {
    static PyObject* text = nullptr;
    if (!text && !(text = PyUnicode_FromString(grammar::kDefaultPattern))) return -1;
    Ref re = Ref::steal(PyImport_ImportModule("re"));
    Ref cls = re ? getattr(re.get(), "Pattern") : Ref();
    if (!cls) return -1;
    if (Py_TYPE(p) != reinterpret_cast<PyTypeObject*>(cls.get())) return 0;
    Ref pat = getattr(p, "pattern");
    if (!pat) return -1;
    Ref flags = getattr(p, "flags");
    if (!flags) return -1;
    if (!PyUnicode_CheckExact(pat.get()) || PyUnicode_Compare(pat.get(), text) != 0) return 0;
    long f = PyLong_AsLong(flags.get());
    if (f == -1 && PyErr_Occurred()) return -1;
    return f == (64 | 32);  // re.VERBOSE | re.UNICODE
}

}  // namespace


PyObject* scan(AccessLogObject* self, PyObject* searchkey, bool by_path) {
    PyObject* o = reinterpret_cast<PyObject*>(self);
    SearchKey sk;
    if (sk.init(searchkey, by_path) < 0) return nullptr;
    Ref file = getattr(o, G.n.file);
    if (!file) return nullptr;
    Ref p = getattr(o, G.n.p);
    if (!p) return nullptr;
    Ref records = getattr(o, G.n.records);
    if (!records) return nullptr;
    int native = default_pattern(p.get());
    if (native < 0) return nullptr;
    if (native && PyDict_CheckExact(records.get())) {
        Ref pt = module_attr("parse_time");
        if (!pt) return nullptr;
        native = pt.get() == G.parse_time_fn;
    } else {
        native = 0;
    }
    Ref done = Ref::steal(native ? scan_native(self, file.get(), p.get(), sk, by_path, records.get())
                                 : scan_slow(file.get(), p.get(), sk, by_path, records.get()));
    if (!done) return nullptr;
    return PyObject_GetAttr(o, G.n.records);
}

}  // namespace al
