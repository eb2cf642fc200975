// The native scan's limits and allocation faults on plan, and the private
// functions by which the tests set them.
#include "analysis/native_scan.hpp"
#include "analysis/scan_limits.hpp"
#include "state.hpp"

namespace al {
namespace native {

// The one set of limits the native scan reads; only `_scan_limits` replaces it, and always as a
// whole.
Limits limits;
// The allocation-fault state that fault_now() counts down on each allocation of the scan;
// `_alloc_faults` replaces it.
FaultPlan fault_plan;

}  // namespace native

using native::Limits;
using native::FaultPlan;
using native::limits;
using native::fault_plan;

namespace {
// The largest limit the tests may set.
constexpr unsigned long long kMaxLimit = 1ULL << 31;
}  // namespace

// Every argument is keyword-only, and any that is left out keeps its present value, because `v`
// starts as a copy of the current limits.
PyObject* scan_limits(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* names[] = {"tick_work", "keep_entries", "ip_log", "agents", "agent_bytes", "read_block",
                                      "free_stretch", "held_stretch", "workers", "split_bytes", nullptr};
        Limits now = limits;
        unsigned long long v[10] = {now.tick_work,   now.keep_entries, now.ip_log,       now.agents,  now.agent_bytes,
                                    now.read_block,  now.free_stretch, now.held_stretch, now.workers, now.split_bytes};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$KKKKKKKKKK:_scan_limits", const_cast<char**>(names), &v[0],
                                         &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &v[8], &v[9]))
            return nullptr;
        // Index 8 is `workers`, the only limit that may be 0. So workers=0 passes, tick_work=0
        // raises ValueError, 2**31 is accepted and 2**31 + 1 is not.
        for (int i = 0; i < 10; ++i)
            if ((v[i] < 1 && i != 8) || v[i] > kMaxLimit) {  // (workers: 0 is as many as the cores)
                PyErr_SetString(PyExc_ValueError, "limits are from 1 to 2**31 (workers: from 0)");
                return nullptr;
            }
        // The dict of the old values is built before anything is assigned, so a failure here
        // leaves the limits as they were.
        Ref old = Ref::steal(Py_BuildValue("{sKsKsKsKsKsKsKsKsKsK}", "tick_work", now.tick_work, "keep_entries",
                                           now.keep_entries, "ip_log", now.ip_log, "agents", now.agents,
                                           "agent_bytes", now.agent_bytes, "read_block", now.read_block,
                                           "free_stretch", now.free_stretch, "held_stretch", now.held_stretch,
                                           "workers", now.workers, "split_bytes", now.split_bytes));
        if (!old) return nullptr;
        // The order of `v` must follow the order of the fields of Limits, because this aggregate
        // initialization assigns them by position.
        limits = Limits{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]};
        return old.release();
    });
}

// PyObject_TypeCheck also accepts subclasses of the AccessLog type that is stored in G.
PyObject* lines_read(PyObject*, PyObject* log) {
    if (!PyObject_TypeCheck(log, reinterpret_cast<PyTypeObject*>(G.accesslog_type))) {
        PyErr_Format(PyExc_TypeError, "_lines_read() takes an AccessLog, not %.200s", Py_TYPE(log)->tp_name);
        return nullptr;
    }
    // This is the count kept on the log object by its last scan; it is read as it stands.
    return PyLong_FromUnsignedLongLong(reinterpret_cast<AccessLogObject*>(log)->lines_read);
}

// `after` = 0 gives countdown 0, which fault_now() treats as having no plan. `sticky` takes any
// truthy value, because of "p".
PyObject* alloc_faults(PyObject*, PyObject* args) {
    unsigned long long after = 0;
    int sticky = 0;
    if (!PyArg_ParseTuple(args, "K|p:_alloc_faults", &after, &sticky)) return nullptr;
    // Setting `hit` back to false also ends the failures of an earlier sticky plan that had
    // already fired.
    fault_plan = FaultPlan{after, sticky != 0, false};
    Py_RETURN_NONE;
}

namespace {

// Each docstring begins with "name(signature)\n--\n\n", the form from which the host takes the
// function's text signature.
PyMethodDef private_defs[] = {
    {"_scan_limits", function_cast(scan_limits), METH_VARARGS | METH_KEYWORDS,
     "_scan_limits(*, tick_work=..., keep_entries=..., ip_log=..., agents=..., agent_bytes=..., read_block=..., free_stretch=..., held_stretch=..., workers=..., split_bytes=...)"
     "\n--\n\n"
     "Private (tests): sets the sizes at which the native scan writes what it holds, drops its "
     "entries or lets signal handlers run, the size of the blocks it reads a file in, how many "
     "threads scan a file (0: as many as the cores) and from what size on; returns "
     "the previous ones as a dict."},
    {"_lines_read", lines_read, METH_O,
     "_lines_read(log)\n--\n\n"
     "Private (the command line): the lines the last scan of `log` read whole; after an error, "
     "the lines before the one that failed (whose number is this plus one)."},
    {"_alloc_faults", alloc_faults, METH_VARARGS,
     "_alloc_faults(after, sticky=False)\n--\n\n"
     "Private (tests): after `after` more allocations of the native scan (0: never), the next one "
     "fails as out of memory, and with `sticky` every one after it too."},
};

}  // namespace

int scan_add_private(PyObject* m) { return add_functions(m, private_defs); }

}  // namespace al
