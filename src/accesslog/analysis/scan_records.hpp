// Writing into the records: the host's texts of the scan's bytes, the record
// shape the scan adds to, counts added to dictionaries, the per-path key.
#pragma once
#include "analysis/scan_bytes.hpp"
#include "analysis/scan_limits.hpp"
#include "state.hpp"

#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace al::native {

// The str of n bytes known to be ASCII.
inline Ref ascii_text(const char* s, std::size_t n) {
    if (py_fault()) return Ref();
    Ref text = Ref::steal(PyUnicode_New(Py_ssize_t(n), 127));
    if (text) std::memcpy(PyUnicode_DATA(text.get()), s, n);
    return text;
}

inline Ref text_of(std::string_view s) {
    if (py_fault()) return Ref();
    if (ascii_run(s.data(), s.size())) return ascii_text(s.data(), s.size());  // the common case, made directly
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogatepass"));
}

inline bool plain_record(PyObject* rec, bool by_path) {
    if (!PyDict_CheckExact(rec)) return false;
    Names& n = G.n;
    PyObject* counters[] = {n.k3xx, n.k4xx, n.k5xx, n.qts, n.post, n.body_bytes};
    for (PyObject* k : counters) {
        PyObject* v = PyDict_GetItemWithError(rec, k);
        if (!v || !PyLong_CheckExact(v)) {
            PyErr_Clear();
            return false;
        }
    }
    if (by_path) {
        PyObject* ips = PyDict_GetItemWithError(rec, n.ips);
        if (!ips || !PyDict_CheckExact(ips)) {
            PyErr_Clear();
            return false;
        }
    }
    return true;
}

// d[key] = n.
inline int set_count(PyObject* d, PyObject* key, std::uint64_t n) {
    if (py_fault()) return -1;
    Ref value = Ref::steal(PyLong_FromUnsignedLongLong(n));
    return value ? PyDict_SetItem(d, key, value.get()) : -1;
}

// d[key] = old + amount, old being d[key] (borrowed).
inline int put_sum(PyObject* d, PyObject* key, PyObject* old, PyObject* amount) {
    Ref sum = Ref::steal(PyNumber_Add(old, amount));
    return sum ? PyDict_SetItem(d, key, sum.get()) : -1;
}

// d[key] += amount; KeyError when d has no key.
inline int add_object(PyObject* d, PyObject* key, PyObject* amount) {
    PyObject* old = PyDict_GetItemWithError(d, key);  // borrowed
    if (!old) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        return -1;
    }
    return put_sum(d, key, old, amount);
}

// d[key] += delta; with `zero`, d[key] is known to be 0 (an int).
inline int add_count(PyObject* d, PyObject* key, std::uint64_t delta, bool zero = false) {
    if (!delta) return 0;
    if (zero) return set_count(d, key, delta);
    if (py_fault()) return -1;
    Ref amount = Ref::steal(PyLong_FromUnsignedLongLong(delta));
    return amount ? add_object(d, key, amount.get()) : -1;
}

// The per-path key of a request target: cut at "#", then "?", trailing "/"
// stripped; "/" for a line without one.
// (Cutting at "#" and then at "?" is cutting at the first of the two.)
// `end`, when given, is where the memory that holds the request may no longer
// be read (at or after the request's end).
inline std::string_view path_key(std::string_view request, bool has_request, const char* end = nullptr) {
    std::string_view key = has_request ? request : std::string_view("/");
    const char* p = key.data();
    std::size_t n = key.size(), i = 0;
#if defined(__SSE2__)
    const __m128i hash = _mm_set1_epi8('#'), question = _mm_set1_epi8('?');
    auto hits_at = [&](std::size_t at) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, hash), _mm_cmpeq_epi8(v, question))));
    };
    if (n <= 64 && has_request && end && end - p >= 64) {
        // A target of up to 64 bytes with 64 readable: four loads, the bytes past it masked off.
        std::uint64_t hits = std::uint64_t(hits_at(0)) | std::uint64_t(hits_at(16)) << 16 |
                             std::uint64_t(hits_at(32)) << 32 | std::uint64_t(hits_at(48)) << 48;
        hits &= n ? ~std::uint64_t(0) >> (64 - n) : 0;
        n = hits ? std::size_t(__builtin_ctzll(hits)) : n;
        i = n;
    } else if (n < 16 && has_request && end && end - p >= 16) {
        // A short target with sixteen readable bytes: one load, the bytes past it masked off.
        unsigned hits = hits_at(0) & ((1u << n) - 1);
        if (hits) n = unsigned(__builtin_ctz(hits));
        i = n;
    } else if (n >= 16) {
        for (; i + 16 <= n; i += 16)
            if (unsigned hits = hits_at(i)) {
                n = i + unsigned(__builtin_ctz(hits));
                i = n;
                break;
            }
        if (i < n) {
            // The last bytes: the final sixteen, of which the first were seen.
            unsigned hits = hits_at(n - 16) >> (16 - (n - i));
            if (hits) n = i + unsigned(__builtin_ctz(hits));
            i = n;
        }
    }
#endif
    for (; i < n; ++i)
        if (p[i] == '#' || p[i] == '?') {
            n = i;
            break;
        }
    while (n && p[n - 1] == '/') --n;
    return std::string_view(p, n);
}

}  // namespace al::native
