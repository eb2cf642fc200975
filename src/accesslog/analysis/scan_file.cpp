// The stream source of the native scan: a text stream (the file the
// constructor opened, standard input, a pipe, a decompressing stream) whose
// binary stream is read in large blocks, through its descriptor where it has
// one, mostly without the interpreter's lock.
#include "analysis/scan_file.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <atomic>
#include <condition_variable>
#include <cxxabi.h>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace al::native {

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

namespace {

int note_referent(PyObject* o, void* arg) {
    auto* seen = static_cast<std::vector<PyObject*>*>(arg);
    seen->push_back(o);
    return 0;
}

// Whether a text stream has read nothing ahead of what it handed out and reads
// with universal newlines, seen from the objects it holds (what the cyclic
// collector is shown of it, as gc.get_referents lists them). Text it decoded
// ahead shows as a str it holds, as do a newline setting other than the
// default (its text) and a position it keeps for tell() (a tuple); the
// universal-newline decoder is an IncrementalNewlineDecoder. Anything unknown
// counts as read ahead: the stream is then iterated, which is always right.
bool reads_plainly_from_here(PyObject* file, PyObject* buffer, PyObject* enc, PyObject* errors) {
    traverseproc traverse = Py_TYPE(file)->tp_traverse;
    if (!traverse) return false;
    std::vector<PyObject*> seen;
    seen.reserve(16);
    if (traverse(file, note_referent, &seen) != 0) return false;
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref decoder_type = io ? getattr(io.get(), "IncrementalNewlineDecoder") : Ref();
    if (!decoder_type) {
        PyErr_Clear();
        return false;
    }
    bool universal = false;
    for (PyObject* o : seen) {
        if (o == buffer || o == enc || o == errors || PyType_Check(o)) continue;
        if (Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(decoder_type.get())) {
            universal = true;
            continue;
        }
        if (PyUnicode_Check(o) || PyBytes_Check(o) || PyTuple_Check(o) || PyList_Check(o)) return false;
    }
    return universal;
}

}  // namespace

