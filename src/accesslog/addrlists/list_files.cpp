// The list-file readers: readTxt (entries of a list file), readIpTxt (one
// dictionary key per address) and readIpListTxt (an address set).
#include "addrlists/addrlists.hpp"

namespace al {
namespace addr {

namespace {

// The entries of the comment-free text of a list file: each line up to its
// first "#", stripped, when not empty.
Ref entries_of(PyObject* text) {
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return Ref();
    // A text that is not a str, such as what a replaced re.sub may return, is cut the same way
    // through its own methods: line.split('#')[0].strip() for each piece of text.split('\n'), kept
    // when true.
    if (!PyUnicode_Check(text)) {
        // Not a str: the same steps through the object's own methods.
        Ref lines = call_method(text, "split", Ref::steal(PyUnicode_FromOrdinal('\n')).get());
        if (!lines) return Ref();
        Ref it = Ref::steal(PyObject_GetIter(lines.get()));
        if (!it) return Ref();
        Ref hash = Ref::steal(PyUnicode_FromOrdinal('#'));
        Ref zero = integer(0);
        if (!hash || !zero) return Ref();
        for (;;) {
            Ref line = Ref::steal(PyIter_Next(it.get()));
            if (!line) break;
            Ref parts = call_method(line.get(), "split", hash.get());
            if (!parts) return Ref();
            Ref head = Ref::steal(PyObject_GetItem(parts.get(), zero.get()));
            if (!head) return Ref();
            Ref entry = call_method(head.get(), "strip");
            if (!entry) return Ref();
            int keep = PyObject_IsTrue(entry.get());
            if (keep < 0 || (keep && PyList_Append(out.get(), entry.get()) < 0)) return Ref();
        }
        // A null from PyIter_Next means either the end of the lines or an error; only an error set
        // makes the result null.
        return PyErr_Occurred() ? Ref() : out;
    }
    Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_ssize_t start = 0;
    // `start <= n` also visits the piece after the last newline. For "a\n" (n = 2), the first pass
    // yields "a" and the second pass the empty piece from 2 to 2, which is dropped; start then
    // becomes 3 and the loop ends.
    while (start <= n) {
        Py_ssize_t end = start;
        while (end < n && PyUnicode_READ(kind, data, end) != '\n') ++end;
        Py_ssize_t stop = start;
        while (stop < end && PyUnicode_READ(kind, data, stop) != '#') ++stop;
        // Trims the whitespace that str.strip() without arguments removes, including the '\r' of a
        // CRLF line.
        Py_ssize_t b = start, e = stop;
        while (b < e && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, b))) ++b;
        while (e > b && Py_UNICODE_ISSPACE(PyUnicode_READ(kind, data, e - 1))) --e;
        if (e > b) {
            Ref entry = Ref::steal(PyUnicode_Substring(text, b, e));
            if (!entry || PyList_Append(out.get(), entry.get()) < 0) return Ref();
        }
        // Steps past the newline; after the last line end equals n, so start becomes n + 1 and the
        // loop stops.
        start = end + 1;
    }
    return out;
}

// The elements of one entry: a leading "(" drops the first and the last
// character; "|" separates elements.
Ref elements_of(PyObject* entry) {
    // e starts as the entry itself and is replaced only when the entry opens with "(".
    Ref e = Ref::borrow(entry);
    Ref paren = Ref::steal(PyUnicode_FromOrdinal('('));
    if (!paren) return Ref();
    int group;
    if (PyUnicode_CheckExact(entry)) {
        // Direction -1 tests the start of the string, as str.startswith does, without calling a
        // method.
        Py_ssize_t r = PyUnicode_Tailmatch(entry, paren.get(), 0, PY_SSIZE_T_MAX, -1);
        if (r < 0) return Ref();
        group = r > 0;
    } else {
        Ref r = call_method(entry, "startswith", paren.get());
        group = r ? PyObject_IsTrue(r.get()) : -1;
    }
    if (group < 0) return Ref();
    if (group) {
        e = Ref::steal(PySequence_GetSlice(entry, 1, -1));
        if (!e) return Ref();
    }
    int bars = PySequence_Contains(e.get(), G.n.bar);
    if (bars < 0) return Ref();
    // Without a "|", the one element is handed back in a one-item list and no split is made.
    if (!bars) {
        Ref single = Ref::steal(PyList_New(1));
        // When the list cannot be made, single is null with the error set, and that null is
        // returned.
        if (single) PyList_SET_ITEM(single.get(), 0, e.release());
        return single;
    }
    if (PyUnicode_CheckExact(e.get())) return Ref::steal(PyUnicode_Split(e.get(), G.n.bar, -1));
    return call_method(e.get(), "split", G.n.bar);
}

// The list-file entries through the module's readTxt as it stands.
Ref call_read_txt(PyObject* path) { return call_global(G.n.readTxt, orig.readTxt, read_txt, path); }

Ref strip_any(PyObject* s) {
    if (PyUnicode_CheckExact(s)) return strip(s);
    return call_method(s, "strip");
}

// Every key gets the value G.n.one. An exact dict is written directly; any other mapping goes
// through its own __setitem__.
int store(PyObject* d, PyObject* key) {
    if (PyDict_CheckExact(d)) return PyDict_SetItem(d, key, G.n.one);
    return PyObject_SetItem(d, key, G.n.one);
}

// Whether `count` is above the expansion bound: 1, 0, or -1 with an error.
int too_many(PyObject* count) {
    Ref limit = integer(kMaxExpansion);
    if (!limit) return -1;
    // A rich comparison, so counts that are not plain integers are bounded by the same rule.
    return PyObject_RichCompareBool(count, limit.get(), Py_GT);
}

// One key per address from first to last (ip_int of the stripped ends).
int expand_range(PyObject* d, PyObject* first, PyObject* second) {
    Ref a = strip_any(first);
    if (!a) return -1;
    // Each end goes through the module's ip_int as it stands, so a replaced ip_int decides what
    // the ends mean.
    Ref lo = call_ip_int(a.get());
    if (!lo) return -1;
    Ref b = strip_any(second);
    if (!b) return -1;
    Ref hi = call_ip_int(b.get());
    if (!hi) return -1;
    long long l, h;
    int ol = 0, oh = 0;
    // The C loop is used only when both ends are exact ints that fit in a long long; everything
    // else takes the generic path below.
    bool native = PyLong_CheckExact(lo.get()) && PyLong_CheckExact(hi.get());
    if (native) {
        l = PyLong_AsLongLongAndOverflow(lo.get(), &ol);
        h = PyLong_AsLongLongAndOverflow(hi.get(), &oh);
        if (PyErr_Occurred()) return -1;
        native = !ol && !oh;
    }
    if (native) {
        if (h < l) return 0;
        unsigned long long span = static_cast<unsigned long long>(h) - static_cast<unsigned long long>(l);
        if (span >= static_cast<unsigned long long>(kMaxExpansion)) return 0;  // refused
        // int_ip is looked up once per range. While it is still the module's own function,
        // dotted_quad of the low 32 bits gives the same text without a call per address.
        Ref int_ip = global(G.n.int_ip);
        if (!int_ip) return -1;
        bool own = int_ip.get() == orig.int_ip;
        // The loop leaves after storing h instead of testing i <= h, so h = LLONG_MAX cannot push
        // i past the largest long long.
        for (long long i = l;; ++i) {
            Ref key;
            if (own) {
                key = dotted_quad(static_cast<std::uint32_t>(static_cast<unsigned long long>(i)));
            } else {
                Ref iv = integer(i);
                if (!iv) return -1;
                key = call(int_ip.get(), iv.get());
            }
            if (!key || store(d, key.get()) < 0) return -1;
            if (i == h) break;
        }
        return 0;
    }
    // Values that are not plain integers: count = hi - lo + 1, then range().
    Ref diff = Ref::steal(PyNumber_Subtract(hi.get(), lo.get()));
    if (!diff) return -1;
    Ref count = Ref::steal(PyNumber_Add(diff.get(), G.n.one));
    if (!count) return -1;
    int over = too_many(count.get());
    // A count that is too large makes the element add nothing, with no error. Only a failed
    // comparison returns -1.
    if (over != 0) return over < 0 ? -1 : 0;
    Ref end = Ref::steal(PyNumber_Add(hi.get(), G.n.one));
    if (!end) return -1;
    // range(lo, hi + 1) through the host, so the ends must be integers or define __index__.
    Ref r = call(reinterpret_cast<PyObject*>(&PyRange_Type), lo.get(), end.get());
    if (!r) return -1;
    Ref it = Ref::steal(PyObject_GetIter(r.get()));
    if (!it) return -1;
    for (;;) {
        Ref i = Ref::steal(PyIter_Next(it.get()));
        if (!i) return PyErr_Occurred() ? -1 : 0;
        Ref key = call_int_ip(i.get());
        if (!key || store(d, key.get()) < 0) return -1;
    }
}

// One key per address of IP(element), when it has no more than the bound.
int expand_network(PyObject* d, PyObject* element) {
    // IP is resolved as a module global at each call, so a replaced IP class is the one used.
    Ref cls = global(G.n.IP);
    if (!cls) return -1;
    Ref net = call(cls.get(), element);
    if (!net) return -1;
    // The object's own len() also works for networks too large for len().
    Ref count;
    Ref len = getattr(net.get(), G.n.len);
    if (len) {
        count = call(len.get());
    } else if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        Py_ssize_t n = PyObject_Size(net.get());
        if (n >= 0) count = Ref::steal(PyLong_FromSsize_t(n));
    }
    if (!count) return -1;
    int over = too_many(count.get());
    if (over != 0) return over < 0 ? -1 : 0;
    Ref it = Ref::steal(PyObject_GetIter(net.get()));
    if (!it) return -1;
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) return PyErr_Occurred() ? -1 : 0;
        // Each address of the network is keyed by its str() text.
        Ref key = Ref::steal(PyObject_Str(item.get()));
        if (!key || store(d, key.get()) < 0) return -1;
    }
}

