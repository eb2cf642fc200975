// The address set cIP: single IPv4 addresses by integer value, IPv4 ranges and
// networks as (low, high) pairs, IPv6 addresses and networks as text. Its
// four members live in the instance __dict__ under their private names and
// are read from there on every call, so what a caller puts there counts.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <vector>

#include "addrlists/addrlists.hpp"
#include "state.hpp"

namespace al {
namespace addr {

namespace {

// Decoded bounds of the (low, high) tuples of plain integers in a range
// list, by the position where each tuple stood when the list was last
// scanned. Each remembered tuple is owned here, so an equal pointer at the
// same position means the same immutable tuple, whose bounds need not be
// read again. A position holding anything else has a null pointer.
//
// The pairs of the first `indexed` positions are also kept sorted by their
// low bound with overlapping pairs joined (`merged`, disjoint), so that a
// test of a key costs a binary search there plus a scan of the positions
// added since; the index is made again once those are more than a quarter of
// it (and at least 64), so adding pairs one by one between tests costs a
// logarithmic share of a sort per pair.
struct Bounds {
    static constexpr std::size_t kReindexAtLeast = 64;
    std::vector<PyObject*> pairs;
    std::vector<long long> lo, hi;
    std::vector<std::pair<long long, long long>> merged;
    std::size_t indexed = 0;
    // The range list that the one holder of the set vouches for (vouch_exclusive),
    // with the version tag its type had then.
    Ref vouched;
    unsigned int vouched_tag = 0;

