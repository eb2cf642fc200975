// Pattern fragments, parse_time, convertBytes and ipdicts.
#include "analysis/values.hpp"

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include "analysis/grammar.hpp"
#include "state.hpp"

namespace al {

namespace {

// The fragments in the order in which they come into existence.
struct Fragment {
    // Both fields view string literals with static storage, so the texts stay valid for the whole
    // process and kFragments can be a constant table.
    std::string_view name, text;
};
// All twelve fragments become module attributes in this order, including time_regex, which the
// line template does not use; only the eleven names in kPlaceholders are composed into the
// pattern.
constexpr Fragment kFragments[] = {
    {"date_regex", "?P<date>\\d+"},
    {"month_regex", "?P<month>\\w+"},
    {"year_regex", "?P<year>\\d+"},
    {"day_time_regex", "?P<day_time>\\S+"},
    {"ip_regex", "?P<ip>[\\d.]*|(?<!\\S)[0-9A-Fa-f.:]*:[0-9A-Fa-f.:]*"},
    {"time_regex", "?P<time>.+"},
    {"method_regex", "?P<method>\\S+"},
    {"request_regex", "?P<request>\\S+"},
    {"status_regex", "?P<status>\\d+"},
    {"body_bytes_regex", "?P<body_bytes>\\d+"},
    {"refer_regex", "?P<refer>\\S+"},
    {"agent_regex", "?P<agent>.+"},
};

// The placeholders of the line template, in order.
constexpr std::string_view kPlaceholders[] = {"ip_regex",         "date_regex",  "month_regex",  "year_regex",
                                              "day_time_regex",   "method_regex", "request_regex", "status_regex",
                                              "body_bytes_regex", "refer_regex",  "agent_regex"};
// Eleven slots; compile_line_pattern sizes its argument tuple with this, and template_fits checks
// that the template has exactly this many "%s".
constexpr int kNumPlaceholders = int(std::size(kPlaceholders));

// The line template: each "%s" takes the text of a placeholder, in order.
constexpr std::string_view kLogFmt =
    R"PAT((%s)\s+-\s+-\s+\[(%s)/(%s)/(%s)\:(%s)\ [\S]+\]\ \"(%s)?[\s]?(%s)?.*?\"\ (%s)\ (%s)\s\"(%s)\"\s\"(%s)\")PAT";

// The default pattern is the template with the default fragments in place,
// composed here when compiled, as `kLogFmt % fragments` composes it at run time.
constexpr std::string_view default_fragment(std::string_view name) {
    // Linear search over the twelve entries; an empty view means the name is unknown, which
    // template_fits turns into a compile-time failure.
    for (const Fragment& f : kFragments)
        if (f.name == name) return f.text;
    return {};
}

// "%s" is the template's only use of "%", once per placeholder.
constexpr bool template_fits() {
    // Any "%" not followed by "s" fails the check, so "%%" or other conversions in the template
    // would stop the build rather than shift the placeholder order.
    int slots = 0;
    for (std::size_t i = 0; i < kLogFmt.size(); ++i) {
        if (kLogFmt[i] != '%') continue;
        if (i + 1 >= kLogFmt.size() || kLogFmt[i + 1] != 's') return false;
        ++slots;
    }
    // Checked here so that compose_default never reads a placeholder without a default text.
    for (std::string_view p : kPlaceholders)
        if (default_fragment(p).empty()) return false;
    return slots == kNumPlaceholders;
}
// Because this holds, compose_default's slot++ stays within kPlaceholders: it meets exactly
// kNumPlaceholders "%s" pairs.
static_assert(template_fits(), "the line template's \"%s\" do not match its placeholders");

// The composed text, each character handed to `put` in order; its length.
// (A callback rather than a pointer that may be null: the undefined-behaviour
// sanitizer's null checks would make a pointer test no constant expression.)
template <class Put>
constexpr std::size_t compose_default(Put put) {
    // Run twice: once with a put that does nothing, to count the length, and once to fill the
    // buffer of that length.
    std::size_t n = 0;
    int slot = 0;
    for (std::size_t i = 0; i < kLogFmt.size(); ++i) {
        if (kLogFmt[i] == '%') {
            for (char c : default_fragment(kPlaceholders[slot++])) put(n++, c);
            // Skips the "s" of "%s"; the outer ++i then moves past it.
            ++i;  // the "s"
            continue;
        }
        put(n++, kLogFmt[i]);
    }
    return n;
}

// The first pass only counts; its result sizes ComposedText.
constexpr std::size_t kComposedLength = compose_default([](std::size_t, char) {});

template <std::size_t N>
struct ComposedText {
    // Zero-initialised with one extra byte, so the text ends in a NUL and can serve as a C string.
    char text[N + 1] = {};
    constexpr ComposedText() {
        compose_default([this](std::size_t i, char c) { text[i] = c; });
    }
};
// Built entirely at compile time; it matches the run-time pattern only while the module's fragment
// attributes keep their defaults.
constexpr ComposedText<kComposedLength> kComposedDefault;

// Matches the text composed in parse_time: year, month abbreviation and day run together, then a
// space and the time of day.
const char kTimeIn[] = "%Y%b%d %H:%M:%S";
const char kTimeOut[] = "%Y-%m-%d %H:%M:%S";

}  // namespace

// True when the process's LC_TIME month abbreviations are the English ones.
bool english_months() {
    // Only queries the current LC_TIME locale; a null pointer argument leaves it unchanged.
    const char* loc = std::setlocale(LC_TIME, nullptr);
    if (!loc) return false;
    // The %b directive of strptime depends on LC_TIME, so the native path is taken only for the C
    // and POSIX locales and for "C.*" or "en_*" names.
    if (!std::strcmp(loc, "C") || !std::strcmp(loc, "POSIX")) return true;
    return !std::strncmp(loc, "C.", 2) || !std::strncmp(loc, "en_", 3);
}

namespace {

// The caller must provide three readable bytes (native_log_time checks mlen == 3 first); "Jan",
// "JAN" and "jan" all give 1, and an unknown name gives 0.
int month_number(const char* m) {
    // The three bytes with 0x20 set: letters in lower case, and no other
    // byte becomes a letter.
    auto low = [](char c) { return std::uint32_t(static_cast<unsigned char>(c) | 0x20); };
    std::uint32_t key = low(m[0]) << 16 | low(m[1]) << 8 | low(m[2]);
    static constexpr std::uint32_t names[12] = {
        'j' << 16 | 'a' << 8 | 'n', 'f' << 16 | 'e' << 8 | 'b', 'm' << 16 | 'a' << 8 | 'r',
        'a' << 16 | 'p' << 8 | 'r', 'm' << 16 | 'a' << 8 | 'y', 'j' << 16 | 'u' << 8 | 'n',
        'j' << 16 | 'u' << 8 | 'l', 'a' << 16 | 'u' << 8 | 'g', 's' << 16 | 'e' << 8 | 'p',
        'o' << 16 | 'c' << 8 | 't', 'n' << 16 | 'o' << 8 | 'v', 'd' << 16 | 'e' << 8 | 'c'};
    for (int i = 0; i < 12; ++i)
        if (names[i] == key) return i + 1;
    return 0;
}

// Checks exactly n bytes and does not stop at a NUL.
bool digits(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Assumes both bytes have already passed digits().
int two(const char* s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

void put2(char* out, int v) {
    out[0] = char('0' + v / 10);
    out[1] = char('0' + v % 10);
}

}  // namespace

const char* const grammar::kDefaultPattern = kComposedDefault.text;

// Anything other than exactly "hh:mm:ss" with hour ≤ 23 and minute and second ≤ 59 returns false,
// and the host's strptime then decides instead.
bool native_time_of_day(const char* tod, std::size_t tlen) {
    if (tlen != 8) return false;
#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
    // This byte-by-byte branch is used when the byte order is not known to be little-endian; it
    // gives the same answer as the packed-word test below.
    if (tod[2] != ':' || tod[5] != ':' || !digits(tod, 2) || !digits(tod + 3, 2) || !digits(tod + 6, 2))
        return false;
    return two(tod) <= 23 && two(tod + 3) <= 59 && two(tod + 6) <= 59;
#else
    // "hh:mm:ss" as one word (byte i at bits 8i): the colons in place, and
    // every other byte an ASCII digit (its value, after "^ '0'", at most 9).
    std::uint64_t w;
    // memcpy reads the eight bytes without alignment or aliasing concerns.
    std::memcpy(&w, tod, 8);
    constexpr std::uint64_t kDigits = 0xFFFF00FFFF00FFFFULL, kColons = 0x00003A00003A0000ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL & kDigits;
    if ((w & ~kDigits) != kColons) return false;
    // XOR with '0' in each digit byte turns '0'..'9' into 0..9; any other byte becomes a value
    // above 9.
    std::uint64_t d = (w ^ 0x3030303030303030ULL) & kDigits;
    // A byte of 0x80 or more fails at once; below that, adding 0x76 sets the
    // high bit exactly for the values above 9 (and carries into no other byte).
    if (((d | (d + 0x7676767676767676ULL)) & kHigh) != 0) return false;
    // Byte i of d is character i of the text, so at(0) and at(1) are the hour digits; "23:59:59"
    // passes and "24:00:00" fails.
    auto at = [&](int i) { return unsigned(d >> (8 * i)) & 0xFF; };
    return at(0) * 10 + at(1) <= 23 && at(3) * 10 + at(4) <= 59 && at(6) * 10 + at(7) <= 59;
#endif
}

bool native_log_time(const char* date, std::size_t dlen, const char* month, std::size_t mlen,
                     const char* year, std::size_t ylen, const char* tod, std::size_t tlen, char out[kLogTimeLength],
                     int english) {
    // Years with a leading zero or not exactly four digits are left to strptime.
    if (ylen != 4 || !digits(year, 4) || year[0] == '0') return false;
    // The month length is checked here, before month_number reads three bytes.
    if (mlen != 3 || dlen < 1 || dlen > 2 || !digits(date, dlen)) return false;
    if (!native_time_of_day(tod, tlen)) return false;
    int mon = month_number(month);
    if (!mon) return false;
    int day;
    // "0" and "00" are rejected, and a two-digit day is capped at 31 here before the per-month
    // limit below.
    if (dlen == 1) {
        day = date[0] - '0';
        if (day == 0) return false;
    } else {
        day = two(date);
        if (day == 0 || day > 31) return false;
    }
    // For example, "2024" gives 2*1000 + 2*10 + 4 = 2024, because two(year + 1) reads "02".
    int y = (year[0] - '0') * 1000 + two(year + 1) * 10 + (year[3] - '0');
    static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int lim = mdays[mon - 1];
    // A year divisible by 100 but not by 400 keeps the limit of 28.
    if (mon == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) lim = 29;
    if (day > lim) return false;
    // The locale check comes last, so setlocale is queried only when every field has already
    // passed.
    if (english < 0 ? !english_months() : !english) return false;
    // Layout: year at 0-3, '-' at 4, month at 5-6, '-' at 7, day at 8-9, a space at 10, and the
    // time of day at 11-18, giving 19 characters.
    std::memcpy(out, year, 4);
    out[4] = '-';
    put2(out + 5, mon);
    out[7] = '-';
    put2(out + 8, day);
    out[10] = ' ';
    std::memcpy(out + kTimeOfDayAt, tod, 8);
    return true;
}

Ref parse_time(PyObject* date, PyObject* month, PyObject* year, PyObject* log_time) {
    PyObject* parts[] = {date, month, year, log_time};
    bool ascii = true;
    // Only exact str objects that are ASCII qualify, because for those PyUnicode_DATA holds one
    // byte per character.
    for (PyObject* o : parts) ascii = ascii && PyUnicode_CheckExact(o) && PyUnicode_IS_ASCII(o);
    if (ascii) {
        char out[kLogTimeLength];
        auto s = [](PyObject* o) { return static_cast<const char*>(PyUnicode_DATA(o)); };
        auto n = [](PyObject* o) { return static_cast<std::size_t>(PyUnicode_GET_LENGTH(o)); };
        if (native_log_time(s(date), n(date), s(month), n(month), s(year), n(year), s(log_time), n(log_time),
                            out))
            return Ref::steal(PyUnicode_FromStringAndSize(out, kLogTimeLength));
    }
    // The fallback order is year, month, date, then " " and the time, matching kTimeIn; any text
    // that strptime rejects raises its ValueError.
    Ref fmt = str("%s%s%s %s");
    Ref args = Ref::steal(PyTuple_Pack(4, year, month, date, log_time));
    if (!fmt || !args) return Ref();
    Ref text = Ref::steal(PyUnicode_Format(fmt.get(), args.get()));
    if (!text) return Ref();
    Ref time = module_attr("time");
    if (!time) return Ref();
    Ref fin = str(kTimeIn), fout = str(kTimeOut);
    if (!fin || !fout) return Ref();
    Ref st = call_method(time.get(), "strptime", text.get(), fin.get());
    if (!st) return Ref();
    return call_method(time.get(), "strftime", fout.get(), st.get());
}

Ref compile_line_pattern() {
    // PyTuple_SET_ITEM takes over the reference that release() hands it; a slot left empty on an
    // early return is handled by tuple deallocation.
    Ref values = Ref::steal(PyTuple_New(kNumPlaceholders));
    if (!values) return Ref();
    for (int i = 0; i < kNumPlaceholders; ++i) {
        // The fragments are read from the module at call time, so a reassigned attribute changes
        // the compiled pattern.
        Ref v = module_attr(kPlaceholders[i].data());
        if (!v) return Ref();
        PyTuple_SET_ITEM(values.get(), i, v.release());
    }
    Ref fmt = Ref::steal(PyUnicode_FromStringAndSize(kLogFmt.data(), Py_ssize_t(kLogFmt.size())));
    if (!fmt) return Ref();
    Ref text = Ref::steal(PyUnicode_Format(fmt.get(), values.get()));
    if (!text) return Ref();
    Ref re = module_attr("re");
    if (!re) return Ref();
    Ref verbose = getattr(re.get(), "VERBOSE");
    if (!verbose) return Ref();
    return call_method(re.get(), "compile", text.get(), verbose.get());
}

namespace {

PyObject* py_parse_time(PyObject*, PyObject* args, PyObject* kw) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kwlist[] = {"date", "month", "year", "log_time", nullptr};
        PyObject *d, *m, *y, *t;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "OOOO:parse_time", const_cast<char**>(kwlist), &d, &m, &y,
                                         &t))
            return nullptr;
        return parse_time(d, m, y, t).release();
    });
}

