// The native scan's scanner. Its input side is here: a line matched, keyed to
// its entry and counted in C++ (kept inline: it runs for every line). Its
// output side, which writes what was counted into the records, is in
// scanner_output.cpp.
#pragma once
#include "analysis/grammar.hpp"
#include "analysis/scan.hpp"
#include "analysis/scan_bytes.hpp"
#include "analysis/scan_limits.hpp"
#include "analysis/scan_records.hpp"
#include "analysis/scan_tables.hpp"
#include "analysis/scan_undo.hpp"
#include "analysis/values.hpp"
#include "state.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace al::native {

class Scanner {
public:
    // `timeline`: the time view's dictionary, or null when it is not asked for.
    Scanner(bool by_path, SearchKey& sk, PyObject* records, PyObject* timeline)
        : by_path_(by_path), sk_(sk), records_(records), timeline_(timeline) {
        all_keys_indexed_ = own_records_only_ = PyDict_GET_SIZE(records_) == 0;
        if (sk_.mode == SearchKey::kAddress || sk_.mode == SearchKey::kPrefix) {
            PyObject* k = sk_.key.get();
            append_utf8(key_, PyUnicode_KIND(k), PyUnicode_DATA(k), 0, PyUnicode_GET_LENGTH(k));
        }
    }

    // A scan ended without writing (by an exception of the C++ library, say)
    // still leaves every record it made with its "ips" (empty, as far as
    // memory allows), the pending error kept.
    // (The unwinding that ends a thread passes through it: not noexcept.)
    AL_LETS_THREAD_EXIT ~Scanner() noexcept(false);

    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // A line given as UTF-8 bytes without its line end (`has_end`: a line
    // end followed it in the source), with its strict match in `strict` when
    // it has one. Bytes that the host's strict decoder accepts are checked
    // here only where the strict shape lets other than printable ASCII
    // through (the agent and what follows it); any other line is decoded by
    // the host.
    int bytes_line(const char* s, std::size_t n, bool has_end, LineView* strict) {
        return strict ? strict_bytes_line(s, n, has_end, *strict) : general_bytes_line(s, n, has_end);
    }

    // Returned for a line that needs the interpreter while the scan runs
    // without its lock: nothing of the line has been counted, and it is
    // taken again once the lock is held.
    static constexpr int kNeedLock = 1;

    // The scan runs without the interpreter's lock: no Python object may be
    // touched, and a line that would need one is handed back (kNeedLock).
    void set_nogil(bool nogil) { nogil_ = nogil; }

    // Bytes that are not UTF-8 are decoded with the "surrogateescape" error
    // handler (as standard input is under a C or UTF-8 locale), not refused.
    void set_surrogateescape(bool on) { escape_ = on; }

    // A str item of a list or iterator (exact str).
    int str_line(PyObject* line) {
        if (tick(std::size_t(PyUnicode_GET_LENGTH(line))) < 0) return -1;
        Py_ssize_t n = PyUnicode_GET_LENGTH(line);
        if (n == 0) return 0;
        if (PyUnicode_IS_ASCII(line)) {
            const char* s = static_cast<const char*>(PyUnicode_DATA(line));
            std::size_t len = std::size_t(n);
            while (len && (s[len - 1] == '\n' || s[len - 1] == '\r')) --len;
            LineView lv;
            if (grammar::match_strict(s, len, lv.m)) {
                lv.bytes(s, std::size_t(n));
                return process(lv);
            }
        }
        return str_line_general(line);
    }

    // Anything else: through the host's objects, line by line.
    int other_line(PyObject* line, PyObject* search) {
        if (invalidate() < 0) return -1;
        if (slow_line(line, search, sk_, by_path_, records_, timeline_) < 0) return -1;
        return 0;
    }

    // Writes everything accumulated into the records.
    // The records then hold every line counted, or, when writing fails (for
    // want of memory, say), exactly what they held before the last lines
    // counted were written: what was written of them is undone and the
    // records made for them are taken out again; the scan cannot go on.
    int flush();

    // Enters the agents still held in the source's storage, which is about
    // to change, in the table of agents; when that has grown large, writes
    // everything into the records.
    int settle_agents();