// One element of readIpTxt. Errors of the element itself are discarded.
int ip_txt_element(PyObject* d, PyObject* element) {
    int range = PySequence_Contains(element, G.n.dash);
    if (range < 0) return -1;
    if (range) {
        Ref one = integer(1);
        if (!one) return -1;
        Ref parts = PyUnicode_CheckExact(element) ? Ref::steal(PyUnicode_Split(element, G.n.dash, 1))
                                                  : call_method(element, "split", G.n.dash, one.get());
        if (!parts) return -1;
        Ref first = Ref::steal(PySequence_GetItem(parts.get(), 0));
        if (!first) return -1;
        Ref second = Ref::steal(PySequence_GetItem(parts.get(), 1));
        if (!second) return -1;
        // An element that fails to expand, for example one with unreadable ends, is dropped and
        // the rest of the file goes on. Errors in splitting the element still propagate.
        if (expand_range(d, first.get(), second.get()) < 0) PyErr_Clear();
        return 0;
    }
    if (expand_network(d, element) < 0) PyErr_Clear();
    return 0;
}

// Runs `each(element)` for every element of every entry in order.
template <class F>
int for_each_element(PyObject* entries, F&& each) {
    Ref it = Ref::steal(PyObject_GetIter(entries));
    if (!it) return -1;
    for (;;) {
        Ref entry = Ref::steal(PyIter_Next(it.get()));
        if (!entry) return PyErr_Occurred() ? -1 : 0;
        // Each entry is first cut into its "|" elements, so one line can hold several ranges or
        // networks.
        Ref elements = elements_of(entry.get());
        if (!elements) return -1;
        Ref eit = Ref::steal(PyObject_GetIter(elements.get()));
        if (!eit) return -1;
        for (;;) {
            Ref element = Ref::steal(PyIter_Next(eit.get()));
            if (!element) {
                if (PyErr_Occurred()) return -1;
                break;
            }
            // A -1 from the callback stops every remaining entry and element.
            if (each(element.get()) < 0) return -1;
        }
    }
}

