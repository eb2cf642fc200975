// Signal handling of the native scan: which handlers the host has, and
// whether checking for signals can run code.
#include "analysis/native_scan.hpp"
#include "analysis/scan_limits.hpp"
#include "state.hpp"

#include <csignal>
#include <cstdint>

namespace al {
namespace native {

// 1 when checking for signals can run no code but the host's own: the handler
// of every signal is a default one (SIG_DFL, SIG_IGN, none, or the default
// SIGINT handler, which only raises KeyboardInterrupt), and, from Python 3.12
// on, where the check may also collect garbage, the collector is held off. 0
// when some handler may run code, -1 on error. (A signal that came just as its
// handler was being set to SIG_DFL or SIG_IGN is reported by the host through
// sys.unraisablehook; with no handler of its own set, that is left as it is.)
int signals_run_no_code() {
#if PY_VERSION_HEX >= 0x030C0000
    if (PyGC_IsEnabled()) return 0;
#endif
    if (!G.getsignal) return 0;
    for (long n = 1; n < G.nsig; ++n) {
        Ref num = Ref::steal(PyLong_FromLong(n));
        if (!num) return -1;
        Ref h = Ref::steal(PyObject_CallOneArg(G.getsignal, num.get()));
        if (!h) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
            PyErr_Clear();  // not a signal number here
            continue;
        }
        if (h.get() == Py_None || h.get() == G.default_int_handler) continue;
        if (PyLong_CheckExact(h.get())) {
            long v = PyLong_AsLong(h.get());
            if (v == long(reinterpret_cast<std::intptr_t>(SIG_DFL)) || v == long(reinterpret_cast<std::intptr_t>(SIG_IGN)))
                continue;
            PyErr_Clear();
        }
        return 0;
    }
    return 1;
}

}  // namespace native

// More signal numbers than this are taken for a table not understood.
constexpr long kMaxSignals = 4096;

int scan_native_init() {
    // The host's own module of signals: its getsignal (a function of the
    // host's, run at the points where handlers may run) shows each handler.
    Ref m = Ref::steal(PyImport_ImportModule("_signal"));
    Ref get = m ? getattr(m.get(), "getsignal") : Ref();
    Ref dflt = get ? getattr(m.get(), "default_int_handler") : Ref();
    Ref nsig = dflt ? getattr(m.get(), "NSIG") : Ref();
    long n = nsig && PyLong_Check(nsig.get()) ? PyLong_AsLong(nsig.get()) : -1;
    if (!nsig || n <= 0 || n > kMaxSignals || !PyCFunction_Check(get.get())) {
        PyErr_Clear();  // not known: handlers are taken to run code
        return 0;
    }
    Py_XSETREF(G.getsignal, get.release());
    Py_XSETREF(G.default_int_handler, dflt.release());
    G.nsig = n;
    return 0;
}

}  // namespace al
