// Process-wide state of the module: it can only live in one interpreter, so
// the objects it needs at call time are kept here, created once at import.
#pragma once
#include "py.hpp"

#include <cstddef>

namespace al {

// The texts the module's code uses, interned once at import (one table:
// see intern_names in module.cpp).
struct Names {
    // Record keys.
    PyObject *k3xx, *k4xx, *k5xx, *qts, *post, *body_bytes, *ua, *lasttime, *ips, *body_bytes2, *msg;
    // Instance and class attributes.
    PyObject *path, *file, *records, *p, *qqwry, *new_version, *timeline;
    // Match group names.
    PyObject *g_ip, *g_date, *g_month, *g_year, *g_day_time, *g_method, *g_request, *g_status,
        *g_body_bytes, *g_refer, *g_agent;
    // Module attributes and builtins looked up when a function runs.
    PyObject *ip_int, *int_ip, *readTxt, *cIP, *IP, *os, *open, *re, *json, *traceback, *print, *convertBytes,
        *readIpListTxt, *dazevJson, *isInBtJson;
    // The private members of a cIP, as the host names them.
    PyObject *m_dict, *m_list, *m_dict6, *m_list6;
    // Method and attribute names.
    PyObject *add, *len, *isfile, *sub, *loads, *format_exc, *items, *sort, *key, *reverse;
    // Short texts.
    PyObject *empty, *dash, *slash, *POST, *colon, *star, *zero, *dot, *bar, *blank, *read_mode,
        *comment_pattern, *comment_open, *comment_close, *white, *black, *zhizhu;
    // ("istry",): keyword names of the call add(element, istry=1).
    PyObject* istry_kw;
    // The integer 1.
    PyObject* one;
};

struct Globals {
    PyObject* module = nullptr;  // the one module object (owned)
    PyInterpreterState* interp = nullptr;
    bool executed = false;
    Names n{};
    PyObject* accesslog_type = nullptr;  // owned
    PyObject* cip_type = nullptr;        // owned
    PyObject* parse_time_fn = nullptr;   // the module's own parse_time (owned)
    PyObject* convert_bytes_fn = nullptr; // the module's own convertBytes (owned)
    // The host's signal-handler table as `_signal` shows it (owned; null when not found).
    PyObject* getsignal = nullptr;
    PyObject* default_int_handler = nullptr;
    long nsig = 0;
};

extern Globals G;

// The module attribute `name` as it stands now (new reference; NameError-like
// AttributeError when it is missing).
Ref module_attr(const char* name);

// Import-time steps of the subsystems, each adding its names to the module.
int analysis_add_values(PyObject* m);   // fragments, parse_time, convertBytes, ipdicts
int analysis_add_class(PyObject* m);    // class AccessLog
int addrlists_add(PyObject* m);         // readTxt ... isInBtJson, cIP
// Private helpers for the tests, added last (names start with "_").
int grammar_add_private(PyObject* m);  // the matchers
int scan_add_private(PyObject* m);     // the native scan's limits and allocation faults
int ranking_add_private(PyObject* m);  // the firewall lists the marking reads

// Adds a module-level function for `def`, under `name` (by default the
// function's own), keeping a reference to it in *keep when given.
int add_function(PyObject* m, PyMethodDef* def, const char* name = nullptr, PyObject** keep = nullptr);
// Adds a module-level function for each entry of `defs`.
int add_functions(PyObject* m, PyMethodDef* defs, std::size_t n);
template <std::size_t N>
int add_functions(PyObject* m, PyMethodDef (&defs)[N]) {
    return add_functions(m, defs, N);
}

}  // namespace al