    void set(std::size_t at, PyObject* pair, long long l, long long h) {
        if (pairs.size() <= at) {
            pairs.resize(at + 1, nullptr);
            lo.resize(at + 1, 0);
            hi.resize(at + 1, 0);
        }
        PyObject* old = pairs[at];
        pairs[at] = Py_NewRef(pair);
        lo[at] = l;
        hi[at] = h;
        Py_XDECREF(old);
        forget_from(at);
    }
    // Forgets the positions from n on.
    void trim(std::size_t n) {
        if (pairs.size() > n) forget_from(n);
        while (pairs.size() > n) {
            PyObject* old = pairs.back();
            pairs.pop_back();
            lo.pop_back();
            hi.pop_back();
            Py_XDECREF(old);
        }
    }
    void forget_from(std::size_t at) {
        vouched = Ref();
        if (at < indexed) {
            indexed = 0;
            merged.clear();
        }
    }
    // Whether a pair of the positions [0, n) holds k: hi >= k >= lo. Every
    // position must hold its remembered tuple.
    bool holds(long long k, std::size_t n) {
        if (n - indexed > std::max(kReindexAtLeast, indexed / 4)) reindex(n);
        if (indexed) {
            auto above = std::upper_bound(merged.begin(), merged.end(), k,
                                          [](long long key, const std::pair<long long, long long>& p) {
                                              return key < p.first;
                                          });
            if (above != merged.begin() && std::prev(above)->second >= k) return true;
        }
        for (std::size_t i = indexed; i < n; ++i)
            if (hi[i] >= k && k >= lo[i]) return true;
        return false;
    }
    void reindex(std::size_t n) {
        merged.clear();
        merged.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            if (lo[i] <= hi[i]) merged.emplace_back(lo[i], hi[i]);  // a pair with lo > hi holds nothing
        std::sort(merged.begin(), merged.end());
        std::size_t out = 0;
        for (std::size_t i = 0; i < merged.size(); ++i) {
            if (out && merged[i].first <= merged[out - 1].second) {
                merged[out - 1].second = std::max(merged[out - 1].second, merged[i].second);
            } else {
                merged[out++] = merged[i];
            }
        }
        merged.resize(out);
        indexed = n;
    }
};

// The instance holds nothing at C level besides its __dict__ and weak
// references, so the host copies and pickles it like an instance of a plain
// class; the remembered bounds live beside it, by set.
struct CipObject {
    PyObject_HEAD
    PyObject* dict;      // instance __dict__
    PyObject* weakrefs;  // weak references
};

// Remembered bounds of each set that has scanned its range list; an entry
// goes when its set goes. Entries stay at their address while others come
// and go.
std::unordered_map<PyObject*, std::unique_ptr<Bounds>>* bounds_by_set = nullptr;

Bounds* bounds_of(PyObject* self) {
    if (!bounds_by_set) bounds_by_set = new std::unordered_map<PyObject*, std::unique_ptr<Bounds>>();
    std::unique_ptr<Bounds>& b = (*bounds_by_set)[self];
    if (!b) b.reset(new Bounds());
    return b.get();
}

void drop_bounds(PyObject* self) {
    if (!bounds_by_set) return;
    auto it = bounds_by_set->find(self);
    if (it == bounds_by_set->end()) return;
    std::unique_ptr<Bounds> b = std::move(it->second);
    bounds_by_set->erase(it);
    b->trim(0);
}

Ref member(PyObject* self, PyObject* name) { return getattr(self, name); }

// ':' in key, for a str key.
int has_char(PyObject* text, PyObject* ch) {
    if (PyUnicode_CheckExact(text)) return PyUnicode_Contains(text, ch);
    return PySequence_Contains(text, ch);
}

// `a, b = item`, with the host's unpacking errors.
int unpack2(PyObject* item, Ref& a, Ref& b) {
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        a = Ref::borrow(PyTuple_GET_ITEM(item, 0));
        b = Ref::borrow(PyTuple_GET_ITEM(item, 1));
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(item));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(item)->tp_name);
        }
        return -1;
    }
    Ref* slots[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        *slots[i] = Ref::steal(PyIter_Next(it.get()));
        if (!*slots[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// `b >= key >= a` for one pair of the list: 1, 0, or -1 with an error.
int pair_holds(PyObject* item, PyObject* key) {
    Ref a, b;
    if (unpack2(item, a, b) < 0) return -1;
    int upper = PyObject_RichCompareBool(b.get(), key, Py_GE);
    if (upper <= 0) return upper;
    return PyObject_RichCompareBool(key, a.get(), Py_GE);
}

// The version tag of a type, 0 when it has none (or it was let go by a change
// of the type).
unsigned int version_tag(PyTypeObject* t) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    if (!(t->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG)) return 0;
#endif
    return t->tp_version_tag;
}

// Whether the range list `pairs` of `self` is still the one vouched for: the
// set still has no other reference and no weak one, and its type has not
// changed since (a change of a class attribute gives the type a new tag), so
// no code but the holder's can have reached the list.
bool vouched_for(PyObject* self, PyObject* pairs, const Bounds& b) {
    return b.vouched.get() == pairs && Py_REFCNT(self) == 1 && !reinterpret_cast<CipObject*>(self)->weakrefs &&
           b.vouched_tag != 0 && version_tag(Py_TYPE(self)) == b.vouched_tag;
}

// `for a, b in pairs: if b >= key >= a: return True`, in list order. With
// `self`, plain-integer pairs of an exact list are compared natively, their
// bounds remembered for the set; comparing plain integers has no side
// effect, so the result is the same.
int scan_pairs(PyObject* pairs, PyObject* key, PyObject* self = nullptr) {
    if (PyList_CheckExact(pairs)) {
        long long k = 0;
        bool native = plain_int(key, k);
        Bounds* cache = nullptr;
        if (native && self) {
            cache = bounds_of(self);
            std::size_t n = static_cast<std::size_t>(PyList_GET_SIZE(pairs));
            cache->trim(n);
            if (cache->pairs.size() == n &&
                (vouched_for(self, pairs, *cache) || n == 0 ||
                 std::memcmp(PySequence_Fast_ITEMS(pairs), cache->pairs.data(), n * sizeof(PyObject*)) == 0)) {
                // Every position holds the tuple remembered there.
                return cache->holds(k, n) ? 1 : 0;
            }
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs); ++i) {
            PyObject* item = PyList_GET_ITEM(pairs, i);
            if (native) {
                std::size_t at = static_cast<std::size_t>(i);
                if (cache && at < cache->pairs.size() && cache->pairs[at] == item) {
                    if (cache->hi[at] >= k && k >= cache->lo[at]) return 1;
                    continue;
                }
                long long lo, hi;
                if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2 &&
                    plain_int(PyTuple_GET_ITEM(item, 0), lo) && plain_int(PyTuple_GET_ITEM(item, 1), hi)) {
                    if (cache) cache->set(at, item, lo, hi);
                    if (hi >= k && k >= lo) return 1;
                    continue;
                }
            }
            Ref hold = Ref::borrow(item);
            int r = pair_holds(hold.get(), key);
            if (r != 0) return r;
        }
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(pairs));
    if (!it) return -1;
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) return PyErr_Occurred() ? -1 : 0;
        int r = pair_holds(item.get(), key);
        if (r != 0) return r;
    }
}