    // Lines whose text stays in place until settle_agents() or flush().
    void set_stable(bool stable) { stable_ = stable; }

    // After code that is not the scan's own has run (the records may have
    // been changed or replaced): every record is looked up afresh at its next
    // use, and records may stand under keys the scan has not seen. Writes
    // nothing: a caller writes first (see invalidate).
    void foreign_code_ran() {
        ++gen_;
        all_keys_indexed_ = own_records_only_ = false;
        forget_times();
    }

    // The time locale is asked again, and no remembered time is taken: also
    // before the source is read again (other threads may run meanwhile).
    void forget_times() {
        english_ = -1;
        day_key_.forget();
        time_key_.forget();
    }

    // Writes what was counted, then as foreign_code_ran.
    int invalidate() {
        if (flush() < 0) return -1;
        foreign_code_ran();
        return 0;
    }

    // Fails the scan: flushes what was counted, keeping the pending error.
    // Out of memory, a record made for the failing line alone (no line of it
    // counted) is taken out again: what remains are the records of the lines
    // before it, each whole.
    int fail();

    // Before each line of `len` characters: every so much work (about a
    // million ordinary lines, fewer long ones) a point where signal handlers
    // may run, so the records are brought up to date first and looked up
    // afresh after.
    int tick(std::size_t len) {
        std::uint64_t work = work_ + 1 + (len >> 8);
        if (work < limits.tick_work) {
            work_ = work;
            return 0;
        }
        if (nogil_) return kNeedLock;
        work_ = 0;
        return check_signals();
    }

    // The host's handlers of signals that came run here: the records are
    // brought up to date first and looked up afresh after, unless no
    // handler can run code (then an interruption only ends the scan).
    int check_signals() {
        int quiet = signals_run_no_code();
        if (quiet < 0) return fail();
        if (!quiet && invalidate() < 0) return -1;
        return PyErr_CheckSignals() < 0 ? fail() : 0;
    }

    // A line of the source was read and counted (or found not to count).
    void line_done() { ++lines_; }
    std::uint64_t lines() const { return lines_; }

    // Records were made since the last write (and hold no counts yet).
    bool made_records() const { return !made_.empty(); }

    // Makes the keys and records of the entries met without the lock, in the
    // order they came: new records, or (when other code has put a key there
    // meanwhile) the plain record found.
    int birth();

    // --- A file scanned by several threads, each a stretch of its lines.
    // Another thread counts a later stretch with a scanner of its own (a
    // worker) that never touches the host: a line that would need it ends
    // the worker's stretch there. This scanner then takes in what the worker
    // counted, as if it had counted those lines itself, one by one (absorb),
    // and goes on from where the worker stopped.

