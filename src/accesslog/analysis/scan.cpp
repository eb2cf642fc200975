// Entry of both scans: chooses between the native scan and the line-by-line one.
#include "analysis/scan.hpp"

#include "analysis/accesslog.hpp"
#include "state.hpp"

namespace al {

PyObject* scan(AccessLogObject* self, PyObject* searchkey, bool by_path) {
    PyObject* o = reinterpret_cast<PyObject*>(self);
    SearchKey sk;
    if (sk.init(searchkey, by_path) < 0) return nullptr;
    Ref file = getattr(o, G.n.file);
    if (!file) return nullptr;
    Ref p = getattr(o, G.n.p);
    if (!p) return nullptr;
    Ref records = getattr(o, G.n.records);
    if (!records) return nullptr;
    Ref done = Ref::steal(scan_slow(file.get(), p.get(), sk, by_path, records.get()));
    if (!done) return nullptr;
    return PyObject_GetAttr(o, G.n.records);
}

}  // namespace al