// `key in mapping`, and with `value` also `mapping[key]` when it is.
int lookup_key(PyObject* mapping, PyObject* key, Ref* value) {
    if (PyDict_CheckExact(mapping)) {
        PyObject* v = PyDict_GetItemWithError(mapping, key);
        if (v) {
            if (value) *value = Ref::borrow(v);
            return 1;
        }
        return PyErr_Occurred() ? -1 : 0;
    }
    int found = PySequence_Contains(mapping, key);
    if (found <= 0 || !value) return found;
    *value = Ref::steal(PyObject_GetItem(mapping, key));
    return *value ? 1 : -1;
}

enum Found { kMiss = 0, kInDict = 1, kInPair = 2 };

// The members a key is looked up in: an address text with ":" in those of
// IPv6 as it is; any other text by its value (the module's ip_int of it), and
// anything else as it is, in those of IPv4.
enum Members { kV4Members, kV6Members };

// The members of `key` and, in `k`, the key to use there; -1 with an
// exception set.
int members_of(PyObject* key, Ref& k) {
    k = Ref::borrow(key);
    if (!PyUnicode_Check(key)) return kV4Members;
    int v6 = has_char(key, G.n.colon);
    if (v6 < 0) return -1;
    if (v6) return kV6Members;
    k = call_ip_int(key);
    return k ? kV4Members : -1;
}

// The membership steps; with `value` the value stored under a key found in
// one of the two dictionaries. Returns a Found or -1 with an error set.
int find(PyObject* self, PyObject* key, Ref* value) {
    Ref k;
    int which = members_of(key, k);
    if (which < 0) return -1;
    const bool v6 = which == kV6Members;
    Ref dict = member(self, v6 ? G.n.m_dict6 : G.n.m_dict);
    if (!dict) return -1;
    int r = lookup_key(dict.get(), k.get(), value);
    if (r != 0) return r < 0 ? -1 : kInDict;
    Ref list = member(self, v6 ? G.n.m_list6 : G.n.m_list);
    if (!list) return -1;
    // (The bounds of IPv4 pairs are remembered for the set.)
    r = scan_pairs(list.get(), k.get(), v6 ? nullptr : self);
    return r < 0 ? -1 : r ? kInPair : kMiss;
}

Ref get_item(PyObject* self, PyObject* key, PyObject* dflt) {
    Ref value;
    int r = find(self, key, &value);
    if (r < 0) return Ref();
    if (r == kInDict) return value;
    if (r == kInPair) return integer(1);
    return Ref::borrow(dflt);
}

int set_item(PyObject* self, PyObject* key, PyObject* value) {
    Ref k;
    int which = members_of(key, k);
    if (which < 0) return -1;
    if (which == kV6Members) {
        Ref dict6 = member(self, G.n.m_dict6);
        if (!dict6) return -1;
        return PyObject_SetItem(dict6.get(), k.get(), value);
    }
    Ref dict = member(self, G.n.m_dict);
    if (!dict) return -1;
    if (value != Py_None) return PyObject_SetItem(dict.get(), k.get(), value);
    int present = PySequence_Contains(dict.get(), k.get());
    if (present <= 0) return present;
    return PyObject_DelItem(dict.get(), k.get());
}