    // The file may be split: nothing but this scan has put records there
    // (so that what a worker counted can be taken in), and no search
    // expression or planned fault (the host's, or the tests') is at work.
    bool may_split() const {
        return own_records_only_ && !broken_ && sk_.mode != SearchKey::kRegex && fault_plan.countdown == 0 &&
               !fault_plan.hit;
    }
    bool by_path() const { return by_path_; }
    // What a worker needs of this scanner, taken with the lock (the time
    // locale asked here); a worker is then made from it in any thread
    // (`empty`: a dict no one else holds, never touched).
    struct WorkerSetup {
        bool by_path, escape;
        int english;
        SearchKey* sk;
        PyObject* timeline;
    };
    WorkerSetup worker_setup() {
        return {by_path_, escape_, english_ >= 0 ? english_ : english_months() ? 1 : 0, &sk_, timeline_};
    }
    static std::unique_ptr<Scanner> new_worker(const WorkerSetup& ws, PyObject* empty) {
        auto w = std::make_unique<Scanner>(ws.by_path, *ws.sk, empty, ws.timeline);
        w->worker_ = w->nogil_ = w->stable_ = true;
        w->escape_ = ws.escape;
        w->english_ = ws.english;
        w->keep_entries_ = UINT64_MAX;
        return w;
    }
    // A worker's tables made the size a stretch before needed (not grown key by key).
    void reserve_tables(std::size_t keys, std::size_t addresses) {
        index_.reserve(keys);
        addr_ids_.reserve(addresses);
        addr_text_.reserve(addresses);
        addr_obj_.reserve(addresses);
    }
    std::size_t keys_met() const { return entries_.size(); }
    std::size_t addresses_met() const { return addr_text_.size(); }
    // The worker's stretch ended: its agents leave the read buffer, and the
    // addresses of its lines are grouped by entry, in line order (a counting
    // sort, as when they are written): entry i's are sorted_[sort_at_[i] ..
    // sort_at_[i + 1]) (worker's thread).
    void finish_worker() {
        settle_agents();
        std::size_t ne = entries_.size();
        sort_at_.assign(ne + 2, 0);
        for (std::uint64_t v : ip_log_) ++sort_at_[(v >> 32) + 2];
        for (std::size_t i = 2; i <= ne + 1; ++i) sort_at_[i] += sort_at_[i - 1];
        sorted_.resize(ip_log_.size());
        for (std::uint64_t v : ip_log_) sorted_[sort_at_[(v >> 32) + 1]++] = std::uint32_t(v);
        std::vector<std::uint64_t>().swap(ip_log_);
    }
    // Per path: the lines whose addresses are counted but not yet written.
    std::size_t addresses_pending() const { return ip_log_.size(); }
    // Takes in what the worker counted (lines that come after all those
    // counted here), with the lock. Nothing else may have run since
    // may_split().
    int absorb(Scanner& w);

private:
    int strict_bytes_line(const char* s, std::size_t n, bool has_end, LineView& lv) {
        std::size_t from = std::size_t(lv.m.g[grammar::AGENT].start);
        if (!lv.m.ascii_from_agent && !ascii_run(s + from, n - from) && !valid_utf8(reinterpret_cast<const unsigned char*>(s), n)) {
            if (escape_) return general_bytes_line(s, n, has_end);  // (its text as the stream decodes it)
            if (nogil_) return kNeedLock;
            Ref u = Ref::steal(PyUnicode_DecodeUTF8(s, Py_ssize_t(n), "strict"));  // raises
            if (u) PyErr_SetString(PyExc_UnicodeDecodeError, "invalid UTF-8 in the log");
            return fail();
        }
        lv.bytes(s, n);
        return process(lv);
    }

    int general_bytes_line(const char* s, std::size_t n, bool has_end) {
        // An ASCII line is its own text, character for byte: matched where it
        // lies. (Without its line end: the pattern ends with a quote and
        // takes no line feed, so the "\n" that ends the host's line can be in
        // no match.)
        if (ascii_run(s, n)) {
            LineView lv;
            if (!grammar::search_declined(s, n, lv.m)) return 0;  // (match_strict declined it)
            lv.bytes(s, n);
            return process(lv);
        }
        if (nogil_) return kNeedLock;
        Ref u = Ref::steal(PyUnicode_DecodeUTF8(s, Py_ssize_t(n), escape_ ? "surrogateescape" : "strict"));
        if (!u) return fail();
        if (has_end) {
            Ref nl = Ref::steal(PyUnicode_Concat(u.get(), nl_text()));
            if (!nl) return fail();
            u = std::move(nl);
        }
        return str_line_general(u.get());
    }

    // After a failed write: undoes it, takes out the records made since the
    // last write, and ends the scan (the error kept).
    int give_up();
    // The collector is held off from the moment a record is made (it holds
    // no counts yet) or a write begins, until the write ends: a collection
    // runs finalizers, which can let other threads in, and they would see
    // records half made. (The lock is held all that while.)
    void hold_collector() {
        if (collector_was_ < 0) collector_was_ = PyGC_Disable();
    }
    void release_collector() {
        if (collector_was_ > 0) PyGC_Enable();
        collector_was_ = -1;
    }

    PyObject* nl_text() {
        if (!nl_) nl_ = str("\n");
        return nl_.get();
    }

    int str_line_general(PyObject* line) {
        LineView lv;
        lv.u = line;
        lv.kind = PyUnicode_KIND(line);
        lv.data = PyUnicode_DATA(line);
        if (!grammar::search(lv.kind, lv.data, PyUnicode_GET_LENGTH(line), lv.m)) return 0;
        return process(lv);
    }

