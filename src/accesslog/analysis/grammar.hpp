// The log-line grammar: the pattern fragments, the composed line pattern, and
// a native matcher that gives exactly what the host's `re` search with the
// default pattern gives, in time linear in the line's length.
#pragma once
#include "py.hpp"

#include <cstddef>

namespace al {
namespace grammar {

// The composed pattern text for the default fragments (compiled with re.VERBOSE).
extern const char* const kDefaultPattern;

enum Group { IP, DATE, MONTH, YEAR, DAY_TIME, METHOD, REQUEST, STATUS, BODY_BYTES, REFER, AGENT, NGROUPS };

struct Span {
    Py_ssize_t start = -1, end = -1;  // start == -1: the group took part in no match
    bool present() const { return start >= 0; }
};

struct Match {
    Span g[NGROUPS];
    // Set by match_strict: every byte from the agent's start to the line's
    // end is ASCII (the bytes before it are, in the strict shape).
    bool ascii_from_agent = false;
};

// Exact equivalent of re.compile(kDefaultPattern, re.VERBOSE).search(text)
// for a text held in the host's canonical representation (PyUnicode kind and
// data). Fills `m` (character offsets) and returns true on a match; returns
// false for no match, leaving `m` as it was. Time linear in `len`; memory two
// bytes per character beyond 1023 characters (std::bad_alloc when there is
// none: call it inside al::guard). Reentrant; touches no Python object.
bool search(int kind, const void* data, Py_ssize_t len, Match& m);

// Fast path for a line of the strict combined shape, given as UTF-8 bytes
// (without its line end). True, with `m` filled (byte offsets), when the line
// has the strict shape, so that the natural parse is certainly the search
// result, and sets m.ascii_from_agent; false when the line must go to
// `search` instead (then `m` is unspecified). Reads only [s, s + len); no allocation; reentrant.
bool match_strict(const char* s, std::size_t len, Match& m);

// What match_strict_line finds.
enum class StrictLine {
    kDeclined = -1,  // the line, wherever it ends, is certainly declined by match_strict
    kUnsure = 0,     // the line must be found the ordinary way, then tried with match_strict
    kMatched = 1,    // the line is found and has the strict shape
};

// match_strict on the line that starts at s, among `avail` readable bytes:
// kMatched when that line ends with "\n" right after the agent's closing
// quote and has the strict shape (then `len` is its length without the "\n",
// and m is what match_strict(s, len) gives). Otherwise the line must be found
// the ordinary way (and, unless kDeclined, tried with match_strict).
StrictLine match_strict_line(const char* s, std::size_t avail, Match& m, std::size_t& len);

// `search` without the strict shortcut for one-byte text (tests, benchmarks).
bool search_general(int kind, const void* data, Py_ssize_t len, Match& m);

// `search` for a text of one byte per character that match_strict has
// declined: the same answer, without trying the strict shape again.
bool search_declined(const char* s, std::size_t len, Match& m);

}  // namespace grammar
}  // namespace al
