// The strict shape of a line: recognised in one pass over UTF-8 bytes,
// sixteen at a time; in that shape the natural parse is provably the search
// result (the argument is given below, next to the shape).
#include "analysis/grammar.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace al {
namespace grammar {

namespace {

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

// The usual head " - - [dd/Mmm/yyyy:hh:mm:ss +zzzz] \"", and what each of its
// bytes must be: '=' the byte shown, 'd' an ASCII digit, 'w' a word byte, 'g'
// printable ASCII without the space (the time and the zone, the zone ending
// in "]"). Exactly the strict head with two-digit day, three-byte month,
// four-digit year, eight-byte time and six-byte zone.
constexpr char kUsualHead[] = " - - [00/MMM/0000:00:00:00 +0000] \"";
constexpr char kUsualHeadClass[] = "======dd=www=dddd=gggggggg=ggggg===";
constexpr int kUsualHeadLength = int(sizeof kUsualHead) - 1;
static_assert(sizeof kUsualHeadClass == sizeof kUsualHead, "a class for every byte of the usual head");

// The bytes of class c in the usual head, as a mask (bit i: byte i).
constexpr std::uint64_t head_mask(char c) {
    std::uint64_t m = 0;
    for (int i = 0; i < kUsualHeadLength; ++i)
        if (kUsualHeadClass[i] == c) m |= std::uint64_t(1) << i;
    return m;
}

// The n-th run (from 0) of bytes of class c in the usual head: [start, end).
struct HeadField {
    int start, end;
};
constexpr HeadField head_field(char c, int n) {
    for (int i = 0; i < kUsualHeadLength; ++i) {
        if (kUsualHeadClass[i] != c || (i > 0 && kUsualHeadClass[i - 1] == c)) continue;
        int e = i;
        while (e < kUsualHeadLength && kUsualHeadClass[e] == c) ++e;
        if (n-- == 0) return {i, e};
    }
    return {-1, -1};
}
constexpr HeadField kHeadDate = head_field('d', 0), kHeadMonth = head_field('w', 0), kHeadYear = head_field('d', 1),
                    kHeadTime = head_field('g', 0);

// The fields are where the template has them, and the literal bytes are the
// separators between them.
constexpr bool usual_head_consistent() {
    for (int i = 0; i < kUsualHeadLength; ++i) {
        char t = kUsualHead[i];
        switch (kUsualHeadClass[i]) {
            case 'd': if (t != '0') return false; break;
            case 'w': if (t != 'M') return false; break;
            case 'g': if (t == ' ' || t == '"') return false; break;
            case '=': if (t != ' ' && t != '-' && t != '[' && t != '/' && t != ':' && t != ']' && t != '"') return false; break;
            default: return false;
        }
    }
    return kUsualHead[kHeadDate.start - 1] == '[' && kUsualHead[kHeadDate.end] == '/' &&
           kUsualHead[kHeadMonth.end] == '/' && kUsualHead[kHeadYear.end] == ':' && kUsualHead[kHeadTime.end] == ' ' &&
           kUsualHead[kUsualHeadLength - 3] == ']' && head_field('g', 2).start == -1;
}
static_assert(usual_head_consistent(), "the usual head's classes do not fit its template");

#if defined(__SSE2__)
inline V load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const V*>(p)); }
inline std::uint64_t mask48(V a, V b, V c) {
    return std::uint64_t(unsigned(_mm_movemask_epi8(a))) | std::uint64_t(unsigned(_mm_movemask_epi8(b))) << 16 |
           std::uint64_t(unsigned(_mm_movemask_epi8(c))) << 32;
}

// The usual head at x (48 bytes readable).
// (The template padded to the three loads.)
struct HeadBytes {
    char b[48];
};
constexpr HeadBytes padded_head() {
    HeadBytes h{};
    for (int i = 0; i < kUsualHeadLength; ++i) h.b[i] = kUsualHead[i];
    return h;
}
static_assert(kUsualHeadLength <= 48, "the usual head fits three loads");

