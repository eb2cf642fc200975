// The exact search of the line pattern: the same first match as the host's
// `re` search with the default pattern.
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
// Lines of the strict shape are recognised first (grammar_strict.cpp).
#include "analysis/grammar.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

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
// The line pattern as a program of nodes, in pattern order, numbered by hand
// (the checks after it hold the numbers to that order). Every transition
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

// The program is numbered by hand: checked here, when it is compiled.
constexpr int kNodes = int(sizeof kProgram / sizeof kProgram[0]);

// A link goes to the next node in the program, except where the first branch
// of an alternation ends: that jumps over the second branch, to the node the
// second branch runs into. So every link goes forward (which bounds the
// recursion) and no node is skipped. The last node, and only it, accepts;
// classes and groups are in range.
constexpr bool link_in_order(int k, int to) {
    for (const Node& a : kProgram)
        if (a.op == kAlt && k == a.alt - 1) return to > a.alt && to < kNodes && kProgram[to - 1].next == to;
    return to == k + 1;
}
constexpr bool links_go_forward() {
    for (int k = 0; k < kNodes; ++k) {
        const Node& nd = kProgram[k];
        if ((nd.op == kAccept) != (k == kNodes - 1)) return false;
        if (nd.op == kAccept) continue;
        if (!link_in_order(k, nd.next)) return false;
        bool has_alt = nd.op == kAlt || nd.op == kOptGrp;
        if (has_alt ? (nd.alt <= nd.next || nd.alt >= kNodes) : nd.alt != 0) return false;
        bool classed = nd.op == kOne || nd.op == kStar || nd.op == kLazy || nd.op == kOpt1;
        bool grouped = nd.op == kOpen || nd.op == kClose || nd.op == kOptGrp;
        if ((classed && nd.arg > kAny) || (grouped && nd.arg >= NGROUPS)) return false;
    }
    return true;
}
static_assert(links_go_forward(), "a node links elsewhere than the next node or the end of an alternation");

// An optional group's `alt` is the node right after the group it opens:
// kOpen of its group at `next`, its kClose just before `alt`.
constexpr bool optional_groups_enclose() {
    for (int k = 0; k < kNodes; ++k) {
        const Node& nd = kProgram[k];
        if (nd.op != kOptGrp) continue;
        const Node& open = kProgram[nd.next];
        const Node& close = kProgram[nd.alt - 1];
        if (open.op != kOpen || open.arg != nd.arg || close.op != kClose || close.arg != nd.arg) return false;
    }
    return true;
}
static_assert(optional_groups_enclose(), "an optional group's links do not enclose its group");

// Each group is opened once and closed once, after it is opened.
constexpr bool groups_balanced() {
    for (int g = 0; g < NGROUPS; ++g) {
        int opened = -1, closed = -1, opens = 0, closes = 0;
        for (int k = 0; k < kNodes; ++k) {
            if (kProgram[k].op == kOpen && kProgram[k].arg == g) opened = k, ++opens;
            if (kProgram[k].op == kClose && kProgram[k].arg == g) closed = k, ++closes;
        }
        if (opens != 1 || closes != 1 || closed <= opened) return false;
    }
    return true;
}
static_assert(groups_balanced(), "a group is not opened and closed exactly once, in that order");

// The runs (kStar, kLazy) hold the memo slots 0, 1, 2, ... in program order,
// each its own bit of a MemoWord; no other node holds one.
constexpr bool memo_slots_fit() {
    int next_slot = 0;
    for (int k = 0; k < kNodes; ++k) {
        const Node& nd = kProgram[k];
        bool run = nd.op == kStar || nd.op == kLazy;
        if (!run) {
            if (nd.slot != -1) return false;
            continue;
        }
        if (nd.slot != next_slot++) return false;
    }
    return next_slot <= int(8 * sizeof(MemoWord));
}
static_assert(memo_slots_fit(), "the memo slots are not numbered 0, 1, 2, ... or do not fit a MemoWord");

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

// The memo of a line of fewer characters than this is kept on the stack.
constexpr std::size_t kStackMemo = 1024;

// Shortest text the pattern can match.
constexpr Py_ssize_t kMinLength = 31;

// The fewest characters a match from node k takes (a kIp6 takes its ":").
constexpr int fewest_from(int k) {
    const Node& nd = kProgram[k];
    switch (nd.op) {
        case kLit:
        case kOne:
        case kIp6: return 1 + fewest_from(nd.next);
        case kAlt:
        case kOptGrp: {
            int a = fewest_from(nd.next), b = fewest_from(nd.alt);
            return a < b ? a : b;
        }
        case kAccept: return 0;
        default: return fewest_from(nd.next);
    }
}
static_assert(fewest_from(0) == kMinLength, "kMinLength is not the shortest match of the program");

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
    MemoWord small[kStackMemo];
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

}  // namespace

bool search_general(int kind, const void* data, Py_ssize_t len, Match& m) {
    switch (kind) {
        case PyUnicode_1BYTE_KIND: return search_t(static_cast<const Py_UCS1*>(data), len, m);
        case PyUnicode_2BYTE_KIND: return search_t(static_cast<const Py_UCS2*>(data), len, m);
        default: return search_t(static_cast<const Py_UCS4*>(data), len, m);
    }
}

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

}  // namespace grammar
}  // namespace al
