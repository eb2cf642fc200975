// Module-level value helpers of the analysis: the pattern fragments,
// parse_time and convertBytes.
#pragma once
#include "py.hpp"

#include <cstddef>

namespace al {

// The length of a visit time as the records hold it: "%Y-%m-%d %H:%M:%S".
constexpr std::size_t kLogTimeLength = 19;
// Where its time of day ("%H:%M:%S") stands, the last eight characters.
constexpr std::size_t kTimeOfDayAt = 11;
static_assert(kTimeOfDayAt + 8 == kLogTimeLength, "the time of day ends the visit time");

// Log time of a line ("%Y-%m-%d %H:%M:%S") from its date fields, given as
// ASCII bytes. Returns true and writes kLogTimeLength characters into out when the fields
// are of the ordinary kind the native path is certain about; false when the
// host's time.strptime/strftime must decide (including every error).
// `english`: whether the LC_TIME month names are the English ones (1 or 0),
// as the caller last found; -1 asks now.
bool native_log_time(const char* date, std::size_t dlen, const char* month, std::size_t mlen,
                     const char* year, std::size_t ylen, const char* tod, std::size_t tlen, char out[kLogTimeLength],
                     int english = -1);

// The time-of-day part alone ("hh:mm:ss"): true when native_log_time would
// take it (and copy it as it is into the last eight characters).
bool native_time_of_day(const char* tod, std::size_t tlen);

// True when the process's LC_TIME month abbreviations are the English ones.
bool english_months();

// parse_time on four objects, exactly as the module function does it.
Ref parse_time(PyObject* date, PyObject* month, PyObject* year, PyObject* log_time);

// The texts of the eleven fragments composed into the line pattern, read from
// the module's attributes now, and the composed pattern compiled with re.VERBOSE.
Ref compile_line_pattern();

}  // namespace al

namespace al {
// convertBytes(bytes, lst); lst null means the shared default unit list.
Ref convert_bytes(PyObject* bytes, PyObject* lst);
}  // namespace al
