// The panel firewall's rule files: dazevJson reads one, isInBtJson tests an
// address key against its rules.
#include "addrlists/addrlists.hpp"

namespace al {
namespace addr {

namespace {

// A missing file gives an empty list. Otherwise the whole text goes to loads of the module's
// current json global, so whatever that returns is the result.
PyObject* py_dazev_json(PyObject*, PyObject* path) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        Ref text;
        int found = read_text_file(path, text);
        if (found < 0) return nullptr;
        if (!found) return PyList_New(0);
        Ref json = global(G.n.json);
        if (!json) return nullptr;
        Ref loads = getattr(json.get(), G.n.loads);
        if (!loads) return nullptr;
        return call(loads.get(), text.get()).release();
    });
}

// Item i of a rule, as rule[i].
Ref rule_item(PyObject* rule, Py_ssize_t i) {
    // The fast path covers exact lists with the index in range. A short list, or any other type,
    // goes through rule[i], which raises as the host would.
    if (PyList_CheckExact(rule) && i < PyList_GET_SIZE(rule)) return Ref::borrow(PyList_GET_ITEM(rule, i));
    Ref index = Ref::steal(PyLong_FromSsize_t(i));
    if (!index) return Ref();
    return Ref::steal(PyObject_GetItem(rule, index.get()));
}

// rule[0] <= ip2 <= rule[1]: 1, 0, or -1 with an error.
int rule_holds(PyObject* rule, PyObject* ip2) {
    Ref low = rule_item(rule, 0);
    if (!low) return -1;
    int above = PyObject_RichCompareBool(low.get(), ip2, Py_LE);
    // When low > ip2, or when the comparison fails, rule[1] is never read.
    if (above <= 0) return above;
    Ref high = rule_item(rule, 1);
    if (!high) return -1;
    return PyObject_RichCompareBool(ip2, high.get(), Py_LE);
}

PyObject* py_is_in_bt_json(PyObject*, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"ip2", "L", nullptr};
    PyObject *ip2, *rules;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:isInBtJson", const_cast<char**>(kwlist), &ip2, &rules))
        return nullptr;
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        Ref it = Ref::steal(PyObject_GetIter(rules));
        if (!it) return nullptr;
        for (;;) {
            Ref rule = Ref::steal(PyIter_Next(it.get()));
            if (!rule) {
                if (PyErr_Occurred()) return nullptr;
                // When no rule holds, the result is None. The first rule that holds returns 1 at
                // once, and later rules are not read.
                Py_RETURN_NONE;
            }
            int r = rule_holds(rule.get(), ip2);
            if (r < 0) return nullptr;
            if (r) return PyLong_FromLong(1);
        }
    });
}

}  // namespace

PyMethodDef dazev_json_def = {"dazevJson", function_cast(py_dazev_json), METH_O,
                              "dazevJson(path, /)\n--\n\nThe parsed content of a rule file; an empty list when "
                              "the file is absent."};
PyMethodDef is_in_bt_json_def = {"isInBtJson", function_cast(py_is_in_bt_json), METH_VARARGS | METH_KEYWORDS,
                                 "isInBtJson(ip2, L)\n--\n\n1 when some rule [low, high] of L holds the address "
                                 "key ip2 (bounds included), else None."};

}  // namespace addr
}  // namespace al
