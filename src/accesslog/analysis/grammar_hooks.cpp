// Private helpers for the tests and benchmarks: the matchers called on one
// line, and a count of the lines of a list that match.
#include "analysis/grammar.hpp"
#include "state.hpp"

namespace al {
namespace {

// The groupdict-like dictionary of a match; `piece(i)` gives group i's text.
template <class F>
Ref match_dict(const grammar::Match& m, F&& piece) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return Ref();
    PyObject* const names[grammar::NGROUPS] = {
        G.n.g_ip,     G.n.g_date,       G.n.g_month, G.n.g_year,  G.n.g_day_time, G.n.g_method,
        G.n.g_request, G.n.g_status, G.n.g_body_bytes, G.n.g_refer, G.n.g_agent};
    for (int i = 0; i < grammar::NGROUPS; ++i) {
        Ref v = m.g[i].present() ? piece(m.g[i]) : Ref::borrow(Py_None);
        if (!v || PyDict_SetItem(d.get(), names[i], v.get()) < 0) return Ref();
    }
    return d;
}

// A match as the tests compare it: each group's text, or with `spans` its
// (start, end) pair (byte offsets for the strict path); None when absent.
template <class F>
Ref match_result(const grammar::Match& m, bool spans, F&& piece) {
    return match_dict(m, [&](const grammar::Span& s) {
        return spans ? Ref::steal(Py_BuildValue("(nn)", s.start, s.end)) : piece(s);
    });
}

PyObject* py_search(PyObject*, PyObject* args) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* line;
        int spans = 0, general = 0;
        if (!PyArg_ParseTuple(args, "U|pp:_search", &line, &spans, &general)) return nullptr;
        grammar::Match m;
        auto fn = general ? grammar::search_general : grammar::search;
        if (!fn(PyUnicode_KIND(line), PyUnicode_DATA(line), PyUnicode_GET_LENGTH(line), m)) Py_RETURN_NONE;
        return match_result(m, spans, [&](const grammar::Span& s) {
                   return Ref::steal(PyUnicode_Substring(line, s.start, s.end));
               }).release();
    });
}

PyObject* py_match_strict(PyObject*, PyObject* args) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* line;
        int spans = 0;
        if (!PyArg_ParseTuple(args, "U|p:_match_strict", &line, &spans)) return nullptr;
        Py_ssize_t n = 0;
        const char* u = PyUnicode_AsUTF8AndSize(line, &n);
        if (!u) return nullptr;
        grammar::Match m;
        if (!grammar::match_strict(u, std::size_t(n), m)) Py_RETURN_NONE;
        return match_result(m, spans, [&](const grammar::Span& s) {
                   return Ref::steal(PyUnicode_DecodeUTF8(u + s.start, s.end - s.start, "strict"));
               }).release();
    });
}

// The number of lines of a list of str that match: with `strict`, that the
// strict path accepts (on their UTF-8 form), else that `search` matches (with
// `general`, the general matcher alone). Lets the benchmarks time the matchers
// without a Python object per line.
PyObject* py_count_matches(PyObject*, PyObject* args) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* lines;
        int strict = 0, general = 0;
        if (!PyArg_ParseTuple(args, "O!|pp:_count_matches", &PyList_Type, &lines, &strict, &general)) return nullptr;
        auto fn = general ? grammar::search_general : grammar::search;
        Py_ssize_t count = 0;
        grammar::Match m;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
            PyObject* line = PyList_GET_ITEM(lines, i);
            if (!PyUnicode_Check(line)) {
                PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(line)->tp_name);
                return nullptr;
            }
            if (strict) {
                Py_ssize_t n = 0;
                const char* u = PyUnicode_AsUTF8AndSize(line, &n);
                if (!u) return nullptr;
                count += grammar::match_strict(u, std::size_t(n), m);
            } else {
                count += fn(PyUnicode_KIND(line), PyUnicode_DATA(line), PyUnicode_GET_LENGTH(line), m);
            }
        }
        return PyLong_FromSsize_t(count);
    });
}

PyMethodDef private_defs[] = {
    {"_search", py_search, METH_VARARGS,
     "_search(line, spans=False, general=False)\n--\n\n"
     "Private (tests): the native search of the default line pattern, as a groupdict-like dict "
     "(with spans: group name to (start, end)), or None; with general, without the strict "
     "shortcut for one-byte text."},
    {"_match_strict", py_match_strict, METH_VARARGS,
     "_match_strict(line, spans=False)\n--\n\n"
     "Private (tests): the strict-shape fast path on the UTF-8 form of a line without its line end, "
     "as a groupdict-like dict (with spans: byte offsets), or None."},
    {"_count_matches", py_count_matches, METH_VARARGS,
     "_count_matches(lines, strict=False, general=False)\n--\n\n"
     "Private (benchmarks): how many lines of a list of str the search (or the strict path, or the "
     "general matcher alone) matches."},
};

}  // namespace

int grammar_add_private(PyObject* m) { return add_functions(m, private_defs); }

}  // namespace al