// --- text steps of add, exact str natively, anything else as the host would

Ref replace(PyObject* text, PyObject* old, PyObject* with) {
    if (PyUnicode_CheckExact(text)) return Ref::steal(PyUnicode_Replace(text, old, with, -1));
    return call_method(text, "replace", old, with);
}

Ref count(PyObject* text, PyObject* sub) {
    if (PyUnicode_CheckExact(text)) {
        Py_ssize_t n = PyUnicode_Count(text, sub, 0, PY_SSIZE_T_MAX);
        return n < 0 ? Ref() : integer(n);
    }
    return call_method(text, "count", sub);
}

int endswith(PyObject* text, PyObject* suffix) {
    if (PyUnicode_CheckExact(text)) {
        Py_ssize_t r = PyUnicode_Tailmatch(text, suffix, 0, PY_SSIZE_T_MAX, 1);
        return r < 0 ? -1 : r > 0;
    }
    Ref r = call_method(text, "endswith", suffix);
    return r ? PyObject_IsTrue(r.get()) : -1;
}

Ref concat(PyObject* a, PyObject* b) { return Ref::steal(PyNumber_Add(a, b)); }

// istry's shorthands: '1.2.3.*' -> '1.2.3.0/24', '10.' -> '10.0.0.0/8'.
Ref expand_shorthand(Ref text) {
    int star = has_char(text.get(), G.n.star);
    if (star < 0) return Ref();
    if (star) {
        Ref n = count(text.get(), G.n.star);
        if (!n) return Ref();
        Ref lengths = Ref::steal(Py_BuildValue("[iiii]", 32, 24, 16, 8));
        if (!lengths) return Ref();
        Ref zeroed = replace(text.get(), G.n.star, G.n.zero);
        if (!zeroed) return Ref();
        Ref length = Ref::steal(PyObject_GetItem(lengths.get(), n.get()));
        if (!length) return Ref();
        Ref digits = Ref::steal(PyObject_Str(length.get()));
        if (!digits) return Ref();
        Ref with_slash = concat(zeroed.get(), G.n.slash);
        if (!with_slash) return Ref();
        return concat(with_slash.get(), digits.get());
    }
    int dot = endswith(text.get(), G.n.dot);
    if (dot <= 0) return dot < 0 ? Ref() : text;
    Ref n = count(text.get(), G.n.dot);
    if (!n) return Ref();
    static const char* const tails[] = {"0.0.0/8", "0.0/16", "0/24"};
    for (long i = 1; i <= 3; ++i) {
        Ref iv = Ref::steal(PyLong_FromLong(i));
        if (!iv) return Ref();
        int eq = PyObject_RichCompareBool(n.get(), iv.get(), Py_EQ);
        if (eq < 0) return Ref();
        if (eq) {
            Ref tail = str(tails[i - 1]);
            return tail ? concat(text.get(), tail.get()) : Ref();
        }
    }
    return text;
}

// `a, b = text.split('-', 1)`.
int split_range(PyObject* text, Ref& a, Ref& b) {
    Ref one = integer(1);
    if (!one) return -1;
    Ref parts = PyUnicode_CheckExact(text) ? Ref::steal(PyUnicode_Split(text, G.n.dash, 1))
                                           : call_method(text, "split", G.n.dash, one.get());
    if (!parts) return -1;
    return unpack2(parts.get(), a, b);
}

// The first and last address of a network as `IP(text)` gives them:
// str(IP(text)[0]) and str(IP(text)[-1]).
int network_ends(PyObject* text, Ref& first, Ref& last) {
    Ref cls = global(G.n.IP);
    if (!cls) return -1;
    Ref net = call(cls.get(), text);
    if (!net) return -1;
    Ref zero = integer(0), minus_one = integer(-1);
    if (!zero || !minus_one) return -1;
    Ref a = Ref::steal(PyObject_GetItem(net.get(), zero.get()));
    if (!a) return -1;
    Ref b = Ref::steal(PyObject_GetItem(net.get(), minus_one.get()));
    if (!b) return -1;
    first = Ref::steal(PyObject_Str(a.get()));
    if (!first) return -1;
    last = Ref::steal(PyObject_Str(b.get()));
    return last ? 0 : -1;
}