PyObject* py_read_txt(PyObject*, PyObject* path) {
    return guard<PyObject*>(nullptr, [&] { return read_txt(path).release(); });
}

PyObject* py_read_ip_txt(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"path", "d", nullptr};
    PyObject* path;
    PyObject* d = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O:readIpTxt", const_cast<char**>(kwlist), &path, &d))
        return nullptr;
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        // The entries come through the module's readTxt as it stands, so a replaced readTxt feeds
        // this reader.
        Ref entries = call_read_txt(path);
        if (!entries) return nullptr;
        int any = PyObject_IsTrue(entries.get());
        if (any < 0) return nullptr;
        // With no entries, a new empty dict is returned, even when d was given.
        if (!any) return PyDict_New();
        // Without a d, a new dict is filled. Otherwise the keys go into d itself, and d is what is
        // returned.
        Ref target = d == Py_None ? Ref::steal(PyDict_New()) : Ref::borrow(d);
        if (!target) return nullptr;
        int r = for_each_element(entries.get(), [&](PyObject* e) { return ip_txt_element(target.get(), e); });
        return r < 0 ? nullptr : target.release();
    });
}

PyObject* py_read_ip_list_txt(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"path", "d", nullptr};
    PyObject* path;
    PyObject* d = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O:readIpListTxt", const_cast<char**>(kwlist), &path, &d))
        return nullptr;
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        Ref entries = call_read_txt(path);
        if (!entries) return nullptr;
        Ref target;
        if (d == Py_None) {
            // With no d, a fresh set is made by calling the module's current cIP with no
            // arguments.
            Ref cls = global(G.n.cIP);
            if (!cls) return nullptr;
            target = call(cls.get());
        } else {
            target = Ref::borrow(d);
        }
        if (!target) return nullptr;
        int r = for_each_element(entries.get(), [&](PyObject* e) {
            // Slot 0 is left free for PY_VECTORCALL_ARGUMENTS_OFFSET. target is the receiver and e
            // the one positional argument, and G.n.one is passed under the single keyword named by
            // G.n.istry_kw.
            PyObject* argv[] = {nullptr, target.get(), e, G.n.one};
            Ref done = Ref::steal(
                PyObject_VectorcallMethod(G.n.add, argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, G.n.istry_kw));
            if (done) return 0;
            // A refused element has its traceback printed and cleared, and reading goes on. Only a
            // failure to print stops the whole call.
            return print_raised_traceback();
        });
        return r < 0 ? nullptr : target.release();
    });
}

}  // namespace