// The binary stream beneath a text stream, when reading it in blocks gives
// exactly the lines that iterating the text stream would: an io.TextIOWrapper
// in UTF-8 with strict or "surrogateescape" decoding (standard input's) and
// universal newlines that has read nothing ahead. Otherwise a null Ref (no
// error set).
Ref plain_binary_stream(PyObject* file, bool& escape) {
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref wrapper = io ? getattr(io.get(), "TextIOWrapper") : Ref();
    if (!wrapper || Py_TYPE(file) != reinterpret_cast<PyTypeObject*>(wrapper.get())) {
        PyErr_Clear();
        return Ref();
    }
    Ref enc, errors, buffer;
    if (!(enc = getattr(file, "encoding")) || !(errors = getattr(file, "errors")) ||
        !(buffer = getattr(file, "buffer"))) {
        PyErr_Clear();
        return Ref();
    }
    const char* err = PyUnicode_Check(errors.get()) ? PyUnicode_AsUTF8(errors.get()) : nullptr;
    if (PyErr_Occurred()) PyErr_Clear();
    if (!is_utf8_name(enc.get()) || !err) return Ref();
    escape = std::strcmp(err, "surrogateescape") == 0;
    if (!escape && std::strcmp(err, "strict") != 0) return Ref();
    if (!reads_plainly_from_here(file, buffer.get(), enc.get(), errors.get())) return Ref();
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

namespace {

// Where the blocks of a binary stream come from: a buffered reader over a
// file descriptor (a file, a pipe, a FIFO, a terminal, a socket) is read
// through the descriptor, without the interpreter's lock, once the bytes it
// holds buffered are taken; any other stream (a decompressing one, an
// in-memory one) through its own read1 (or read), with the lock.
struct BlockSource {
    int fd = -1;             // read through this descriptor, or else
    Ref read;                // call this bound method
    bool regular = false;    // a regular file: reads never block
    bool seekable = false;   // the stream is put where the scan stopped
};

int open_block_source(PyObject* buffer, BlockSource& src, std::string& head) {
    Ref io = Ref::steal(PyImport_ImportModule("io"));
    Ref reader_type = io ? getattr(io.get(), "BufferedReader") : Ref();
    Ref file_type = reader_type ? getattr(io.get(), "FileIO") : Ref();
    if (!file_type) return -1;
    Ref raw = Py_TYPE(buffer) == reinterpret_cast<PyTypeObject*>(reader_type.get()) ? getattr(buffer, "raw") : Ref();
    if (PyErr_Occurred()) return -1;
    if (raw && Py_TYPE(raw.get()) == reinterpret_cast<PyTypeObject*>(file_type.get())) {
        Ref no = call_method(raw.get(), "fileno");
        if (!no) return -1;
        long v = PyLong_AsLong(no.get());
        if (v == -1 && PyErr_Occurred()) return -1;
        if (v < 0 || v > INT_MAX) {
            PyErr_SetString(PyExc_ValueError, "the log file has no valid descriptor");
            return -1;
        }
        // What the reader holds buffered comes first: peek gives all of it
        // (reading once when it holds nothing), and reading as much takes it.
        Ref held = call_method(buffer, "peek");
        if (!held) return -1;
        if (!PyBytes_Check(held.get())) {
            PyErr_SetString(PyExc_TypeError, "peek() of the log's buffer did not give bytes");
            return -1;
        }
        if (PyBytes_GET_SIZE(held.get()) > 0) {
            Ref n = Ref::steal(PyLong_FromSsize_t(PyBytes_GET_SIZE(held.get())));
            Ref taken = n ? call_method(buffer, "read", n.get()) : Ref();
            if (!taken) return -1;
            if (!PyBytes_Check(taken.get()) || PyBytes_GET_SIZE(taken.get()) != PyBytes_GET_SIZE(held.get()) ||
                std::memcmp(PyBytes_AS_STRING(taken.get()), PyBytes_AS_STRING(held.get()),
                            std::size_t(PyBytes_GET_SIZE(held.get()))) != 0) {
                PyErr_SetString(PyExc_RuntimeError, "the log's buffer gave other bytes than it held");
                return -1;
            }
            head.assign(PyBytes_AS_STRING(taken.get()), std::size_t(PyBytes_GET_SIZE(taken.get())));
        }
        src.fd = int(v);
        struct stat st;
        src.regular = fstat(src.fd, &st) == 0 && S_ISREG(st.st_mode);
        src.seekable = src.regular && lseek(src.fd, 0, SEEK_CUR) >= 0;
        return 0;
    }
    src.read = getattr(buffer, "read1");
    if (!src.read) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
        PyErr_Clear();
        if (!(src.read = getattr(buffer, "read"))) return -1;
    }
    return 0;
}

// Where the line at `start` ends ("\n", "\r\n", "\r" or the end of the
// file): its length and that of its end; -1 when more must be read first.
// The "\n" found is remembered (a block without one, as where lines end
// in a lone "\r", is searched once); a "\r" is looked for only before it.
// `clear` bytes from `start` on are known to hold neither: a line longer
// than what has been read is searched once, not again at each read.
struct LineEnds {
    const char* next_nl = nullptr;
    bool nl_known = false;  // next_nl is the first "\n" from where it was looked for on
    std::size_t clear = 0;
    // The text read has moved, or is looked at afresh.
    void moved() { nl_known = false; }
    int find(const char* start, std::size_t rest, bool eof, std::size_t& len, std::size_t& skip) {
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
    }
};

}  // namespace