// Created once by analysis_add_values and never released; it is both the default lst of
// convertBytes and the list that convert_bytes uses when lst is null.
PyObject* default_units = nullptr;

// The step between two units of convertBytes.
constexpr long kUnitStep = 1024;
// Integers up to this are held exactly by a double.
constexpr long long kExactInDouble = 1LL << 53;

// convertBytes for an integer that a double holds exactly: 1 with the text in
// `out`, 0 when the general way must answer, -1 with an exception set.
int convert_small(PyObject* bytes, PyObject* lst, Ref& out) {
    if (!PyLong_CheckExact(bytes) || !PyList_CheckExact(lst)) return 0;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(bytes, &overflow);
    // Zero, negative and very large values all go the general way; for a negative value, that
    // means math.log raises.
    if (overflow || v <= 0 || v > kExactInDouble) {
        if (PyErr_Occurred()) PyErr_Clear();
        return 0;
    }
    Py_ssize_t n = PyList_GET_SIZE(lst);
    if (n == 0) return 0;
    double x = static_cast<double>(v);
    // For example, 1536 gives a log of about 1.058, so idx is 1 ("KB"), and 1536/1024 formats as
    // "1.50 KB".
    double lg = std::log(x) / std::log(double(kUnitStep));
    Py_ssize_t idx = static_cast<Py_ssize_t>(std::floor(lg));
    // Values beyond the last unit stay in that unit, as in "2048.00 PB".
    if (idx >= n) idx = n - 1;
    PyObject* unit = PyList_GET_ITEM(lst, idx);
    // A unit that is not an exact str is left to the general way, which joins the parts with
    // PyNumber_Add.
    if (!PyUnicode_CheckExact(unit)) return 0;
    double value = x / std::pow(double(kUnitStep), static_cast<double>(idx));
    // 'f' with precision 2 gives the same digits as the general path's "%.2f"; the buffer must be
    // freed with PyMem_Free.
    char* digits = PyOS_double_to_string(value, 'f', 2, 0, nullptr);
    if (!digits) return -1;
    Ref num = Ref::steal(PyUnicode_FromFormat("%s ", digits));
    PyMem_Free(digits);
    if (num) out = Ref::steal(PyUnicode_Concat(num.get(), unit));
    return out ? 1 : -1;
}

}  // namespace

