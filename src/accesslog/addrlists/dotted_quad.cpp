// Dotted-quad conversions: ip_int (text to integer) and int_ip (integer to
// text). Both are reported under the name "<lambda>".
#include <cstddef>
#include <vector>

#include "addrlists/addrlists.hpp"

namespace al {
namespace addr {

namespace {

// The common case: an ASCII str of at most four parts of one to three ASCII
// digits. Returns false (without an error) for anything else.
bool ip_int_simple(PyObject* x, long long& value) {
    if (!PyUnicode_CheckExact(x) || !PyUnicode_IS_ASCII(x)) return false;
    const char* s = static_cast<const char*>(PyUnicode_DATA(x));
    Py_ssize_t n = PyUnicode_GET_LENGTH(x);
    long long total = 0;
    int parts = 0, digits = 0;
    long long part = 0;
    for (Py_ssize_t i = 0; i <= n; ++i) {
        char c = i < n ? s[i] : '.';
        if (c == '.') {
            if (digits == 0 || ++parts > 4) return false;
            total = total * 256 + part;
            part = 0;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
            part = part * 10 + (c - '0');
        } else {
            return false;
        }
    }
    value = total;
    return true;
}

// sum(values[j] * 256 ** j for j in range(lo, hi)) // 256 ** lo: the two
// halves joined by a shift, so each level of halving costs time linear in the
// digits, where adding the terms one by one costs time quadratic in their
// number.
Ref weighted_sum(const std::vector<Ref>& values, std::size_t lo, std::size_t hi) {
    if (hi - lo == 1) return values[lo];
    std::size_t mid = lo + (hi - lo) / 2;
    Ref low = weighted_sum(values, lo, mid);
    if (!low) return Ref();
    Ref high = weighted_sum(values, mid, hi);
    if (!high) return Ref();
    Ref bits = Ref::steal(PyLong_FromSize_t(8 * (mid - lo)));
    if (!bits) return Ref();
    Ref shifted = Ref::steal(PyNumber_Lshift(high.get(), bits.get()));
    if (!shifted) return Ref();
    return Ref::steal(PyNumber_Add(low.get(), shifted.get()));
}

// More parts than this, of an exact str, are summed by halves.
constexpr Py_ssize_t kManyParts = 16;

// sum(256 ** j * int(i) for j, i in enumerate(x.split('.')[::-1])), step by
// step as the host computes it. For an exact str of many parts, the parts
// are converted in the same order (the first that int() refuses raises) and
// summed by halves: integers are exact, so the value is the same.
Ref ip_int_general(PyObject* x) {
    Ref parts = PyUnicode_CheckExact(x) ? Ref::steal(PyUnicode_Split(x, G.n.dot, -1))
                                        : call_method(x, "split", G.n.dot);
    if (!parts) return Ref();
    if (PyUnicode_CheckExact(x) && PyList_CheckExact(parts.get()) && PyList_GET_SIZE(parts.get()) > kManyParts) {
        const Py_ssize_t m = PyList_GET_SIZE(parts.get());
        std::vector<Ref> values;
        values.reserve(static_cast<std::size_t>(m));
        for (Py_ssize_t j = 0; j < m; ++j) {
            Ref number = Ref::steal(PyNumber_Long(PyList_GET_ITEM(parts.get(), m - 1 - j)));
            if (!number) return Ref();
            values.push_back(std::move(number));
        }
        return weighted_sum(values, 0, values.size());
    }
    Ref back = Ref::steal(PySlice_New(nullptr, nullptr, Ref::steal(PyLong_FromLong(-1)).get()));
    if (!back) return Ref();
    Ref reversed = Ref::steal(PyObject_GetItem(parts.get(), back.get()));
    if (!reversed) return Ref();
    Ref it = Ref::steal(PyObject_GetIter(reversed.get()));
    if (!it) return Ref();
    Ref base = integer(256);
    Ref total = integer(0);
    if (!base || !total) return Ref();
    for (long long j = 0;; ++j) {
        Ref part = Ref::steal(PyIter_Next(it.get()));
        if (!part) {
            if (PyErr_Occurred()) return Ref();
            break;
        }
        Ref exponent = integer(j);
        if (!exponent) return Ref();
        Ref weight = Ref::steal(PyNumber_Power(base.get(), exponent.get(), Py_None));
        if (!weight) return Ref();
        Ref number = Ref::steal(PyNumber_Long(part.get()));
        if (!number) return Ref();
        Ref term = Ref::steal(PyNumber_Multiply(weight.get(), number.get()));
        if (!term) return Ref();
        total = Ref::steal(PyNumber_Add(total.get(), term.get()));
        if (!total) return Ref();
    }
    return total;
}

// '.'.join(str(x // 256 ** n % 256) for n in (3, 2, 1, 0)) for values that
// are not plain integers.
Ref int_ip_general(PyObject* x) {
    Ref pieces = Ref::steal(PyList_New(4));
    Ref base = integer(256);
    if (!pieces || !base) return Ref();
    for (int n = 3; n >= 0; --n) {
        Ref weight = integer(1LL << (8 * n));
        if (!weight) return Ref();
        Ref quotient = Ref::steal(PyNumber_FloorDivide(x, weight.get()));
        if (!quotient) return Ref();
        Ref octet = Ref::steal(PyNumber_Remainder(quotient.get(), base.get()));
        if (!octet) return Ref();
        Ref text = Ref::steal(PyObject_Str(octet.get()));
        if (!text) return Ref();
        PyList_SET_ITEM(pieces.get(), 3 - n, text.release());
    }
    return Ref::steal(PyUnicode_Join(G.n.dot, pieces.get()));
}

PyObject* py_ip_int(PyObject*, PyObject* x) {
    return guard<PyObject*>(nullptr, [&] { return ip_int(x).release(); });
}

PyObject* py_int_ip(PyObject*, PyObject* x) {
    return guard<PyObject*>(nullptr, [&] { return int_ip(x).release(); });
}

}  // namespace

Ref ip_int(PyObject* x) {
    long long value;
    if (ip_int_simple(x, value)) return integer(value);
    return ip_int_general(x);
}

Ref dotted_quad(std::uint32_t value) {
    char buf[16];
    int n = 0;
    for (int shift = 24; shift >= 0; shift -= 8) {
        unsigned octet = (value >> shift) & 0xFFu;
        if (octet >= 100) buf[n++] = char('0' + octet / 100);
        if (octet >= 10) buf[n++] = char('0' + octet / 10 % 10);
        buf[n++] = char('0' + octet % 10);
        if (shift) buf[n++] = '.';
    }
    return Ref::steal(PyUnicode_FromStringAndSize(buf, n));
}

Ref int_ip(PyObject* x) {
    if (!PyLong_CheckExact(x) && !PyBool_Check(x)) return int_ip_general(x);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(x, &overflow);
    if (v == -1 && PyErr_Occurred()) return Ref();
    if (!overflow) return dotted_quad(static_cast<std::uint32_t>(static_cast<unsigned long long>(v)));
    // Only the low 32 bits count (two's complement for negative values).
    Ref mask = Ref::steal(PyLong_FromUnsignedLong(0xFFFFFFFFul));
    if (!mask) return Ref();
    Ref low = Ref::steal(PyNumber_And(x, mask.get()));
    if (!low) return Ref();
    unsigned long u = PyLong_AsUnsignedLong(low.get());
    if (u == static_cast<unsigned long>(-1) && PyErr_Occurred()) return Ref();
    return dotted_quad(static_cast<std::uint32_t>(u));
}

Ref call_ip_int(PyObject* x) { return call_global(G.n.ip_int, orig.ip_int, ip_int, x); }

Ref call_int_ip(PyObject* x) { return call_global(G.n.int_ip, orig.int_ip, int_ip, x); }

PyMethodDef ip_int_def = {"<lambda>", function_cast(py_ip_int), METH_O,
                          "<lambda>(x, /)\n--\n\nInteger value of a dotted-quad address text."};
PyMethodDef int_ip_def = {"<lambda>", function_cast(py_int_ip), METH_O,
                          "<lambda>(x, /)\n--\n\nDotted-quad text of the low 32 bits of an integer."};

}  // namespace addr
}  // namespace al
