// The native scan's tables: the text index, the matched line, the entries (one
// per key met) and where their texts are kept.
#pragma once
#include "analysis/grammar.hpp"
#include "analysis/scan_bytes.hpp"
#include "analysis/scan_limits.hpp"
#include "analysis/values.hpp"

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace al::native {

using grammar::Group;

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
    // The hash a position was entered with.
    std::uint64_t hash_at(std::uint32_t at) const { return hashes_[at]; }
    // Room for n positions without growing.
    void reserve(std::size_t n) {
        std::size_t want = 256;
        while (want < 2 * (n + 1)) want *= 2;
        hashes_.reserve(n);
        if (want > slots_.size()) rehash(want);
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
    void grow() { rehash(slots_.empty() ? 256 : slots_.size() * 2); }
    void rehash(std::size_t size) {
        std::vector<std::uint64_t> old(size, 0);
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

// The number of a text in a table of texts (`texts`, indexed by `index`, with
// the host's str of each made later in `objects`), entered when new; `added`
// tells which.
inline __attribute__((always_inline)) std::uint32_t text_number(TextIndex& index, std::vector<std::string>& texts, std::vector<Ref>& objects,
                                 std::string_view text, std::uint64_t h, bool& added) {
    std::uint32_t found = index.find(text, h, [&](std::uint32_t i) -> std::string_view { return texts[i]; });
    added = found == TextIndex::kNone;
    if (!added) return found;
    cxx_fault();
    std::uint32_t id = std::uint32_t(texts.size());
    index.insert(h, id);
    texts.emplace_back(text);
    objects.emplace_back();
    return id;
}

// Any number of this many decimal digits or fewer fits 64 bits.
constexpr Py_ssize_t kSafeDigits = 19;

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
        if (s && digits <= kSafeDigits) {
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
    char time_buf[kLogTimeLength];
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

// Room for one more element, growing by half (so that pushing it cannot fail).
template <class V>
void room_for_one(V& v) {
    if (v.size() == v.capacity()) v.reserve(v.size() + v.size() / 2 + 16);
}

}  // namespace al::native