    int process(const LineView& lv) {
        std::string_view ip = lv.get(grammar::IP, s_ip_);
        if (by_path_ && sk_.mode == SearchKey::kAddress && ip != key_) return 0;
        if (nogil_) {
            // Numbers that may not fit 64 bits, and expressions, need the host.
            auto digits = [&](Group g) { return lv.m.g[g].end - lv.m.g[g].start; };
            if (sk_.mode == SearchKey::kRegex || digits(grammar::STATUS) > kSafeDigits || digits(grammar::BODY_BYTES) > kSafeDigits)
                return kNeedLock;
        }
        std::uint64_t status = 0, body = 0;
        Ref status_big, body_big;
        if (!lv.number(grammar::STATUS, status, status_big) || !lv.number(grammar::BODY_BYTES, body, body_big))
            return fail();
        std::string_view request = lv.get(grammar::REQUEST, s_request_);
        bool has_request = lv.present(grammar::REQUEST) && !request.empty();
        std::string_view key = ip;
        if (by_path_) {
            key = path_key(request, has_request, lv.end);
        } else if (sk_.mode == SearchKey::kPrefix) {
            if (!has_request || request.substr(0, key_.size()) != key_) return 0;
        } else if (sk_.mode == SearchKey::kRegex) {
            if (!has_request) return 0;
            Ref req = lv.object(grammar::REQUEST);
            if (!req) return fail();
            bool compiled = bool(sk_.compiled);
            if (!compiled && flush() < 0) return fail();
            int ok = sk_.accept_request(req.get());
            if (!compiled) foreign_code_ran();  // compiling the expression ran the host's code
            if (ok < 0) return fail();
            if (!ok) return 0;
        }
        Entry* e = entry(key, hash_text(key));
        if (!e) {
            if (!need_lock_) return fail();
            need_lock_ = false;
            return kNeedLock;
        }
        // The visit time, computed after the record exists.
        const char* when = line_time(lv);
        Ref when_obj;
        if (nogil_ && (!when || e->direct || e->body > UINT64_MAX - body ||
                       (by_path_ && ip_log_.size() + 1 >= ip_log_limit_))) {
            if (!worker_ || !when || e->direct || e->body > UINT64_MAX - body) return kNeedLock;  // (nothing counted yet)
            fold_ips();  // a worker keeps its addresses folded
        }
        if (!when) {
            // The host's time functions run code that may look at the records
            // or change them (a replaced `time`, signal handlers): the records
            // are brought up to date first and looked up afresh after, and
            // this line is counted through the host into the record it met.
            Ref d, mo, y, t;
            if (!(d = lv.object(grammar::DATE)) || !(mo = lv.object(grammar::MONTH)) ||
                !(y = lv.object(grammar::YEAR)) || !(t = lv.object(grammar::DAY_TIME)))
                return fail();
            if (flush() < 0) return fail();
            when_obj = parse_time(d.get(), mo.get(), y.get(), t.get());
            foreign_code_ran();
            if (!when_obj) return fail();
            return direct_update(*e, lv, status, status_big, body, body_big, when, when_obj);
        }
        std::string_view agent = lv.get(grammar::AGENT, s_agent_);
        std::string_view method = lv.get(grammar::METHOD, s_method_);
        bool is_post = lv.present(grammar::METHOD) && method == "POST";
        if (e->direct) return direct_update(*e, lv, status, status_big, body, body_big, when, when_obj);
        // A byte count written at once needs the record there.
        if (e->unborn && (body_big || e->body > UINT64_MAX - body) && flush() < 0) return fail();
        // What may need memory comes before the line is counted: out of
        // memory, nothing of it is.
        std::uint32_t addr = by_path_ ? address_id(ip, hash_text(ip)) : 0;
        bool has_agent = !agent.empty() && agent != "-";
        if (has_agent && !e->ua_listed) room_for_one(ua_pending_);
        Ref ua;  // an agent written at once (a line whose text does not stay in place)
        if (has_agent && !(lv.s && stable_) && !(ua = text_of(agent))) return fail();
        if (by_path_ && ip_log_.capacity() == 0) ip_log_.reserve(std::size_t(worker_ ? std::min<std::uint64_t>(ip_log_limit_, 1 << 14) : ip_log_limit_));
        std::uint64_t* hour = timeline_ ? hour_slot(when) : nullptr;
        if (!e->dirty) {
            dirty_.push_back(e->idx);  // (first: when it cannot grow, nothing has changed)
            e->dirty = true;
        }
        if (body_big) {
            e->fresh_gen = 0;
            if (flush_body(*e) < 0 || add_object(e->rec.get(), G.n.body_bytes, body_big.get()) < 0) return fail();
        } else if (e->body > UINT64_MAX - body) {
            e->fresh_gen = 0;
            if (flush_body(*e) < 0) return fail();
            e->body = body;
        } else {
            e->body += body;
        }
        ++e->qts;
        if (status_big || status >= 500)
            ++e->c5;
        else if (status >= 400)
            ++e->c4;
        else if (status >= 300)
            ++e->c3;
        if (hour) ++hour[status_big || status >= 500 ? 3 : status >= 400 ? 2 : status >= 300 ? 1 : 0];
        if (is_post) ++e->post;
        bool agent_here = false;
        if (has_agent) {
            if (lv.s && stable_) {
                agent_here = true;
                if (e->ua_obj) e->ua_obj.reset();
                e->ua_ptr = agent.data();
                e->ua_len = agent.size();  // (before ua_id, which it replaces)
                if (!e->ua_listed) {
                    e->ua_listed = true;
                    ua_pending_.push_back(e->idx);
                }
            } else {
                e->ua_ptr = nullptr;
                e->ua_id = TextIndex::kNone;
                e->ua_obj = std::move(ua);
            }
        }
        if (when) {
            e->time_kind = 1;
            std::memcpy(e->time_buf, when, kLogTimeLength);
            e->time_obj.reset();
        } else {
            e->time_kind = 2;
            e->time_obj = std::move(when_obj);
        }
        if (by_path_) {
            std::uint32_t id = addr;
            if (agent_here) e->ua_addr = id;
            // (Room for a whole log at once, made above: growing it would copy it and touch fresh memory twice over.)
            ip_log_.push_back(std::uint64_t(e->idx) << 32 | id);
            if (ip_log_.size() >= ip_log_limit_) {
                if (worker_)
                    fold_ips();
                else if (flush() < 0)
                    return fail();  // (the records made first)
            }
        }
        return 0;
    }

