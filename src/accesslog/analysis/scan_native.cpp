// The native scan: reads the source without Python objects per line where it
// can, matches lines with the native matcher, and accumulates the statistics in
// C++ until a flush writes them into the record dictionaries. A flush happens
// before any code that could look at the records runs (a foreign iterator),
// when the scan ends, and when it fails, so that what anyone can observe is
// what updating the records line by line gives.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "analysis/accesslog.hpp"
#include "analysis/grammar.hpp"
#include "analysis/native_scan.hpp"
#include "analysis/scan.hpp"
#include "analysis/values.hpp"
#include "state.hpp"

namespace al {
namespace {

using grammar::Group;

// The sizes at which the scan writes what it holds, drops its entries or
// lets signal handlers run, and in which it reads a file. Fixed in use; the
// tests make them small (see `_scan_limits`) to cross each of them with a
// few lines.
struct Limits {
    std::uint64_t tick_work = std::uint64_t(1) << 20;  // work between signal checks (a line: 1 + length / 256)
    std::uint64_t keep_entries = 1 << 16;              // entries held before they are dropped
    std::uint64_t ip_log = 1 << 20;                    // per-path address counts held before they are written
    std::uint64_t agents = 1 << 16;                    // agents entered before everything is written
    std::uint64_t agent_bytes = 1 << 24;               // and their bytes
    // The size of the blocks a file is read in: large enough that a read
    // costs little beside the copy, small enough to stay in the cache.
    std::uint64_t read_block = 1 << 18;
    // How long (in microseconds) the file scan works without the
    // interpreter's lock before it takes it back (to let signal handlers run,
    // at most this often), and how long it keeps it once it needed it for a
    // line. Taking it back from a busy thread can cost a whole switch
    // interval (5 ms by default), so neither is short.
    std::uint64_t free_stretch = 40000;
    std::uint64_t held_stretch = 20000;
};
Limits limits;

// Allocation failures on plan (tests): after `countdown` more of the scan's
// allocations, the next one fails, and with `sticky` every one after it too.
struct FaultPlan {
    std::uint64_t countdown = 0;  // 0: no plan
    bool sticky = false, hit = false;
};
FaultPlan fault_plan;

inline bool fault_now() {
    if (__builtin_expect(fault_plan.countdown == 0 && !fault_plan.hit, 1)) return false;
    if (fault_plan.hit) return fault_plan.sticky;
    if (--fault_plan.countdown == 0) {
        fault_plan.hit = true;
        return true;
    }
    return false;
}
// An allocation of a host object that fails on plan: MemoryError set.
inline bool py_fault() {
    if (!fault_now()) return false;
    PyErr_NoMemory();
    return true;
}
// A native allocation that fails on plan.
inline void cxx_fault() {
    if (fault_now()) throw std::bad_alloc();
}

inline std::uint64_t load8(const char* p) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

inline std::uint32_t load4(const char* p) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    return w;
}

// The n < 8 bytes at p as a word, read with fixed-size loads.
inline std::uint64_t short_word(const char* p, std::size_t n) {
    if (n >= 4) return std::uint64_t(load4(p)) << 32 | load4(p + n - 4);
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w = w << 8 | static_cast<unsigned char>(p[i]);
    return w;
}

inline __attribute__((always_inline)) std::uint64_t hash_text(std::string_view s) {
    std::uint64_t h = 0x9E3779B97F4A7C15ULL ^ s.size();
    const char* p = s.data();
    const std::size_t total = s.size();
    std::size_t n = total;
    for (; n > 8; p += 8, n -= 8) {
        h = (h ^ load8(p)) * 0xFF51AFD7ED558CCDULL;
        h ^= h >> 32;
    }
    // The last 1 to 8 bytes (overlapping the words before when the text is
    // longer than 8); the length is in h already.
    if (n) h ^= total >= 8 ? load8(p + n - 8) : short_word(p, n);
    h *= 0xC4CEB9FE1A85EC53ULL;
    return h ^ (h >> 29);
}

// a == b, with fixed-size loads for short texts.
inline __attribute__((always_inline)) bool same_text(std::string_view a, std::string_view b) {
    std::size_t n = a.size();
    if (n != b.size()) return false;
    const char *p = a.data(), *q = b.data();
    if (n >= 8 && n <= 16) return load8(p) == load8(q) && load8(p + n - 8) == load8(q + n - 8);
    if (n > 16 && n <= 24)
        return load8(p) == load8(q) && load8(p + 8) == load8(q + 8) && load8(p + n - 8) == load8(q + n - 8);
    if (n >= 4 && n < 8) return load4(p) == load4(q) && load4(p + n - 4) == load4(q + n - 4);
    return std::memcmp(p, q, n) == 0;
}

// Open-addressing index from texts to positions in a table that the caller
// keeps; `text_at(i)` gives the text at position i.
class TextIndex {
public:
    static constexpr std::uint32_t kNone = ~0U;
    template <class TextAt>
    std::uint32_t find(std::string_view key, std::uint64_t h, TextAt&& text_at) const {
        if (slots_.empty()) return kNone;
        std::size_t mask = slots_.size() - 1;
        std::uint32_t tag = std::uint32_t(h >> 32);
        for (std::size_t i = std::size_t(h) & mask;; i = (i + 1) & mask) {
            std::uint64_t slot = slots_[i];
            if (!slot) return kNone;
            if (std::uint32_t(slot >> 32) == tag) {
                std::uint32_t at = std::uint32_t(slot) - 1;
                if (same_text(text_at(at), key)) return at;
            }
        }
    }
    void insert(std::uint64_t h, std::uint32_t at) {
        if ((used_ + 1) * 2 > slots_.size()) grow();
        put(h, at);
        ++used_;
    }
    void clear() {
        slots_.clear();
        hashes_.clear();
        used_ = 0;
    }

private:
    void put(std::uint64_t h, std::uint32_t at) {
        std::size_t mask = slots_.size() - 1;
        std::size_t i = std::size_t(h) & mask;
        while (slots_[i]) i = (i + 1) & mask;
        slots_[i] = (h >> 32 << 32) | (std::uint64_t(at) + 1);
        if (hashes_.size() <= at) hashes_.resize(at + 1);
        hashes_[at] = h;
    }
    void grow() {
        std::vector<std::uint64_t> old(slots_.empty() ? 256 : slots_.size() * 2, 0);
        old.swap(slots_);
        for (std::uint64_t slot : old)
            if (slot) {
                std::uint32_t at = std::uint32_t(slot) - 1;
                put(hashes_[at], at);
            }
    }
    std::vector<std::uint64_t> slots_;   // (hash tag << 32) | (position + 1); 0 is empty
    std::vector<std::uint64_t> hashes_;  // full hash of each position, for growing
    std::size_t used_ = 0;
};

// UTF-8 text of a str; lone surrogates (possible in str items of a list) are
// written as three-byte sequences and read back with "surrogatepass".
void append_utf8(std::string& out, int kind, const void* data, Py_ssize_t start, Py_ssize_t end) {
    for (Py_ssize_t i = start; i < end; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
}

bool ascii_run(const char* s, std::size_t n) {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        if (w & 0x8080808080808080ULL) return false;
    }
    for (; i < n; ++i)
        if (s[i] & 0x80) return false;
    return true;
}

// The str of n bytes known to be ASCII.
Ref ascii_text(const char* s, std::size_t n) {
    if (py_fault()) return Ref();
    Ref text = Ref::steal(PyUnicode_New(Py_ssize_t(n), 127));
    if (text) std::memcpy(PyUnicode_DATA(text.get()), s, n);
    return text;
}

Ref text_of(std::string_view s) {
    if (py_fault()) return Ref();
    if (ascii_run(s.data(), s.size())) return ascii_text(s.data(), s.size());  // the common case, made directly
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), Py_ssize_t(s.size()), "surrogatepass"));
}