Ref convert_bytes(PyObject* bytes, PyObject* lst) {
    if (!lst) lst = default_units;
    // Any falsy bytes, such as 0, answers "0B" before lst is looked at.
    int truth = PyObject_IsTrue(bytes);
    if (truth < 0) return Ref();
    if (!truth) return str("0B");
    Ref out;
    int small = convert_small(bytes, lst, out);
    if (small < 0) return Ref();
    if (small) return out;
    // The general case, step by step as the host computes it.
    Ref math = module_attr("math");
    if (!math) return Ref();
    Ref base = integer(kUnitStep);
    Ref lg = call_method(math.get(), "log", bytes, base.get());
    if (!lg) return Ref();
    Ref fl = call_method(math.get(), "floor", lg.get());
    if (!fl) return Ref();
    Ref idx = Ref::steal(PyNumber_Long(fl.get()));
    if (!idx) return Ref();
    Py_ssize_t n = PyObject_Length(lst);
    if (n < 0) return Ref();
    Ref last = integer(n);
    if (!last) return Ref();
    // This clamps idx to len(lst) - 1, the same way as the native path.
    int too_big = PyObject_RichCompareBool(idx.get(), last.get(), Py_GE);
    if (too_big < 0) return Ref();
    if (too_big) idx = integer(n - 1);
    if (!idx) return Ref();
    Ref p = call_method(math.get(), "pow", base.get(), idx.get());
    if (!p) return Ref();
    Ref value = Ref::steal(PyNumber_TrueDivide(bytes, p.get()));
    Ref fmt = str("%.2f ");
    if (!value || !fmt) return Ref();
    Ref num = Ref::steal(PyUnicode_Format(fmt.get(), value.get()));
    if (!num) return Ref();
    Ref unit = Ref::steal(PyObject_GetItem(lst, idx.get()));
    if (!unit) return Ref();
    return Ref::steal(PyNumber_Add(num.get(), unit.get()));
}

