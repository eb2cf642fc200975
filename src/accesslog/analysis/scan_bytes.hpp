// Byte utilities of the native scan: word loads, hashing and comparing short
// texts, ASCII and UTF-8 checks, UTF-8 text of a str.
#pragma once
#include "py.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace al::native {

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

// UTF-8 text of a str; lone surrogates (possible in str items of a list) are
// written as three-byte sequences and read back with "surrogatepass".
inline void append_utf8(std::string& out, int kind, const void* data, Py_ssize_t start, Py_ssize_t end) {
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

inline bool ascii_run(const char* s, std::size_t n) {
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

// Strict UTF-8 validity as the host's decoder judges it.
inline bool valid_utf8(const unsigned char* s, std::size_t n) {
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

}  // namespace al::native