// Reads the binary stream in large blocks and hands each line to the
// scanner, with text mode reproduced: "\r\n" and a lone "\r" end lines too.
// Reading (through a descriptor), matching and counting run without the
// interpreter's lock in long stretches; the lock is taken back for a line
// that needs the host (a new record, a time the host computes, ...), for
// signal handlers, for a block read through the stream's own method, and at
// the end. Before it is let go, or before the stream's own code runs, every
// line counted is written into the records. A source that may block (a pipe,
// a FIFO, a terminal) is never waited on with the lock held.
// Where the stream is left: at the end after a scan; after a failure at a
// line, right after that line when it is a file that can seek, and where
// reading stopped (after the block that held it) otherwise.
// (`head`: what the stream held buffered, read first. With `stop_at`, an
// offset in a file that can seek, the scan ends there: the end of a line.
// `cut_short`, when given, is set when the file ended before `stop_at`.)
constexpr std::uint64_t kNoStop = UINT64_MAX;
static int scan_stream(Scanner& sc, PyObject* buffer, PyObject* records, BlockSource& src, std::string& head,
                std::uint64_t stop_at, bool* cut_short = nullptr) {
    const std::size_t kBlock = std::size_t(limits.read_block), kSlack = 1 << 14;
    const auto kFreeStretch = std::chrono::microseconds(limits.free_stretch);
    const auto kHeldStretch = std::chrono::microseconds(limits.held_stretch);
    const int fd = src.fd;
    if (stop_at != kNoStop && src.seekable) {
        // What the stream held buffered may reach past the end: the rest is read again later.
        off_t at = lseek(fd, 0, SEEK_CUR);
        if (at > off_t(stop_at) && std::uint64_t(at) - stop_at <= head.size()) {
            head.resize(head.size() - (std::uint64_t(at) - stop_at));
            if (lseek(fd, off_t(stop_at), SEEK_SET) < 0) {
                PyErr_SetFromErrno(PyExc_OSError);
                return sc.fail();
            }
        }
    }
    // (A stream read through its own method is waited on with the lock, as
    // its method wants it: the lock is not let go just before reading.)
    const bool regular = src.regular || fd < 0;
    sc.set_stable(true);
    ReadMemory buf;
    std::size_t filled = 0, pos = 0;
    long long base_offset = 0;  // file offset of buf[0]
    bool eof = false;
    if (!head.empty()) {
        if (!buf.reserve(std::max(head.size(), kSlack) + kBlock)) {
            PyErr_NoMemory();
            return sc.fail();
        }
        std::memcpy(buf.data(), head.data(), head.size());
        filled = head.size();
        std::string().swap(head);
    }
    if (src.seekable) {
        off_t at = lseek(fd, 0, SEEK_CUR);
        if (at < 0) {
            src.seekable = false;
        } else {
            base_offset = static_cast<long long>(at) - static_cast<long long>(filled);
        }
    }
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
        ErrorStash error;
        if (src.seekable) {
            Ref off = integer(base_offset + static_cast<long long>(at));
            Ref r = off ? call_method(buffer, "seek", off.get()) : Ref();
            if (!r) PyErr_Clear();
        }
        error.restore();
        return -1;
    };
    LineEnds ends;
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
                using grammar::StrictLine;
                StrictLine found = ends.clear ? StrictLine::kUnsure : grammar::match_strict_line(start, rest, lv.m, len);
                if (found != StrictLine::kMatched && ends.find(start, rest, eof, len, skip) < 0) break;  // need more of the file
                int r = sc.tick(len);
                if (r == Scanner::kNeedLock) {
                    need_lock = true;
                    break;
                }
                if (r < 0) return leave_at(pos);
                bool strict = found == StrictLine::kMatched ||
                              (found == StrictLine::kUnsure && grammar::match_strict(start, len, lv.m));
                r = sc.bytes_line(start, len, skip != 0, strict ? &lv : nullptr);
                if (r == Scanner::kNeedLock) {
                    need_lock = true;
                    break;
                }
                if (r < 0) return leave_at(pos + len + skip);
                pos += len + skip;
                sc.line_done();
                if (!saved && (++count & 63) == 0 && Clock::now() > until) {
                    if (let_go() < 0) return leave_at(pos);
                    count = 0;
                }
            }
            if (need_lock) {  // the line is taken again with the lock
                ends.clear = 0;
                ends.moved();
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
            ends.moved();  // the block has moved
            ssize_t n;
            if (fd < 0) {
                // The stream's own code runs: the records are whole before,
                // and looked at afresh after, as when the lock is let go.
                if (saved && take_back() < 0) return leave_at(0);
                if (sc.made_records() || Clock::now() - written_at >= kWriteEvery) {
                    if (sc.flush() < 0) return leave_at(0);
                    written_at = Clock::now();
                }
                version = records_version(records);
                Ref size = Ref::steal(PyLong_FromSize_t(kBlock));
                Ref got = size ? call(src.read.get(), size.get()) : Ref();
                if (version == 0 || records_version(records) != version) {
                    sc.foreign_code_ran();
                    if (sc.birth() < 0) return leave_at(0);
                }
                sc.forget_times();
                if (!got) return sc.fail(), leave_at(0);
                Py_buffer view;
                if (PyObject_GetBuffer(got.get(), &view, PyBUF_SIMPLE) < 0) {
                    PyErr_Format(PyExc_TypeError, "the log's stream should have given bytes, not '%.100s'",
                                 Py_TYPE(got.get())->tp_name);
                    return sc.fail(), leave_at(0);
                }
                std::size_t got_n = std::size_t(view.len);
                bool room = buf.reserve(filled + got_n + 1);
                if (room) std::memcpy(buf.data() + filled, view.buf, got_n);
                PyBuffer_Release(&view);
                if (!room) {
                    PyErr_NoMemory();
                    return sc.fail(), leave_at(0);
                }
                if (sc.check_signals() < 0) return leave_at(0);
                if (got_n == 0)
                    eof = true;
                else
                    filled += got_n;
                continue;
            }
            std::size_t want_read = kBlock;
            if (stop_at != kNoStop) {
                std::uint64_t at = std::uint64_t(base_offset) + filled;
                want_read = at >= stop_at ? 0 : std::size_t(std::min<std::uint64_t>(kBlock, stop_at - at));
            }
            for (;;) {
                n = want_read ? read(fd, buf.data() + filled, want_read) : 0;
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
    const bool was_free = saved;
    if (was_free) relock();
    // The reader's own idea of where it stands, made right. (First: its seek
    // lets the lock go, and no record may be half made meanwhile.)
    if (src.seekable) {
        if (cut_short) *cut_short = stop_at != kNoStop && std::uint64_t(base_offset) + filled < stop_at;
        Ref off = integer(base_offset + static_cast<long long>(filled));
        Ref r = off ? call_method(buffer, "seek", off.get()) : Ref();
        if (!r) return sc.fail();
    }
    if (was_free) {
        sc.forget_times();
        // (Other code changed the records: the keys met meanwhile get their
        // records now, found in place when they are there. Otherwise they
        // are made when the counts are written, not before: a record made
        // holds no counts, so the lock could not be let go until then.)
        if (records_version(records) != version || version == 0) {
            sc.foreign_code_ran();
            if (sc.birth() < 0) return sc.fail();
        }
    }
    // The buffer goes away with this call.
    if (sc.settle_agents() < 0) return sc.fail();
    return 0;
}

namespace {

// --- A large file scanned by several threads.

// A stretch of the file, [from, to), of whole lines (but perhaps the last).
// Counted by a worker in a thread of its own that never touches the host, or
// by the scan's own thread.
struct Stretch {
    std::unique_ptr<Scanner> w;
    std::uint64_t from = 0, to = 0;
    std::uint64_t stopped_at = 0;  // the first byte not counted (`to` when all was)
    bool failed = false;           // (memory ran out, say): counted again by the scan's thread
    std::atomic<bool> done{false};
};

// The stretches, taken in file order by the workers and by the scan's own
// thread (which takes in, in file order, what the workers counted, and
// counts a stretch itself when none has taken it yet). Workers keep within a
// few stretches of what was taken in. Told to stop and joined on any way out.
struct Workers {
    std::vector<std::unique_ptr<Stretch>> stretches;
    std::vector<std::thread> threads;
    std::atomic<std::size_t> next{0};  // the first stretch nobody has taken
    std::size_t taken_in = 0;          // stretches before this one are done with (under m)
    std::size_t ahead = 4;             // how far past it workers may take
    Scanner::WorkerSetup setup{};
    PyObject* empty = nullptr;
    int fd = -1;
    std::atomic<bool> stop{false};
    // The most keys and addresses a stretch counted by a worker met: the
    // size its tables are made at.
    std::atomic<std::size_t> keys_met{0}, addresses_met{0};
    std::mutex m;
    std::condition_variable cv;
    void end() {
        {
            std::lock_guard<std::mutex> hold(m);
            stop.store(true);
        }
        cv.notify_all();
        for (std::thread& t : threads)
            if (t.joinable()) t.join();
    }
    AL_LETS_THREAD_EXIT ~Workers() noexcept(false) { end(); }
    // Before the scan's thread lets the interpreter's lock go: records made
    // since the last write get their counts (they hold none yet), and what
    // was counted is written at least about once a second; otherwise the
    // records are whole as they stand (written up to some earlier line).
    Clock::time_point written_at = Clock::now();
    // Another thread of the host wanted the interpreter's lock lately: it
    // took long to get back (another thread held it, or this one waited for
    // a core). The scan's thread then leaves the counting to the workers, so
    // that a busy host keeps a core (and the lock more often) while the
    // scan runs.
    Clock::time_point host_busy_until{};
    bool host_busy() const { return Clock::now() < host_busy_until; }
    // After the lock was taken back, asked for at `asked`.
    void lock_back(Clock::time_point asked) {
        Clock::time_point now = Clock::now();
        if (now - asked > std::chrono::milliseconds(1)) host_busy_until = now + std::chrono::seconds(1);
    }
    int let_go(Scanner& sc) {
        Clock::time_point now = Clock::now();
        if (!sc.made_records() && now - written_at < 25 * std::chrono::microseconds(limits.free_stretch)) return 0;
        written_at = now;
        return sc.flush();
    }
};

// A worker's lines are at most this many (its counts per key are 32 bits).
constexpr std::uint64_t kWorkerLines = std::uint64_t(1) << 31;

// Counts the lines of the stretch until one needs the host, one is not
// ended before the stretch ends, or it is told to stop.
void count_stretch(Stretch& st, int fd, const std::atomic<bool>& stop, Clock::time_point until) {
    Scanner& w = *st.w;
    const std::size_t kBlock = std::size_t(limits.read_block), kSlack = 1 << 14;
    struct Memory {
        char* data = nullptr;
        std::size_t size = 0;
        ~Memory() { std::free(data); }
        void reserve(std::size_t n) {
            if (n <= size) return;
            char* more = static_cast<char*>(std::realloc(data, n));
            if (!more) throw std::bad_alloc();
            data = more;
            size = n;
        }
    } buf;
    std::size_t filled = 0, pos = 0;
    std::uint64_t base = st.from;  // file offset of buf.data[0]
    LineView lv;
    LineEnds ends;
    st.stopped_at = st.from;
    for (;;) {
        const char* b = buf.data;
        bool halt = false;
        while (pos < filled) {
            const char* start = b + pos;
            std::size_t rest = filled - pos, len, skip = 1;
            using grammar::StrictLine;
            StrictLine found = ends.clear ? StrictLine::kUnsure : grammar::match_strict_line(start, rest, lv.m, len);
            // (A line not ended before the stretch ends is left to the main scan.)
            if (found != StrictLine::kMatched && ends.find(start, rest, false, len, skip) < 0) break;
            bool strict = found == StrictLine::kMatched ||
                          (found == StrictLine::kUnsure && grammar::match_strict(start, len, lv.m));
            // A line that needs the host ends the stretch.
            if (w.lines() >= kWorkerLines || w.bytes_line(start, len, true, strict ? &lv : nullptr) != 0) {
                halt = true;
                break;
            }
            pos += len + skip;
            w.line_done();
        }
        st.stopped_at = base + pos;
        std::uint64_t at = base + filled;
        if (halt || at >= st.to || stop.load(std::memory_order_relaxed) || Clock::now() > until) break;
        w.settle_agents();  // (the text read is about to move)
        if (pos && filled > pos) std::memmove(buf.data, buf.data + pos, filled - pos);
        filled -= pos;
        base += pos;
        pos = 0;
        std::size_t want = std::max(filled, kSlack) + kBlock;
        if (want > buf.size) want = std::max(want, buf.size + buf.size / 2);
        buf.reserve(want);
        ends.moved();
        ssize_t n;
        do {
            n = pread(fd, buf.data + filled, std::size_t(std::min<std::uint64_t>(kBlock, st.to - at)), off_t(at));
        } while (n < 0 && errno == EINTR);
        if (n <= 0) break;  // (the main scan reads on from here, and meets what this met)
        filled += std::size_t(n);
    }
    w.finish_worker();
}


void raise_to(std::atomic<std::size_t>& most, std::size_t n) {
    for (std::size_t was = most.load(); n > was && !most.compare_exchange_weak(was, n);) {
    }
}

// Counts stretch i as a worker (in any thread, without the interpreter's
// lock), until `until` at most (the rest is then counted when it is taken in).
void count_one(Workers& ws, std::size_t i, Clock::time_point until = Clock::time_point::max()) {
    Stretch& st = *ws.stretches[i];
    try {
        st.w = Scanner::new_worker(ws.setup, ws.empty);
        st.w->reserve_tables(ws.keys_met.load(), ws.addresses_met.load());
        count_stretch(st, ws.fd, ws.stop, until);
        raise_to(ws.keys_met, st.w->keys_met());
        raise_to(ws.addresses_met, st.w->addresses_met());
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {  // (memory ran out, say: the scan's thread counts the stretch itself)
        st.failed = true;
    }
    {
        std::lock_guard<std::mutex> hold(ws.m);
        st.done.store(true);
    }
    ws.cv.notify_all();
}

// Takes the next stretch when it is not too far ahead of what was taken in
// (waiting for that with `wait`); the number of stretches when none is left.
std::size_t take_next(Workers& ws, bool wait) {
    std::unique_lock<std::mutex> hold(ws.m);
    auto may = [&] { return ws.stop.load() || ws.next.load() < ws.taken_in + ws.ahead; };
    if (wait)
        ws.cv.wait(hold, may);
    else if (!may())
        return ws.stretches.size();
    if (ws.stop.load()) return ws.stretches.size();
    return std::min(ws.next.fetch_add(1), ws.stretches.size());
}

// A worker thread: counts the next stretch, and so on.
void run_worker(Workers& ws) {
    for (std::size_t i; (i = take_next(ws, true)) < ws.stretches.size();) count_one(ws, i);
}

// How many threads scan a large file.
unsigned worker_count() {
    if (limits.workers) return unsigned(std::min<std::uint64_t>(limits.workers, kMaxWorkers));
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return unsigned(std::clamp(CPU_COUNT(&set), 1, int(kMaxWorkers)));
}

// The offset just after the first "\n" at or after `at - 1` (so that a
// stretch begins at a line), or `size` when there is none before it or in
// the next megabyte (a stretch is not begun in the middle of a longer line:
// the search holds the interpreter's lock).
std::uint64_t line_start_from(int fd, std::uint64_t at, std::uint64_t size) {
    char chunk[1 << 14];
    std::uint64_t p = at ? at - 1 : 0;
    const std::uint64_t until = std::min<std::uint64_t>(size, p + (std::uint64_t(1) << 20));
    while (p < until) {
        ssize_t n = pread(fd, chunk, std::size_t(std::min<std::uint64_t>(sizeof chunk, until - p)), off_t(p));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const void* nl = std::memchr(chunk, '\n', std::size_t(n));
        if (nl) return p + std::uint64_t(static_cast<const char*>(nl) - chunk) + 1;
        p += std::uint64_t(n);
    }
    return size;
}

// Does `work` without the interpreter's lock (the records whole before it
// is let go), then takes it back: other code may have changed the records
// and the time locale meanwhile, and signal handlers run.
template <class Work>
int without_lock(Scanner& sc, Workers& ws, PyObject* records, Work&& work) {
    if (ws.let_go(sc) < 0) return -1;
    std::uint64_t version = records_version(records);
    Clock::time_point asked;
    Py_BEGIN_ALLOW_THREADS
    work();
    asked = Clock::now();
    Py_END_ALLOW_THREADS
    ws.lock_back(asked);
    if (version == 0 || records_version(records) != version) sc.foreign_code_ran();
    sc.forget_times();
    return sc.check_signals();
}

// Waits for a worker without the interpreter's lock, taking it back now
// and then for signal handlers.
int wait_for(Scanner& sc, Workers& ws, Stretch& st, PyObject* records) {
    while (!st.done.load()) {
        int r = without_lock(sc, ws, records, [&] {
            std::unique_lock<std::mutex> hold(ws.m);
            ws.cv.wait_for(hold, std::chrono::milliseconds(20), [&] { return st.done.load(); });
        });
        if (r < 0) return -1;
    }
    return 0;
}

// Counts [from, stop_at) in the scan's own thread (to the end of the file
// with kNoStop), the stream first put at `from`. `cut_short` is set when the
// file ended before `stop_at`.
int scan_here(Scanner& sc, PyObject* buffer, PyObject* records, std::uint64_t from, std::uint64_t stop_at,
              bool& cut_short) {
    Ref off = integer(static_cast<long long>(from));
    Ref moved = off ? call_method(buffer, "seek", off.get()) : Ref();
    if (!moved) return sc.fail();
    BlockSource src;
    std::string head;
    if (open_block_source(buffer, src, head) < 0) return sc.fail();
    if (scan_stream(sc, buffer, records, src, head, stop_at, &cut_short) < 0) return -1;
    // (A stretch is mostly counted within one free stretch, the lock let go
    // all along and taken back at its end: signal handlers run here, as when
    // the lock is taken back in the middle of one.)
    return sc.check_signals();
}

// The file from where it stands to its end, split into stretches of whole
// lines, many more than the threads. In file order, each stretch is either
// counted by a worker and then taken in here, or (when no worker has taken
// it yet, or the one that did could not count it all) counted here; the
// workers are thus never waited on for long, and this thread, which alone
// writes the records, counts less itself. What follows the last stretch
// (lines written meanwhile) is read as with one thread; a file cut short
// meanwhile (rotated by copying and truncating it) ends, as for one thread,
// where reading in order met its new end: no later stretch a worker counted
// before the cut is taken in. 1 when the file is not split (nothing done),
// else as scan_stream.
int scan_split(Scanner& sc, PyObject* buffer, PyObject* records, BlockSource& src, std::string& head) {
    unsigned n = worker_count();
    // (The per-path scan is split only when asked for: its writes, the
    // address dictionaries, are the scan's thread's alone and keep the lock
    // from a busy thread of the host for longer than one thread would.)
    if (n < 2 || !sc.may_split() || (sc.by_path() && limits.workers == 0)) return 1;
    struct stat sb;
    off_t here = lseek(src.fd, 0, SEEK_CUR);
    if (here < 0 || std::uint64_t(here) < head.size() || fstat(src.fd, &sb) != 0 || sb.st_size <= here) return 1;
    // (What the stream held buffered, `head`, is the file's just before where it stands.)
    std::uint64_t start = std::uint64_t(here) - head.size(), size = std::uint64_t(sb.st_size);
    if (size - start < limits.split_bytes) return 1;
    // Stretches of about a sixteenth of the file per thread, of at least a
    // sixteenth of split_bytes.
    // (At most 32 MB: each stretch taken in costs a look-up of each of its keys.)
    const std::uint64_t total = size - start;
    std::uint64_t parts = std::min<std::uint64_t>(16 * n, total / std::max<std::uint64_t>(1, limits.split_bytes / 16));
    parts = std::max<std::uint64_t>({2, parts, total >> 25});
    std::vector<std::uint64_t> cuts{start};
    for (std::uint64_t k = 1; k < parts; ++k) {
        std::uint64_t c = line_start_from(src.fd, start + (size - start) / parts * k, size);
        if (c >= size) continue;
        if (c > cuts.back()) cuts.push_back(c);
    }
    cuts.push_back(size);
    if (cuts.size() < 3) return 1;
    Ref empty = Ref::steal(PyDict_New());
    if (!empty) return sc.fail();
    Workers ws;
    ws.setup = sc.worker_setup();
    ws.empty = empty.get();
    ws.fd = src.fd;
    ws.ahead = 2 * n;
    for (std::size_t k = 0; k + 1 < cuts.size(); ++k) {
        auto st = std::make_unique<Stretch>();
        st->from = cuts[k];
        st->to = cuts[k + 1];
        ws.stretches.push_back(std::move(st));
    }
    const std::size_t last = ws.stretches.size() - 1;
    // The first stretch is this thread's; the workers start at the second.
    ws.next.store(1);
    try {
        for (unsigned k = 1; k < n; ++k) ws.threads.emplace_back(run_worker, std::ref(ws));
    } catch (const std::system_error&) {  // (no more threads to be had: the stretches are counted here)
    }
    // The first stretch, from what the stream held on.
    bool cut_short = false;  // the file ended before a stretch read here did
    if (scan_stream(sc, buffer, records, src, head, last == 0 ? kNoStop : ws.stretches[0]->to, &cut_short) < 0 ||
        sc.check_signals() < 0)
        return -1;
    bool alone = false;  // the workers' counts cannot be taken in: every stretch is counted here
    for (std::size_t i = 1; i <= last && !cut_short;) {
        Stretch& st = *ws.stretches[i];
        std::uint64_t until = i == last ? kNoStop : st.to;  // (the last to the end of the file)
        std::size_t mine = i;
        if (alone || ws.next.compare_exchange_strong(mine, i + 1)) {
            // Nobody has taken it: counted here, into the records.
            if (scan_here(sc, buffer, records, st.from, until, cut_short) < 0) return -1;
        } else if (st.done.load()) {
            if (st.failed || !sc.may_split()) {
                alone = !sc.may_split();
                if (scan_here(sc, buffer, records, st.from, until, cut_short) < 0) return -1;
            } else {
                if (sc.absorb(*st.w) < 0) return -1;
                // A line that needed the host, or the file's end, ended the worker's count: the rest here.
                if ((st.stopped_at != st.to || i == last) &&
                    scan_here(sc, buffer, records, st.stopped_at, until, cut_short) < 0)
                    return -1;
            }
            st.w.reset();
        } else {
            // A worker is counting it: meanwhile a later one is counted here as
            // a worker does (without the lock, the records whole), or else the
            // worker is waited for.
            // (Per path, the addresses taken in are written first once half as
            // many are pending as the scan holds before it writes them: that work
            // is this thread's alone, and done now it is not left to the end.)
            if (sc.addresses_pending() >= limits.ip_log / 2) {
                if (sc.flush() < 0) return -1;
                ws.written_at = Clock::now();
                continue;
            }
            // (Not while the host is busy: see Workers::host_busy.)
            std::size_t j = ws.host_busy() ? ws.stretches.size() : take_next(ws, false);
            if (j >= ws.stretches.size()) {
                if (wait_for(sc, ws, st, records) < 0) return -1;
                continue;
            }
            // (For a free stretch at most: signal handlers then run.)
            auto count = [&] { count_one(ws, j, Clock::now() + std::chrono::microseconds(limits.free_stretch)); };
            if (without_lock(sc, ws, records, count) < 0) return -1;
            continue;
        }
        {
            std::lock_guard<std::mutex> hold(ws.m);
            ws.taken_in = ++i;
        }
        ws.cv.notify_all();
        if (alone) ws.stop.store(true);
    }
    ws.end();
    return 0;
}

}  // namespace

// A text stream's binary stream, read in blocks; a large file (`may_split`:
// one no other code reads meanwhile) by several threads.
int scan_buffer(Scanner& sc, PyObject* buffer, PyObject* records, bool may_split) {
    BlockSource src;
    std::string head;
    if (open_block_source(buffer, src, head) < 0) return sc.fail();
    if (may_split && src.seekable) {
        int r = scan_split(sc, buffer, records, src, head);
        if (r <= 0) return r;
    }
    return scan_stream(sc, buffer, records, src, head, kNoStop);
}

}  // namespace al::native
