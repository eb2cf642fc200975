// Native matcher of the line pattern.
//
// `search` is a backtracking matcher over the default line pattern that takes
// the alternatives in exactly the order of the host's `re` engine (greedy runs
// longest first, the lazy run shortest first, optional groups tried before
// they are skipped) and so finds the same first match. It memoizes failed
// (pattern position, text position) pairs of the repeated elements: the
// pattern has no back-references, so such a pair fails whatever path reached
// it, and the memo is shared across start positions. Every pair is expanded at
// most once, which makes a search linear in the line's length.
//
// `match_strict` recognises the strict combined shape in one pass over UTF-8
// bytes; in that shape the natural parse is provably the search result.
#include "analysis/grammar.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "state.hpp"

namespace al {
namespace grammar {
const bool kNative = true;

namespace {

// ---------------------------------------------------------------------------
// Character classes of the host's `re` for text patterns.

enum Cls : std::uint8_t {
    kDigitDot,  // [\d.]
    kSpace,     // \s
    kNotSpace,  // \S
    kDigit,     // \d
    kWord,      // \w
    kAny,       // .  (anything but "\n")
};

enum : std::uint8_t {
    kBitDigit = 1,
    kBitSpace = 2,
    kBitWord = 4,
};

struct AsciiTable {
    std::uint8_t bits[128];
    constexpr AsciiTable() : bits() {
        for (int c = 0; c < 128; ++c) {
            std::uint8_t b = 0;
            if (c >= '0' && c <= '9') b |= kBitDigit | kBitWord;
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') b |= kBitWord;
            // str.isspace() for ASCII: \t \n \v \f \r, \x1c-\x1f and the space.
            if ((c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20)) b |= kBitSpace;
            bits[c] = b;
        }
    }
};
constexpr AsciiTable kAscii;

inline bool is_space(Py_UCS4 c) { return c < 128 ? (kAscii.bits[c] & kBitSpace) != 0 : Py_UNICODE_ISSPACE(c); }
inline bool is_digit(Py_UCS4 c) { return c < 128 ? (kAscii.bits[c] & kBitDigit) != 0 : Py_UNICODE_ISDECIMAL(c); }
inline bool is_word(Py_UCS4 c) { return c < 128 ? (kAscii.bits[c] & kBitWord) != 0 : Py_UNICODE_ISALNUM(c); }

inline bool in_class(std::uint8_t cls, Py_UCS4 c) {
    switch (cls) {
        case kDigitDot: return c == '.' || is_digit(c);
        case kSpace: return is_space(c);
        case kNotSpace: return !is_space(c);
        case kDigit: return is_digit(c);
        case kWord: return is_word(c);
        default: return c != '\n';
    }
}

// ---------------------------------------------------------------------------
// The line pattern as a program of nodes, in pattern order. Every transition
// goes to a later node or consumes a character, so the recursion depth is
// bounded by the number of choice nodes.

enum Op : std::uint8_t {
    kLit,     // one given character
    kOne,     // one character of a class
    kStar,    // greedy run of a class, at least zero more (memoized)
    kLazy,    // lazy run of a class (memoized)
    kOpt1,    // greedy optional single character of a class
    kOptGrp,  // greedy optional group: try `next`, else reset the group and go to `alt`
    kOpen,    // group start
    kClose,   // group end
    kAccept,
};

struct Node {
    Op op;
    std::uint8_t arg;   // character, class or group
    std::uint8_t next;  // the following node
    std::uint8_t alt;   // kOptGrp: the node after the group
    std::int8_t slot;   // memo slot of kStar / kLazy, else -1
};

constexpr Node kProgram[] = {
    /*  0 */ {kOpen, IP, 1, 0, -1},
    /*  1 */ {kStar, kDigitDot, 2, 0, 0},  // [\d.]*
    /*  2 */ {kClose, IP, 3, 0, -1},
    /*  3 */ {kOne, kSpace, 4, 0, -1},  // \s+
    /*  4 */ {kStar, kSpace, 5, 0, 1},
    /*  5 */ {kLit, '-', 6, 0, -1},
    /*  6 */ {kOne, kSpace, 7, 0, -1},  // \s+
    /*  7 */ {kStar, kSpace, 8, 0, 2},
    /*  8 */ {kLit, '-', 9, 0, -1},
    /*  9 */ {kOne, kSpace, 10, 0, -1},  // \s+
    /* 10 */ {kStar, kSpace, 11, 0, 3},
    /* 11 */ {kLit, '[', 12, 0, -1},
    /* 12 */ {kOpen, DATE, 13, 0, -1},
    /* 13 */ {kOne, kDigit, 14, 0, -1},
    /* 14 */ {kStar, kDigit, 15, 0, 4},
    /* 15 */ {kClose, DATE, 16, 0, -1},
    /* 16 */ {kLit, '/', 17, 0, -1},
    /* 17 */ {kOpen, MONTH, 18, 0, -1},
    /* 18 */ {kOne, kWord, 19, 0, -1},
    /* 19 */ {kStar, kWord, 20, 0, 5},
    /* 20 */ {kClose, MONTH, 21, 0, -1},
    /* 21 */ {kLit, '/', 22, 0, -1},
    /* 22 */ {kOpen, YEAR, 23, 0, -1},
    /* 23 */ {kOne, kDigit, 24, 0, -1},
    /* 24 */ {kStar, kDigit, 25, 0, 6},
    /* 25 */ {kClose, YEAR, 26, 0, -1},
    /* 26 */ {kLit, ':', 27, 0, -1},
    /* 27 */ {kOpen, DAY_TIME, 28, 0, -1},
    /* 28 */ {kOne, kNotSpace, 29, 0, -1},
    /* 29 */ {kStar, kNotSpace, 30, 0, 7},
    /* 30 */ {kClose, DAY_TIME, 31, 0, -1},
    /* 31 */ {kLit, ' ', 32, 0, -1},
    /* 32 */ {kOne, kNotSpace, 33, 0, -1},  // [\S]+
    /* 33 */ {kStar, kNotSpace, 34, 0, 8},
    /* 34 */ {kLit, ']', 35, 0, -1},
    /* 35 */ {kLit, ' ', 36, 0, -1},
    /* 36 */ {kLit, '"', 37, 0, -1},
    /* 37 */ {kOptGrp, METHOD, 38, 42, -1},  // (?P<method>\S+)?
    /* 38 */ {kOpen, METHOD, 39, 0, -1},
    /* 39 */ {kOne, kNotSpace, 40, 0, -1},
    /* 40 */ {kStar, kNotSpace, 41, 0, 9},
    /* 41 */ {kClose, METHOD, 42, 0, -1},
    /* 42 */ {kOpt1, kSpace, 43, 0, -1},     // [\s]?
    /* 43 */ {kOptGrp, REQUEST, 44, 48, -1},  // (?P<request>\S+)?
    /* 44 */ {kOpen, REQUEST, 45, 0, -1},
    /* 45 */ {kOne, kNotSpace, 46, 0, -1},
    /* 46 */ {kStar, kNotSpace, 47, 0, 10},
    /* 47 */ {kClose, REQUEST, 48, 0, -1},
    /* 48 */ {kLazy, kAny, 49, 0, 11},  // .*?
    /* 49 */ {kLit, '"', 50, 0, -1},
    /* 50 */ {kLit, ' ', 51, 0, -1},
    /* 51 */ {kOpen, STATUS, 52, 0, -1},
    /* 52 */ {kOne, kDigit, 53, 0, -1},
    /* 53 */ {kStar, kDigit, 54, 0, 12},
    /* 54 */ {kClose, STATUS, 55, 0, -1},
    /* 55 */ {kLit, ' ', 56, 0, -1},
    /* 56 */ {kOpen, BODY_BYTES, 57, 0, -1},
    /* 57 */ {kOne, kDigit, 58, 0, -1},
    /* 58 */ {kStar, kDigit, 59, 0, 13},
    /* 59 */ {kClose, BODY_BYTES, 60, 0, -1},
    /* 60 */ {kOne, kSpace, 61, 0, -1},
    /* 61 */ {kLit, '"', 62, 0, -1},
    /* 62 */ {kOpen, REFER, 63, 0, -1},
    /* 63 */ {kOne, kNotSpace, 64, 0, -1},
    /* 64 */ {kStar, kNotSpace, 65, 0, 14},
    /* 65 */ {kClose, REFER, 66, 0, -1},
    /* 66 */ {kLit, '"', 67, 0, -1},
    /* 67 */ {kOne, kSpace, 68, 0, -1},
    /* 68 */ {kLit, '"', 69, 0, -1},
    /* 69 */ {kOpen, AGENT, 70, 0, -1},
    /* 70 */ {kOne, kAny, 71, 0, -1},
    /* 71 */ {kStar, kAny, 72, 0, 15},
    /* 72 */ {kClose, AGENT, 73, 0, -1},
    /* 73 */ {kLit, '"', 74, 0, -1},
    /* 74 */ {kAccept, 0, 0, 0, -1},
};

// The memo: one bit per (memo slot, text position); 16 slots.
using MemoWord = std::uint16_t;

template <class C>
class Searcher {
public:
    Searcher(const C* t, Py_ssize_t n, MemoWord* memo) : t_(t), n_(n), memo_(memo) {}