namespace {

PyObject* py_convert_bytes(PyObject*, PyObject* args, PyObject* kw) {
    return guard<PyObject*>(nullptr, [&]() -> PyObject* {
        static const char* kwlist[] = {"bytes", "lst", nullptr};
        PyObject* b;
        PyObject* lst = default_units;
        if (!PyArg_ParseTupleAndKeywords(args, kw, "O|O:convertBytes", const_cast<char**>(kwlist), &b, &lst))
            return nullptr;
        return convert_bytes(b, lst).release();
    });
}

// The "--" line after the signature lets the interpreter expose it as __text_signature__.
PyMethodDef parse_time_def = {"parse_time", function_cast(py_parse_time),
                              METH_VARARGS | METH_KEYWORDS,
                              "parse_time(date, month, year, log_time)\n--\n\n"
                              "Log time of a line as '%Y-%m-%d %H:%M:%S' text."};
PyMethodDef convert_bytes_def = {"convertBytes",
                                 function_cast(py_convert_bytes),
                                 METH_VARARGS | METH_KEYWORDS,
                                 "convertBytes(bytes, lst=['B', 'KB', 'MB', 'GB', 'TB', 'PB'])\n--\n\n"
                                 "Readable text for a byte count."};

}  // namespace

// Adds the names in the order module.cpp lists them: the fragments, then parse_time, convertBytes
// and an empty ipdicts dictionary.
int analysis_add_values(PyObject* m) {
    for (const Fragment& f : kFragments) {
        Ref v = Ref::steal(PyUnicode_FromStringAndSize(f.text.data(), Py_ssize_t(f.text.size())));
        if (!v || PyModule_AddObjectRef(m, f.name.data(), v.get()) < 0) return -1;
    }
    if (add_function(m, &parse_time_def, nullptr, &G.parse_time_fn) < 0) return -1;
    // The default list is built only once, so calls after the first reuse the same list object.
    if (!default_units) {
        default_units = Py_BuildValue("[ssssss]", "B", "KB", "MB", "GB", "TB", "PB");
        if (!default_units) return -1;
    }
    if (add_function(m, &convert_bytes_def, nullptr, &G.convert_bytes_fn) < 0) return -1;
    Ref ipdicts = Ref::steal(PyDict_New());
    if (!ipdicts) return -1;
    return PyModule_AddObjectRef(m, "ipdicts", ipdicts.get());
}

}  // namespace al
