// Module entry: multi-phase initialisation and the import-time steps, which
// install the public names in this order:
//   os re time requests math sys json traceback, IP, basedir, py, QQwry,
//   the twelve pattern fragments, parse_time, convertBytes, ipdicts,
//   AccessLog (database loaded into AccessLog._qqwry), readTxt, int_ip,
//   ip_int, readIpTxt, readIpListTxt, cIP, dazevJson, isInBtJson.
#include "state.hpp"

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
#endif

namespace al {

Globals G;

Ref module_attr(const char* name) { return getattr(G.module, name); }

int print(PyObject* text) {
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    PyObject* fn = builtins ? PyDict_GetItemString(builtins, "print") : nullptr;
    if (!fn) {
        PyErr_SetString(PyExc_RuntimeError, "print() is not available");
        return -1;
    }
    Ref r = call(fn, text);
    return r ? 0 : -1;
}

int add_function(PyObject* m, PyMethodDef* def, const char* name, PyObject** keep) {
    Ref modname = getattr(m, "__name__");
    if (!modname) return -1;
    Ref f = Ref::steal(PyCFunction_NewEx(def, nullptr, modname.get()));
    if (!f || PyModule_AddObjectRef(m, name ? name : def->ml_name, f.get()) < 0) return -1;
    if (keep) Py_XSETREF(*keep, f.release());
    return 0;
}

int add_functions(PyObject* m, PyMethodDef* defs, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (add_function(m, &defs[i]) < 0) return -1;
    return 0;
}

namespace {

const char kBaseDir[] = "/www/server/panel/plugin/quorrith";

int add(PyObject* m, const char* name, Ref value) {
    if (!value) return -1;
    return PyModule_AddObjectRef(m, name, value.get());
}

// `from <module> import <name>`, with the import error the statement gives.
Ref from_import(const char* module, const char* name) {
    Ref mod = Ref::steal(PyImport_ImportModule(module));
    if (!mod) return Ref();
    Ref value = getattr(mod.get(), name);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
    }
    return value;
}

int import_modules(PyObject* m) {
    static const char* const mods[] = {"os", "re", "time", "requests", "math", "sys", "json", "traceback"};
    for (const char* name : mods)
        if (add(m, name, Ref::steal(PyImport_ImportModule(name))) < 0) return -1;
    return 0;
}

// The shell command that installs IPy with the running interpreter's own
// installer: `<sys.executable> -m pip install IPy`, the path quoted for the
// shell, so that no `pip` is looked up through PATH. 1 with the command in
// `out`; 0 when the interpreter's path is unknown (sys.executable empty or
// None); -1 with an exception set.
int install_command(Ref& out) {
    Ref sys = module_attr("sys");
    if (!sys) return -1;
    Ref exe = getattr(sys.get(), "executable");
    if (!exe) return -1;
    if (!PyUnicode_Check(exe.get()) || PyUnicode_GET_LENGTH(exe.get()) == 0) return 0;
    Ref shlex = Ref::steal(PyImport_ImportModule("shlex"));
    if (!shlex) return -1;
    Ref quoted = call_method(shlex.get(), "quote", exe.get());
    if (!quoted) return -1;
    out = Ref::steal(PyUnicode_FromFormat("%U -m pip install IPy", quoted.get()));
    return out ? 1 : -1;
}

// IPy's IP class; when the package cannot be imported, try to install it and
// print what the installer printed, leaving `IP` undefined.
int import_ip(PyObject* m) {
    Ref ip = from_import("IPy", "IP");
    if (ip) return add(m, "IP", ip);
    PyErr_Clear();
    Ref os = module_attr("os");
    if (!os) return -1;
    Ref cmd;
    int known = install_command(cmd);
    if (known < 0) return -1;
    if (!known) {
        Ref msg = str("IPy is not installed and cannot be installed: the running "
                      "interpreter's path is unknown (sys.executable is empty)");
        return msg ? print(msg.get()) : -1;
    }
    Ref pipe = call_method(os.get(), "popen", cmd.get());
    if (!pipe) return -1;
    Ref out = call_method(pipe.get(), "read");
    if (!out) return -1;
    return print(out.get());
}

int import_reader(PyObject* m) {
    Ref cls = from_import("qqwry3", "QQwry");
    if (cls) return add(m, "QQwry", cls);
    PyErr_Clear();
    cls = from_import("qqwry", "QQwry");
    if (!cls || add(m, "QQwry", cls) < 0) return -1;
    Ref msg = str("import qqwry error");
    return msg ? print(msg.get()) : -1;
}

// Loads "qqwry.dat" of the plugin directory into AccessLog._qqwry.
int load_database(PyObject* m) {
    Ref os = module_attr("os");
    if (!os) return -1;
    Ref ospath = getattr(os.get(), "path");
    if (!ospath) return -1;
    Ref base = module_attr("basedir");
    if (!base) return -1;
    Ref name = str("qqwry.dat");
    if (!name) return -1;
    Ref full = call_method(ospath.get(), "join", base.get(), name.get());
    if (!full) return -1;
    Ref isfile = call_method(ospath.get(), "isfile", full.get());
    if (!isfile) return -1;
    int exists = PyObject_IsTrue(isfile.get());
    if (exists <= 0) return exists;
    Ref cls = Ref::steal(PyObject_GetAttrString(m, "QQwry"));
    if (!cls) {
        PyErr_Clear();
        return 0;
    }
    Ref reader = call(cls.get());
    if (!reader) return -1;
    if (PyObject_SetAttr(G.accesslog_type, G.n.qqwry, reader.get()) < 0) return -1;
    Ref done = call_method(reader.get(), "load_file", full.get());
    return done ? 0 : -1;
}

// Makes the table of names: 0, or -1 with an exception set.
int intern_names() {
    Names& n = G.n;
    struct Entry {
        PyObject** slot;
        const char* text;
    } entries[] = {
        {&n.k3xx, "3xx"}, {&n.k4xx, "4xx"}, {&n.k5xx, "5xx"}, {&n.qts, "qts"}, {&n.post, "post"},
        {&n.body_bytes, "body_bytes"}, {&n.ua, "ua"}, {&n.lasttime, "lasttime"}, {&n.ips, "ips"},
        {&n.body_bytes2, "body_bytes2"}, {&n.msg, "msg"}, {&n.path, "path"}, {&n.file, "file"},
        {&n.records, "records"}, {&n.p, "p"}, {&n.qqwry, "_qqwry"}, {&n.new_version, "new_version"},
        {&n.timeline, "timeline"},
        {&n.g_ip, "ip"}, {&n.g_date, "date"}, {&n.g_month, "month"}, {&n.g_year, "year"},
        {&n.g_day_time, "day_time"}, {&n.g_method, "method"}, {&n.g_request, "request"},
        {&n.g_status, "status"}, {&n.g_body_bytes, "body_bytes"}, {&n.g_refer, "refer"},
        {&n.g_agent, "agent"},
        {&n.ip_int, "ip_int"}, {&n.int_ip, "int_ip"}, {&n.readTxt, "readTxt"}, {&n.cIP, "cIP"}, {&n.IP, "IP"},
        {&n.os, "os"}, {&n.open, "open"}, {&n.re, "re"}, {&n.json, "json"}, {&n.traceback, "traceback"},
        {&n.print, "print"}, {&n.convertBytes, "convertBytes"}, {&n.readIpListTxt, "readIpListTxt"},
        {&n.dazevJson, "dazevJson"}, {&n.isInBtJson, "isInBtJson"},
        {&n.m_dict, "_cIP__dict"}, {&n.m_list, "_cIP__list"}, {&n.m_dict6, "_cIP__dict6"},
        {&n.m_list6, "_cIP__list6"},
        {&n.add, "add"}, {&n.len, "len"}, {&n.isfile, "isfile"}, {&n.sub, "sub"}, {&n.loads, "loads"},
        {&n.format_exc, "format_exc"}, {&n.items, "items"}, {&n.sort, "sort"}, {&n.key, "key"},
        {&n.reverse, "reverse"},
        {&n.empty, ""}, {&n.dash, "-"}, {&n.slash, "/"}, {&n.POST, "POST"}, {&n.colon, ":"}, {&n.star, "*"},
        {&n.zero, "0"}, {&n.dot, "."}, {&n.bar, "|"}, {&n.blank, " "}, {&n.read_mode, "r"},
        {&n.comment_pattern, "<!--[\\s\\S]*?-->"}, {&n.comment_open, "<!--"}, {&n.comment_close, "-->"},
        {&n.white, "white"}, {&n.black, "black"}, {&n.zhizhu, "zhizhu"},
    };
    for (auto& e : entries) {
        if (*e.slot) continue;
        *e.slot = PyUnicode_InternFromString(e.text);
        if (!*e.slot) return -1;
    }
    if (!n.istry_kw && !(n.istry_kw = Py_BuildValue("(s)", "istry"))) return -1;
    if (!n.one && !(n.one = PyLong_FromLong(1))) return -1;
    return 0;
}

int run_steps(PyObject* m) {
    if (intern_names() < 0) return -1;
    if (import_modules(m) < 0 || import_ip(m) < 0) return -1;
    if (add(m, "basedir", str(kBaseDir)) < 0) return -1;
    Ref sys = module_attr("sys");
    Ref vinfo = sys ? getattr(sys.get(), "version_info") : Ref();
    if (!vinfo || add(m, "py", Ref::steal(PySequence_List(vinfo.get()))) < 0) return -1;
    if (import_reader(m) < 0) return -1;
    if (analysis_add_values(m) < 0 || analysis_add_class(m) < 0) return -1;
    if (load_database(m) < 0) return -1;
    if (addrlists_add(m) < 0) return -1;
    if (grammar_add_private(m) < 0 || scan_add_private(m) < 0) return -1;
    return ranking_add_private(m);
}

PyObject* create_module(PyObject* spec, PyModuleDef*) {
    PyInterpreterState* interp = PyInterpreterState_Get();
    if (G.interp && G.interp != interp) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one "
                        "interpreter per process.");
        return nullptr;
    }
    if (G.module) {
#ifdef __SANITIZE_ADDRESS__
        // Handed this module object again (an import after the first, also
        // after a failed one), the interpreter drops the state marker it gave
        // the object at the first import without freeing it, and gives it a
        // new one (one byte, the interpreter's own, per such import). In the
        // sanitizer build that one block, and nothing else, is not reported
        // as lost.
        if (void* marker = PyModule_GetState(G.module)) __lsan_ignore_object(marker);
#endif
        return Py_NewRef(G.module);
    }
    Ref name = getattr(spec, "name");
    if (!name) return nullptr;
    PyObject* m = PyModule_NewObject(name.get());
    if (!m) return nullptr;
    G.module = Py_NewRef(m);
    G.interp = interp;
    return m;
}

int exec_module(PyObject* m) {
    return guard(-1, [&] {
        if (G.executed) {
            if (m == G.module) return 0;
            PyErr_SetString(PyExc_RuntimeError,
                            "Module 'accesslog' has already been imported. Re-initialisation is not "
                            "supported.");
            return -1;
        }
        if (m != G.module) {
            // A module object that did not come from our create slot.
            Py_XSETREF(G.module, Py_NewRef(m));
            G.interp = PyInterpreterState_Get();
        }
        if (run_steps(m) < 0) return -1;
        G.executed = true;
        return 0;
    });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef moduledef = {
    PyModuleDef_HEAD_INIT,
    "accesslog",
    "Analysis back end of an access-log viewer: per-address and per-path statistics of nginx "
    "access logs, firewall list marking, location lookup and update check.",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace al

PyMODINIT_FUNC PyInit_accesslog(void) {
    return PyModuleDef_Init(&al::moduledef);
}