    // The visit time of a line natively, or null when the host must compute
    // it. The date fields stand together in the line ("07/Dec/2026:03:51:45"),
    // so that text is the key of the remembered last answer; and its day
    // ("07/Dec/2026", which has one split into date, month and year) that of
    // the last answer's day, which only needs the time of day added.
    const char* line_time(const LineView& lv) {
        const grammar::Match& m = lv.m;
        std::string_view text, day;
        if (lv.s) {
            text = std::string_view(lv.s + m.g[grammar::DATE].start,
                                    std::size_t(m.g[grammar::DAY_TIME].end - m.g[grammar::DATE].start));
            day = text.substr(0, std::size_t(m.g[grammar::YEAR].end - m.g[grammar::DATE].start));
        } else {
            s_when_.clear();
            append_utf8(s_when_, lv.kind, lv.data, m.g[grammar::DATE].start, m.g[grammar::YEAR].end);
            std::size_t day_len = s_when_.size();
            append_utf8(s_when_, lv.kind, lv.data, m.g[grammar::YEAR].end, m.g[grammar::DAY_TIME].end);
            text = s_when_;
            day = text.substr(0, day_len);
        }
        if (time_key_.is(text)) return memo_out_;
        time_key_.forget();
        std::string_view tod = lv.get(grammar::DAY_TIME, s_tod_);
        if (day_key_.is(day)) {
            if (!native_time_of_day(tod.data(), tod.size())) return nullptr;
            std::memcpy(memo_out_ + kTimeOfDayAt, tod.data(), 8);
        } else {
            if (english_ < 0) english_ = english_months() ? 1 : 0;
            std::string_view date = lv.get(grammar::DATE, s_date_), month = lv.get(grammar::MONTH, s_month_),
                             year = lv.get(grammar::YEAR, s_year_);
            if (!native_log_time(date.data(), date.size(), month.data(), month.size(), year.data(), year.size(),
                                 tod.data(), tod.size(), memo_out_, english_))
                return nullptr;
            day_key_.set(day);
        }
        time_key_.set(text);
        return memo_out_;
    }

