// The native scan: reads the source without Python objects per line where it
// can, matches lines with the native matcher, and accumulates the statistics in
// C++ until a flush writes them into the record dictionaries. A flush happens
// before any code that could look at the records runs (a foreign iterator),
// when the scan ends, and when it fails, so that what anyone can observe is
// what updating the records line by line gives.
//
// This file chooses the source (a text stream read in blocks, a list, any
// other iterable) and runs the scan over it; the parts are:
//   scan_bytes.hpp      byte utilities
//   scan_tables.hpp     the text index, the matched line, the entries, the arena
//   scan_records.hpp    writing counts into the records, the per-path key
//   scan_undo.hpp       the undo log of a write
//   scanner.hpp         the scanner and its input side (a line counted)
//   scanner_output.cpp  its output side (what was counted written)
//   scan_file.cpp       the stream source, read in blocks
//   scan_limits.cpp     the limits and allocation faults on plan (tests)
//   scan_signals.cpp    whether signal handlers can run code
#include "analysis/native_scan.hpp"
#include "analysis/scan_file.hpp"
#include "analysis/scanner.hpp"

namespace al {
namespace native {
namespace {

bool safe_iterator(PyObject* it) {
    PyTypeObject* t = Py_TYPE(it);
    return t == &PyListIter_Type || t == &PyTupleIter_Type;
}

// Where no foreign code runs during the scan, the cyclic garbage collector is
// held off: the scan makes records, never cycles.
struct HoldCollector {
    int was = 0;
    void hold() { was = PyGC_Disable(); }
    ~HoldCollector() {
        if (was && lock_held()) PyGC_Enable();
    }
};

// The items of a list or of another iterable, one line each: an exact str
// natively, anything else through the host's objects. `next()` gives the next
// item, or a null Ref at the end (with an error set when getting it failed).
// Unless the source is `safe` (runs no code of others), the records are
// written before each item is asked for, and looked up afresh after.
template <class Next>
int scan_items(Scanner& sc, PyObject* pattern, bool safe, Next&& next) {
    Ref search;
    for (;;) {
        if (!safe && sc.invalidate() < 0) return -1;
        Ref item = next();
        if (!item) {
            if (PyErr_Occurred()) return sc.fail();
            return 0;
        }
        int r;
        if (PyUnicode_CheckExact(item.get())) {
            r = sc.str_line(item.get());
        } else {
            if (!search && !(search = getattr(pattern, "search"))) return sc.fail();
            r = sc.other_line(item.get(), search.get());
        }
        if (r < 0) return -1;
        sc.line_done();
    }
}

PyObject* scan_native_source(AccessLogObject* self, Scanner& sc, HoldCollector& collector, PyObject* file,
                             PyObject* pattern, PyObject* records) {
    bool escape = false;
    Ref buffer = plain_binary_stream(file, escape);
    sc.set_surrogateescape(escape);
    bool own_file = buffer && file == self->opened;  // (read by no other code meanwhile)
    if (own_file || PyList_CheckExact(file)) collector.hold();
    if (buffer) {
        if (scan_buffer(sc, buffer.get(), records, own_file) < 0) return nullptr;
    } else if (PyList_CheckExact(file)) {
        sc.set_stable(true);  // the list holds its items
        Py_ssize_t i = 0;
        auto next = [&] { return i < PyList_GET_SIZE(file) ? Ref::borrow(PyList_GET_ITEM(file, i++)) : Ref(); };
        if (scan_items(sc, pattern, true, next) < 0) return nullptr;
    } else {
        Ref it = Ref::steal(PyObject_GetIter(file));
        if (!it) return nullptr;
        bool safe = safe_iterator(it.get()) || file == self->opened;
        sc.set_stable(false);  // an item may go away once it is counted
        auto next = [&] { return Ref::steal(PyIter_Next(it.get())); };
        if (scan_items(sc, pattern, safe, next) < 0) return nullptr;
    }
    if (sc.flush() < 0) return nullptr;
    return Py_NewRef(records);
}

}  // namespace
}  // namespace native

PyObject* scan_native(AccessLogObject* self, PyObject* file, PyObject* pattern, SearchKey& sk, bool by_path,
                      PyObject* records, PyObject* timeline) {
    native::Scanner sc(by_path, sk, records, timeline);
    struct Count {
        AccessLogObject* self;
        native::Scanner& sc;
        ~Count() { self->lines_read = sc.lines(); }
    } count{self, sc};
    native::HoldCollector collector;
    // Memory that runs out for the scan's own tables ends it as any error
    // does: the lines counted before are written.
    try {
        return native::scan_native_source(self, sc, collector, file, pattern, records);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return sc.fail(), nullptr;
    }
}
}  // namespace al