// Strict UTF-8 validity as the host's decoder judges it.
bool valid_utf8(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

// A matched line: either UTF-8 bytes (spans in bytes) or a str (spans in
// code points).
struct LineView {
    const char* s = nullptr;    // bytes form
    const char* end = nullptr;  // (the end of the memory that holds it)
    PyObject* u = nullptr;      // str form
    int kind = 0;
    const void* data = nullptr;
    grammar::Match m;

    bool present(Group g) const { return m.g[g].present(); }
    void bytes(const char* at, std::size_t n) {
        s = at;
        end = at + n;
    }

    // (Kept inline in the scan's line step, as the compiler left them before it grew.)
    __attribute__((always_inline)) std::string_view get(Group g, std::string& scratch) const {
        const grammar::Span& sp = m.g[g];
        if (!sp.present()) return {};
        if (s) return std::string_view(s + sp.start, std::size_t(sp.end - sp.start));
        scratch.clear();
        append_utf8(scratch, kind, data, sp.start, sp.end);
        return scratch;
    }

    // A group of decimal digits as a number: `small` when it fits 64 bits,
    // otherwise `big` holds the host's integer.
    __attribute__((always_inline)) bool number(Group g, std::uint64_t& small, Ref& big) const {
        const grammar::Span& sp = m.g[g];
        small = 0;
        Py_ssize_t digits = sp.end - sp.start;
        if (s && digits <= 8 && sp.end >= 8) {
            // Up to eight ASCII digits at once, from the eight bytes that end
            // with them (the bytes before them masked off).
            std::uint64_t keep = digits ? ~0ULL << (8 * (8 - digits)) : 0;
            std::uint64_t w = (load8(s + sp.end - 8) & keep) - (0x3030303030303030ULL & keep);
            w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FFULL;
            w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFFULL;
            small = (w * 10000 + (w >> 32)) & 0xFFFFFFFFULL;
            return true;
        }
        if (s && digits <= 19) {  // ASCII digits that fit 64 bits whatever they are
            for (Py_ssize_t i = sp.start; i < sp.end; ++i) small = small * 10 + std::uint64_t(s[i] - '0');
            return true;
        }
        bool overflow = false;
        for (Py_ssize_t i = sp.start; i < sp.end; ++i) {
            int d = s ? s[i] - '0' : Py_UNICODE_TODECIMAL(PyUnicode_READ(kind, data, i));
            if (small > (UINT64_MAX - std::uint64_t(d)) / 10) {
                overflow = true;
                break;
            }
            small = small * 10 + std::uint64_t(d);
        }
        if (!overflow) return true;
        Ref text;
        if (s)
            text = Ref::steal(PyUnicode_FromStringAndSize(s + sp.start, sp.end - sp.start));
        else
            text = Ref::steal(PyUnicode_Substring(u, sp.start, sp.end));
        if (!text) return false;
        big = Ref::steal(PyLong_FromUnicodeObject(text.get(), 10));
        return bool(big);
    }

    Ref object(Group g) const {
        const grammar::Span& sp = m.g[g];
        if (!sp.present()) return Ref::borrow(Py_None);
        if (s) return Ref::steal(PyUnicode_DecodeUTF8(s + sp.start, sp.end - sp.start, "surrogatepass"));
        return Ref::steal(PyUnicode_Substring(u, sp.start, sp.end));
    }
};

struct Entry {
    std::uint64_t gen = 0;  // the scanner's generation in which rec was last checked
    std::string_view text;  // the key's text (UTF-8): the key's own if ASCII, else in the scanner's TextArena
    Ref key;                // the key in records
    Ref rec;
    Ref ips;                // per-path: the record's "ips" (null while ips_unmade)
    // The generation in which this scan made the record, while nothing has
    // been written into it since: its counts are 0.
    std::uint64_t fresh_gen = 0;
    std::uint64_t body = 0;
    // The last agent: still in the source's own storage (ua_ptr, entered in
    // the scanner's table of agents before that storage changes), or there
    // (ua_id).
    const char* ua_ptr = nullptr;
    Ref ua_obj;  // or as a text of its own (from a line whose text does not stay in place)
    std::size_t ua_len = 0;
    Ref time_obj;
    std::uint32_t idx = 0;  // position in the scanner's entries
    // Lines counted since the last flush: at most the work between two
    // signal checks (at most 2**31 lines), so 32 bits hold them.
    std::uint32_t qts = 0, post = 0, c3 = 0, c4 = 0, c5 = 0;
    std::uint32_t ua_id = ~0U;
    std::uint32_t ua_addr = ~0U;  // per-path: the number of the address whose line gave ua_ptr
    char time_buf[19];
    std::uint8_t time_kind = 0;  // 0 unchanged, 1 native text in time_buf, 2 time_obj
    bool direct = false;         // a record of another shape: updated line by line through the host
    bool dirty = false;
    bool ua_listed = false;
    // Per-path: a record this scan made, whose "ips" still holds None; its
    // dictionary is made, at the size it needs, when its addresses are
    // first written (always before anything else can see the record).
    bool ips_unmade = false;
    // Met without the interpreter's lock: no key or record yet (`text` in
    // the scanner's TextArena); both are made, in the order the keys came,
    // before anything else can see the records (see Scanner::birth).
    bool unborn = false;
};

// A short text remembered in place (a longer one is not remembered).
struct MemoKey {
    bool is(std::string_view s) const { return n_ != kNone && same_text(s, std::string_view(text_, n_)); }
    void set(std::string_view s) {
        n_ = s.size() <= sizeof text_ ? s.size() : kNone;
        if (n_ != kNone) std::memcpy(text_, s.data(), n_);
    }
    void forget() { n_ = kNone; }

private:
    static constexpr std::size_t kNone = ~std::size_t(0);
    char text_[32];
    std::size_t n_ = kNone;
};

// Texts kept until cleared, in blocks that do not move (one allocation for
// many short texts).
class TextArena {
public:
    std::string_view add(std::string_view s) {
        cxx_fault();
        char* p;
        if (s.size() > kBlock / 8) {
            big_.push_back(std::make_unique<char[]>(s.size()));
            p = big_.back().get();
        } else {
            if (blocks_.empty() || used_ + s.size() > kBlock) {
                blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
                used_ = 0;
            }
            p = blocks_.back().get() + used_;
            used_ += s.size();
        }
        if (!s.empty()) std::memcpy(p, s.data(), s.size());
        return std::string_view(p, s.size());
    }
    void clear() {
        blocks_.clear();
        big_.clear();
        used_ = 0;
    }

private:
    static constexpr std::size_t kBlock = std::size_t(1) << 16;
    std::vector<std::unique_ptr<char[]>> blocks_, big_;
    std::size_t used_ = 0;
};

// The scan's entries: positions stay valid as entries are added (they are
// kept in chunks of 64, allocated one chunk at a time).
class Entries {
public:
    std::size_t size() const { return size_; }
    Entry& operator[](std::size_t i) { return chunks_[i >> kShift][i & kMask]; }
    const Entry& operator[](std::size_t i) const { return chunks_[i >> kShift][i & kMask]; }
    Entry& add() {
        cxx_fault();
        if ((size_ & kMask) == 0 && (size_ >> kShift) == chunks_.size())
            chunks_.push_back(std::make_unique<Entry[]>(kMask + 1));
        return (*this)[size_++];  // a chunk's entries are new: chunks go only all at once
    }
    void clear() {
        chunks_.clear();
        size_ = 0;
    }

private:
    static constexpr std::size_t kShift = 6, kMask = (std::size_t(1) << kShift) - 1;
    std::vector<std::unique_ptr<Entry[]>> chunks_;
    std::size_t size_ = 0;
};

bool plain_record(PyObject* rec, bool by_path) {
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
int set_count(PyObject* d, PyObject* key, std::uint64_t n) {
    if (py_fault()) return -1;
    Ref value = Ref::steal(PyLong_FromUnsignedLongLong(n));
    return value ? PyDict_SetItem(d, key, value.get()) : -1;
}

// d[key] = old + amount, old being d[key] (borrowed).
int put_sum(PyObject* d, PyObject* key, PyObject* old, PyObject* amount) {
    Ref sum = Ref::steal(PyNumber_Add(old, amount));
    return sum ? PyDict_SetItem(d, key, sum.get()) : -1;
}

// d[key] += amount; KeyError when d has no key.
int add_object(PyObject* d, PyObject* key, PyObject* amount) {
    PyObject* old = PyDict_GetItemWithError(d, key);  // borrowed
    if (!old) {
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
        return -1;
    }
    return put_sum(d, key, old, amount);
}

// d[key] += delta; with `zero`, d[key] is known to be 0 (an int).
int add_count(PyObject* d, PyObject* key, std::uint64_t delta, bool zero = false) {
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
std::string_view path_key(std::string_view request, bool has_request, const char* end = nullptr) {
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

int signals_run_no_code();

// Room for one more element, growing by half (so that pushing it cannot fail).
template <class V>
void room_for_one(V& v) {
    if (v.size() == v.capacity()) v.reserve(v.size() + v.size() / 2 + 16);
}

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
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        for (auto it = ops_.rbegin(); it != ops_.rend(); ++it) {
            int r = it->old ? PyDict_SetItem(it->d, it->key, it->old) : PyDict_DelItem(it->d, it->key);
            if (r < 0) PyErr_Clear();
        }
        PyErr_Restore(t, v, tb);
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

class Scanner {
public:
    Scanner(bool by_path, SearchKey& sk, PyObject* records) : by_path_(by_path), sk_(sk), records_(records) {}
    // A scan ended without writing (by an exception of the C++ library, say)
    // still leaves every record it made with its "ips" (empty, as far as
    // memory allows), the pending error kept.
    // (The unwinding that ends a thread passes through it: not noexcept.)
    AL_LETS_THREAD_EXIT ~Scanner() noexcept(false) {
        // (Not when the thread is being ended at exit, without the lock.)
        if (ips_unmade_.empty() || !lock_held()) return;
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        for (std::uint32_t i : ips_unmade_) {
            Entry& e = entries_[i];
            try {
                if (e.ips_unmade && make_ips(e, 0) < 0) PyErr_Clear();
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                PyErr_Clear();
            }
        }
        PyErr_Restore(t, v, tb);
    }
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    int init() {
        all_keys_indexed_ = own_records_only_ = PyDict_GET_SIZE(records_) == 0;
        if (sk_.mode == SearchKey::kAddress || sk_.mode == SearchKey::kPrefix) {
            PyObject* k = sk_.key.get();
            append_utf8(key_, PyUnicode_KIND(k), PyUnicode_DATA(k), 0, PyUnicode_GET_LENGTH(k));
        }
        return 0;
    }

    // A line given as UTF-8 bytes without its line end (`has_end`: a line
    // end followed it in the source), with its strict match in `strict` when
    // it has one. Bytes that the host's strict decoder accepts are checked
    // here only where the strict shape lets other than printable ASCII
    // through (the agent and what follows it); any other line is decoded by
    // the host.
    int bytes_line(const char* s, std::size_t n, bool has_end, LineView* strict) {
        return strict ? strict_bytes_line(s, n, *strict) : general_bytes_line(s, n, has_end);
    }

private:
    int strict_bytes_line(const char* s, std::size_t n, LineView& lv) {
        std::size_t from = std::size_t(lv.m.g[grammar::AGENT].start);
        if (!lv.m.ascii_from_agent && !ascii_run(s + from, n - from) && !valid_utf8(reinterpret_cast<const unsigned char*>(s), n)) {
            if (nogil_) return kNeedLock;
            Ref u = Ref::steal(PyUnicode_DecodeUTF8(s, Py_ssize_t(n), "strict"));  // raises
            if (u) PyErr_SetString(PyExc_UnicodeDecodeError, "invalid UTF-8 in the log");
            return fail();
        }
        lv.bytes(s, n);
        return process(lv);
    }

    int general_bytes_line(const char* s, std::size_t n, bool has_end) {
        // An ASCII line is its own text, character for byte: matched where it
        // lies. (Without its line end: the pattern ends with a quote and
        // takes no line feed, so the "\n" that ends the host's line can be in
        // no match.)
        if (ascii_run(s, n)) {
            LineView lv;
            if (!grammar::search_declined(s, n, lv.m)) return 0;  // (match_strict declined it)
            lv.bytes(s, n);
            return process(lv);
        }
        if (nogil_) return kNeedLock;
        Ref u = Ref::steal(PyUnicode_DecodeUTF8(s, Py_ssize_t(n), "strict"));
        if (!u) return fail();
        if (has_end) {
            Ref nl = Ref::steal(PyUnicode_Concat(u.get(), nl_text()));
            if (!nl) return fail();
            u = std::move(nl);
        }
        return str_line_general(u.get());
    }

public:
    // Returned for a line that needs the interpreter while the scan runs
    // without its lock: nothing of the line has been counted, and it is
    // taken again once the lock is held.
    static constexpr int kNeedLock = 1;

    // The scan runs without the interpreter's lock: no Python object may be
    // touched, and a line that would need one is handed back (kNeedLock).
    void set_nogil(bool nogil) { nogil_ = nogil; }

    // A str item of a list or iterator (exact str).
    int str_line(PyObject* line) {
        if (tick(std::size_t(PyUnicode_GET_LENGTH(line))) < 0) return -1;
        Py_ssize_t n = PyUnicode_GET_LENGTH(line);
        if (n == 0) return 0;
        if (PyUnicode_IS_ASCII(line)) {
            const char* s = static_cast<const char*>(PyUnicode_DATA(line));
            std::size_t len = std::size_t(n);
            while (len && (s[len - 1] == '\n' || s[len - 1] == '\r')) --len;
            LineView lv;
            if (grammar::match_strict(s, len, lv.m)) {
                lv.bytes(s, std::size_t(n));
                return process(lv);
            }
        }
        return str_line_general(line);
    }

    // Anything else: through the host's objects, line by line.
    int other_line(PyObject* line, PyObject* search) {
        if (invalidate() < 0) return -1;
        if (slow_line(line, search, sk_, by_path_, records_) < 0) return -1;
        return 0;
    }

    // Writes everything accumulated into the records.
    // The records then hold every line counted, or, when writing fails (for
    // want of memory, say), exactly what they held before the last lines
    // counted were written: what was written of them is undone and the
    // records made for them are taken out again; the scan cannot go on.
    int flush() {
        if (broken_) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the scan cannot go on after a failed write");
            return -1;
        }
        int r;
        try {
            r = birth();
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            r = -1;
        }
        if (r < 0) return give_up();
        if (!undo_.begin(9 * dirty_.size() + ip_log_.size() + ips_unmade_.size() + 8)) return give_up();
        try {
            r = write_ips();
            for (std::size_t i : dirty_)
                if (r == 0 && flush_entry(entries_[i]) < 0) r = -1;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
            r = -1;
        }
        if (r < 0) return give_up();
        undo_.commit();
        written_.clear();
        written_.swap(made_);
        dirty_.clear();
        for (std::size_t i : ua_pending_) entries_[i].ua_listed = false;
        ua_pending_.clear();
        // Every agent entered is written now (one text each, shared by the
        // records that have it).
        if (r == 0) {
            agent_ids_.clear();
            agent_text_.clear();
            agent_obj_.clear();
            addr_agent_.clear();
            agent_bytes_ = 0;
        }
        return r;
    }

    // Enters the agents still held in the source's storage, which is about
    // to change, in the table of agents; when that has grown large, writes
    // everything into the records.
    int settle_agents() {
        for (std::size_t i : ua_pending_) {
            Entry& e = entries_[i];
            e.ua_listed = false;
            if (!e.ua_ptr) continue;
            std::string_view agent(e.ua_ptr, e.ua_len);
            // Mostly the agent entered for the record at the block before or,
            // per path, the one its address had last.
            if (e.ua_id == TextIndex::kNone || !same_text(agent, agent_text_[e.ua_id])) {
                std::uint32_t* known = e.ua_addr < addr_agent_.size() ? &addr_agent_[e.ua_addr] : nullptr;
                if (known && *known != TextIndex::kNone && same_text(agent, agent_text_[*known])) {
                    e.ua_id = *known;
                } else {
                    e.ua_id = agent_id(agent);
                    if (e.ua_addr != TextIndex::kNone) {
                        if (!known) {
                            addr_agent_.resize(std::size_t(e.ua_addr) + 1, TextIndex::kNone);
                            known = &addr_agent_[e.ua_addr];
                        }
                        *known = e.ua_id;
                    }
                }
            }
            e.ua_ptr = nullptr;
        }
        ua_pending_.clear();
        // (Without the lock, the agents are written when it is next taken.)
        if (!nogil_ && (agent_text_.size() > limits.agents || agent_bytes_ > limits.agent_bytes)) return flush();
        return 0;
    }

    // Lines whose text stays in place until settle_agents() or flush().
    void set_stable(bool stable) { stable_ = stable; }

    // Flushes, and has every record checked again at its next use: after
    // foreign code has run, the records may have been changed or replaced.
    // After code that is not the scan's own has run: every record is looked
    // up afresh at its next use, and records may stand under keys the scan
    // has not seen.
    void foreign_code_ran() {
        ++gen_;
        all_keys_indexed_ = own_records_only_ = false;
        forget_times();
    }

    // The time locale is asked again, and no remembered time is taken: also
    // before the source is read again (other threads may run meanwhile).
    void forget_times() {
        english_ = -1;
        day_key_.forget();
        time_key_.forget();
    }

    int invalidate() {
        if (flush() < 0) return -1;
        foreign_code_ran();
        return 0;
    }

    // Fails the scan: flushes what was counted, keeping the pending error.
    // Out of memory, a record made for the failing line alone (no line of it
    // counted) is taken out again: what remains are the records of the lines
    // before it, each whole.
    int fail() {
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        bool memory = t && PyErr_GivenExceptionMatches(t, PyExc_MemoryError);
        if (flush() == 0 && memory) {
            for (Made& m : written_) {
                PyObject* rec = PyDict_GetItem(records_, m.key.get());
                PyObject* qts = rec == m.rec.get() ? PyDict_GetItem(rec, G.n.qts) : nullptr;
                long v = qts && PyLong_CheckExact(qts) ? PyLong_AsLong(qts) : -1;
                if (v == 0 && PyDict_DelItem(records_, m.key.get()) < 0) PyErr_Clear();
            }
        }
        written_.clear();
        if (PyErr_Occurred()) PyErr_Clear();
        PyErr_Restore(t, v, tb);
        return -1;
    }

private:
    // After a failed write: undoes it, takes out the records made since the
    // last write, and ends the scan (the error kept).
    int give_up() {
        undo_.rollback();
        for (Made& m : made_)
            if (PyDict_GetItem(records_, m.key.get()) == m.rec.get() && PyDict_DelItem(records_, m.key.get()) < 0)
                PyErr_Clear();
        made_.clear();
        dirty_.clear();
        ip_log_.clear();
        ips_unmade_.clear();
        unborn_.clear();
        broken_ = true;
        if (!PyErr_Occurred()) PyErr_NoMemory();
        return -1;
    }

public:

private:
    PyObject* nl_text() {
        if (!nl_) nl_ = str("\n");
        return nl_.get();
    }

public:
    // Before each line of `len` characters: every so much work (about a
    // million ordinary lines, fewer long ones) a point where signal handlers
    // may run, so the records are brought up to date first and looked up
    // afresh after.
    int tick(std::size_t len) {
        std::uint64_t work = work_ + 1 + (len >> 8);
        if (work < limits.tick_work) {
            work_ = work;
            return 0;
        }
        if (nogil_) return kNeedLock;
        work_ = 0;
        return check_signals();
    }

    // The host's handlers of signals that came run here: the records are
    // brought up to date first and looked up afresh after, unless no
    // handler can run code (then an interruption only ends the scan).
    int check_signals() {
        int quiet = signals_run_no_code();
        if (quiet < 0) return fail();
        if (!quiet && invalidate() < 0) return -1;
        return PyErr_CheckSignals() < 0 ? fail() : 0;
    }

private:

    int str_line_general(PyObject* line) {
        LineView lv;
        lv.u = line;
        lv.kind = PyUnicode_KIND(line);
        lv.data = PyUnicode_DATA(line);
        if (!grammar::search(lv.kind, lv.data, PyUnicode_GET_LENGTH(line), lv.m)) return 0;
        return process(lv);
    }

    int process(const LineView& lv) {
        std::string_view ip = lv.get(grammar::IP, s_ip_);
        if (by_path_ && sk_.mode == SearchKey::kAddress && ip != key_) return 0;
        if (nogil_) {
            // Numbers that may not fit 64 bits, and expressions, need the host.
            auto digits = [&](Group g) { return lv.m.g[g].end - lv.m.g[g].start; };
            if (sk_.mode == SearchKey::kRegex || digits(grammar::STATUS) > 19 || digits(grammar::BODY_BYTES) > 19)
                return kNeedLock;
        }
        std::uint64_t status = 0, body = 0;
        Ref status_big, body_big;
        if (!lv.number(grammar::STATUS, status, status_big) || !lv.number(grammar::BODY_BYTES, body, body_big))
            return fail();
        std::string_view request = lv.get(grammar::REQUEST, s_request_);
        bool has_request = lv.present(grammar::REQUEST) && !request.empty();
        std::string_view key = ip;
        if (by_path_) {
            key = path_key(request, has_request, lv.end);
        } else if (sk_.mode == SearchKey::kPrefix) {
            if (!has_request || request.substr(0, key_.size()) != key_) return 0;
        } else if (sk_.mode == SearchKey::kRegex) {
            if (!has_request) return 0;
            Ref req = lv.object(grammar::REQUEST);
            if (!req) return fail();
            bool compiled = bool(sk_.compiled);
            if (!compiled && flush() < 0) return fail();
            int ok = sk_.accept_request(req.get());
            if (!compiled) foreign_code_ran();  // compiling the expression ran the host's code
            if (ok < 0) return fail();
            if (!ok) return 0;
        }
        Entry* e = entry(key, hash_text(key));
        if (!e) {
            if (!need_lock_) return fail();
            need_lock_ = false;
            return kNeedLock;
        }
        // The visit time, computed after the record exists.
        const char* when = line_time(lv);
        Ref when_obj;
        if (nogil_ && (!when || e->direct || e->body > UINT64_MAX - body ||
                       (by_path_ && ip_log_.size() + 1 >= limits.ip_log)))
            return kNeedLock;  // (nothing counted yet)
        if (!when) {
            // The host's time functions run code that may look at the records
            // or change them (a replaced `time`, signal handlers): the records
            // are brought up to date first and looked up afresh after, and
            // this line is counted through the host into the record it met.
            Ref d, mo, y, t;
            if (!(d = lv.object(grammar::DATE)) || !(mo = lv.object(grammar::MONTH)) ||
                !(y = lv.object(grammar::YEAR)) || !(t = lv.object(grammar::DAY_TIME)))
                return fail();
            if (flush() < 0) return fail();
            when_obj = parse_time(d.get(), mo.get(), y.get(), t.get());
            foreign_code_ran();
            if (!when_obj) return fail();
            return direct_update(*e, lv, status, status_big, body, body_big, when, when_obj);
        }
        std::string_view agent = lv.get(grammar::AGENT, s_agent_);
        std::string_view method = lv.get(grammar::METHOD, s_method_);
        bool is_post = lv.present(grammar::METHOD) && method == "POST";
        if (e->direct) return direct_update(*e, lv, status, status_big, body, body_big, when, when_obj);
        // A byte count written at once needs the record there.
        if (e->unborn && (body_big || e->body > UINT64_MAX - body) && flush() < 0) return fail();
        // What may need memory comes before the line is counted: out of
        // memory, nothing of it is.
        std::uint32_t addr = by_path_ ? address_id(ip, hash_text(ip)) : 0;
        bool has_agent = !agent.empty() && agent != "-";
        if (has_agent && !e->ua_listed) room_for_one(ua_pending_);
        Ref ua;  // an agent written at once (a line whose text does not stay in place)
        if (has_agent && !(lv.s && stable_) && !(ua = text_of(agent))) return fail();
        if (by_path_ && ip_log_.capacity() == 0) ip_log_.reserve(std::size_t(limits.ip_log));
        if (!e->dirty) {
            dirty_.push_back(e->idx);  // (first: when it cannot grow, nothing has changed)
            e->dirty = true;
        }
        if (body_big) {
            e->fresh_gen = 0;
            if (flush_body(*e) < 0 || add_object(e->rec.get(), G.n.body_bytes, body_big.get()) < 0) return fail();
        } else if (e->body > UINT64_MAX - body) {
            e->fresh_gen = 0;
            if (flush_body(*e) < 0) return fail();
            e->body = body;
        } else {
            e->body += body;
        }
        ++e->qts;
        if (status_big || status >= 500)
            ++e->c5;
        else if (status >= 400)
            ++e->c4;
        else if (status >= 300)
            ++e->c3;
        if (is_post) ++e->post;
        bool agent_here = false;
        if (has_agent) {
            if (lv.s && stable_) {
                agent_here = true;
                if (e->ua_obj) e->ua_obj.reset();
                e->ua_ptr = agent.data();
                e->ua_len = agent.size();  // (before ua_id, which it replaces)
                if (!e->ua_listed) {
                    e->ua_listed = true;
                    ua_pending_.push_back(e->idx);
                }
            } else {
                e->ua_ptr = nullptr;
                e->ua_id = TextIndex::kNone;
                e->ua_obj = std::move(ua);
            }
        }
        if (when) {
            e->time_kind = 1;
            std::memcpy(e->time_buf, when, 19);
            e->time_obj.reset();
        } else {
            e->time_kind = 2;
            e->time_obj = std::move(when_obj);
        }
        if (by_path_) {
            std::uint32_t id = addr;
            if (agent_here) e->ua_addr = id;
            // (Room for a whole log at once, made above: growing it would copy it and touch fresh memory twice over.)
            ip_log_.push_back(std::uint64_t(e->idx) << 32 | id);
            if (ip_log_.size() >= limits.ip_log && flush() < 0) return fail();  // (the records made first)
        }
        return 0;
    }

    // The visit time of a line natively, or null when the host must compute
    // it. The date fields stand together in the line ("07/Dec/2026:03:51:45"),
    // so that text is the key of the remembered last answer; and its day
    // ("07/Dec/2026", which has one split into date, month and year) that of
    // the last answer's day, which only needs the time of day added.
    const char* line_time(const LineView& lv) {
        const grammar::Match& m = lv.m;
        std::string_view text, day;
        if (lv.s) {
            text = std::string_view(lv.s + m.g[grammar::DATE].start,
                                    std::size_t(m.g[grammar::DAY_TIME].end - m.g[grammar::DATE].start));
            day = text.substr(0, std::size_t(m.g[grammar::YEAR].end - m.g[grammar::DATE].start));
        } else {
            s_when_.clear();
            append_utf8(s_when_, lv.kind, lv.data, m.g[grammar::DATE].start, m.g[grammar::YEAR].end);
            std::size_t day_len = s_when_.size();
            append_utf8(s_when_, lv.kind, lv.data, m.g[grammar::YEAR].end, m.g[grammar::DAY_TIME].end);
            text = s_when_;
            day = text.substr(0, day_len);
        }
        if (time_key_.is(text)) return memo_out_;
        time_key_.forget();
        std::string_view tod = lv.get(grammar::DAY_TIME, s_tod_);
        if (day_key_.is(day)) {
            if (!native_time_of_day(tod.data(), tod.size())) return nullptr;
            std::memcpy(memo_out_ + 11, tod.data(), 8);
        } else {
            if (english_ < 0) english_ = english_months() ? 1 : 0;
            std::string_view date = lv.get(grammar::DATE, s_date_), month = lv.get(grammar::MONTH, s_month_),
                             year = lv.get(grammar::YEAR, s_year_);
            if (!native_log_time(date.data(), date.size(), month.data(), month.size(), year.data(), year.size(),
                                 tod.data(), tod.size(), memo_out_, english_))
                return nullptr;
            day_key_.set(day);
        }
        time_key_.set(text);
        return memo_out_;
    }

    // Per-path scan: a small number for each client address seen.
    std::uint32_t address_id(std::string_view ip, std::uint64_t h) {
        std::uint32_t found = addr_ids_.find(ip, h, [&](std::uint32_t i) -> std::string_view { return addr_text_[i]; });
        if (found != TextIndex::kNone) return found;
        cxx_fault();
        std::uint32_t id = std::uint32_t(addr_text_.size());
        addr_ids_.insert(h, id);
        addr_text_.emplace_back(ip);
        addr_obj_.emplace_back();
        return id;
    }

    // The address's text as the host's str, made once (borrowed).
    PyObject* address_text(std::uint32_t id) {
        Ref& o = addr_obj_[id];
        if (!o) o = text_of(addr_text_[id]);
        return o.get();
    }

    // The record still stands under its key, of the shape it had.
    bool still_valid(Entry& e) {
        PyObject* rec = PyDict_GetItem(records_, e.key.get());
        if (rec != e.rec.get()) return false;
        if (!e.direct) {
            if (!plain_record(rec, by_path_)) return false;
            if (by_path_ && PyDict_GetItem(rec, G.n.ips) != e.ips.get()) return false;
        }
        e.gen = gen_;
        return true;
    }

    // Forgets every entry (after a flush).
    int reset() {
        if (flush() < 0) return -1;
        index_.clear();
        entries_.clear();
        texts_.clear();
        all_keys_indexed_ = false;
        owners_.clear();
        owners_on_ = false;
        last_ = nullptr;
        return 0;
    }

    Entry* entry(std::string_view key, std::uint64_t h) {
        if (last_ && h == last_hash_ && last_->gen == gen_ && same_text(key, last_->text)) return last_;
        std::uint32_t found = index_.find(key, h, [&](std::uint32_t i) -> std::string_view { return entries_[i].text; });
        if (found != TextIndex::kNone) {
            Entry& e = entries_[found];
            if (e.gen != gen_ && nogil_) return need_lock();
            if (e.gen == gen_ || still_valid(e)) {
                last_ = &e;
                last_hash_ = h;
                return &e;
            }
            if (reset() < 0) return nullptr;
        }
        // A key without an entry, while every record is the scan's own: counted
        // at once, its record made (or found) when the counts are next
        // written, in the order the keys came (see birth), so that no record
        // without counts is ever in the records. (Not while a record may be
        // held under two keys: such a one is counted line by line from its
        // first line on.)
        if (own_records_only_ && entries_.size() < limits.keep_entries) return unborn_entry(key, h);
        if (nogil_) return need_lock();
        // The entries are dropped (after a flush) when a new key would pass
        // the limit, so that what the scan holds beside the records stays bounded.
        if (entries_.size() >= limits.keep_entries) {
            if (reset() < 0) return nullptr;
        }
        Ref k = text_of(key);
        if (!k) return nullptr;
        // records.setdefault(key, new record), making the new record only when needed.
        Ref fresh;
        PyObject* rec = all_keys_indexed_ ? nullptr : PyDict_GetItemWithError(records_, k.get());  // borrowed
        if (!rec) {
            if (PyErr_Occurred()) return nullptr;
            room_for_one(made_);  // (before anything is changed)
            if (py_fault()) return nullptr;
            fresh = by_path_ ? new_path_record_unfilled() : new_record(false);
            if (!fresh || PyDict_SetItem(records_, k.get(), fresh.get()) < 0) return nullptr;
            made_.push_back({k, fresh});
            rec = fresh.get();
        }
        Entry& e = entries_.add();
        e.idx = std::uint32_t(entries_.size() - 1);
        e.gen = gen_;
        // The key's text: in the key itself when that is ASCII (its own UTF-8).
        e.text = PyUnicode_IS_ASCII(k.get())
                     ? std::string_view(static_cast<const char*>(PyUnicode_DATA(k.get())), key.size())
                     : texts_.add(key);
        e.key = std::move(k);
        e.rec = Ref::borrow(rec);
        index_.insert(h, std::uint32_t(e.idx));
        last_ = &e;
        last_hash_ = h;
        // A record that was there before must be plain, and held under no
        // other key of this scan (neither it nor its "ips"); otherwise it is
        // updated line by line.
        e.direct = rec != fresh.get() && !plain_record(rec, by_path_);
        if (rec == fresh.get()) {
            e.fresh_gen = gen_;
            if (by_path_) {
                e.ips_unmade = true;
                ips_unmade_.push_back(e.idx);
            }
        } else if (by_path_ && !e.direct) {
            e.ips = Ref::borrow(PyDict_GetItem(rec, G.n.ips));
        }
        // While every record was made by this scan, none can be held twice;
        // the owners are noted from the first record found in place on.
        if (rec != fresh.get() && !owners_on_) {
            owners_on_ = true;
            for (std::size_t i = 0; i < entries_.size(); ++i)
                if (Entry& other = entries_[i]; &other != &e) {
                    owners_.emplace(other.rec.get(), other.idx);
                    if (other.ips) owners_.emplace(other.ips.get(), other.idx);
                }
        }
        if (!owners_on_) return &e;
        PyObject* held[] = {rec, e.ips.get()};
        for (PyObject* o : held) {
            if (!o) continue;
            auto [it, added] = owners_.emplace(o, e.idx);
            if (added) continue;
            Entry& other = entries_[it->second];
            if (!other.direct) {
                if (flush() < 0) return nullptr;
                other.direct = true;
            }
            e.direct = true;
        }
        return &e;
    }

    Entry* unborn_entry(std::string_view key, std::uint64_t h) {
        room_for_one(unborn_);
        std::string_view text = texts_.add(key);
        Entry& e = entries_.add();
        e.idx = std::uint32_t(entries_.size() - 1);
        e.gen = gen_;
        e.text = text;
        e.unborn = true;
        index_.insert(h, e.idx);
        unborn_.push_back(e.idx);
        last_ = &e;
        last_hash_ = h;
        return &e;
    }

public:
    // Records were made since the last write (and hold no counts yet).
    bool made_records() const { return !made_.empty(); }

    // Makes the keys and records of the entries met without the lock, in the
    // order they came: new records, or (when other code has put a key there
    // meanwhile) the plain record found.
    int birth() {
        for (std::uint32_t i : unborn_) {
            Entry& e = entries_[i];
            if (!e.unborn) continue;
            Ref k = text_of(e.text);
            if (!k) return -1;
            PyObject* rec = all_keys_indexed_ ? nullptr : PyDict_GetItemWithError(records_, k.get());  // borrowed
            Ref fresh;
            if (!rec) {
                if (PyErr_Occurred()) return -1;
                room_for_one(made_);
                room_for_one(ips_unmade_);
                if (py_fault()) return -1;
                fresh = by_path_ ? new_path_record_unfilled() : new_record(false);
                if (!fresh || PyDict_SetItem(records_, k.get(), fresh.get()) < 0) return -1;
                made_.push_back({k, fresh});
                rec = fresh.get();
                e.fresh_gen = gen_;
                if (owners_on_) owners_.emplace(rec, e.idx);
                if (by_path_) {
                    e.ips_unmade = true;
                    ips_unmade_.push_back(e.idx);
                }
            } else {
                // A record found in place: its counts are added to. (One of
                // another shape can only have been put there by other code
                // while the lock was let go, after these lines were counted.)
                if (!plain_record(rec, by_path_)) {
                    PyErr_Format(PyExc_RuntimeError,
                                 "the record of %R was replaced by other code during the scan with one the scan "
                                 "cannot add to",
                                 k.get());
                    return -1;
                }
                e.fresh_gen = 0;
                if (by_path_) e.ips = Ref::borrow(PyDict_GetItem(rec, G.n.ips));
                if (!owners_on_) {
                    owners_on_ = true;
                    for (std::size_t j = 0; j < entries_.size(); ++j)
                        if (Entry& other = entries_[j]; &other != &e && other.rec) {
                            owners_.emplace(other.rec.get(), other.idx);
                            if (other.ips) owners_.emplace(other.ips.get(), other.idx);
                        }
                }
                // Held under another key too: from now on updated line by line
                // (what was counted is still written, adding to it).
                PyObject* held[] = {rec, e.ips.get()};
                for (PyObject* o : held) {
                    if (!o) continue;
                    auto [it, added] = owners_.emplace(o, e.idx);
                    if (added) continue;
                    entries_[it->second].direct = true;
                    e.direct = true;
                }
            }
            e.key = std::move(k);
            e.rec = Ref::borrow(rec);
            e.gen = gen_;
            e.unborn = false;
        }
        unborn_.clear();
        return 0;
    }

private:
    Entry* need_lock() {
        need_lock_ = true;
        return nullptr;
    }

    int write_ua(Entry& e) {
        if (e.ua_obj) {
            Ref ua = std::move(e.ua_obj);
            return PyDict_SetItem(e.rec.get(), G.n.ua, ua.get());
        }
        if (!e.ua_ptr && e.ua_id == TextIndex::kNone) return 0;
        std::uint32_t id = e.ua_ptr ? agent_id(std::string_view(e.ua_ptr, e.ua_len)) : e.ua_id;
        e.ua_ptr = nullptr;
        e.ua_id = TextIndex::kNone;
        Ref& ua = agent_obj_[id];
        if (!ua && !(ua = text_of(agent_text_[id]))) return -1;
        return PyDict_SetItem(e.rec.get(), G.n.ua, ua.get());
    }

    // The number of an agent in the table of agents, entered when new.
    std::uint32_t agent_id(std::string_view text) {
        std::uint64_t h = hash_text(text);
        std::uint32_t found =
            agent_ids_.find(text, h, [&](std::uint32_t i) -> std::string_view { return agent_text_[i]; });
        if (found != TextIndex::kNone) return found;
        cxx_fault();
        std::uint32_t id = std::uint32_t(agent_text_.size());
        agent_ids_.insert(h, id);
        agent_text_.emplace_back(text);
        agent_obj_.emplace_back();
        agent_bytes_ += text.size();
        return id;
    }

    // record["ips"][ip] += 1 for each line in ip_log_: counted per record
    // and written in the order the addresses first came, which is what
    // counting them line by line gives.
    int write_ips() {
        int r = 0;
        std::size_t n = ip_log_.size(), ne = entries_.size();
        if (n < ne / 4) {  // few lines among many entries: one by one
            for (std::uint64_t v : ip_log_) {
                PyObject* key = address_text(std::uint32_t(v));
                Entry& e = entries_[v >> 32];
                if (!key || (e.ips_unmade && make_ips(e, 0) < 0) || add_address(e.ips.get(), key, 1) < 0) {
                    r = -1;
                    break;
                }
            }
            ip_log_.clear();
            return made_all_ips(r);
        }
        // The lines grouped by entry (a counting sort, keeping line order).
        std::vector<std::uint32_t>& at = sort_at_;
        at.assign(ne + 1, 0);
        for (std::uint64_t v : ip_log_) ++at[(v >> 32) + 1];
        for (std::size_t i = 1; i <= ne; ++i) at[i] += at[i - 1];
        sorted_.resize(n);
        for (std::uint64_t v : ip_log_) sorted_[at[v >> 32]++] = std::uint32_t(v);
        ip_log_.clear();
        // Now at[i] is where entry i's lines end (and entry i + 1's begin).
        std::size_t na = addr_text_.size();
        if (addr_count_.size() < na) addr_count_.resize(na, 0);
        std::size_t from = 0;
        for (std::size_t i = 0; i < ne && r == 0; from = at[i], ++i) {
            if (at[i] == from) continue;
            order_.clear();
            for (std::size_t k = from; k < at[i]; ++k) {
                std::uint32_t id = sorted_[k];
                if (!addr_count_[id]++) order_.push_back(id);
            }
            Entry& e = entries_[i];
            // Into an "ips" made here, the counts go straight in.
            bool empty = e.ips_unmade;
            if (empty && make_ips(e, order_.size()) < 0) r = -1;
            PyObject* ips = e.ips.get();
            for (std::uint32_t id : order_) {
                std::uint64_t count = addr_count_[id];
                addr_count_[id] = 0;
                if (r != 0) continue;
                PyObject* key = address_text(id);
                if (!key) {
                    r = -1;
                } else if (empty) {
                    if (set_count(ips, key, count) < 0) r = -1;
                } else if (add_address(ips, key, count) < 0) {
                    r = -1;
                }
            }
        }
        return made_all_ips(r);
    }

    // The "ips" of a record this scan made, with room for n addresses, put
    // in its place (the record keeps its key order).
    int make_ips(Entry& e, std::size_t n) {
        if (py_fault()) return -1;
        // (Not noted: a record this scan made since its last write goes
        // altogether when a write is undone.)
#if PY_VERSION_HEX < 0x030D0000
        Ref ips = Ref::steal(n > 5 ? _PyDict_NewPresized(Py_ssize_t(n)) : PyDict_New());
#else
        (void)n;
        Ref ips = Ref::steal(PyDict_New());
#endif
        if (!ips || PyDict_SetItem(e.rec.get(), G.n.ips, ips.get()) < 0) return -1;
        if (owners_on_) owners_.emplace(ips.get(), e.idx);
        e.ips = std::move(ips);
        e.ips_unmade = false;
        return 0;
    }

    // After writing the addresses: every record made gets its "ips", also
    // when writing failed (then an empty one, as far as memory allows).
    int made_all_ips(int r) {
        PyObject *t = nullptr, *v = nullptr, *tb = nullptr;  // the first error, reported
        if (r != 0) PyErr_Fetch(&t, &v, &tb);
        for (std::uint32_t i : ips_unmade_) {
            Entry& e = entries_[i];
            if (!e.ips_unmade || make_ips(e, 0) == 0) continue;
            if (r == 0) {
                r = -1;
                PyErr_Fetch(&t, &v, &tb);
            } else {
                PyErr_Clear();
            }
        }
        ips_unmade_.clear();
        if (r != 0) PyErr_Restore(t, v, tb);
        return r;
    }

    int add_address(PyObject* ips, PyObject* key, std::uint64_t count) {
        if (py_fault()) return -1;
        Ref n = Ref::steal(PyLong_FromUnsignedLongLong(count));
        if (!n) return -1;
        // One lookup for an address new to the record (small numbers are
        // shared objects, so a new address shows in the size).
        Py_ssize_t size = PyDict_GET_SIZE(ips);
        PyObject* old = PyDict_SetDefault(ips, key, n.get());  // borrowed
        if (!old) return -1;
        if (old == n.get() && PyDict_GET_SIZE(ips) != size) {
            undo_.note_known(ips, key, nullptr);  // (added: taken out again when undone)
            return 0;
        }
        undo_.note_known(ips, key, old);
        if (PyLong_CheckExact(old)) return put_sum(ips, key, old, n.get());
        // A value of another kind: added to one at a time, as line by line.
        Ref one = integer(1);
        if (!one) return -1;
        for (std::uint64_t k = 0; k < count; ++k) {
            Ref cur = Ref::steal(PyObject_GetItem(ips, key));
            Ref sum = cur ? Ref::steal(PyNumber_Add(cur.get(), one.get())) : Ref();
            if (!sum || PyObject_SetItem(ips, key, sum.get()) < 0) return -1;
        }
        return 0;
    }

    int flush_body(Entry& e) {
        int r = add_count(e.rec.get(), G.n.body_bytes, e.body);
        e.body = 0;
        return r;
    }

    int flush_entry(Entry& e) {
        e.dirty = false;
        Names& n = G.n;
        PyObject* rec = e.rec.get();
        bool zero = e.fresh_gen == gen_;
        e.fresh_gen = 0;
        std::uint64_t body = e.body;
        e.body = 0;
        // (What changes is noted first, so that it can be undone.)
        // (A record this scan made since its last write goes altogether when
        // a write is undone: nothing of it is noted.)
        auto count = [&](PyObject* key, std::uint64_t delta) -> int {
            if (zero || !delta) return add_count(rec, key, delta, zero);
            if (py_fault()) return -1;
            Ref amount = Ref::steal(PyLong_FromUnsignedLongLong(delta));
            if (!amount) return -1;
            PyObject* old = PyDict_GetItemWithError(rec, key);  // borrowed
            if (!old) {
                if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
                return -1;
            }
            undo_.note_known(rec, key, old);
            return put_sum(rec, key, old, amount.get());
        };
        if (count(n.body_bytes, body) < 0 || count(n.qts, e.qts) < 0 || count(n.k5xx, e.c5) < 0 ||
            count(n.k4xx, e.c4) < 0 || count(n.k3xx, e.c3) < 0 || count(n.post, e.post) < 0)
            return -1;
        e.qts = e.c5 = e.c4 = e.c3 = e.post = 0;
        if (!zero && (e.ua_obj || e.ua_ptr || e.ua_id != TextIndex::kNone)) undo_.note(rec, n.ua);
        if (write_ua(e) < 0) return -1;
        if (!zero && e.time_kind) undo_.note(rec, n.lasttime);
        if (e.time_kind == 1) {
            if (!last_time_ || std::memcmp(last_time_text_, e.time_buf, 19) != 0) {
                last_time_ = ascii_text(e.time_buf, 19);  // (digits and separators)
                if (!last_time_) return -1;
                std::memcpy(last_time_text_, e.time_buf, 19);
            }
            if (PyDict_SetItem(rec, n.lasttime, last_time_.get()) < 0) return -1;
        } else if (e.time_kind == 2) {
            if (PyDict_SetItem(rec, n.lasttime, e.time_obj.get()) < 0) return -1;
            e.time_obj.reset();
        }
        e.time_kind = 0;
        return 0;
    }

    // A line for a record of another shape: the updates through the host.
    int direct_update(Entry& e, const LineView& lv, std::uint64_t status, Ref& status_big, std::uint64_t body,
                      Ref& body_big, const char* when, Ref& when_obj) {
        Ref st, bd, method, agent, w;
        if (!(st = status_big ? status_big : Ref::steal(PyLong_FromUnsignedLongLong(status))) ||
            !(bd = body_big ? body_big : Ref::steal(PyLong_FromUnsignedLongLong(body))) ||
            !(method = lv.object(grammar::METHOD)) || !(agent = lv.object(grammar::AGENT)) ||
            !(w = when ? Ref::steal(PyUnicode_FromStringAndSize(when, 19)) : when_obj))
            return fail();
        if (flush() < 0) return fail();
        // The host's operations on values of other kinds may run code that
        // changes the records: they are looked up afresh after.
        foreign_code_ran();
        if (update_record(e.rec.get(), st.get(), bd.get(), method.get(), agent.get(), w.get()) < 0) return fail();
        if (by_path_) {
            Ref ip = lv.object(grammar::IP);
            if (!ip || count_address(e.rec.get(), ip.get()) < 0) return fail();
        }
        return 0;
    }

    bool by_path_;
    SearchKey& sk_;
    PyObject* records_;
    std::string key_;
    Entries entries_;
    TextArena texts_;  // the entries' key texts that are not ASCII
    TextIndex index_;  // key text -> position in entries_
    std::unordered_map<PyObject*, std::size_t> owners_;  // the entries' records and their "ips"
    bool owners_on_ = false;                               // owners_ kept (a record was found in place)
    // Every key in records_ was put there by this scan and stands in index_
    // (records_ was empty, nothing else has run, no entry was dropped).
    bool all_keys_indexed_ = false;
    // Every record in records_ was made by this scan (nothing else has run):
    // none is held under two keys.
    bool own_records_only_ = false;
    // Per-path: (entry << 32 | address) of each line counted since the last
    // flush, and the scratch of writing them.
    std::vector<std::uint64_t> ip_log_;
    std::vector<std::uint32_t> sort_at_, sorted_, order_, addr_count_;
    std::vector<std::uint32_t> ips_unmade_;  // entries made since the last write, their "ips" unmade
    TextIndex addr_ids_;
    std::vector<std::string> addr_text_;
    std::vector<Ref> addr_obj_;
    // Agents entered since the last flush, and their texts once made.
    TextIndex agent_ids_;
    std::vector<std::string> agent_text_;
    std::vector<Ref> agent_obj_;
    std::vector<std::uint32_t> addr_agent_;  // per path: the agent last entered for each address
    std::size_t agent_bytes_ = 0;
    std::uint64_t gen_ = 1;
    std::vector<std::size_t> ua_pending_;  // entries whose ua_ptr may be set
    bool stable_ = false;
    Entry* last_ = nullptr;  // the entry of the last line
    std::uint64_t last_hash_ = 0;  // the hash of its key
    std::vector<std::size_t> dirty_;
    MemoKey day_key_;  // the day of memo_out_ as the line has it
    char memo_out_[19];
    int english_ = -1;  // the time locale's month names are English (1) or not (0), or not yet known
    Ref last_time_;
    char last_time_text_[19];
    Ref nl_;
    std::uint64_t work_ = 0;
    // The records made since the last write (their keys and themselves).
    struct Made {
        Ref key, rec;
    };
    std::vector<Made> made_;
    std::vector<std::uint32_t> unborn_;  // entries met without the lock, their records not yet made
    std::vector<Made> written_;  // those made before the last write
    Undo undo_;
    bool broken_ = false;     // a write failed and was undone: nothing more is written
    bool nogil_ = false;      // running without the interpreter's lock
    bool need_lock_ = false;  // entry() declined a key for want of the lock
    MemoKey time_key_;  // the date and time of memo_out_ as the line has it
    std::string s_when_;
    std::string s_ip_, s_request_, s_date_, s_month_, s_year_, s_tod_, s_agent_, s_method_;
};

// 1 when checking for signals can run no code but the host's own: the handler
// of every signal is a default one (SIG_DFL, SIG_IGN, none, or the default
// SIGINT handler, which only raises KeyboardInterrupt), and, from Python 3.12
// on, where the check may also collect garbage, the collector is held off. 0
// when some handler may run code, -1 on error. (A signal that came just as its
// handler was being set to SIG_DFL or SIG_IGN is reported by the host through
// sys.unraisablehook; with no handler of its own set, that is left as it is.)
int signals_run_no_code() {
#if PY_VERSION_HEX >= 0x030C0000
    if (PyGC_IsEnabled()) return 0;
#endif
    if (!G.getsignal) return 0;
    for (long n = 1; n < G.nsig; ++n) {
        Ref num = Ref::steal(PyLong_FromLong(n));
        if (!num) return -1;
        Ref h = Ref::steal(PyObject_CallOneArg(G.getsignal, num.get()));
        if (!h) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
            PyErr_Clear();  // not a signal number here
            continue;
        }
        if (h.get() == Py_None || h.get() == G.default_int_handler) continue;
        if (PyLong_CheckExact(h.get())) {
            long v = PyLong_AsLong(h.get());
            if (v == long(reinterpret_cast<std::intptr_t>(SIG_DFL)) || v == long(reinterpret_cast<std::intptr_t>(SIG_IGN)))
                continue;
            PyErr_Clear();
        }
        return 0;
    }
    return 1;
}

// ---- sources ---------------------------------------------------------------

bool is_utf8_name(PyObject* enc) {
    if (!enc || !PyUnicode_Check(enc)) return false;
    const char* s = PyUnicode_AsUTF8(enc);
    if (!s) {
        PyErr_Clear();
        return false;
    }
    std::string norm;
    for (; *s; ++s) {
        char c = *s;
        if (c == '-' || c == '_') continue;
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        norm.push_back(c);
    }
    return norm == "utf8";
}

// The underlying binary buffer of the file the constructor opened, when it is
// still untouched, in UTF-8 with strict decoding; otherwise a null Ref (no
// error set).
Ref fresh_buffer(AccessLogObject* self, PyObject* file) {
    if (!self->opened || file != self->opened || !self->opened_fresh) return Ref();
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref wrapper = io ? getattr(io.get(), "TextIOWrapper") : Ref();
    if (!wrapper || Py_TYPE(file) != reinterpret_cast<PyTypeObject*>(wrapper.get())) {
        PyErr_Clear();
        return Ref();
    }
    Ref enc, errors, pos;
    if (!(enc = getattr(file, "encoding")) || !(errors = getattr(file, "errors")) ||
        !(pos = call_method(file, "tell"))) {
        PyErr_Clear();
        return Ref();
    }
    const char* err = PyUnicode_Check(errors.get()) ? PyUnicode_AsUTF8(errors.get()) : nullptr;
    long long at = PyLong_Check(pos.get()) ? PyLong_AsLongLong(pos.get()) : -1;
    if (PyErr_Occurred()) PyErr_Clear();
    if (!is_utf8_name(enc.get()) || !err || std::strcmp(err, "strict") != 0 || at != 0) return Ref();
    Ref buffer = getattr(file, "buffer");
    if (!buffer) PyErr_Clear();
    return buffer;
}

// The memory the file is read into. One block is kept from scan to scan (a
// fresh one costs a page fault for every page of it); a scan that finds it in
// use, while another has let the interpreter's lock go for a read, takes
// memory of its own. Only touched with that lock held.
class ReadMemory {
public:
    ReadMemory() {
        if (!kept_busy_) {
            kept_busy_ = true;
            shared_ = true;
            data_ = kept_;
            size_ = kept_size_;
            kept_ = nullptr;
            kept_size_ = 0;
        }
    }
    ~ReadMemory() {
        if (!lock_held()) {  // (a thread ended at exit: the kept block is not touched)
            std::free(data_);
            return;
        }
        if (shared_ && size_ <= kKeep) {
            kept_ = data_;
            kept_size_ = size_;
        } else {
            std::free(data_);
        }
        if (shared_) kept_busy_ = false;
    }
    ReadMemory(const ReadMemory&) = delete;
    ReadMemory& operator=(const ReadMemory&) = delete;
    char* data() { return data_; }
    std::size_t size() const { return size_; }
    // At least n bytes, the content kept; false when memory runs out.
    bool reserve(std::size_t n) {
        if (n <= size_) return true;
        char* more = static_cast<char*>(std::realloc(data_, n));
        if (!more) return false;
        data_ = more;
        size_ = n;
        return true;
    }

private:
    static constexpr std::size_t kKeep = std::size_t(1) << 20;
    static inline char* kept_ = nullptr;
    static inline std::size_t kept_size_ = 0;
    static inline bool kept_busy_ = false;
    char* data_ = nullptr;
    std::size_t size_ = 0;
    bool shared_ = false;
};

// The records dictionary's version: it changes whenever anything changes the
// dictionary (a key added, removed or replaced). 0 where the host keeps none.
std::uint64_t records_version(PyObject* records) {
#if PY_VERSION_HEX < 0x030E0000
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    return reinterpret_cast<PyDictObject*>(records)->ma_version_tag;
#pragma GCC diagnostic pop
#else
    (void)records;
    return 0;
#endif
}

using Clock = std::chrono::steady_clock;

// Reads the file of the binary buffer in large blocks through its descriptor
// and hands each line to the scanner, with text mode reproduced: "\r\n" and a
// lone "\r" end lines too. Reading, matching and counting run without the
// interpreter's lock in long stretches; the lock is taken back for a line that
// needs the host (a new record, a time the host computes, ...), for signal
// handlers, and at the end. Before it is let go, every line counted is written
// into the records. A source that may block (a pipe, a FIFO, a terminal) is
// never waited on with the lock held.
int scan_buffer(Scanner& sc, PyObject* buffer, PyObject* records) {
    const std::size_t kBlock = std::size_t(limits.read_block), kSlack = 1 << 14;
    const auto kFreeStretch = std::chrono::microseconds(limits.free_stretch);
    const auto kHeldStretch = std::chrono::microseconds(limits.held_stretch);
    int fd;
    {
        Ref raw = getattr(buffer, "raw");
        Ref no = raw ? call_method(raw.get(), "fileno") : Ref();
        if (!no) return sc.fail();
        long v = PyLong_AsLong(no.get());
        if (v == -1 && PyErr_Occurred()) return sc.fail();
        if (v < 0 || v > INT_MAX) {
            PyErr_SetString(PyExc_ValueError, "the log file has no valid descriptor");
            return sc.fail();
        }
        fd = int(v);
    }
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    sc.set_stable(true);
    ReadMemory buf;
    std::size_t filled = 0, pos = 0;
    long long base_offset = 0;  // file offset of buf[0]
    bool eof = false;
    LineView lv;  // the strict match of the line being read

    // The interpreter's lock: held, or let go in `saved`.
    PyThreadState* saved = nullptr;
    std::uint64_t version = 0;
    // Once a line needed the lock, it is kept for a while: briefly at first,
    // twice as long each time lines need it again soon after it was let go
    // (a stretch of new records, say), up to the held stretch.
    using Span = Clock::duration;
    const Span kMinHeld = std::min<Span>(kHeldStretch, std::chrono::microseconds(500));
    Span held_for = kMinHeld;
    Clock::time_point until = Clock::now() + held_for, let_go_at = Clock::now();
    // Takes the lock back when it was let go. (`saved` is cleared first: the
    // interpreter may end this thread right in there, at exit.)
    auto relock = [&saved, &sc] {
        if (!saved) return;
        PyThreadState* ts = saved;
        saved = nullptr;
        sc.set_nogil(false);
        PyEval_RestoreThread(ts);
    };
    struct Reacquire {  // (takes the lock back on any way out)
        decltype(relock)& take;
        ~Reacquire() { take(); }
    } reacquire{relock};
    // Lets the lock go, the records whole.
    // What was counted is written before the lock is let go when records
    // were made since the last write (they hold no counts yet), and at least
    // about once a second: until then another thread sees the records of the
    // lines written so far, each whole. (Writing costs the lock, and counts
    // are cheaper written in larger batches.)
    const Span kWriteEvery = 25 * Span(kFreeStretch);
    Clock::time_point written_at = Clock::now();
    auto let_go = [&]() -> int {
        Clock::time_point now = Clock::now();
        if (sc.made_records() || now - written_at >= kWriteEvery) {
            if (sc.flush() < 0) return -1;
            written_at = now;
        }
        version = records_version(records);
        sc.set_nogil(true);
        saved = PyEval_SaveThread();
        let_go_at = Clock::now();
        until = let_go_at + kFreeStretch;
        return 0;
    };
    // Takes it back: other threads may have changed the records, the time
    // locale, and signals may have come.
    auto take_back = [&](bool for_line = false) -> int {
        relock();
        Clock::time_point now = Clock::now();
        if (for_line) held_for = now - let_go_at < 4 * held_for ? std::min<Span>(2 * held_for, kHeldStretch) : kMinHeld;
        until = now + held_for;
        if (version == 0 || records_version(records) != version) {
            // Other code changed the records: the keys met meanwhile get
            // their records now, found in place when they are there.
            sc.foreign_code_ran();
            if (sc.birth() < 0) return -1;
        }
        sc.forget_times();
        if (sc.settle_agents() < 0) return -1;
        return sc.check_signals();
    };
    // After a failure at a line, the file is left where iterating it would
    // have left it: after the failing line (before it when it was not begun).
    // (Every way out through here writes what was counted, as fail() does;
    // doing it twice writes nothing more.)
    auto leave_at = [&](std::size_t at) {
        relock();
        sc.fail();
        PyObject *t, *v, *tb;
        PyErr_Fetch(&t, &v, &tb);
        Ref off = integer(base_offset + static_cast<long long>(at));
        Ref r = off ? call_method(buffer, "seek", off.get()) : Ref();
        if (!r) PyErr_Clear();
        PyErr_Restore(t, v, tb);
        return -1;
    };
    // Where the line at `start` ends ("\n", "\r\n", "\r" or the end of the
    // file): its length and that of its end; -1 when more must be read first.
    // The "\n" found is remembered (a block without one, as where lines end
    // in a lone "\r", is searched once); a "\r" is looked for only before it.
    // `clear` bytes from `start` on are known to hold neither: a line longer
    // than what has been read is searched once, not again at each read.
    const char* next_nl = nullptr;
    bool nl_known = false;  // next_nl is the first "\n" from where it was looked for on
    std::size_t clear = 0;
    auto line_end = [&](const char* start, std::size_t rest, std::size_t& len, std::size_t& skip) {
        if (!nl_known || (next_nl && next_nl < start)) {
            next_nl = static_cast<const char*>(std::memchr(start + clear, '\n', rest - clear));
            nl_known = true;
        }
        const char* nl = next_nl;
        std::size_t upto = nl ? std::size_t(nl - start) : rest;
        const char* cr = static_cast<const char*>(std::memchr(start + clear, '\r', upto - clear));
        if (cr) {
            len = std::size_t(cr - start);
            if (len + 1 == rest && !eof) {  // "\r" at the block end: need the next byte
                clear = len;
                return -1;
            }
            skip = (len + 1 < rest && start[len + 1] == '\n') ? 2 : 1;
        } else if (nl) {
            len = upto;
            skip = 1;
        } else {
            if (!eof) {  // partial line: read more
                clear = rest;
                return -1;
            }
            len = rest;
            skip = 0;
        }
        clear = 0;
        return 0;
    };
    try {
        for (;;) {
            const char* base = buf.data();
            bool need_lock = false;
            unsigned count = 0;
            while (pos < filled) {
                const char* start = base + pos;
                std::size_t rest = filled - pos;
                std::size_t len, skip = 1;
                // Mostly the line is found by matching it; otherwise it is
                // matched once found, unless it certainly is not of the shape.
                int found = clear ? 0 : grammar::match_strict_line(start, rest, lv.m, len);
                if (found <= 0 && line_end(start, rest, len, skip) < 0) break;  // need more of the file
                int r = sc.tick(len);
                if (r == Scanner::kNeedLock) {
                    need_lock = true;
                    break;
                }
                if (r < 0) return leave_at(pos);
                bool strict = found > 0 || (found == 0 && grammar::match_strict(start, len, lv.m));
                r = sc.bytes_line(start, len, skip != 0, strict ? &lv : nullptr);
                if (r == Scanner::kNeedLock) {
                    need_lock = true;
                    break;
                }
                if (r < 0) return leave_at(pos + len + skip);
                pos += len + skip;
                if (!saved && (++count & 63) == 0 && Clock::now() > until) {
                    if (let_go() < 0) return leave_at(pos);
                    count = 0;
                }
            }
            if (need_lock) {  // the line is taken again with the lock
                clear = 0;
                nl_known = false;
                if (take_back(true) < 0) return leave_at(pos);
                continue;
            }
            if (eof) break;
            // Without the lock: taken back now and then for signal handlers
            // (and let go again). With it: kept for a while after a line
            // that needed it, but not while waiting on a source that may block.
            if (saved) {
                if (Clock::now() > until && (take_back() < 0 || let_go() < 0)) return leave_at(pos);
            } else if (!regular || Clock::now() > until) {
                if (let_go() < 0) return leave_at(pos);
            }
            // The buffer's text is about to move: agents pointing into it are entered first.
            if (sc.settle_agents() < 0) return leave_at(pos);
            if (pos && filled > pos) std::memmove(buf.data(), buf.data() + pos, filled - pos);
            filled -= pos;
            base_offset += static_cast<long long>(pos);
            pos = 0;
            // (Room for the rest of a line of up to kSlack bytes besides the
            // block, so that the buffer is not moved for each longer one; a
            // longer line makes it grow by half at a time.)
            std::size_t want = std::max(filled, kSlack) + kBlock;
            if (want > buf.size()) want = std::max(want, buf.size() + buf.size() / 2);
            if (!buf.reserve(want)) {
                if (saved && take_back() < 0) return leave_at(0);
                PyErr_NoMemory();
                return sc.fail(), leave_at(0);
            }
            nl_known = false;  // the block has moved
            ssize_t n;
            for (;;) {
                n = read(fd, buf.data() + filled, kBlock);
                if (n >= 0 || errno != EINTR) break;
                // A signal: its handler runs (with the lock) before reading on.
                if (saved) {
                    if (take_back() < 0) return leave_at(0);
                } else if (sc.check_signals() < 0) {
                    return leave_at(0);
                }
                if (!regular && let_go() < 0) return leave_at(0);
            }
            if (n < 0) {
                int err = errno;
                if (saved && take_back() < 0) return leave_at(0);
                errno = err;
                PyErr_SetFromErrno(PyExc_OSError);
                return sc.fail(), leave_at(0);
            }
            if (n == 0)
                eof = true;
            else
                filled += std::size_t(n);
        }
    } catch (const std::bad_alloc&) {
        relock();  // (thrown without the lock as well: it is taken back first)
        PyErr_NoMemory();
        return sc.fail(), leave_at(pos);
    }
    if (saved) {
        relock();
        sc.forget_times();
        if (records_version(records) != version || version == 0) sc.foreign_code_ran();
        if (sc.birth() < 0) return sc.fail();
    }
    // The buffer goes away with this call.
    return sc.settle_agents() < 0 ? sc.fail() : 0;
}
bool safe_iterator(PyObject* it) {
    PyTypeObject* t = Py_TYPE(it);
    return t == &PyListIter_Type || t == &PyTupleIter_Type;
}

}  // namespace

int scan_native_init() {
    // The host's own module of signals: its getsignal (a function of the
    // host's, run at the points where handlers may run) shows each handler.
    Ref m = Ref::steal(PyImport_ImportModule("_signal"));
    Ref get = m ? getattr(m.get(), "getsignal") : Ref();
    Ref dflt = get ? getattr(m.get(), "default_int_handler") : Ref();
    Ref nsig = dflt ? getattr(m.get(), "NSIG") : Ref();
    long n = nsig && PyLong_Check(nsig.get()) ? PyLong_AsLong(nsig.get()) : -1;
    if (!nsig || n <= 0 || n > 4096 || !PyCFunction_Check(get.get())) {
        PyErr_Clear();  // not known: handlers are taken to run code
        return 0;
    }
    Py_XSETREF(G.getsignal, get.release());
    Py_XSETREF(G.default_int_handler, dflt.release());
    G.nsig = n;
    return 0;
}

PyObject* scan_limits(PyObject*, PyObject* args, PyObject* kwargs) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* names[] = {"tick_work", "keep_entries", "ip_log", "agents", "agent_bytes", "read_block",
                                      "free_stretch", "held_stretch", nullptr};
        Limits now = limits;
        unsigned long long v[8] = {now.tick_work,   now.keep_entries, now.ip_log,       now.agents,
                                   now.agent_bytes, now.read_block,   now.free_stretch, now.held_stretch};
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$KKKKKKKK:_scan_limits", const_cast<char**>(names), &v[0],
                                         &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]))
            return nullptr;
        for (unsigned long long x : v)
            if (x < 1 || x > (1ULL << 31)) {
                PyErr_SetString(PyExc_ValueError, "limits are from 1 to 2**31");
                return nullptr;
            }
        Ref old = Ref::steal(Py_BuildValue("{sKsKsKsKsKsKsKsK}", "tick_work", now.tick_work, "keep_entries",
                                           now.keep_entries, "ip_log", now.ip_log, "agents", now.agents,
                                           "agent_bytes", now.agent_bytes, "read_block", now.read_block,
                                           "free_stretch", now.free_stretch, "held_stretch", now.held_stretch));
        if (!old) return nullptr;
        limits = Limits{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
        return old.release();
    });
}

