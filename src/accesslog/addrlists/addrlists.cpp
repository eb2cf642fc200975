// Address lists: installation of the subsystem's names and the helpers its
// files share (global lookup, file reading, strip, traceback printing).
#include "addrlists/addrlists.hpp"

#include "state.hpp"

namespace al {
namespace addr {

// Filled by addrlists_add with the module's re and re.sub and the readTxt, int_ip and ip_int
// function objects as they were added.
Originals orig{};

// Resolves a name as module-level code would: the module's dictionary first, then the builtins,
// else a NameError naming it. A failing dictionary lookup returns its own error rather than
// falling through to the next dictionary.
Ref global(PyObject* name) {
    PyObject* mdict = PyModule_GetDict(G.module);  // borrowed
    PyObject* v = PyDict_GetItemWithError(mdict, name);
    if (v) return Ref::borrow(v);
    if (PyErr_Occurred()) return Ref();
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins) {
        v = PyDict_GetItemWithError(builtins, name);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) return Ref();
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref();
}

// Returns 1 with `out` set to the text, 0 when os.path.isfile(path) is false (with `out` left
// untouched and nothing opened), or -1 with an error set.
int read_text_file(PyObject* path, Ref& out) {
    Ref os = global(G.n.os);
    if (!os) return -1;
    Ref ospath = getattr(os.get(), G.n.path);
    if (!ospath) return -1;
    Ref isfile = getattr(ospath.get(), G.n.isfile);
    if (!isfile) return -1;
    Ref answer = call(isfile.get(), path);
    if (!answer) return -1;
    int exists = PyObject_IsTrue(answer.get());
    if (exists <= 0) return exists;
    Ref open = global(G.n.open);
    if (!open) return -1;
    Ref file = call(open.get(), path, G.n.read_mode);
    if (!file) return -1;
    Ref text = call_method(file.get(), "read");
    if (!text) {
        // The file is closed also when reading fails; the reading error is
        // the one reported.
        ErrorStash failure;
        Ref closed = call_method(file.get(), "close");
        if (!closed) PyErr_Clear();
        failure.restore();
        return -1;
    }
    // On the success path a failing close is reported, and `out` stays unset.
    Ref closed = call_method(file.get(), "close");
    if (!closed) return -1;
    out = std::move(text);
    return 1;
}

// `s` must be a str, since its characters are read without a type check. The same object comes
// back only for an exact str with no surrounding whitespace, so a subclass always yields a new
// exact str; "  a " gives b=2, e=3, so "a".
Ref strip(PyObject* s) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    Py_ssize_t b = 0, e = n;
    while (b < e && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, b))) ++b;
    while (e > b && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, e - 1))) --e;
    if (b == 0 && e == n && PyUnicode_CheckExact(s)) return Ref::borrow(s);
    return Ref::steal(PyUnicode_Substring(s, b, e));
}

// traceback.format_exc formats the handled exception, so the stashed error is made the handled one
// while it runs; the prior handled exception is saved here and put back afterwards.
int print_raised_traceback() {
    ErrorStash failure;
    PyObject *old_t = nullptr, *old_v = nullptr, *old_tb = nullptr;
    PyErr_GetExcInfo(&old_t, &old_v, &old_tb);
    failure.set_handled();
    Ref text;
    Ref tbmod = global(G.n.traceback);
    if (tbmod) {
        Ref format = getattr(tbmod.get(), G.n.format_exc);
        if (format) text = call(format.get());
    }
    // This runs before the result is checked, so the prior exception info is back even when
    // formatting failed. It takes over the three references that PyErr_GetExcInfo handed out.
    PyErr_SetExcInfo(old_t, old_v, old_tb);
    if (!text) return -1;
    Ref print = global(G.n.print);
    if (!print) return -1;
    Ref done = call(print.get(), text.get());
    return done ? 0 : -1;
}

}  // namespace addr

// Stops at the first failure and returns -1, leaving whatever was already added in the module.
int addrlists_add(PyObject* m) {
    using namespace addr;
    // (The dotted-quad conversions are named "<lambda>": added under their module names.)
    auto add_function = [&](const char* name, PyMethodDef* def, PyObject** keep) {
        return al::add_function(m, def, name, keep);
    };
    Ref re = getattr(m, "re");
    if (!re) return -1;
    Ref re_sub = getattr(re.get(), G.n.sub);
    if (!re_sub) return -1;
    // Py_XSETREF drops any value kept by an earlier call, so calling this again does not leak it.
    Py_XSETREF(orig.re, re.release());
    Py_XSETREF(orig.re_sub, re_sub.release());
    if (add_function("readTxt", &read_txt_def, &orig.readTxt) < 0) return -1;
    if (add_function("int_ip", &int_ip_def, &orig.int_ip) < 0) return -1;
    if (add_function("ip_int", &ip_int_def, &orig.ip_int) < 0) return -1;
    if (add_function("readIpTxt", &read_ip_txt_def, nullptr) < 0) return -1;
    if (add_function("readIpListTxt", &read_ip_list_txt_def, nullptr) < 0) return -1;
    Ref cip = make_cip_type(m);
    if (!cip || PyModule_AddObjectRef(m, "cIP", cip.get()) < 0) return -1;
    // vouch_exclusive compares a set's type against this exact object.
    Py_XSETREF(G.cip_type, cip.release());
    if (add_function("dazevJson", &dazev_json_def, nullptr) < 0) return -1;
    return add_function("isInBtJson", &is_in_bt_json_def, nullptr);
}

}  // namespace al
