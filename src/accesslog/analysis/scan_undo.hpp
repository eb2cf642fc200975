// The undo log of a write into the records.
#pragma once
#include "analysis/scan_limits.hpp"
#include "py.hpp"

#include <cstddef>
#include <new>
#include <vector>

namespace al::native {

// What a write changed in the records' dictionaries, so that it can be undone:
// each (dictionary, key) with the value it held before, or none. Room for
// every change is made before the write starts; undoing puts back values under
// keys that are there (or takes out keys that were added), which needs no memory.
class Undo {
public:
    Undo() = default;
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;
    ~Undo() { commit(); }
    // False (MemoryError set) when there is no room.
    bool begin(std::size_t n) {
        commit();
        try {
            cxx_fault();
            ops_.reserve(n);
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            return false;
        }
        on_ = true;
        return true;
    }
    // Before d[key] is set.
    void note(PyObject* d, PyObject* key) {
        if (on_) note_known(d, key, PyDict_GetItem(d, key));
    }
    // The same, with what d[key] holds (borrowed; null when it holds nothing).
    void note_known(PyObject* d, PyObject* key, PyObject* old) {
        if (!on_) return;
        if (ops_.size() == ops_.capacity()) return;  // (not expected: the room was counted)
        Py_INCREF(d);
        Py_INCREF(key);
        Py_XINCREF(old);
        ops_.push_back({d, key, old});
    }
    void rollback() {
        ErrorStash error;
        for (auto it = ops_.rbegin(); it != ops_.rend(); ++it) {
            int r = it->old ? PyDict_SetItem(it->d, it->key, it->old) : PyDict_DelItem(it->d, it->key);
            if (r < 0) PyErr_Clear();
        }
        error.restore();
        commit();
    }
    // Keeps what was written.
    void commit() {
        if (!lock_held()) return;  // (a thread ended at exit)
        for (Op& op : ops_) {
            Py_DECREF(op.d);
            Py_DECREF(op.key);
            Py_XDECREF(op.old);
        }
        ops_.clear();
        on_ = false;
    }

private:
    struct Op {
        PyObject *d, *key, *old;
    };
    std::vector<Op> ops_;
    bool on_ = false;
};

}  // namespace al::native