    // The time view: the pending counts of the hour of a line's time (its
    // first 13 characters, "2026-12-07 03"), by status class.
    std::uint64_t* hour_slot(const char* when) {
        if (last_hour_ < hours_.size() && std::memcmp(hours_[last_hour_].key, when, 13) == 0)
            return hours_[last_hour_].n;
        return new_hour_slot(when);
    }
    std::uint64_t* new_hour_slot(const char* when);
    // Adds the pending counts of the time view to its dictionary.
    int write_hours();

    // Per-path scan: a small number for each client address seen.
    std::uint32_t address_id(std::string_view ip, std::uint64_t h) {
        bool added;
        return text_number(addr_ids_, addr_text_, addr_obj_, ip, h, added);
    }

    // The address's text as the host's str, made once (borrowed).
    PyObject* address_text(std::uint32_t id) {
        Ref& o = addr_obj_[id];
        if (!o) o = text_of(addr_text_[id]);
        return o.get();
    }

    // The record still stands under its key, of the shape it had.
    bool still_valid(Entry& e) {
        PyObject* rec = PyDict_GetItem(records_, e.key.get());
        if (rec != e.rec.get()) return false;
        if (!e.direct) {
            if (!plain_record(rec, by_path_)) return false;
            if (by_path_ && PyDict_GetItem(rec, G.n.ips) != e.ips.get()) return false;
        }
        e.gen = gen_;
        return true;
    }

    // Forgets every entry (after a flush).
    int reset() {
        if (flush() < 0) return -1;
        index_.clear();
        entries_.clear();
        texts_.clear();
        all_keys_indexed_ = false;
        owners_.clear();
        owners_on_ = false;
        last_ = nullptr;
        return 0;
    }

