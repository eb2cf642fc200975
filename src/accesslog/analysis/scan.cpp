// Entry of both scans: chooses between the native scan and the line-by-line one.
#include "analysis/scan.hpp"

#include "analysis/accesslog.hpp"
#include "analysis/grammar.hpp"
#include "analysis/native_scan.hpp"
#include "state.hpp"

namespace al {
namespace {

// The flags of the host's `re` that the default pattern is compiled with.
constexpr long kReUnicode = 32, kReVerbose = 64;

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
    return f == (kReVerbose | kReUnicode);
}

// Refuses a second scan of an object whose scan is running: another thread's,
// or the one a signal handler interrupted. Both would read the same source
// and update the same records; waiting for the first could never end in the
// signal handler's case.
int refuse_second_scan(AccessLogObject* self) {
    PyObject* o = reinterpret_cast<PyObject*>(self);
    Ref path = getattr(o, G.n.path);
    if (!path) PyErr_Clear();
    Ref file;
    if (!path || !PyUnicode_Check(path.get()) || PyUnicode_GET_LENGTH(path.get()) == 0) {
        file = getattr(o, G.n.file);
        if (!file) PyErr_Clear();
    }
    PyObject* shown = file ? file.get() : path ? path.get() : Py_None;
    PyErr_Format(PyExc_RuntimeError,
                 "the log %R is already being scanned by this object (in another thread or an interrupted "
                 "call); one object scans one log at a time: wait for that scan or use another AccessLog",
                 shown);
    return -1;
}

}  // namespace


PyObject* scan(AccessLogObject* self, PyObject* searchkey, bool by_path) {
    if (self->scanning) return refuse_second_scan(self), nullptr;
    struct Busy {
        AccessLogObject* self;
        explicit Busy(AccessLogObject* s) : self(s) { self->scanning = true; }
        ~Busy() {
            if (lock_held()) self->scanning = false;  // (not by a thread ended at exit)
        }
    } busy(self);
    PyObject* o = reinterpret_cast<PyObject*>(self);
    SearchKey sk;
    if (sk.init(searchkey, by_path) < 0) return nullptr;
    Ref file = getattr(o, G.n.file);
    if (!file) return nullptr;
    Ref p = getattr(o, G.n.p);
    if (!p) return nullptr;
    Ref records = getattr(o, G.n.records);
    if (!records) return nullptr;
    // The time view: counts per hour by status class, when a dictionary is there for them.
    Ref timeline = Ref::steal(PyObject_GetAttr(o, G.n.timeline));
    if (!timeline) return nullptr;
    if (timeline.get() == Py_None) {
        timeline.reset();
    } else if (!PyDict_Check(timeline.get())) {
        PyErr_Format(PyExc_TypeError, "AccessLog.timeline must be a dict or None, not %.200s",
                     Py_TYPE(timeline.get())->tp_name);
        return nullptr;
    }
    int native = default_pattern(p.get());
    if (native < 0) return nullptr;
    if (native && PyDict_CheckExact(records.get())) {
        Ref pt = module_attr("parse_time");
        if (!pt) return nullptr;
        native = pt.get() == G.parse_time_fn;
    } else {
        native = 0;
    }
    self->lines_read = 0;
    Ref done = Ref::steal(native ? scan_native(self, file.get(), p.get(), sk, by_path, records.get(), timeline.get())
                                 : scan_slow(file.get(), p.get(), sk, by_path, records.get(), timeline.get(),
                                             self->lines_read));
    if (!done) return nullptr;
    return PyObject_GetAttr(o, G.n.records);
}

}  // namespace al