inline bool usual_head(const char* x) {
    static constexpr HeadBytes tmpl = padded_head();
    constexpr std::uint64_t kLit = head_mask('='), kDig = head_mask('d'), kWord = head_mask('w'), kGraph = head_mask('g');
    // Digits and printable bytes are checked in the first 32 bytes, word
    // bytes in the first 16.
    static_assert(kDig >> 32 == 0 && kGraph >> 32 == 0 && kWord >> 16 == 0, "the usual head's fields moved");
    V a = load16(x), b = load16(x + 16), c = load16(x + 32);
    std::uint64_t lit = mask48(_mm_cmpeq_epi8(a, load16(tmpl.b)), _mm_cmpeq_epi8(b, load16(tmpl.b + 16)),
                               _mm_cmpeq_epi8(c, load16(tmpl.b + 32)));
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
                while (first < end && *first != ' ') ++first;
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

// Finding a line by matching it stops at a request longer than this.
constexpr std::ptrdiff_t kLineRequestMax = 1024;

// The strict shape on [s, e). With kLine, e is only where reading must stop
// and the line is found too: it ends at the first line feed, which must follow
// the agent's closing quote at once; its length goes to *line. (No field
// takes a line feed or a carriage return, so no match passes the first line
// feed, and the line is one the splitting at "\n" and "\r" gives.)
template <bool kLine>
StrictLine strict(const char* s, const char* const e, Match& m, std::size_t* line) {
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
    auto declined_at = [&](const char* at) { return kLine && at < e ? StrictLine::kDeclined : StrictLine::kUnsure; };

    // A ends at the last quote of the line: a line whose last quote follows a
    // quote or a line feed (an empty agent, say) is declined before any scan.
    const char* last = nullptr;
    if constexpr (!kLine) {
        last = last_quote(s, e);
        if (last - s < 1 || last[-1] == '"' || last[-1] == '\n') return StrictLine::kUnsure;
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
            mark(DATE, x + kHeadDate.start, x + kHeadDate.end);
            mark(MONTH, x + kHeadMonth.start, x + kHeadMonth.end);
            mark(YEAR, x + kHeadYear.start, x + kHeadYear.end);
            mark(DAY_TIME, x + kHeadTime.start, x + kHeadTime.end);
            qb = x + kUsualHeadLength;
        }
    }
#endif
    if (!qb) {
        // The first word: printable ASCII without blanks, possibly empty. Its
        // trailing run of digits and dots (possibly empty) is the address.
        x = scan<Graph>(s, s, e);
        if (x == e || *x != ' ') return StrictLine::kUnsure;
        p = x;
        while (p > s && DigitDot::ok(static_cast<unsigned char>(p[-1]))) --p;
        // W made of hex digits, "." and ":" with a ":" in it: the whole of W.
        if (p > s && scan<Ip6>(s, s, x) == x && std::memchr(s, ':', std::size_t(x - s))) p = s;
        mark(IP, p, x);
        if (!lit(x, " - - [", 6)) return StrictLine::kUnsure;
        p = x + 6;
        if (!(x = field(p, Run<Digit>(), '/'))) return StrictLine::kUnsure;
        mark(DATE, p, x);
        p = x + 1;
        if (!(x = field(p, Run<Word>(), '/'))) return StrictLine::kUnsure;
        mark(MONTH, p, x);
        p = x + 1;
        if (!(x = field(p, Run<Digit>(), ':'))) return StrictLine::kUnsure;
        mark(YEAR, p, x);
        p = x + 1;
        if (!(x = field(p, Run<Graph>(), ' '))) return StrictLine::kUnsure;
        mark(DAY_TIME, p, x);
        p = x + 1;
        if (!(x = field(p, Run<Graph>(), ' ')) || x - p < 2 || x[-1] != ']') return StrictLine::kUnsure;
        if (!lit(x, " \"", 2)) return StrictLine::kUnsure;
        qb = x + 2;
    }
    // Q" S B "F" "A" and the rest.
    const char* sp[2];
    // Finding a line, a very long request is left to the ordinary way (such
    // lines are mostly odd ones, which that way declines at once).
    const char* q_end = kLine && e - qb > kLineRequestMax ? qb + kLineRequestMax : e;
    const char* qe = scan_request(s, qb, q_end, sp);
    if (qe == q_end) return StrictLine::kUnsure;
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
        if (last == p || e - last < 2 || last[0] != '"' || last[1] != '\n') return StrictLine::kUnsure;
        *line = std::size_t(last + 1 - s);
    } else {
        if (last <= p || scan_agent(s, p, last, high) != last) return StrictLine::kUnsure;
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
    return StrictLine::kMatched;
}

}  // namespace

bool match_strict(const char* s, std::size_t len, Match& m) {
    return strict<false>(s, s + len, m, nullptr) == StrictLine::kMatched;
}

StrictLine match_strict_line(const char* s, std::size_t avail, Match& m, std::size_t& len) {
    return strict<true>(s, s + avail, m, &len);
}

}  // namespace grammar
}  // namespace al