int append(PyObject* seq, PyObject* a, PyObject* b) {
    Ref pair = Ref::steal(PyTuple_Pack(2, a, b));
    if (!pair) return -1;
    if (PyList_CheckExact(seq)) return PyList_Append(seq, pair.get());
    Ref r = call_method(seq, "append", pair.get());
    return r ? 0 : -1;
}

// Appends (low, high) of two IPv4 texts to the range list.
int add_ipv4_pair(PyObject* self, PyObject* first, PyObject* second) {
    Ref a = call_ip_int(first);
    if (!a) return -1;
    Ref b = call_ip_int(second);
    if (!b) return -1;
    int swap = PyObject_RichCompareBool(a.get(), b.get(), Py_GT);
    if (swap < 0) return -1;
    if (swap) std::swap(a, b);
    Ref list = member(self, G.n.m_list);
    if (!list) return -1;
    return append(list.get(), a.get(), b.get());
}

int add(PyObject* self, PyObject* ip, PyObject* istry) {
    Ref text = replace(ip, G.n.blank, G.n.empty);
    if (!text) return -1;
    int expand = PyObject_IsTrue(istry);
    if (expand < 0) return -1;
    if (expand) {
        text = expand_shorthand(std::move(text));
        if (!text) return -1;
    }
    int v6 = has_char(text.get(), G.n.colon);
    if (v6 < 0) return -1;
    if (v6) {
        int net = has_char(text.get(), G.n.slash);
        if (net < 0) return -1;
        if (net) {
            Ref first, last;
            if (network_ends(text.get(), first, last) < 0) return -1;
            Ref list6 = member(self, G.n.m_list6);
            if (!list6) return -1;
            return append(list6.get(), first.get(), last.get());
        }
        Ref dict6 = member(self, G.n.m_dict6);
        if (!dict6) return -1;
        return PyObject_SetItem(dict6.get(), text.get(), G.n.one);
    }
    int range = has_char(text.get(), G.n.dash);
    if (range < 0) return -1;
    if (range) {
        Ref a, b;
        if (split_range(text.get(), a, b) < 0) return -1;
        return add_ipv4_pair(self, a.get(), b.get());
    }
    int net = has_char(text.get(), G.n.slash);
    if (net < 0) return -1;
    if (net) {
        Ref first, last;
        if (network_ends(text.get(), first, last) < 0) return -1;
        return add_ipv4_pair(self, first.get(), last.get());
    }
    Ref value = call_ip_int(text.get());
    if (!value) return -1;
    Ref dict = member(self, G.n.m_dict);
    if (!dict) return -1;
    return PyObject_SetItem(dict.get(), value.get(), G.n.one);
}

// --- the interpreter's entry points

int cip_init(PyObject* self, PyObject* args, PyObject* kw) {
    return guard(-1, [&] {
        Py_ssize_t given = PyTuple_GET_SIZE(args);
        if (kw && PyDict_GET_SIZE(kw)) {
            Py_ssize_t pos = 0;
            PyObject *name, *unused;
            PyDict_Next(kw, &pos, &name, &unused);
            PyErr_Format(PyExc_TypeError, "cIP.__init__() got an unexpected keyword argument '%S'", name);
            return -1;
        }
        if (given) {
            PyErr_Format(PyExc_TypeError, "cIP.__init__() takes 1 positional argument but %zd were given",
                         given + 1);
            return -1;
        }
        PyObject* names[] = {G.n.m_dict, G.n.m_list, G.n.m_dict6, G.n.m_list6};
        for (int i = 0; i < 4; ++i) {
            Ref empty = Ref::steal(i % 2 ? PyList_New(0) : PyDict_New());
            if (!empty || PyObject_SetAttr(self, names[i], empty.get()) < 0) return -1;
        }
        return 0;
    });
}

