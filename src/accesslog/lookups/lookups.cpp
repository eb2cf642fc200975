// Class-level lookups of AccessLog: the location lookup with its shared
// default cache, and the update check.
#include "lookups/lookups.hpp"

#include "state.hpp"

#ifndef ACCESSLOG_UPDATE_HOST
#error "ACCESSLOG_UPDATE_HOST must be defined (CMake cache variable of the same name)"
#endif

namespace al {

namespace {

// The default cache of getIpInfo: one dictionary, created while the class is
// built and shared by every call that passes no cache of its own. It lives as
// long as the module (never released).
PyObject* default_cache = nullptr;

const char kUpdateHost[] = ACCESSLOG_UPDATE_HOST;
const char kVersionPath[] = "/quorrith/version.json";
// How long the update check waits for the server (seconds).
constexpr long kVersionTimeout = 3;
const char kUserAgent[] =
    "Mozilla/5.0 (Windows NT 6.1; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/65.0.3325.146 Safari/537.36";

// The reader's answer as it is stored: lists and tuples joined by one space,
// anything else unchanged.
Ref stored_answer(Ref answer) {
    if (!PyList_Check(answer.get()) && !PyTuple_Check(answer.get())) return answer;
    Ref sep = str(" ");
    if (!sep) return Ref();
    return Ref::steal(PyUnicode_Join(sep.get(), answer.get()));
}

// The request and its decoding; null with an error set when any step fails.
Ref fetch_version_document() {
    Ref requests = module_attr("requests");
    if (!requests) return Ref();
    Ref get = getattr(requests.get(), "get");
    if (!get) return Ref();
    Ref url = Ref::steal(PyUnicode_FromFormat("http://%s%s", kUpdateHost, kVersionPath));
    Ref headers = Ref::steal(Py_BuildValue("{s:s,s:s}", "Host", kUpdateHost, "User-Agent", kUserAgent));
    if (!url || !headers) return Ref();
    Ref args = Ref::steal(PyTuple_Pack(1, url.get()));
    Ref kw = Ref::steal(PyDict_New());
    Ref timeout = integer(kVersionTimeout);
    if (!args || !kw || !timeout) return Ref();
    if (PyDict_SetItemString(kw.get(), "headers", headers.get()) < 0 ||
        PyDict_SetItemString(kw.get(), "timeout", timeout.get()) < 0)
        return Ref();
    Ref reply = Ref::steal(PyObject_Call(get.get(), args.get(), kw.get()));
    if (!reply) return Ref();
    return call_method(reply.get(), "json");
}

}  // namespace

int lookups_init() {
    if (default_cache) return 0;
    default_cache = PyDict_New();
    return default_cache ? 0 : -1;
}

PyObject* accesslog_getIpInfo(PyObject* cls, PyObject* args, PyObject* kw) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kwlist[] = {"ip", "cache", nullptr};
        PyObject* ip;
        PyObject* cache = default_cache;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O:getIpInfo", const_cast<char**>(kwlist), &ip, &cache))
            return nullptr;
        if (!cache) {
            PyErr_SetString(PyExc_RuntimeError, "getIpInfo: the default cache was not created");
            return nullptr;
        }
        Ref reader = getattr(cls, G.n.qqwry);
        if (!reader) return nullptr;
        if (reader.get() == Py_None) Py_RETURN_NONE;
        int known = PySequence_Contains(cache, ip);
        if (known < 0) return nullptr;
        if (!known) {
            // The database holds IPv4 ranges only, and the reader fails on
            // text with ":": an IPv6 address gets the answer of an address
            // the database does not hold (None), without asking the reader.
            int v6 = 0;
            if (PyUnicode_Check(ip)) {
                Py_ssize_t colon = PyUnicode_FindChar(ip, ':', 0, PyUnicode_GET_LENGTH(ip), 1);
                if (colon == -2) return nullptr;
                v6 = colon >= 0;
            }
            Ref answer = v6 ? Ref::borrow(Py_None) : call_method(reader.get(), "lookup", ip);
            if (!answer) return nullptr;
            Ref value = stored_answer(std::move(answer));
            if (!value || PyObject_SetItem(cache, ip, value.get()) < 0) return nullptr;
        }
        return PyObject_GetItem(cache, ip);
    });
}

PyObject* accesslog_get_version(PyObject* cls, PyObject*) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        Ref current = getattr(cls, G.n.new_version);
        if (!current) return nullptr;
        int answered = PyObject_IsTrue(current.get());
        if (answered < 0) return nullptr;
        if (answered) return current.release();
        // Every failure of the check is discarded silently: it only means that
        // there is no answer yet. Interruptions (KeyboardInterrupt, SystemExit
        // and the other exceptions outside Exception) are let through.
        Ref doc = fetch_version_document();
        if (!doc || PyObject_SetAttr(cls, G.n.new_version, doc.get()) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
            PyErr_Clear();
        }
        return PyObject_GetAttr(cls, G.n.new_version);
    });
}

}  // namespace al