PyObject* alloc_faults(PyObject*, PyObject* args) {
    unsigned long long after = 0;
    int sticky = 0;
    if (!PyArg_ParseTuple(args, "K|p:_alloc_faults", &after, &sticky)) return nullptr;
    fault_plan = FaultPlan{after, sticky != 0, false};
    Py_RETURN_NONE;
}

namespace {

// Where no foreign code runs during the scan, the cyclic garbage collector is
// held off: the scan makes records, never cycles.
struct HoldCollector {
    int was = 0;
    void hold() { was = PyGC_Disable(); }
    ~HoldCollector() {
        if (was && lock_held()) PyGC_Enable();
    }
};

PyObject* scan_native_source(AccessLogObject* self, Scanner& sc, HoldCollector& collector, PyObject* file,
                             PyObject* pattern, PyObject* records) {
    Ref buffer = fresh_buffer(self, file);
    if (buffer || PyList_CheckExact(file)) collector.hold();
    if (buffer) {
        self->opened_fresh = false;
        if (scan_buffer(sc, buffer.get(), records) < 0) return nullptr;
    } else if (PyList_CheckExact(file)) {
        sc.set_stable(true);  // the list holds its items
        Ref search;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(file); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(file, i));
            int r;
            if (PyUnicode_CheckExact(item.get())) {
                r = sc.str_line(item.get());
            } else {
                if (!search && !(search = getattr(pattern, "search"))) return nullptr;
                r = sc.other_line(item.get(), search.get());
            }
            if (r < 0) return nullptr;
        }
    } else {
        Ref it = Ref::steal(PyObject_GetIter(file));
        if (!it) return nullptr;
        bool safe = safe_iterator(it.get()) || file == self->opened;
        sc.set_stable(false);  // an item may go away once it is counted
        Ref search;
        for (;;) {
            if (!safe && sc.invalidate() < 0) return nullptr;
            Ref item = Ref::steal(PyIter_Next(it.get()));
            if (!item) {
                if (PyErr_Occurred()) return sc.fail(), nullptr;
                break;
            }
            int r;
            if (PyUnicode_CheckExact(item.get())) {
                r = sc.str_line(item.get());
            } else {
                if (!search && !(search = getattr(pattern, "search"))) return sc.fail(), nullptr;
                r = sc.other_line(item.get(), search.get());
            }
            if (r < 0) return nullptr;
        }
    }
    if (sc.flush() < 0) return nullptr;
    return Py_NewRef(records);
}

}  // namespace

PyObject* scan_native(AccessLogObject* self, PyObject* file, PyObject* pattern, SearchKey& sk, bool by_path,
                      PyObject* records) {
    Scanner sc(by_path, sk, records);
    if (sc.init() < 0) return nullptr;
    HoldCollector collector;
    // Memory that runs out for the scan's own tables ends it as any error
    // does: the lines counted before are written.
    try {
        return scan_native_source(self, sc, collector, file, pattern, records);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return sc.fail(), nullptr;
    }
}

}  // namespace al