    bool run(int k, Py_ssize_t p) {
        for (;;) {
            const Node& nd = kProgram[k];
            switch (nd.op) {
                case kLit:
                    if (p < n_ && Py_UCS4(t_[p]) == nd.arg) {
                        ++p;
                        k = nd.next;
                        continue;
                    }
                    return false;
                case kOne:
                    if (p < n_ && in_class(nd.arg, t_[p])) {
                        ++p;
                        k = nd.next;
                        continue;
                    }
                    return false;
                case kOpen:
                    g_[nd.arg].start = p;
                    k = nd.next;
                    continue;
                case kClose:
                    g_[nd.arg].end = p;
                    k = nd.next;
                    continue;
                case kOpt1:
                    if (p < n_ && in_class(nd.arg, t_[p]) && run(nd.next, p + 1)) return true;
                    k = nd.next;
                    continue;
                case kOptGrp:
                    if (run(nd.next, p)) return true;
                    // Backtracked out of the group: it took part in no match.
                    g_[nd.arg] = Span();
                    k = nd.alt;
                    continue;
                case kStar: {
                    const MemoWord bit = MemoWord(1u << nd.slot);
                    if (memo_[p] & bit) return false;
                    // The run as far as it goes, stopping before a position
                    // already known to fail (a failed run position fails at
                    // every later position of the same run too).
                    Py_ssize_t top = p;
                    while (top < n_ && in_class(nd.arg, t_[top]) && !(memo_[top + 1] & bit)) ++top;
                    for (Py_ssize_t q = top; q >= p; --q)
                        if (run(nd.next, q)) return true;
                    for (Py_ssize_t q = p; q <= top; ++q) memo_[q] |= bit;
                    return false;
                }
                case kLazy: {
                    const MemoWord bit = MemoWord(1u << nd.slot);
                    if (memo_[p] & bit) return false;
                    Py_ssize_t q = p;
                    for (;;) {
                        if (run(nd.next, q)) return true;
                        if (q >= n_ || !in_class(nd.arg, t_[q]) || (memo_[q + 1] & bit)) break;
                        ++q;
                    }
                    for (Py_ssize_t r = p; r <= q; ++r) memo_[r] |= bit;
                    return false;
                }
                case kAccept:
                    return true;
            }
            return false;
        }
    }