PyObject* cip_nonzero(PyObject* self, PyObject*) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        Ref dict = member(self, G.n.m_dict);
        if (!dict) return nullptr;
        int truth = PyObject_IsTrue(dict.get());
        if (truth < 0) return nullptr;
        if (truth) return dict.release();
        return member(self, G.n.m_list).release();
    });
}

PyObject* cip_contains_method(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"key", nullptr};
    PyObject* key;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O:__contains__", const_cast<char**>(kwlist), &key)) return nullptr;
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        int r = find(self, key, nullptr);
        if (r < 0) return nullptr;
        return Py_NewRef(r ? Py_True : Py_False);
    });
}

int cip_contains(PyObject* self, PyObject* key) {
    return guard(-1, [&] {
        int r = find(self, key, nullptr);
        return r < 0 ? -1 : r != kMiss;
    });
}

PyObject* cip_getitem_method(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"key", "default", nullptr};
    PyObject* key;
    PyObject* dflt = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O:__getitem__", const_cast<char**>(kwlist), &key, &dflt))
        return nullptr;
    return guard<PyObject*>(nullptr, [&] { return get_item(self, key, dflt).release(); });
}

PyObject* cip_subscript(PyObject* self, PyObject* key) {
    return guard<PyObject*>(nullptr, [&] { return get_item(self, key, Py_None).release(); });
}

PyObject* cip_setitem_method(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"key", "value", nullptr};
    PyObject *key, *value;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "OO:__setitem__", const_cast<char**>(kwlist), &key, &value))
        return nullptr;
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        if (set_item(self, key, value) < 0) return nullptr;
        Py_RETURN_NONE;
    });
}

int cip_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    if (!value) {
        // The class defines no __delitem__.
        PyErr_SetString(PyExc_AttributeError, "__delitem__");
        return -1;
    }
    return guard(-1, [&] { return set_item(self, key, value); });
}

PyObject* cip_add(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"ip", "istry", nullptr};
    PyObject* ip;
    PyObject* istry = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O:add", const_cast<char**>(kwlist), &ip, &istry)) return nullptr;
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        Ref zero;
        if (!istry) {
            zero = integer(0);
            if (!zero) return nullptr;
            istry = zero.get();
        }
        if (add(self, ip, istry) < 0) return nullptr;
        Py_RETURN_NONE;
    });
}

int cip_traverse(PyObject* o, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(o));
    Py_VISIT(reinterpret_cast<CipObject*>(o)->dict);
    return 0;
}

int cip_clear(PyObject* o) {
    auto* self = reinterpret_cast<CipObject*>(o);
    Py_CLEAR(self->dict);
    drop_bounds(o);
    return 0;
}

void cip_dealloc(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    PyObject_GC_UnTrack(o);
    if (reinterpret_cast<CipObject*>(o)->weakrefs) PyObject_ClearWeakRefs(o);
    cip_clear(o);
    tp->tp_free(o);
    Py_DECREF(tp);
}

