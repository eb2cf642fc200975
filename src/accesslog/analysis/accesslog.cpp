// The class AccessLog: construction and the method table.
#include "analysis/accesslog.hpp"
#include "analysis/native_scan.hpp"

#include <cstddef>

#include "analysis/values.hpp"
#include "lookups/lookups.hpp"
#include "ranking/ranking.hpp"
#include "state.hpp"

namespace al {
namespace {

int al_init(PyObject* o, PyObject* args, PyObject* kw) {
    return guard(-1, [&] {
        auto* self = reinterpret_cast<AccessLogObject*>(o);
        static const char* kwlist[] = {"path", "files", nullptr};
        // With no arguments, path is G.n.empty and the log is opened from that path.
        PyObject* path = G.n.empty;
        PyObject* files = Py_None;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "|OO:AccessLog", const_cast<char**>(kwlist), &path, &files))
            return -1;
        // path is stored first, so it is set even when opening the file fails afterwards.
        if (PyObject_SetAttr(o, G.n.path, path) < 0) return -1;
        int truth = PyObject_IsTrue(files);
        if (truth < 0) return -1;
        Ref file;
        // A true files value is itself the source of lines. A false one, None or an empty
        // sequence, makes the builtins' open(path) the source.
        if (truth) {
            file = Ref::borrow(files);
        } else {
            PyObject* builtins = PyEval_GetBuiltins();
            PyObject* open = builtins ? PyDict_GetItemString(builtins, "open") : nullptr;
            if (!open) {
                PyErr_SetString(PyExc_NameError, "name 'open' is not defined");
                return -1;
            }
            file = call(open, path);
            if (!file) return -1;
        }
        if (PyObject_SetAttr(o, G.n.file, file.get()) < 0) return -1;
        // opened holds only a file that this object opened itself, never the caller's files. When
        // __init__ runs again, Py_XSETREF releases any earlier one.
        Py_XSETREF(self->opened, truth ? nullptr : Py_NewRef(file.get()));
        // Each __init__ starts self.records as a fresh empty dict, discarding any earlier
        // statistics.
        Ref records = Ref::steal(PyDict_New());
        if (!records || PyObject_SetAttr(o, G.n.records, records.get()) < 0) return -1;
        Ref p = compile_line_pattern();
        if (!p) return -1;
        return PyObject_SetAttr(o, G.n.p, p.get());
    });
}

PyObject* al_ngx(PyObject* o, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"searchkey", nullptr};
    PyObject* key = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O:ngx", const_cast<char**>(kwlist), &key)) return nullptr;
    // ngx and ngx_path share scan; the last argument selects per-path rather than per-address
    // statistics.
    return guard<PyObject*>(nullptr, [&] { return scan(reinterpret_cast<AccessLogObject*>(o), key, false); });
}

PyObject* al_ngx_path(PyObject* o, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"searchkey", nullptr};
    PyObject* key = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O:ngx_path", const_cast<char**>(kwlist), &key)) return nullptr;
    return guard<PyObject*>(nullptr, [&] { return scan(reinterpret_cast<AccessLogObject*>(o), key, true); });
}

int al_traverse(PyObject* o, visitproc visit, void* arg) {
    auto* self = reinterpret_cast<AccessLogObject*>(o);
    // The type is visited because instances of a heap type hold a reference to it.
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(self->dict);
    Py_VISIT(self->opened);
    return 0;
}

int al_clear(PyObject* o) {
    auto* self = reinterpret_cast<AccessLogObject*>(o);
    Py_CLEAR(self->dict);
    Py_CLEAR(self->opened);
    return 0;
}

void al_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    // Untracked before clearing, so the collector never visits a half-cleared object. The type is
    // released last because tp_free still reads it.
    PyObject_GC_UnTrack(o);
    al_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

PyMethodDef methods[] = {
    {"ngx_path", function_cast(al_ngx_path), METH_VARARGS | METH_KEYWORDS,
     "ngx_path($self, searchkey=None)\n--\n\nPer-path statistics of the log, added to self.records."},
    {"ngx", function_cast(al_ngx), METH_VARARGS | METH_KEYWORDS,
     "ngx($self, searchkey=None)\n--\n\nPer-address statistics of the log, added to self.records."},
    {"sort_path", function_cast(accesslog_sort_path), METH_VARARGS | METH_KEYWORDS,
     "sort_path($self, isMsg=0)\n--\n\nPaths ranked by hits, each with its frequent addresses."},
    {"sort", function_cast(accesslog_sort), METH_VARARGS | METH_KEYWORDS,
     "sort($self, key=None, isMsg=0)\n--\n\nAddresses ranked by a statistic, optionally marked from the "
     "firewall lists."},
    {"get_version", function_cast(accesslog_get_version), METH_NOARGS | METH_CLASS,
     "get_version($cls)\n--\n\nThe update server's version document, fetched until a true answer arrived."},
    {"getIpInfo", function_cast(accesslog_getIpInfo), METH_VARARGS | METH_KEYWORDS | METH_CLASS,
     "getIpInfo($cls, ip, cache={})\n--\n\nLocation text of an address from the loaded database, cached."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(AccessLogObject, dict), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_getset, instance_dict_getset},
    {Py_tp_init, reinterpret_cast<void*>(al_init)},
    {Py_tp_traverse, reinterpret_cast<void*>(al_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(al_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(al_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_members, members},
    {Py_tp_doc, const_cast<char*>("AccessLog(path='', files=None)\n--\n\n"
                                  "Analyser of one nginx access log (a file path, or an iterable of lines).")},
    {0, nullptr},
};

PyType_Spec spec = {
    "accesslog.AccessLog",
    sizeof(AccessLogObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    slots,
};

}  // namespace

int analysis_add_class(PyObject* m) {
    Ref type = Ref::steal(PyType_FromModuleAndSpec(m, &spec, nullptr));
    if (!type) return -1;
    // new_version, qqwry and timeline start as class attributes set to None.
    if (PyObject_SetAttr(type.get(), G.n.new_version, Py_None) < 0) return -1;
    if (PyObject_SetAttr(type.get(), G.n.qqwry, Py_None) < 0) return -1;
    if (PyObject_SetAttr(type.get(), G.n.timeline, Py_None) < 0) return -1;
    // The lookup and native scan helpers are set up before the type is recorded or published, so a
    // failure leaves no AccessLog on the module.
    if (lookups_init() < 0) return -1;
    if (scan_native_init() < 0) return -1;
    // G.accesslog_type keeps its own reference, and PyModule_AddObjectRef adds another without
    // stealing the local one.
    Py_XSETREF(G.accesslog_type, Py_NewRef(type.get()));
    return PyModule_AddObjectRef(m, "AccessLog", type.get());
}

}  // namespace al