Ref read_txt(PyObject* path) {
    Ref text;
    int found = read_text_file(path, text);
    if (found < 0) return Ref();
    // A path that is not a regular file reads as no entries, not as an error.
    if (!found) return Ref::steal(PyList_New(0));
    Ref re = global(G.n.re);
    if (!re) return Ref();
    Ref sub = getattr(re.get(), G.n.sub);
    if (!sub) return Ref();
    // Comments are removed natively only when the module's re and its sub are still the objects
    // seen at import and the text is an exact str. Otherwise the current re.sub is called with the
    // comment pattern.
    Ref cleaned = re.get() == orig.re && sub.get() == orig.re_sub && PyUnicode_CheckExact(text.get())
                      ? remove_html_comments(text.get())
                      : call(sub.get(), G.n.comment_pattern, G.n.blank, text.get());
    if (!cleaned) return Ref();
    return entries_of(cleaned.get());
}

// The host's regular expression engine takes time quadratic in the number of
// "<!--" without a "-->" after them (each one is tried to the end of the
// text). The same replacement in one pass: at the first "<!--" from where the
// last comment ended, the comment runs to the first "-->" that begins after
// the opener; when there is none, no later "<!--" can have one either, and
// the rest of the text stays as it is.
Ref remove_html_comments(PyObject* text) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Ref pieces;
    Py_ssize_t done = 0;  // where the text after the last comment begins
    for (;;) {
        // PyUnicode_Find returns -2 with an error set, and -1 when there is no opener from done
        // onward.
        Py_ssize_t open = PyUnicode_Find(text, G.n.comment_open, done, n, 1);
        if (open == -2) return Ref();
        if (open < 0) break;
        // The closer is searched only after the whole opener, so in "<!-->x-->" the "-->" that
        // overlaps the opener does not end the comment; the comment ends at the second one.
        Py_ssize_t close = PyUnicode_Find(text, G.n.comment_close, open + PyUnicode_GET_LENGTH(G.n.comment_open), n, 1);
        if (close == -2) return Ref();
        if (close < 0) break;
        // The pieces list is made only when a first complete comment is found.
        if (!pieces && !(pieces = Ref::steal(PyList_New(0)))) return Ref();
        Ref before = Ref::steal(PyUnicode_Substring(text, done, open));
        if (!before || PyList_Append(pieces.get(), before.get()) < 0) return Ref();
        done = close + PyUnicode_GET_LENGTH(G.n.comment_close);
    }
    // When there are no comments, the same str is returned as a new reference, not a copy.
    if (!pieces) return Ref::borrow(text);
    Ref rest = Ref::steal(PyUnicode_Substring(text, done, n));
    if (!rest || PyList_Append(pieces.get(), rest.get()) < 0) return Ref();
    // Joining with the blank puts one blank where each comment was: "a<!--x-->b" gives "a b", and
    // "a<!--x--><!--y-->b" gives ["a", "", "b"], which becomes "a  b", as re.sub would produce.
    return Ref::steal(PyUnicode_Join(G.n.blank, pieces.get()));
}

PyMethodDef read_txt_def = {"readTxt", function_cast(py_read_txt), METH_O,
                            "readTxt(path, /)\n--\n\nThe entries of a list file: its lines without HTML and "
                            "'#' comments, stripped, empty ones left out."};
PyMethodDef read_ip_txt_def = {
    "readIpTxt", function_cast(py_read_ip_txt), METH_VARARGS | METH_KEYWORDS,
    "readIpTxt(path, d=None)\n--\n\nA dictionary with one key per address of a list file's ranges and "
    "networks (elements of more than 1048576 addresses are skipped)."};
PyMethodDef read_ip_list_txt_def = {"readIpListTxt", function_cast(py_read_ip_list_txt), METH_VARARGS | METH_KEYWORDS,
                                    "readIpListTxt(path, d=None)\n--\n\nThe address set (cIP) of a list file; "
                                    "the traceback of each refused element is printed."};

}  // namespace addr
}  // namespace al
