// The one small owning-reference layer over PyObject* that every file uses:
// Ref (an owned reference), ErrorStash (an owned pending exception), and the
// boundary guard. Business code never calls Py_DECREF by hand.
//
// How a function reports failure (the host's own C API conventions; a
// function's comment names the convention when it is not one of the first two):
//  - int: 0 on success, -1 with an exception set.
//  - a pointer or Ref: non-null on success, null with an exception set.
//  - a question that can fail, as PyObject_IsTrue: 1 yes, 0 no, -1 with an
//    exception set; a lookup that may find nothing, as PyDict_GetItemRef: 1
//    found (the result in an out parameter), 0 not found, -1 with an
//    exception set.
//  - bool only for a pure question: it cannot fail and leaves the error
//    indicator as it found it (also an optional result that says "none"
//    without an exception, where the comment says so).
//  - more outcomes than those: an enum (or a named constant beside 0 and -1,
//    as the native scan's kNeedLock), never a bare sentinel such as -2.
// C++ exceptions stop at the boundary (guard below).
#pragma once
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <cxxabi.h>

#include <exception>
#include <new>
#include <utility>

namespace al {

// Whether this thread may touch Python objects now. A thread that the
// interpreter ends at exit (a daemon thread asking for the interpreter lock
// after finalization began) is unwound without the lock, possibly after the
// interpreter's own state is gone, where even asking the thread-state
// machinery is unsafe: once finalization has begun, only the finalizing
// thread holds the lock, and code unwinding in any other thread leaves every
// Python object alone. (Objects released by a scan run from a finalizer of
// the finalizing thread itself are then left too: a leak at exit, no crash.)
inline bool lock_held() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    if (__builtin_expect(Py_IsFinalizing(), 0)) return false;
#else
    if (__builtin_expect(_Py_IsFinalizing(), 0)) return false;
#endif
    return PyGILState_Check();
}

class Ref {
    PyObject* p_ = nullptr;
    explicit Ref(PyObject* p) noexcept : p_(p) {}

public:
    Ref() noexcept = default;
    // Takes over a new reference (may be null when a call failed).
    static Ref steal(PyObject* p) noexcept { return Ref(p); }
    // Adds a reference to a borrowed pointer (may be null).
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }
    Ref(const Ref& o) noexcept : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
    Ref& operator=(const Ref& o) noexcept {
        Ref tmp(o);
        std::swap(p_, tmp.p_);
        return *this;
    }
    Ref& operator=(Ref&& o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    // (Left alone by a thread that the interpreter ends at exit: see lock_held.)
    ~Ref() {
        if (p_ && __builtin_expect(lock_held(), 1)) Py_DECREF(p_);
    }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept {
        PyObject* p = p_;
        p_ = nullptr;
        return p;
    }
    void reset() noexcept { Py_CLEAR(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
};

// Attribute lookup, new reference. The name is interned, so that the
// interpreter's attribute cache sees one name object, not a new one per call.
inline Ref getattr(PyObject* o, const char* name) {
    Ref key = Ref::steal(PyUnicode_InternFromString(name));
    if (!key) return Ref();
    return Ref::steal(PyObject_GetAttr(o, key.get()));
}
inline Ref getattr(PyObject* o, PyObject* name) {
    return Ref::steal(PyObject_GetAttr(o, name));
}

// Call helpers, all returning new references.
template <class... A>
inline Ref call(PyObject* f, A... args) {
    PyObject* argv[] = {nullptr, args...};
    return Ref::steal(PyObject_Vectorcall(f, argv + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
inline Ref call(PyObject* f) { return Ref::steal(PyObject_CallNoArgs(f)); }

template <class... A>
inline Ref call_method(PyObject* o, const char* name, A... args) {
    Ref f = getattr(o, name);
    if (!f) return Ref();
    return call(f.get(), args...);
}

// The exception being raised, taken out of the error indicator (normalised,
// with its traceback) and owned here: kept across cleanup code that may raise
// or clear exceptions of its own, then put back with restore(), or dropped
// with the stash. Empty when no exception was being raised.
class ErrorStash {
public:
    ErrorStash() { take(); }
    ErrorStash(const ErrorStash&) = delete;
    ErrorStash& operator=(const ErrorStash&) = delete;

    // Takes the exception being raised now (the one held before is dropped).
    void take() {
#if PY_VERSION_HEX >= 0x030C0000
        value_ = Ref::steal(PyErr_GetRaisedException());
#else
        PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
        PyErr_Fetch(&t, &v, &tb);
        if (t) {
            PyErr_NormalizeException(&t, &v, &tb);
            if (tb && v) PyException_SetTraceback(v, tb);
        }
        type_ = Ref::steal(t);
        value_ = Ref::steal(v);
        tb_ = Ref::steal(tb);
#endif
    }
    explicit operator bool() const { return bool(value_); }
    // The exception held is an instance of `exc` (a class or a tuple of them).
    bool matches(PyObject* exc) const {
        return value_ && PyErr_GivenExceptionMatches(reinterpret_cast<PyObject*>(Py_TYPE(value_.get())), exc);
    }
    // Makes it the exception being raised again, in place of any other (none
    // when the stash is empty); the stash is empty after.
    void restore() {
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(value_.release());
#else
        PyErr_Restore(type_.release(), value_.release(), tb_.release());
#endif
    }
    // Makes it the exception being handled, what sys.exc_info() reports (the
    // stash keeps it).
    void set_handled() const {
#if PY_VERSION_HEX >= 0x030C0000
        Ref v = value_;
        Ref t = v ? Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(v.get()))) : Ref();
        Ref tb = v ? Ref::steal(PyException_GetTraceback(v.get())) : Ref();
#else
        Ref t = type_, v = value_, tb = tb_;
#endif
        PyErr_SetExcInfo(t.release(), v.release(), tb.release());
    }

private:
#if PY_VERSION_HEX < 0x030C0000
    Ref type_, tb_;
#endif
    Ref value_;
};

inline Ref str(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }

// The value of an exact int that fits a long long, in `out`; false for
// anything else. A pure test: never raises.
inline bool plain_int(PyObject* o, long long& out) {
    if (!PyLong_CheckExact(o)) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (overflow) return false;
    if (out == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}
inline Ref integer(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }

// Runs body, turning C++ exceptions into Python ones at the interpreter
// boundary. `fail` is what the caller hands to the interpreter on error.
// The unwinding by which the interpreter ends a thread at exit is not an
// error: every catch-all lets it through (catching it without rethrowing it
// aborts the process), so no function on its way may be noexcept either.
// (That unwinding has no exception object: the handler's reference is bound
// to null by design, which the undefined-behaviour sanitizer is told.)
#define AL_LETS_THREAD_EXIT __attribute__((no_sanitize_undefined))
template <class R, class F>
AL_LETS_THREAD_EXIT inline R guard(R fail, F&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "unexpected C++ exception");
    }
    return fail;
}

// A function of another signature (METH_VARARGS | METH_KEYWORDS, say) as the
// PyCFunction that a PyMethodDef holds.
template <class F>
inline PyCFunction function_cast(F f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The getset table of a class whose instances have a __dict__ (at the
// offset its __dictoffset__ member gives).
inline PyGetSetDef instance_dict_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Prints text followed by a newline through the host's print().
int print(PyObject* text);

}  // namespace al