    Entry* entry(std::string_view key, std::uint64_t h) {
        if (last_ && h == last_hash_ && last_->gen == gen_ && same_text(key, last_->text)) return last_;
        std::uint32_t found = index_.find(key, h, [&](std::uint32_t i) -> std::string_view { return entries_[i].text; });
        if (found != TextIndex::kNone) {
            Entry& e = entries_[found];
            if (e.gen != gen_ && nogil_) return need_lock();
            if (e.gen == gen_ || still_valid(e)) {
                last_ = &e;
                last_hash_ = h;
                return &e;
            }
            if (reset() < 0) return nullptr;
        }
        // A key without an entry, while every record is the scan's own: counted
        // at once, its record made (or found) when the counts are next
        // written, in the order the keys came (see birth), so that no record
        // without counts is ever in the records. (Not while a record may be
        // held under two keys: such a one is counted line by line from its
        // first line on.)
        if (own_records_only_ && entries_.size() < keep_entries_) return unborn_entry(key, h);
        if (nogil_) return need_lock();
        // The entries are dropped (after a flush) when a new key would pass
        // the limit, so that what the scan holds beside the records stays bounded.
        if (entries_.size() >= limits.keep_entries) {
            if (reset() < 0) return nullptr;
        }
        Ref k = text_of(key);
        if (!k) return nullptr;
        // records.setdefault(key, new record), making the new record only when needed.
        Ref fresh;
        PyObject* rec = all_keys_indexed_ ? nullptr : PyDict_GetItemWithError(records_, k.get());  // borrowed
        if (!rec) {
            if (PyErr_Occurred()) return nullptr;
            room_for_one(made_);  // (before anything is changed)
            if (py_fault()) return nullptr;
            fresh = by_path_ ? new_path_record_unfilled() : new_record(false);
            if (!fresh || PyDict_SetItem(records_, k.get(), fresh.get()) < 0) return nullptr;
            made_.push_back({k, fresh});
            rec = fresh.get();
        }
        Entry& e = entries_.add();
        e.idx = std::uint32_t(entries_.size() - 1);
        e.gen = gen_;
        // The key's text: in the key itself when that is ASCII (its own UTF-8).
        e.text = PyUnicode_IS_ASCII(k.get())
                     ? std::string_view(static_cast<const char*>(PyUnicode_DATA(k.get())), key.size())
                     : texts_.add(key);
        e.key = std::move(k);
        e.rec = Ref::borrow(rec);
        index_.insert(h, std::uint32_t(e.idx));
        last_ = &e;
        last_hash_ = h;
        // A record that was there before must be plain, and held under no
        // other key of this scan (neither it nor its "ips"); otherwise it is
        // updated line by line.
        e.direct = rec != fresh.get() && !plain_record(rec, by_path_);
        if (rec == fresh.get()) {
            e.fresh_gen = gen_;
            if (by_path_) {
                e.ips_unmade = true;
                ips_unmade_.push_back(e.idx);
            }
        } else if (by_path_ && !e.direct) {
            e.ips = Ref::borrow(PyDict_GetItem(rec, G.n.ips));
        }
        // While every record was made by this scan (under one key each), none
        // can be held twice; the owners are noted from the first record found
        // in place on, once other code may have put records there.
        if (rec != fresh.get() && !owners_on_ && !own_records_only_) {
            owners_on_ = true;
            for (std::size_t i = 0; i < entries_.size(); ++i)
                if (Entry& other = entries_[i]; &other != &e) {
                    owners_.emplace(other.rec.get(), other.idx);
                    if (other.ips) owners_.emplace(other.ips.get(), other.idx);
                }
        }
        if (!owners_on_) return &e;
        PyObject* held[] = {rec, e.ips.get()};
        for (PyObject* o : held) {
            if (!o) continue;
            auto [it, added] = owners_.emplace(o, e.idx);
            if (added) continue;
            Entry& other = entries_[it->second];
            if (!other.direct) {
                if (flush() < 0) return nullptr;
                other.direct = true;
            }
            e.direct = true;
        }
        return &e;
    }

    Entry* unborn_entry(std::string_view key, std::uint64_t h) {
        room_for_one(unborn_);
        std::string_view text = texts_.add(key);
        Entry& e = entries_.add();
        e.idx = std::uint32_t(entries_.size() - 1);
        e.gen = gen_;
        e.text = text;
        e.unborn = true;
        index_.insert(h, e.idx);
        unborn_.push_back(e.idx);
        last_ = &e;
        last_hash_ = h;
        return &e;
    }

    Entry* need_lock() {
        need_lock_ = true;
        return nullptr;
    }

    int write_ua(Entry& e);

    // A worker's addresses, per entry in the order they first came, each
    // with its count: the lines of its address log folded in.
    void fold_ips() {
        if (folded_.size() < entries_.size()) folded_.resize(entries_.size());
        for (std::uint64_t v : ip_log_) {
            auto [it, added] = fold_at_.try_emplace(v, 0);
            auto& list = folded_[std::size_t(v >> 32)];
            if (added) {
                it->second = std::uint32_t(list.size());
                list.push_back({std::uint32_t(v), 1});
            } else {
                ++list[it->second].second;
            }
        }
        ip_log_.clear();
    }

    // The number of an agent in the table of agents, entered when new.
    // (`h`: its hash_text.)
    std::uint32_t agent_id(std::string_view text, std::uint64_t h);
    std::uint32_t agent_id(std::string_view text) { return agent_id(text, hash_text(text)); }

    // record["ips"][ip] += 1 for each line in ip_log_: counted per record
    // and written in the order the addresses first came, which is what
    // counting them line by line gives.
    int write_ips();

    // The "ips" of a record this scan made, with room for n addresses, put
    // in its place (the record keeps its key order).
    int make_ips(Entry& e, std::size_t n);

    // After writing the addresses: every record made gets its "ips", also
    // when writing failed (then an empty one, as far as memory allows).
    int made_all_ips(int r);

    int add_address(PyObject* ips, PyObject* key, std::uint64_t count);

    int flush_body(Entry& e);

    int flush_entry(Entry& e);