    Span g_[NGROUPS];

private:
    const C* t_;
    Py_ssize_t n_;
    MemoWord* memo_;
};

// Shortest text the pattern can match.
constexpr Py_ssize_t kMinLength = 31;

template <class C>
bool search_t(const C* t, Py_ssize_t n, Match& m) {
    if (n < kMinLength) return false;
    const std::size_t cells = std::size_t(n) + 1;
    MemoWord small[1024];
    std::vector<MemoWord> big;
    MemoWord* memo = small;
    if (cells <= sizeof small / sizeof small[0]) {
        std::memset(small, 0, cells * sizeof(MemoWord));
    } else {
        big.assign(cells, 0);
        memo = big.data();
    }
    Searcher<C> s(t, n, memo);
    for (Py_ssize_t start = 0; start + kMinLength <= n; ++start) {
        // A match starts with [\d.]*\s: skip the positions where it cannot.
        Py_UCS4 c = t[start];
        if (c != '.' && !is_digit(c) && !is_space(c)) continue;
        if (s.run(0, start)) {
            for (int i = 0; i < NGROUPS; ++i) m.g[i] = s.g_[i];
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// The strict shape, on UTF-8 bytes.
//
// Each field is a run of one byte class; `scan` finds where the run ends,
// sixteen bytes at a time where SSE2 is available.

inline bool in_range(unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

#if defined(__SSE2__)
using V = __m128i;
inline V splat(char c) { return _mm_set1_epi8(c); }
// Bytes within [lo, hi], for 0 < lo <= hi < 0x80 (bytes >= 0x80 are negative).
inline V range(V x, char lo, char hi) {
    return _mm_and_si128(_mm_cmpgt_epi8(x, splat(char(lo - 1))), _mm_cmplt_epi8(x, splat(char(hi + 1))));
}
inline V eq(V x, char c) { return _mm_cmpeq_epi8(x, splat(c)); }
#endif

// The byte classes of the strict shape: ok(c) for one byte and, with SSE2,
// good(x) marking the bytes of a 16-byte vector that belong to the class.
struct DigitDot {
    static bool ok(unsigned char c) { return in_range(c, '0', '9') || c == '.'; }
#if defined(__SSE2__)
    static V good(V x) { return _mm_or_si128(range(x, '0', '9'), eq(x, '.')); }
#endif
};
struct Digit {
    static bool ok(unsigned char c) { return in_range(c, '0', '9'); }
#if defined(__SSE2__)
    static V good(V x) { return range(x, '0', '9'); }
#endif
};
struct Word {  // ASCII letters, digits and "_"
    static bool ok(unsigned char c) {
        return in_range(c, '0', '9') || in_range(c, 'a', 'z') || in_range(c, 'A', 'Z') || c == '_';
    }
#if defined(__SSE2__)
    static V good(V x) {
        V alpha = range(_mm_or_si128(x, splat(0x20)), 'a', 'z');  // folds case; 0x20 keeps bytes >= 0x80 negative
        return _mm_or_si128(_mm_or_si128(alpha, range(x, '0', '9')), eq(x, '_'));
    }
#endif
};
struct Graph {  // printable ASCII without the space
    static bool ok(unsigned char c) { return in_range(c, 0x21, 0x7e); }
#if defined(__SSE2__)
    static V good(V x) { return range(x, 0x21, 0x7e); }
#endif
};
struct PrintNoQuote {  // printable ASCII without '"'
    static bool ok(unsigned char c) { return in_range(c, 0x20, 0x7e) && c != '"'; }
#if defined(__SSE2__)
    static V good(V x) { return _mm_andnot_si128(eq(x, '"'), range(x, 0x20, 0x7e)); }
#endif
};
struct GraphNoQuote {  // printable ASCII without the space and '"'
    static bool ok(unsigned char c) { return in_range(c, 0x21, 0x7e) && c != '"'; }
#if defined(__SSE2__)
    static V good(V x) { return _mm_andnot_si128(eq(x, '"'), range(x, 0x21, 0x7e)); }
#endif
};
struct AgentByte {  // anything but '"' and "\n"
    static bool ok(unsigned char c) { return c != '"' && c != '\n'; }
#if defined(__SSE2__)
    static V good(V x) { return _mm_xor_si128(_mm_or_si128(eq(x, '"'), eq(x, '\n')), splat(char(0xff))); }
#endif
};
struct NoQuote {
    static bool ok(unsigned char c) { return c != '"'; }
#if defined(__SSE2__)
    static V good(V x) { return _mm_xor_si128(eq(x, '"'), splat(char(0xff))); }
#endif
};

// The end of the run of class K that starts at p, within [s, e) where s is
// the start of the line: the first byte from p on that is not of class K, or e.
template <class K>
inline const char* scan(const char* s, const char* p, const char* e) {
#if defined(__SSE2__)
    if (e - s >= 16) {
        for (; e - p >= 16; p += 16) {
            unsigned bad = ~unsigned(_mm_movemask_epi8(K::good(_mm_loadu_si128(reinterpret_cast<const V*>(p))))) & 0xffffu;
            if (bad) return p + __builtin_ctz(bad);
        }
        if (p == e) return e;
        // The last sixteen bytes of the line, of which [p, e) are still unseen.
        unsigned bad = ~unsigned(_mm_movemask_epi8(K::good(_mm_loadu_si128(reinterpret_cast<const V*>(e - 16))))) & 0xffffu;
        bad >>= 16 - (e - p);
        return bad ? p + __builtin_ctz(bad) : e;
    }
#else
    (void)s;
#endif
    while (p < e && K::ok(static_cast<unsigned char>(*p))) ++p;
    return p;
}

}  // namespace

bool search(int kind, const void* data, Py_ssize_t len, Match& m) {
    switch (kind) {
        case PyUnicode_1BYTE_KIND: return search_t(static_cast<const Py_UCS1*>(data), len, m);
        case PyUnicode_2BYTE_KIND: return search_t(static_cast<const Py_UCS2*>(data), len, m);
        default: return search_t(static_cast<const Py_UCS4*>(data), len, m);
    }
}

int match_strict(const char* s, std::size_t len, Match& m) {
    const char* const e = s + len;
    Py_ssize_t off[NGROUPS][2];
    auto mark = [&](int g, const char* b, const char* x) {
        off[g][0] = b - s;
        off[g][1] = x - s;
    };
    auto lit = [&](const char* p, const char* text, std::size_t n) {
        return std::size_t(e - p) >= n && std::memcmp(p, text, n) == 0;
    };
    // A non-empty run of class K from p, followed by the byte `after`.
    // Returns the position of `after`, or null.
    auto field = [&](const char* p, auto k, char after) -> const char* {
        const char* x = scan<decltype(k)>(s, p, e);
        return (x > p && x < e && *x == after) ? x : nullptr;
    };

    // IP - - [D/M/Y:T Z] "
    const char* x = field(s, DigitDot(), ' ');
    if (!x) return 0;
    mark(IP, s, x);
    if (!lit(x, " - - [", 6)) return 0;
    const char* p = x + 6;
    if (!(x = field(p, Digit(), '/'))) return 0;
    mark(DATE, p, x);
    p = x + 1;
    if (!(x = field(p, Word(), '/'))) return 0;
    mark(MONTH, p, x);
    p = x + 1;
    if (!(x = field(p, Digit(), ':'))) return 0;
    mark(YEAR, p, x);
    p = x + 1;
    if (!(x = field(p, Graph(), ' '))) return 0;
    mark(DAY_TIME, p, x);
    p = x + 1;
    if (!(x = field(p, Graph(), ' ')) || x - p < 2 || x[-1] != ']') return 0;
    if (!lit(x, " \"", 2)) return 0;
    // Q" S B "F" "A" and the rest.
    const char* qb = x + 2;
    const char* qe = scan<PrintNoQuote>(s, qb, e);
    if (qe == e || *qe != '"' || !lit(qe, "\" ", 2)) return 0;
    p = qe + 2;
    if (!(x = field(p, Digit(), ' '))) return 0;
    mark(STATUS, p, x);
    p = x + 1;
    if (!(x = field(p, Digit(), ' '))) return 0;
    mark(BODY_BYTES, p, x);
    if (!lit(x, " \"", 2)) return 0;
    p = x + 2;
    if (!(x = field(p, GraphNoQuote(), '"'))) return 0;
    mark(REFER, p, x);
    if (!lit(x, "\" \"", 3)) return 0;
    p = x + 3;
    if (!(x = field(p, AgentByte(), '"'))) return 0;
    mark(AGENT, p, x);
    if (scan<NoQuote>(s, x + 1, e) != e) return 0;

    // The natural split of Q.
    off[METHOD][0] = off[METHOD][1] = -1;
    off[REQUEST][0] = off[REQUEST][1] = -1;
    x = qb;
    if (x < qe && *x != ' ') {
        const char* end = scan<Graph>(s, x, qe);
        mark(METHOD, x, end);
        x = end;
    }
    if (x < qe && *x == ' ') ++x;
    if (x < qe && *x != ' ') mark(REQUEST, x, scan<Graph>(s, x, qe));
    for (int i = 0; i < NGROUPS; ++i) {
        m.g[i].start = off[i][0];
        m.g[i].end = off[i][1];
    }
    return 1;
}

}  // namespace grammar

// ---------------------------------------------------------------------------
// Private helpers for the tests.

namespace {

// The groupdict-like dictionary of a match; `piece(i)` gives group i's text.
template <class F>
Ref match_dict(const grammar::Match& m, F&& piece) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return Ref();
    PyObject* const names[grammar::NGROUPS] = {
        G.n.g_ip,     G.n.g_date,       G.n.g_month, G.n.g_year,  G.n.g_day_time, G.n.g_method,
        G.n.g_request, G.n.g_status, G.n.g_body_bytes, G.n.g_refer, G.n.g_agent};
    for (int i = 0; i < grammar::NGROUPS; ++i) {
        Ref v = m.g[i].present() ? piece(m.g[i]) : Ref::borrow(Py_None);
        if (!v || PyDict_SetItem(d.get(), names[i], v.get()) < 0) return Ref();
    }
    return d;
}

// A match as the tests compare it: each group's text, or with `spans` its
// (start, end) pair (byte offsets for the strict path); None when absent.
template <class F>
Ref match_result(const grammar::Match& m, bool spans, F&& piece) {
    return match_dict(m, [&](const grammar::Span& s) {
        return spans ? Ref::steal(Py_BuildValue("(nn)", s.start, s.end)) : piece(s);
    });
}

PyObject* py_search(PyObject*, PyObject* args) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* line;
        int spans = 0;
        if (!PyArg_ParseTuple(args, "U|p:_search", &line, &spans)) return nullptr;
        grammar::Match m;
        if (!grammar::search(PyUnicode_KIND(line), PyUnicode_DATA(line), PyUnicode_GET_LENGTH(line), m))
            Py_RETURN_NONE;
        return match_result(m, spans, [&](const grammar::Span& s) {
                   return Ref::steal(PyUnicode_Substring(line, s.start, s.end));
               }).release();
    });
}

PyObject* py_match_strict(PyObject*, PyObject* args) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* line;
        int spans = 0;
        if (!PyArg_ParseTuple(args, "U|p:_match_strict", &line, &spans)) return nullptr;
        Py_ssize_t n = 0;
        const char* u = PyUnicode_AsUTF8AndSize(line, &n);
        if (!u) return nullptr;
        grammar::Match m;
        if (!grammar::match_strict(u, std::size_t(n), m)) Py_RETURN_NONE;
        return match_result(m, spans, [&](const grammar::Span& s) {
                   return Ref::steal(PyUnicode_DecodeUTF8(u + s.start, s.end - s.start, "strict"));
               }).release();
    });
}