PyMethodDef methods[] = {
    {"__nonzero__", function_cast(cip_nonzero), METH_NOARGS,
     "__nonzero__($self)\n--\n\nThe single-address dictionary when it is not empty, else the range list."},
    {"__contains__", function_cast(cip_contains_method), METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__contains__($self, key)\n--\n\nWhether an address text or integer value is in the set."},
    {"__getitem__", function_cast(cip_getitem_method), METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__getitem__($self, key, default=None)\n--\n\nThe value stored for an address, 1 when a range or "
     "network holds it, else default."},
    {"__setitem__", function_cast(cip_setitem_method), METH_VARARGS | METH_KEYWORDS | METH_COEXIST,
     "__setitem__($self, key, value)\n--\n\nStores a value for a single address; None removes an IPv4 "
     "address."},
    {"add", function_cast(cip_add), METH_VARARGS | METH_KEYWORDS,
     "add($self, ip, istry=0)\n--\n\nAdds an address, range or network; with istry, also '1.2.3.*' and "
     "'1.2.3.' shorthands."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef members[] = {
    {"__dictoffset__", T_PYSSIZET, offsetof(CipObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CipObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_getset, instance_dict_getset},
    {Py_tp_init, reinterpret_cast<void*>(cip_init)},
    {Py_tp_traverse, reinterpret_cast<void*>(cip_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(cip_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(cip_dealloc)},
    {Py_tp_methods, methods},
    {Py_tp_members, members},
    {Py_sq_contains, reinterpret_cast<void*>(cip_contains)},
    {Py_mp_subscript, reinterpret_cast<void*>(cip_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(cip_ass_subscript)},
    {Py_tp_doc, const_cast<char*>("cIP()\n--\n\n"
                                  "Set of client addresses: single addresses, ranges and networks of "
                                  "IPv4 and IPv6.")},
    {0, nullptr},
};

PyType_Spec spec = {
    "accesslog.cIP",
    sizeof(CipObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    slots,
};

}  // namespace

bool vouch_exclusive(PyObject* set) {
    if (!G.cip_type || Py_TYPE(set) != reinterpret_cast<PyTypeObject*>(G.cip_type) || Py_REFCNT(set) != 1)
        return false;
    auto* o = reinterpret_cast<CipObject*>(set);
    if (o->weakrefs || !o->dict || !PyDict_CheckExact(o->dict) || Py_REFCNT(o->dict) != 1) return false;
    // No class attribute of the list's name (a descriptor would be asked for
    // the list), and a version tag that any change of the class would change.
    PyTypeObject* type = Py_TYPE(set);
    if (!type->tp_dict || PyDict_GetItemWithError(type->tp_dict, G.n.m_list)) return false;
    if (PyErr_Occurred()) return PyErr_Clear(), false;
    unsigned int tag = version_tag(type);
    if (!tag) return false;
    PyObject* list = PyDict_GetItemWithError(o->dict, G.n.m_list);  // borrowed
    if (!list) {
        PyErr_Clear();
        return false;
    }
    // Held by the set's dictionary alone, and every item a remembered pair.
    if (!PyList_CheckExact(list) || Py_REFCNT(list) != 1) return false;
    const Py_ssize_t n = PyList_GET_SIZE(list);
    Bounds* b = bounds_of(set);
    b->trim(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        std::size_t at = static_cast<std::size_t>(i);
        if (at < b->pairs.size() && b->pairs[at] == item) continue;
        long long lo, hi;
        if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2 || !plain_int(PyTuple_GET_ITEM(item, 0), lo) ||
            !plain_int(PyTuple_GET_ITEM(item, 1), hi))
            return false;
        b->set(at, item, lo, hi);
    }
    b->reindex(static_cast<std::size_t>(n));
    b->vouched = Ref::borrow(list);
    b->vouched_tag = tag;
    return true;
}

void end_vouch(PyObject* set) {
    if (!bounds_by_set) return;
    auto it = bounds_by_set->find(set);
    if (it != bounds_by_set->end()) it->second->vouched = Ref();
}

Ref make_cip_type(PyObject* m) {
    Ref type = Ref::steal(PyType_FromModuleAndSpec(m, &spec, nullptr));
    if (!type) return Ref();
    // `get` is the very function object of __getitem__, under a second name.
    PyObject* tdict = reinterpret_cast<PyTypeObject*>(type.get())->tp_dict;
    PyObject* getitem = PyDict_GetItemString(tdict, "__getitem__");  // borrowed
    if (!getitem) {
        PyErr_SetString(PyExc_RuntimeError, "cIP.__getitem__ is missing");
        return Ref();
    }
    if (PyObject_SetAttrString(type.get(), "get", getitem) < 0) return Ref();
    return type;
}

}  // namespace addr
}  // namespace al