    // A line for a record of another shape: the updates through the host.
    int direct_update(Entry& e, const LineView& lv, std::uint64_t status, Ref& status_big, std::uint64_t body,
                      Ref& body_big, const char* when, Ref& when_obj);

    bool by_path_;
    SearchKey& sk_;
    PyObject* records_;
    PyObject* timeline_;
    // The time view's counts since the last write, hours in the order they came.
    struct Hour {
        char key[13];
        std::uint64_t n[4];
    };
    std::vector<Hour> hours_;
    std::unordered_map<std::string, std::size_t> hour_index_;
    std::size_t last_hour_ = SIZE_MAX;
    std::string key_;
    Entries entries_;
    TextArena texts_;  // the entries' key texts that are not ASCII
    TextIndex index_;  // key text -> position in entries_
    std::unordered_map<PyObject*, std::size_t> owners_;  // the entries' records and their "ips"
    bool owners_on_ = false;                               // owners_ kept (a record was found in place)
    // Every key in records_ was put there by this scan and stands in index_
    // (records_ was empty, nothing else has run, no entry was dropped).
    bool all_keys_indexed_ = false;
    // Every record in records_ was made by this scan (nothing else has run):
    // none is held under two keys.
    bool own_records_only_ = false;
    // Per-path: (entry << 32 | address) of each line counted since the last
    // flush, and the scratch of writing them.
    std::vector<std::uint64_t> ip_log_;
    std::vector<std::uint32_t> sort_at_, sorted_, order_, addr_count_;
    std::vector<std::uint32_t> ips_unmade_;  // entries made since the last write, their "ips" unmade
    TextIndex addr_ids_;
    std::vector<std::string> addr_text_;
    std::vector<Ref> addr_obj_;
    // Agents entered since the last flush, and their texts once made.
    TextIndex agent_ids_;
    std::vector<std::string> agent_text_;
    std::vector<Ref> agent_obj_;
    std::vector<std::uint32_t> addr_agent_;  // per path: the agent last entered for each address
    std::size_t agent_bytes_ = 0;
    std::uint64_t writes_ = 0;  // writes that emptied the table of agents
    std::uint64_t gen_ = 1;
    std::vector<std::size_t> ua_pending_;  // entries whose ua_ptr may be set
    bool stable_ = false;
    Entry* last_ = nullptr;  // the entry of the last line
    std::uint64_t last_hash_ = 0;  // the hash of its key
    std::vector<std::size_t> dirty_;
    MemoKey day_key_;  // the day of memo_out_ as the line has it
    char memo_out_[kLogTimeLength];
    int english_ = -1;  // the time locale's month names are English (1) or not (0), or not yet known
    Ref last_time_;
    char last_time_text_[kLogTimeLength];
    Ref nl_;
    std::uint64_t work_ = 0;
    std::uint64_t lines_ = 0;
    // The records made since the last write (their keys and themselves).
    struct Made {
        Ref key, rec;
    };
    std::vector<Made> made_;
    std::vector<std::uint32_t> unborn_;  // entries met without the lock, their records not yet made
    std::vector<Made> written_;  // those made before the last write
    Undo undo_;
    bool broken_ = false;     // a write failed and was undone: nothing more is written
    bool worker_ = false;     // counts a stretch of a file for another scanner (see new_worker)
    std::uint64_t keep_entries_ = limits.keep_entries;  // entries made without the lock before it is needed
    std::uint64_t ip_log_limit_ = limits.ip_log;        // per-path address counts held before they are written
    std::unordered_map<std::uint64_t, std::uint32_t> fold_at_;  // a worker's (entry << 32 | address): its place in folded_
    std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> folded_;
    int collector_was_ = -1;  // the collector held off by this scan: whether it was on before; -1 not held
    bool nogil_ = false;      // running without the interpreter's lock
    bool escape_ = false;     // see set_surrogateescape
    bool need_lock_ = false;  // entry() declined a key for want of the lock
    MemoKey time_key_;  // the date and time of memo_out_ as the line has it
    std::string s_when_;
    std::string s_ip_, s_request_, s_date_, s_month_, s_year_, s_tod_, s_agent_, s_method_;
};

}  // namespace al::native