// The number of lines of a list of str that match: with `strict`, that the
// strict path accepts (on their UTF-8 form), else that `search` matches.
// Lets the benchmarks time the matchers without a Python object per line.
PyObject* py_count_matches(PyObject*, PyObject* args) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* lines;
        int strict = 0;
        if (!PyArg_ParseTuple(args, "O!|p:_count_matches", &PyList_Type, &lines, &strict)) return nullptr;
        Py_ssize_t count = 0;
        grammar::Match m;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
            PyObject* line = PyList_GET_ITEM(lines, i);
            if (!PyUnicode_Check(line)) {
                PyErr_Format(PyExc_TypeError, "expected str, got %.200s", Py_TYPE(line)->tp_name);
                return nullptr;
            }
            if (strict) {
                Py_ssize_t n = 0;
                const char* u = PyUnicode_AsUTF8AndSize(line, &n);
                if (!u) return nullptr;
                count += grammar::match_strict(u, std::size_t(n), m);
            } else {
                count += grammar::search(PyUnicode_KIND(line), PyUnicode_DATA(line), PyUnicode_GET_LENGTH(line), m);
            }
        }
        return PyLong_FromSsize_t(count);
    });
}

PyMethodDef private_defs[] = {
    {"_search", py_search, METH_VARARGS,
     "_search(line, spans=False)\n--\n\n"
     "Private (tests): the native search of the default line pattern, as a groupdict-like dict "
     "(with spans: group name to (start, end)), or None."},
    {"_match_strict", py_match_strict, METH_VARARGS,
     "_match_strict(line, spans=False)\n--\n\n"
     "Private (tests): the strict-shape fast path on the UTF-8 form of a line without its line end, "
     "as a groupdict-like dict (with spans: byte offsets), or None."},
    {"_count_matches", py_count_matches, METH_VARARGS,
     "_count_matches(lines, strict=False)\n--\n\n"
     "Private (benchmarks): how many lines of a list of str the search (or the strict path) matches."},
};

}  // namespace

int grammar_add_private(PyObject* m) {
    Ref modname = getattr(m, "__name__");
    if (!modname) return -1;
    for (PyMethodDef& def : private_defs) {
        Ref f = Ref::steal(PyCFunction_NewEx(&def, nullptr, modname.get()));
        if (!f || PyModule_AddObjectRef(m, def.ml_name, f.get()) < 0) return -1;
    }
    return 0;
}

}  // namespace al
