// Native matcher of the line pattern.
//
// `search` is a backtracking matcher over the default line pattern that takes
// the alternatives in exactly the order of the host's `re` engine (greedy runs
// longest first, the lazy run shortest first, optional groups tried before
// they are skipped, the address fragment's first alternative before its
// second) and so finds the same first match. It memoizes failed
// (pattern position, text position) pairs of the repeated elements: the
// pattern has no back-references (and its one look-behind reads only the
// character before its position), so such a pair fails whatever path reached
// it, and the memo is shared across start positions. Every pair is expanded at
// most once, which makes a search linear in the line's length. A quick test of
// a condition that every match needs (`may_match`) comes first, so most lines
// that almost match cost one pass over their quotes.
//
// `match_strict` recognises the strict combined shape in one pass over UTF-8
// bytes, sixteen at a time; in that shape the natural parse is provably the
// search result.
#include "analysis/grammar.hpp"
#include "analysis/native_scan.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "state.hpp"

namespace al {
namespace grammar {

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

// The class of the address fragment's second alternative, [0-9A-Fa-f.:]
// (ASCII only).
inline bool is_ip6(Py_UCS4 c) {
    return (c >= '0' && c <= ':') || c == '.' || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

inline bool in_class_slow(std::uint8_t cls, Py_UCS4 c) {
    switch (cls) {
        case kDigitDot: return c == '.' || is_digit(c);
        case kSpace: return is_space(c);
        case kNotSpace: return !is_space(c);
        case kDigit: return is_digit(c);
        case kWord: return is_word(c);
        default: return c != '\n';
    }
}

// Class membership of the first 256 code points, bit `cls` of entry c.
struct Latin1Table {
    std::uint8_t bits[256];
    Latin1Table() : bits() {
        for (Py_UCS4 c = 0; c < 256; ++c)
            for (std::uint8_t cls = kDigitDot; cls <= kAny; ++cls)
                if (in_class_slow(cls, c)) bits[c] |= std::uint8_t(1u << cls);
    }
};
const Latin1Table kLatin1;

inline bool in_class(std::uint8_t cls, Py_UCS4 c) {
    return c < 256 ? ((kLatin1.bits[c] >> cls) & 1u) != 0 : in_class_slow(cls, c);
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
    kAlt,     // alternation: try `next`, else go to `alt`
    kIp6,     // the address fragment's second alternative (see Searcher::run)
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
    /*  1 */ {kAlt, 0, 2, 3, -1},  // [\d.]* | (?<!\S)[0-9A-Fa-f.:]*:[0-9A-Fa-f.:]*
    /*  2 */ {kStar, kDigitDot, 4, 0, 0},  // [\d.]*
    /*  3 */ {kIp6, 0, 4, 0, -1},   // (?<!\S)[0-9A-Fa-f.:]*:[0-9A-Fa-f.:]*
    /*  4 */ {kClose, IP, 5, 0, -1},
    /*  5 */ {kOne, kSpace, 6, 0, -1},  // \s+
    /*  6 */ {kStar, kSpace, 7, 0, 1},
    /*  7 */ {kLit, '-', 8, 0, -1},
    /*  8 */ {kOne, kSpace, 9, 0, -1},  // \s+
    /*  9 */ {kStar, kSpace, 10, 0, 2},
    /* 10 */ {kLit, '-', 11, 0, -1},
    /* 11 */ {kOne, kSpace, 12, 0, -1},  // \s+
    /* 12 */ {kStar, kSpace, 13, 0, 3},
    /* 13 */ {kLit, '[', 14, 0, -1},
    /* 14 */ {kOpen, DATE, 15, 0, -1},
    /* 15 */ {kOne, kDigit, 16, 0, -1},
    /* 16 */ {kStar, kDigit, 17, 0, 4},
    /* 17 */ {kClose, DATE, 18, 0, -1},
    /* 18 */ {kLit, '/', 19, 0, -1},
    /* 19 */ {kOpen, MONTH, 20, 0, -1},
    /* 20 */ {kOne, kWord, 21, 0, -1},
    /* 21 */ {kStar, kWord, 22, 0, 5},
    /* 22 */ {kClose, MONTH, 23, 0, -1},
    /* 23 */ {kLit, '/', 24, 0, -1},
    /* 24 */ {kOpen, YEAR, 25, 0, -1},
    /* 25 */ {kOne, kDigit, 26, 0, -1},
    /* 26 */ {kStar, kDigit, 27, 0, 6},
    /* 27 */ {kClose, YEAR, 28, 0, -1},
    /* 28 */ {kLit, ':', 29, 0, -1},
    /* 29 */ {kOpen, DAY_TIME, 30, 0, -1},
    /* 30 */ {kOne, kNotSpace, 31, 0, -1},
    /* 31 */ {kStar, kNotSpace, 32, 0, 7},
    /* 32 */ {kClose, DAY_TIME, 33, 0, -1},
    /* 33 */ {kLit, ' ', 34, 0, -1},
    /* 34 */ {kOne, kNotSpace, 35, 0, -1},  // [\S]+
    /* 35 */ {kStar, kNotSpace, 36, 0, 8},
    /* 36 */ {kLit, ']', 37, 0, -1},
    /* 37 */ {kLit, ' ', 38, 0, -1},
    /* 38 */ {kLit, '"', 39, 0, -1},
    /* 39 */ {kOptGrp, METHOD, 40, 44, -1},  // (?P<method>\S+)?
    /* 40 */ {kOpen, METHOD, 41, 0, -1},
    /* 41 */ {kOne, kNotSpace, 42, 0, -1},
    /* 42 */ {kStar, kNotSpace, 43, 0, 9},
    /* 43 */ {kClose, METHOD, 44, 0, -1},
    /* 44 */ {kOpt1, kSpace, 45, 0, -1},     // [\s]?
    /* 45 */ {kOptGrp, REQUEST, 46, 50, -1},  // (?P<request>\S+)?
    /* 46 */ {kOpen, REQUEST, 47, 0, -1},
    /* 47 */ {kOne, kNotSpace, 48, 0, -1},
    /* 48 */ {kStar, kNotSpace, 49, 0, 10},
    /* 49 */ {kClose, REQUEST, 50, 0, -1},
    /* 50 */ {kLazy, kAny, 51, 0, 11},  // .*?
    /* 51 */ {kLit, '"', 52, 0, -1},
    /* 52 */ {kLit, ' ', 53, 0, -1},
    /* 53 */ {kOpen, STATUS, 54, 0, -1},
    /* 54 */ {kOne, kDigit, 55, 0, -1},
    /* 55 */ {kStar, kDigit, 56, 0, 12},
    /* 56 */ {kClose, STATUS, 57, 0, -1},
    /* 57 */ {kLit, ' ', 58, 0, -1},
    /* 58 */ {kOpen, BODY_BYTES, 59, 0, -1},
    /* 59 */ {kOne, kDigit, 60, 0, -1},
    /* 60 */ {kStar, kDigit, 61, 0, 13},
    /* 61 */ {kClose, BODY_BYTES, 62, 0, -1},
    /* 62 */ {kOne, kSpace, 63, 0, -1},
    /* 63 */ {kLit, '"', 64, 0, -1},
    /* 64 */ {kOpen, REFER, 65, 0, -1},
    /* 65 */ {kOne, kNotSpace, 66, 0, -1},
    /* 66 */ {kStar, kNotSpace, 67, 0, 14},
    /* 67 */ {kClose, REFER, 68, 0, -1},
    /* 68 */ {kLit, '"', 69, 0, -1},
    /* 69 */ {kOne, kSpace, 70, 0, -1},
    /* 70 */ {kLit, '"', 71, 0, -1},
    /* 71 */ {kOpen, AGENT, 72, 0, -1},
    /* 72 */ {kOne, kAny, 73, 0, -1},
    /* 73 */ {kStar, kAny, 74, 0, 15},
    /* 74 */ {kClose, AGENT, 75, 0, -1},
    /* 75 */ {kLit, '"', 76, 0, -1},
    /* 76 */ {kAccept, 0, 0, 0, -1},
};

// The memo: one bit per (memo slot, text position); 16 slots.
using MemoWord = std::uint16_t;

// The matcher proper. run(k, p) tells whether the pattern from node k matches
// at text position p, taking the alternatives in the host's order, so the
// first success is the host's match. Only the runs are memoized: every other
// node leads to a run within a few steps, so every (node, position) pair is
// still expanded a bounded number of times. A run does not recurse into
// itself: it walks its positions in one frame (greedy: the longest run first,
// stopping before a position already known to fail, since a run that fails
// at one position fails at every later one too; lazy: the shortest first).
//
// Groups are written as the walk passes them, and on success the groups of
// the successful path are the last ones written; an optional group that is
// given up is reset before the path without it is tried, as the host resets
// the groups of a repeat it backtracks out of.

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
                case kAlt:
                    if (run(nd.next, p)) return true;
                    k = nd.alt;
                    continue;
                case kIp6: {
                    // (?<!\S)[0-9A-Fa-f.:]*:[0-9A-Fa-f.:]* at p: nothing
                    // but the line's start or a white-space character before
                    // p, then a run of hex digits, "." and ":" holding a ":".
                    // The host tries the run's possible ends from the longest
                    // down, but the element after the group is \s+, which
                    // needs a white-space character where the group ends; every
                    // end before the whole run's end holds a run character,
                    // none of which is white space, so those paths fail at
                    // once and write no group. The only end that can lead to a
                    // match is the whole run's, taken here directly. It is
                    // entered once per start position, and only a start after
                    // a white-space character (or the line's start) walks a
                    // run; such runs hold no white space, so they do not
                    // overlap and all the walks together are linear.
                    if (p > 0 && !is_space(t_[p - 1])) return false;
                    Py_ssize_t r = p;
                    bool colon = false;
                    for (; r < n_ && is_ip6(t_[r]); ++r) colon |= Py_UCS4(t_[r]) == ':';
                    if (!colon) return false;
                    p = r;
                    k = nd.next;
                    continue;
                }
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

// The first position from `from` on that holds `ch`, or n.
template <class C>
inline Py_ssize_t find_char(const C* t, Py_ssize_t from, Py_ssize_t n, Py_UCS4 ch) {
    if constexpr (sizeof(C) == 1) {
        if (from >= n) return n;
        const void* r = std::memchr(t + from, int(ch), std::size_t(n - from));
        return r ? static_cast<const C*>(r) - t : n;
    } else {
        while (from < n && Py_UCS4(t[from]) != ch) ++from;
        return from;
    }
}

// A necessary condition for a match, checked in one pass before the search:
// some quote after the first `] "` (where the request field opens at the
// earliest) is followed by what the pattern needs after the request field,
// `" \d+ \d+\s"\S+"\s".+"`. Each of those elements can match in one way only
// (every run is followed by a character outside its class, and the referrer
// must end just before the first blank after it), so the test at one quote
// is a straight walk, and the walks of different quotes share at most a few
// characters. Lines that fail it (an empty agent, a referrer with a blank,
// however long the request) cost this pass instead of a search.
template <class C>
bool may_match(const C* t, Py_ssize_t n) {
    Py_ssize_t h = 2;
    for (;; ++h) {
        h = find_char(t, h, n, '"');
        if (h >= n) return false;
        if (t[h - 1] == ' ' && t[h - 2] == ']') break;
    }
    for (Py_ssize_t x = find_char(t, h + 1, n, '"'); x < n; x = find_char(t, x + 1, n, '"')) {
        Py_ssize_t p = x + 1;
        if (p >= n || t[p] != ' ') continue;
        Py_ssize_t b = ++p;
        while (p < n && is_digit(t[p])) ++p;
        if (p == b || p >= n || t[p] != ' ') continue;
        b = ++p;
        while (p < n && is_digit(t[p])) ++p;
        if (p == b || p >= n || !is_space(t[p])) continue;
        if (++p >= n || t[p] != '"') continue;
        const Py_ssize_t r0 = ++p;
        while (p < n && !is_space(t[p])) ++p;
        // The referrer's closing quote just before that blank, the agent's
        // opening quote just after it.
        if (p + 1 >= n || p - r0 < 2 || t[p - 1] != '"' || t[p + 1] != '"') continue;
        const Py_ssize_t a0 = p + 2;
        if (a0 >= n || t[a0] == '\n') continue;
        // A quote after at least one character of the agent, no line feed before it.
        const Py_ssize_t q = find_char(t, a0 + 1, n, '"');
        if (q < n && find_char(t, a0, q, '\n') == q) return true;
    }
    return false;
}

template <class C>
bool search_t(const C* t, Py_ssize_t n, Match& m) {
    if (n < kMinLength || !may_match(t, n)) return false;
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
        // A match starts with [\d.]*\s or, at the line's start or after a
        // white-space character, with a character of [0-9A-Fa-f.:]: skip
        // the positions where it cannot.
        Py_UCS4 c = t[start];
        if (c != '.' && !is_digit(c) && !is_space(c) && !(is_ip6(c) && (start == 0 || is_space(t[start - 1]))))
            continue;
        if (s.run(0, start)) {
            for (int i = 0; i < NGROUPS; ++i) m.g[i] = s.g_[i];
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// The strict shape, on UTF-8 bytes:
//
//   W - - [D/M/Y:T Z] "Q" S B "F" "A"R
//
// W the first word, printable ASCII without blanks (possibly empty), of which
// the address is the whole when W is an IPv6 address (hex digits, "." and ":",
// with a ":"), else its trailing run of digits and dots; D, Y, S, B
// ASCII digits; M ASCII letters, digits or "_"; T and Z printable ASCII
// without blanks, Z ending in "]" with at least one byte before it; Q
// printable ASCII without '"'; F the same without blanks, not empty; A not
// empty, without '"' or line feed; R without '"'; single spaces as shown.
//
// Why the natural parse is the search result. The address fragment is
// `[\d.]*|(?<!\S)[0-9A-Fa-f.:]*:[0-9A-Fa-f.:]*`: the host tries the first
// alternative at a start (with every way of going on from it) before the
// second. A start inside W, after its first byte, cannot match by the first
// alternative (it needs a blank right after its run of digits and dots, and W
// has none before its end) nor by the second (that needs the line's start or
// a white-space character just before it). At the line's start:
//  - when W is made only of digits and dots, the first alternative takes the
//    whole of W and that path leads to a match (below), as it always has;
//  - otherwise the first alternative fails there (its run stops at a byte of
//    W that is not a blank), and the second is tried: when W is made only of
//    hex digits, "." and ":" and holds a ":", it can only end at W's end (the
//    next element needs a blank; every shorter end holds a run byte), which is
//    the same place the first alternative ends for an IPv4 W, so the path on
//    from there is the same one and leads to the same match, with the address
//    the whole of W (a line that starts with an IPv6 address);
//  - otherwise no match starts there, and the first start that can is where
//    W's trailing run of digits and dots (possibly empty) begins, by the
//    first alternative, ending at W's end as well.
// From W's end the first choice of every element up to the opening quote of Q
// takes its whole field (each field is followed by a byte outside its class;
// the zone gives back its "]"), and that path leads to a match: after that
// quote the lazy run must end at a quote followed by four more quotes, and as
// Q, F, A and R hold none, that is Q's closing quote. So method, blank and
// request stay inside Q: the greedy method is Q's leading non-blank run
// (absent when Q is empty or starts with a blank), one blank follows if there
// is one, the request is the next non-blank run (absent when empty); S, B and
// F are the whole fields, and the agent runs to the last quote of the line,
// which closes A.
//
// Each field is a run of one byte class; `scan` finds where the run ends,
// sixteen bytes at a time where SSE2 is available.

inline bool in_range(unsigned char c, unsigned lo, unsigned hi) { return c >= lo && c <= hi; }

#if defined(__SSE2__)
using V = __m128i;
inline V splat(char c) { return _mm_set1_epi8(c); }
inline V eq(V x, char c) { return _mm_cmpeq_epi8(x, splat(c)); }
// Bytes outside [lo, hi]: shifted so that lo becomes -128, one signed compare.
inline V outside(V x, unsigned lo, unsigned hi) {
    return _mm_cmpgt_epi8(_mm_add_epi8(x, splat(char(0x80 - lo))), splat(char(int(hi - lo) - 128)));
}
#endif

// The byte classes of the strict shape: ok(c) for one byte and, with SSE2,
// bad(x) marking the bytes of a 16-byte vector that are not in the class.
struct DigitDot {
    static bool ok(unsigned char c) { return in_range(c, '0', '9') || c == '.'; }
#if defined(__SSE2__)
    static V bad(V x) { return _mm_andnot_si128(eq(x, '.'), outside(x, '0', '9')); }
#endif
};
struct Ip6 {  // [0-9A-Fa-f.:]: ":" is the byte after "9"
    static bool ok(unsigned char c) {
        return in_range(c, '0', ':') || c == '.' || in_range(c | 0x20, 'a', 'f');
    }
#if defined(__SSE2__)
    static V bad(V x) {
        V hex = outside(_mm_or_si128(x, splat(0x20)), 'a', 'f');
        return _mm_andnot_si128(eq(x, '.'), _mm_and_si128(hex, outside(x, '0', ':')));
    }
#endif
};
struct Digit {
    static bool ok(unsigned char c) { return in_range(c, '0', '9'); }
#if defined(__SSE2__)
    static V bad(V x) { return outside(x, '0', '9'); }
#endif
};
struct Word {  // ASCII letters, digits and "_"
    static bool ok(unsigned char c) {
        return in_range(c, '0', '9') || in_range(c, 'a', 'z') || in_range(c, 'A', 'Z') || c == '_';
    }
#if defined(__SSE2__)
    static V bad(V x) {
        // Setting 0x20 folds the letters' case and leaves every other byte outside a-z.
        V letter = outside(_mm_or_si128(x, splat(0x20)), 'a', 'z');
        return _mm_andnot_si128(eq(x, '_'), _mm_and_si128(letter, outside(x, '0', '9')));
    }
#endif
};
struct Graph {  // printable ASCII without the space
    static bool ok(unsigned char c) { return in_range(c, 0x21, 0x7e); }
#if defined(__SSE2__)
    static V bad(V x) { return outside(x, 0x21, 0x7e); }
#endif
};
struct PrintNoQuote {  // printable ASCII without '"'
    static bool ok(unsigned char c) { return in_range(c, 0x20, 0x7e) && c != '"'; }
#if defined(__SSE2__)
    static V bad(V x) { return _mm_or_si128(eq(x, '"'), outside(x, 0x20, 0x7e)); }
#endif
};
struct GraphNoQuote {  // printable ASCII without the space and '"'
    static bool ok(unsigned char c) { return in_range(c, 0x21, 0x7e) && c != '"'; }
#if defined(__SSE2__)
    static V bad(V x) { return _mm_or_si128(eq(x, '"'), outside(x, 0x21, 0x7e)); }
#endif
};
struct AgentByte {  // anything but '"' and "\n"
    static bool ok(unsigned char c) { return c != '"' && c != '\n'; }
#if defined(__SSE2__)
    static V bad(V x) { return _mm_or_si128(eq(x, '"'), eq(x, '\n')); }
#endif
};

// A field's byte class K for `scan` (kWide: a field that is often long).
template <class K, bool W = false>
struct Run {
    using Class = K;
    static constexpr bool kWide = W;
};

#if defined(__SSE2__)
inline V load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
inline std::uint64_t mask48(V a, V b, V c) {
    return std::uint64_t(unsigned(_mm_movemask_epi8(a))) | std::uint64_t(unsigned(_mm_movemask_epi8(b))) << 16 |
           std::uint64_t(unsigned(_mm_movemask_epi8(c))) << 32;
}

// The usual head " - - [dd/Mmm/yyyy:hh:mm:ss +zzzz] \"" at x (48 bytes readable):
// the separators as shown, ASCII digits for d and y, word bytes for M, and
// bytes without blanks for the time and the zone, the zone ending in "]".
// Exactly the strict head with two-digit day, three-byte month, four-digit
// year, eight-byte time and six-byte zone.
inline bool usual_head(const char* x) {
    static const char tmpl[48] = " - - [00/MMM/0000:00:00:00 +0000] \"";
    constexpr std::uint64_t kLit = 0x1F | 1ull << 5 | 1ull << 8 | 1ull << 12 | 1ull << 17 | 1ull << 26 |
                                   1ull << 32 | 1ull << 33 | 1ull << 34;
    constexpr std::uint64_t kDig = 3ull << 6 | 0xFull << 13;
    constexpr std::uint64_t kWord = 7ull << 9;
    constexpr std::uint64_t kGraph = 0xFFull << 18 | 0x1Full << 27;
    V a = load16(x), b = load16(x + 16), c = load16(x + 32);
    std::uint64_t lit = mask48(_mm_cmpeq_epi8(a, load16(tmpl)), _mm_cmpeq_epi8(b, load16(tmpl + 16)),
                               _mm_cmpeq_epi8(c, load16(tmpl + 32)));
    V zero = _mm_setzero_si128();
    std::uint64_t dig = mask48(Digit::bad(a), Digit::bad(b), zero);
    std::uint64_t word = mask48(Word::bad(a), zero, zero);
    std::uint64_t graph = mask48(Graph::bad(a), Graph::bad(b), zero);
    return (((lit & kLit) ^ kLit) | (dig & kDig) | (word & kWord) | (graph & kGraph)) == 0;
}
#endif

// The end of the run of class K that starts at p, within [s, e) where s is
// the start of the line: the first byte from p on that is not of class K, or e.
// With kWide, thirty-two bytes at a time first (for fields that are often long).
template <class K, bool kWide = false>
inline const char* scan(const char* s, const char* p, const char* e) {
#if defined(__SSE2__)
    if (e - s >= 16) {
        if constexpr (kWide) {
            for (; e - p >= 32; p += 32) {
                unsigned bad = unsigned(_mm_movemask_epi8(K::bad(load16(p)))) |
                               unsigned(_mm_movemask_epi8(K::bad(load16(p + 16)))) << 16;
                if (bad) return p + __builtin_ctz(bad);
            }
        }
        for (; e - p >= 16; p += 16) {
            unsigned bad = unsigned(_mm_movemask_epi8(K::bad(load16(p))));
            if (bad) return p + __builtin_ctz(bad);
        }
        if (p == e) return e;
        // The last sixteen bytes of the line, of which [p, e) are still unseen.
        unsigned bad = unsigned(_mm_movemask_epi8(K::bad(load16(e - 16))));
        bad >>= 16 - (e - p);
        return bad ? p + __builtin_ctz(bad) : e;
    }
#else
    (void)s;
#endif
    while (p < e && K::ok(static_cast<unsigned char>(*p))) ++p;
    return p;
}

// scan<AgentByte>, noting in `high` whether a byte above 0x7f came before the
// end of the run (or after it, before e). The sixteen-byte loads may take
// bytes before p: callers pass a p before which every byte of the line is ASCII.
// With kCr, a carriage return ends the run too.
template <bool kCr = false>
inline const char* scan_agent(const char* s, const char* p, const char* e, bool& high) {
#if defined(__SSE2__)
    auto bad_of = [](V v) {
        V b = AgentByte::bad(v);
        if constexpr (kCr) b = _mm_or_si128(b, eq(v, '\r'));
        return unsigned(_mm_movemask_epi8(b));
    };
    if (e - s >= 16) {
        V seen = _mm_setzero_si128();
        const char* x = nullptr;
        for (; e - p >= 64; p += 64) {
            V v0 = load16(p), v1 = load16(p + 16), v2 = load16(p + 32), v3 = load16(p + 48);
            seen = _mm_or_si128(seen, _mm_or_si128(_mm_or_si128(v0, v1), _mm_or_si128(v2, v3)));
            std::uint64_t bad = std::uint64_t(bad_of(v0) | bad_of(v1) << 16) |
                                std::uint64_t(bad_of(v2) | bad_of(v3) << 16) << 32;
            if (bad) {
                x = p + __builtin_ctzll(bad);
                break;
            }
        }
        for (; !x && e - p >= 32; p += 32) {
            V v0 = load16(p), v1 = load16(p + 16);
            seen = _mm_or_si128(seen, _mm_or_si128(v0, v1));
            unsigned bad = bad_of(v0) | bad_of(v1) << 16;
            if (bad) {
                x = p + __builtin_ctz(bad);
                break;
            }
        }
        for (; !x && e - p >= 16; p += 16) {
            V v = load16(p);
            seen = _mm_or_si128(seen, v);
            unsigned bad = bad_of(v);
            if (bad) {
                x = p + __builtin_ctz(bad);
                break;
            }
        }
        if (!x) {
            if (p == e) {
                x = e;
            } else {
                V v = load16(e - 16);
                unsigned bad = bad_of(v) >> (16 - (e - p));
                x = bad ? p + __builtin_ctz(bad) : e;
                seen = _mm_or_si128(seen, v);
            }
        }
        // Bytes of the loads past the run's end (before e) count as well: a
        // false "high" only sends the line to the full check.
        high = _mm_movemask_epi8(seen) != 0;
        return x;
    }
#endif
    unsigned char any = 0;
    while (p < e && AgentByte::ok(static_cast<unsigned char>(*p)) && !(kCr && *p == '\r'))
        any |= static_cast<unsigned char>(*p++);
    high = any > 0x7f;
    return p;
}

// The position of the last '"' in [s, e), or s when there is none there
// (callers need a quote after the line's first byte anyway).
inline const char* last_quote(const char* s, const char* e) {
    const char* p = e;
#if defined(__SSE2__)
    for (; p - s >= 16; p -= 16) {
        unsigned quotes = unsigned(_mm_movemask_epi8(eq(load16(p - 16), '"')));
        if (quotes) return p - 16 + (31 - __builtin_clz(quotes));
    }
#endif
    while (p > s && p[-1] != '"') --p;
    return p > s ? p - 1 : s;
}

// The request field from qb: the end of its run of printable ASCII without
// '"' (as scan<PrintNoQuote>), and in sp[0], sp[1] the first two blanks of
// that run (its end where there are fewer).
inline const char* scan_request(const char* s, const char* qb, const char* e, const char* sp[2]) {
    const char* p = qb;
    const char* end = nullptr;
#if defined(__SSE2__)
    if (e - s >= 16) {
        // The run's end, and how many blanks it has: a count in each byte of
        // `blanks` (stopping at 255: what matters is whether there are two),
        // summed at the end.
        V blanks = _mm_setzero_si128();
        const V one = splat(1);
        for (; e - p >= 16; p += 16) {
            V v = load16(p);
            unsigned bad = unsigned(_mm_movemask_epi8(PrintNoQuote::bad(v)));
            if (bad) {
                unsigned at = __builtin_ctz(bad);
                // Only the bytes before the run's end.
                V before = _mm_cmpgt_epi8(splat(char(at)), _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
                blanks = _mm_adds_epu8(blanks, _mm_and_si128(_mm_and_si128(eq(v, ' '), before), one));
                end = p + at;
                break;
            }
            blanks = _mm_adds_epu8(blanks, _mm_and_si128(eq(v, ' '), one));
        }
        if (!end) {
            end = e;
            if (p < e) {
                // The last sixteen bytes: those from p on, before the run's end.
                unsigned shift = unsigned(16 - (e - p));
                V v = load16(e - 16);
                unsigned bad = unsigned(_mm_movemask_epi8(PrintNoQuote::bad(v))) >> shift;
                unsigned at = bad ? __builtin_ctz(bad) : unsigned(e - p);
                end = p + at;
                V idx = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
                V in = _mm_and_si128(_mm_cmpgt_epi8(idx, splat(char(shift - 1))),
                                     _mm_cmpgt_epi8(splat(char(shift + at)), idx));
                blanks = _mm_adds_epu8(blanks, _mm_and_si128(_mm_and_si128(eq(v, ' '), in), one));
            }
        }
        V sums = _mm_sad_epu8(blanks, _mm_setzero_si128());
        std::size_t count = std::size_t(_mm_cvtsi128_si32(sums)) + std::size_t(_mm_extract_epi16(sums, 4));
        const char* first = end;
        if (count) {
            unsigned b = e - qb >= 16 ? unsigned(_mm_movemask_epi8(eq(load16(qb), ' '))) : 0;
            if (b && qb + __builtin_ctz(b) < end) {
                first = qb + __builtin_ctz(b);
            } else {
                first = qb;
                while (*first != ' ') ++first;
            }
        }
        sp[0] = sp[1] = end;
        if (count == 0) return end;
        sp[0] = first;
        if (count == 1) return end;
        if (count == 2 && end - s >= 16) {
            // Of exactly two blanks the second is the last one, most often
            // among the last sixteen bytes.
            const char* w = end - 16;
            unsigned blanks = unsigned(_mm_movemask_epi8(eq(load16(w), ' ')));
            if (w <= first) blanks &= ~0u << (first + 1 - w);
            if (blanks) {
                sp[1] = w + (31 - __builtin_clz(blanks));
                return end;
            }
        }
        // Otherwise the next blank after the first, one byte at a time.
        const char* q = first + 1;
        while (q < end && *q != ' ') ++q;
        sp[1] = q;
        return end;
    }
#endif
    int found = 0;
    for (; p < e && PrintNoQuote::ok(static_cast<unsigned char>(*p)); ++p)
        if (*p == ' ' && found < 2) sp[found++] = p;
    end = p;
    while (found < 2) sp[found++] = end;
    return end;
}

// The search without the strict shortcut.
bool search_general(int kind, const void* data, Py_ssize_t len, Match& m) {
    switch (kind) {
        case PyUnicode_1BYTE_KIND: return search_t(static_cast<const Py_UCS1*>(data), len, m);
        case PyUnicode_2BYTE_KIND: return search_t(static_cast<const Py_UCS2*>(data), len, m);
        default: return search_t(static_cast<const Py_UCS4*>(data), len, m);
    }
}
}  // namespace

bool search_declined(const char* s, std::size_t len, Match& m) {
    return search_general(PyUnicode_1BYTE_KIND, s, Py_ssize_t(len), m);
}

bool search(int kind, const void* data, Py_ssize_t len, Match& m) {
    switch (kind) {
        case PyUnicode_1BYTE_KIND: {
            // One byte per character: the strict shape reads such text as it
            // reads UTF-8 (bytes above 0x7f only in the agent and after it,
            // where any character but a line feed or quote is fine), so an
            // ordinary line needs no search.
            Match strict;
            if (match_strict(static_cast<const char*>(data), std::size_t(len), strict)) {
                m = strict;
                return true;
            }
            return search_t(static_cast<const Py_UCS1*>(data), len, m);
        }
        default: return search_general(kind, data, len, m);
    }
}

namespace {

// Finding a line by matching it stops at a request longer than this.
constexpr std::ptrdiff_t kLineRequestMax = 1024;

// The strict shape on [s, e). With kLine, e is only where reading must stop
// and the line is found too: it ends at the first line feed, which must follow
// the agent's closing quote at once; its length goes to *line. (No field
// takes a line feed or a carriage return, so no match passes the first line
// feed, and the line is one the splitting at "\n" and "\r" gives.)
template <bool kLine>
int strict(const char* s, const char* const e, Match& m, std::size_t* line) {
    auto mark = [&](int g, const char* b, const char* x) {
        m.g[g].start = b - s;
        m.g[g].end = x - s;
    };
    auto lit = [&](const char* p, const char* text, std::size_t n) __attribute__((always_inline)) {
        if (std::size_t(e - p) < n) return false;
        for (std::size_t i = 0; i < n; ++i)  // a few bytes: compared in place
            if (p[i] != text[i]) return false;
        return true;
    };
    // A non-empty run of class K from p, followed by the byte `after`.
    // Returns the position of `after`, or null.
    // Where the last such run ended.
    const char* stop = nullptr;
    auto field = [&](const char* p, auto k, char after) -> const char* {
        const char* x = stop = scan<typename decltype(k)::Class, decltype(k)::kWide>(s, p, e);
        return (x > p && x < e && *x == after) ? x : nullptr;
    };
    // Finding a line, a failure at a byte before e is certain: no field takes
    // a line feed or carriage return, so the line reaches that byte or ends
    // there, and match_strict on it fails too. Such failures give -1.
    auto declined_at = [&](const char* at) { return kLine && at < e ? -1 : 0; };

    // A ends at the last quote of the line: a line whose last quote follows a
    // quote or a line feed (an empty agent, say) is declined before any scan.
    const char* last = nullptr;
    if constexpr (!kLine) {
        last = last_quote(s, e);
        if (last - s < 1 || last[-1] == '"' || last[-1] == '\n') return 0;
    }

    // IP - - [D/M/Y:T Z] "
    const char* qb = nullptr;  // where Q starts
    const char* x;
    const char* p;
#if defined(__SSE2__)
    if (e - s >= 16) {
        // The usual shape at once: a short address, then " - - [dd/Mmm/yyyy:hh:mm:ss +zzzz] \"".
        unsigned dd = unsigned(_mm_movemask_epi8(DigitDot::bad(load16(s))));
        x = s + __builtin_ctz(dd | 0x10000u);
        if (!(x > s && e - x >= 48 && usual_head(x))) {
            // An IPv6 address: W the run of hex digits, "." and ":" from the
            // start, holding a ":" (then the address is the whole of W).
            x = scan<Ip6>(s, s, e);
            if (!(x > s && e - x >= 48 && std::memchr(s, ':', std::size_t(x - s)) && usual_head(x))) x = nullptr;
        }
        if (x) {
            mark(IP, s, x);
            mark(DATE, x + 6, x + 8);
            mark(MONTH, x + 9, x + 12);
            mark(YEAR, x + 13, x + 17);
            mark(DAY_TIME, x + 18, x + 26);
            qb = x + 35;
        }
    }
#endif
    if (!qb) {
        // The first word: printable ASCII without blanks, possibly empty. Its
        // trailing run of digits and dots (possibly empty) is the address.
        x = scan<Graph>(s, s, e);
        if (x == e || *x != ' ') return 0;
        p = x;
        while (p > s && DigitDot::ok(static_cast<unsigned char>(p[-1]))) --p;
        // W made of hex digits, "." and ":" with a ":" in it: the whole of W.
        if (p > s && scan<Ip6>(s, s, x) == x && std::memchr(s, ':', std::size_t(x - s))) p = s;
        mark(IP, p, x);
        if (!lit(x, " - - [", 6)) return 0;
        p = x + 6;
        if (!(x = field(p, Run<Digit>(), '/'))) return 0;
        mark(DATE, p, x);
        p = x + 1;
        if (!(x = field(p, Run<Word>(), '/'))) return 0;
        mark(MONTH, p, x);
        p = x + 1;
        if (!(x = field(p, Run<Digit>(), ':'))) return 0;
        mark(YEAR, p, x);
        p = x + 1;
        if (!(x = field(p, Run<Graph>(), ' '))) return 0;
        mark(DAY_TIME, p, x);
        p = x + 1;
        if (!(x = field(p, Run<Graph>(), ' ')) || x - p < 2 || x[-1] != ']') return 0;
        if (!lit(x, " \"", 2)) return 0;
        qb = x + 2;
    }
    // Q" S B "F" "A" and the rest.
    const char* sp[2];
    // Finding a line, a very long request is left to the ordinary way (such
    // lines are mostly odd ones, which that way declines at once).
    const char* q_end = kLine && e - qb > kLineRequestMax ? qb + kLineRequestMax : e;
    const char* qe = scan_request(s, qb, q_end, sp);
    if (qe == q_end) return 0;
    if (*qe != '"' || !lit(qe, "\" ", 2)) return declined_at(qe + 1);
    p = qe + 2;
    if (!(x = field(p, Run<Digit>(), ' '))) return declined_at(stop);
    mark(STATUS, p, x);
    p = x + 1;
    if (!(x = field(p, Run<Digit>(), ' '))) return declined_at(stop);
    mark(BODY_BYTES, p, x);
    if (!lit(x, " \"", 2)) return declined_at(x + 1);
    p = x + 2;
    if (!(x = field(p, Run<GraphNoQuote, true>(), '"'))) return declined_at(stop);
    mark(REFER, p, x);
    if (!lit(x, "\" \"", 3)) return declined_at(x + 2);
    p = x + 3;
    // A: not empty, without quote or line feed up to that last quote.
    bool high = false;
    if constexpr (kLine) {
        // Up to the first quote, which the line's end follows.
        last = scan_agent<true>(s, p, e, high);
        if (last == p || e - last < 2 || last[0] != '"' || last[1] != '\n') return 0;
        *line = std::size_t(last + 1 - s);
    } else {
        if (last <= p || scan_agent(s, p, last, high) != last) return 0;
        for (const char* q = last; q < e && !high; ++q) high = static_cast<unsigned char>(*q) > 0x7f;
    }
    mark(AGENT, p, last);
    m.ascii_from_agent = !high;

    // The natural split of Q: the method up to the first blank, the request
    // after it up to the next blank; absent when empty.
    if (sp[0] > qb) {
        mark(METHOD, qb, sp[0]);
    } else {
        m.g[METHOD] = Span();
    }
    const char* r = sp[0] < qe ? sp[0] + 1 : qe;
    if (sp[1] > r) {
        mark(REQUEST, r, sp[1]);
    } else {
        m.g[REQUEST] = Span();
    }
    return 1;
}

}  // namespace

int match_strict(const char* s, std::size_t len, Match& m) { return strict<false>(s, s + len, m, nullptr); }

int match_strict_line(const char* s, std::size_t avail, Match& m, std::size_t& len) {
    return strict<true>(s, s + avail, m, &len);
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
        int spans = 0, general = 0;
        if (!PyArg_ParseTuple(args, "U|pp:_search", &line, &spans, &general)) return nullptr;
        grammar::Match m;
        auto fn = general ? grammar::search_general : grammar::search;
        if (!fn(PyUnicode_KIND(line), PyUnicode_DATA(line), PyUnicode_GET_LENGTH(line), m)) Py_RETURN_NONE;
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
// strict path accepts (on their UTF-8 form), else that `search` matches (with
// `general`, the general matcher alone). Lets the benchmarks time the matchers
// without a Python object per line.
PyObject* py_count_matches(PyObject*, PyObject* args) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* lines;
        int strict = 0, general = 0;
        if (!PyArg_ParseTuple(args, "O!|pp:_count_matches", &PyList_Type, &lines, &strict, &general)) return nullptr;
        auto fn = general ? grammar::search_general : grammar::search;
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
                count += fn(PyUnicode_KIND(line), PyUnicode_DATA(line), PyUnicode_GET_LENGTH(line), m);
            }
        }
        return PyLong_FromSsize_t(count);
    });
}

PyMethodDef private_defs[] = {
    {"_search", py_search, METH_VARARGS,
     "_search(line, spans=False, general=False)\n--\n\n"
     "Private (tests): the native search of the default line pattern, as a groupdict-like dict "
     "(with spans: group name to (start, end)), or None; with general, without the strict "
     "shortcut for one-byte text."},
    {"_match_strict", py_match_strict, METH_VARARGS,
     "_match_strict(line, spans=False)\n--\n\n"
     "Private (tests): the strict-shape fast path on the UTF-8 form of a line without its line end, "
     "as a groupdict-like dict (with spans: byte offsets), or None."},
    {"_count_matches", py_count_matches, METH_VARARGS,
     "_count_matches(lines, strict=False, general=False)\n--\n\n"
     "Private (benchmarks): how many lines of a list of str the search (or the strict path, or the "
     "general matcher alone) matches."},
    {"_scan_limits", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scan_limits)),
     METH_VARARGS | METH_KEYWORDS,
     "_scan_limits(*, tick_work=..., keep_entries=..., ip_log=..., agents=..., agent_bytes=..., read_block=..., free_stretch=..., held_stretch=...)"
     "\n--\n\n"
     "Private (tests): sets the sizes at which the native scan writes what it holds, drops its "
     "entries or lets signal handlers run, and the size of the blocks it reads a file in; returns "
     "the previous ones as a dict."},
    {"_alloc_faults", alloc_faults, METH_VARARGS,
     "_alloc_faults(after, sticky=False)\n--\n\n"
     "Private (tests): after `after` more allocations of the native scan (0: never), the next one "
     "fails as out of memory, and with `sticky` every one after it too."},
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
