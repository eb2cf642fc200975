// The native scan's output side: what was counted written into the records
// (the agents' table, the per-path addresses, the counts), undone when a write
// fails, and the records of keys met without the interpreter's lock made.
#include "analysis/scanner.hpp"

namespace al::native {

// A scan ended without writing (by an exception of the C++ library, say)
// still leaves every record it made with its "ips" (empty, as far as
// memory allows), the pending error kept.
// (The unwinding that ends a thread passes through it: not noexcept.)
AL_LETS_THREAD_EXIT Scanner::~Scanner() noexcept(false) {
    // (Not when the thread is being ended at exit, without the lock.)
    if (!lock_held()) return;
    release_collector();
    if (ips_unmade_.empty()) return;
    ErrorStash error;
    for (std::uint32_t i : ips_unmade_) {
        Entry& e = entries_[i];
        try {
            if (e.ips_unmade && make_ips(e, 0) < 0) PyErr_Clear();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            PyErr_Clear();
        }
    }
    error.restore();
}

// Writes everything accumulated into the records.
// The records then hold every line counted, or, when writing fails (for
// want of memory, say), exactly what they held before the last lines
// counted were written: what was written of them is undone and the
// records made for them are taken out again; the scan cannot go on.
int Scanner::flush() {
    if (broken_) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "the scan cannot go on after a failed write");
        return -1;
    }
    hold_collector();
    struct Release {
        Scanner& sc;
        ~Release() { sc.release_collector(); }
    } release{*this};
    int r;
    try {
        r = birth();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        r = -1;
    }
    if (r < 0) return give_up();
    if (!undo_.begin(9 * dirty_.size() + ip_log_.size() + ips_unmade_.size() + hours_.size() + 8))
        return give_up();
    try {
        r = write_ips();
        for (std::size_t i : dirty_)
            if (r == 0 && flush_entry(entries_[i]) < 0) r = -1;
        if (r == 0 && write_hours() < 0) r = -1;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        r = -1;
    }
    if (r < 0) return give_up();
    undo_.commit();
    hours_.clear();
    hour_index_.clear();
    last_hour_ = SIZE_MAX;
    written_.clear();
    written_.swap(made_);
    dirty_.clear();
    for (std::size_t i : ua_pending_) entries_[i].ua_listed = false;
    ua_pending_.clear();
    // Every agent entered is written now (one text each, shared by the
    // records that have it).
    if (r == 0) {
        ++writes_;
        agent_ids_.clear();
        agent_text_.clear();
        agent_obj_.clear();
        addr_agent_.clear();
        agent_bytes_ = 0;
    }
    return r;
}

std::uint64_t* Scanner::new_hour_slot(const char* when) {
    cxx_fault();
    std::string key(when, 13);
    auto found = hour_index_.find(key);
    if (found != hour_index_.end()) {
        last_hour_ = found->second;
    } else {
        hours_.reserve(hours_.size() + 1);
        hour_index_.emplace(std::move(key), hours_.size());
        last_hour_ = hours_.size();
        Hour& h = hours_.emplace_back();
        std::memcpy(h.key, when, 13);
        std::fill(h.n, h.n + 4, 0);
    }
    return hours_[last_hour_].n;
}

int Scanner::write_hours() {
    for (Hour& h : hours_) {
        Ref hour = ascii_text(h.key, 13);  // (digits and separators)
        if (!hour) return -1;
        PyObject* old;
        Ref counts = hour_counts(timeline_, hour.get(), h.n, &old);
        if (!counts) return -1;
        undo_.note_known(timeline_, hour.get(), old);
        if (PyDict_SetItem(timeline_, hour.get(), counts.get()) < 0) return -1;
    }
    return 0;
}

// Enters the agents still held in the source's storage, which is about
// to change, in the table of agents; when that has grown large, writes
// everything into the records.
int Scanner::settle_agents() {
    for (std::size_t i : ua_pending_) {
        Entry& e = entries_[i];
        e.ua_listed = false;
        if (!e.ua_ptr) continue;
        std::string_view agent(e.ua_ptr, e.ua_len);
        // Mostly the agent entered for the record at the block before or,
        // per path, the one its address had last.
        if (e.ua_id == TextIndex::kNone || !same_text(agent, agent_text_[e.ua_id])) {
            std::uint32_t* known = e.ua_addr < addr_agent_.size() ? &addr_agent_[e.ua_addr] : nullptr;
            if (known && *known != TextIndex::kNone && same_text(agent, agent_text_[*known])) {
                e.ua_id = *known;
            } else {
                e.ua_id = agent_id(agent);
                if (e.ua_addr != TextIndex::kNone) {
                    if (!known) {
                        addr_agent_.resize(std::size_t(e.ua_addr) + 1, TextIndex::kNone);
                        known = &addr_agent_[e.ua_addr];
                    }
                    *known = e.ua_id;
                }
            }
        }
        e.ua_ptr = nullptr;
    }
    ua_pending_.clear();
    // (Without the lock, the agents are written when it is next taken.)
    if (!nogil_ && (agent_text_.size() > limits.agents || agent_bytes_ > limits.agent_bytes)) return flush();
    return 0;
}

// Fails the scan: flushes what was counted, keeping the pending error.
// Out of memory, a record made for the failing line alone (no line of it
// counted) is taken out again: what remains are the records of the lines
// before it, each whole.
int Scanner::fail() {
    ErrorStash error;
    bool memory = error.matches(PyExc_MemoryError);
    if (flush() == 0 && memory) {
        for (Made& m : written_) {
            PyObject* rec = PyDict_GetItem(records_, m.key.get());
            PyObject* qts = rec == m.rec.get() ? PyDict_GetItem(rec, G.n.qts) : nullptr;
            long v = qts && PyLong_CheckExact(qts) ? PyLong_AsLong(qts) : -1;
            if (v == 0 && PyDict_DelItem(records_, m.key.get()) < 0) PyErr_Clear();
        }
    }
    written_.clear();
    error.restore();
    return -1;
}

// After a failed write: undoes it, takes out the records made since the
// last write, and ends the scan (the error kept).
int Scanner::give_up() {
    undo_.rollback();
    for (Made& m : made_)
        if (PyDict_GetItem(records_, m.key.get()) == m.rec.get() && PyDict_DelItem(records_, m.key.get()) < 0)
            PyErr_Clear();
    made_.clear();
    dirty_.clear();
    ip_log_.clear();
    ips_unmade_.clear();
    unborn_.clear();
    broken_ = true;
    if (!PyErr_Occurred()) PyErr_NoMemory();
    return -1;
}

// Makes the keys and records of the entries met without the lock, in the
// order they came: new records, or (when other code has put a key there
// meanwhile) the plain record found.
int Scanner::birth() {
    for (std::uint32_t i : unborn_) {
        Entry& e = entries_[i];
        if (!e.unborn) continue;
        Ref k = text_of(e.text);
        if (!k) return -1;
        PyObject* rec = all_keys_indexed_ ? nullptr : PyDict_GetItemWithError(records_, k.get());  // borrowed
        Ref fresh;
        if (!rec) {
            if (PyErr_Occurred()) return -1;
            hold_collector();  // (until the write: see there)
            room_for_one(made_);
            room_for_one(ips_unmade_);
            if (py_fault()) return -1;
            fresh = by_path_ ? new_path_record_unfilled() : new_record(false);
            if (!fresh || PyDict_SetItem(records_, k.get(), fresh.get()) < 0) return -1;
            made_.push_back({k, fresh});
            rec = fresh.get();
            e.fresh_gen = gen_;
            if (owners_on_) owners_.emplace(rec, e.idx);
            if (by_path_) {
                e.ips_unmade = true;
                ips_unmade_.push_back(e.idx);
            }
        } else {
            // A record found in place: its counts are added to. (One of
            // another shape can only have been put there by other code
            // while the lock was let go, after these lines were counted.)
            if (!plain_record(rec, by_path_)) {
                PyErr_Format(PyExc_RuntimeError,
                             "the record of %R was replaced by other code during the scan with one the scan "
                             "cannot add to",
                             k.get());
                return -1;
            }
            e.fresh_gen = 0;
            if (by_path_) e.ips = Ref::borrow(PyDict_GetItem(rec, G.n.ips));
            // (One this scan made, while no other code has run, stands under
            // its own key alone: the owners are noted only once other code
            // may have put records there.)
            if (!owners_on_ && !own_records_only_) {
                owners_on_ = true;
                for (std::size_t j = 0; j < entries_.size(); ++j)
                    if (Entry& other = entries_[j]; &other != &e && other.rec) {
                        owners_.emplace(other.rec.get(), other.idx);
                        if (other.ips) owners_.emplace(other.ips.get(), other.idx);
                    }
            }
            // Held under another key too: from now on updated line by line
            // (what was counted is still written, adding to it).
            PyObject* held[] = {rec, e.ips.get()};
            for (PyObject* o : held) {
                if (!o || !owners_on_) continue;
                auto [it, added] = owners_.emplace(o, e.idx);
                if (added) continue;
                entries_[it->second].direct = true;
                e.direct = true;
            }
        }
        e.key = std::move(k);
        e.rec = Ref::borrow(rec);
        e.gen = gen_;
        e.unborn = false;
    }
    unborn_.clear();
    return 0;
}

int Scanner::write_ua(Entry& e) {
    if (e.ua_obj) {
        Ref ua = std::move(e.ua_obj);
        return PyDict_SetItem(e.rec.get(), G.n.ua, ua.get());
    }
    if (!e.ua_ptr && e.ua_id == TextIndex::kNone) return 0;
    std::uint32_t id = e.ua_ptr ? agent_id(std::string_view(e.ua_ptr, e.ua_len)) : e.ua_id;
    e.ua_ptr = nullptr;
    e.ua_id = TextIndex::kNone;
    Ref& ua = agent_obj_[id];
    if (!ua && !(ua = text_of(agent_text_[id]))) return -1;
    return PyDict_SetItem(e.rec.get(), G.n.ua, ua.get());
}

// The number of an agent in the table of agents, entered when new.
std::uint32_t Scanner::agent_id(std::string_view text, std::uint64_t h) {
    bool added;
    std::uint32_t id = text_number(agent_ids_, agent_text_, agent_obj_, text, h, added);
    if (added) agent_bytes_ += text.size();
    return id;
}

// record["ips"][ip] += 1 for each line in ip_log_: counted per record
// and written in the order the addresses first came, which is what
// counting them line by line gives.
int Scanner::write_ips() {
    int r = 0;
    std::size_t n = ip_log_.size(), ne = entries_.size();
    if (n < ne / 4) {  // few lines among many entries: one by one
        for (std::uint64_t v : ip_log_) {
            PyObject* key = address_text(std::uint32_t(v));
            Entry& e = entries_[v >> 32];
            if (!key || (e.ips_unmade && make_ips(e, 0) < 0) || add_address(e.ips.get(), key, 1) < 0) {
                r = -1;
                break;
            }
        }
        ip_log_.clear();
        return made_all_ips(r);
    }
    // The lines grouped by entry (a counting sort, keeping line order).
    std::vector<std::uint32_t>& at = sort_at_;
    at.assign(ne + 1, 0);
    for (std::uint64_t v : ip_log_) ++at[(v >> 32) + 1];
    for (std::size_t i = 1; i <= ne; ++i) at[i] += at[i - 1];
    sorted_.resize(n);
    for (std::uint64_t v : ip_log_) sorted_[at[v >> 32]++] = std::uint32_t(v);
    ip_log_.clear();
    // Now at[i] is where entry i's lines end (and entry i + 1's begin).
    std::size_t na = addr_text_.size();
    if (addr_count_.size() < na) addr_count_.resize(na, 0);
    std::size_t from = 0;
    for (std::size_t i = 0; i < ne && r == 0; from = at[i], ++i) {
        if (at[i] == from) continue;
        order_.clear();
        for (std::size_t k = from; k < at[i]; ++k) {
            std::uint32_t id = sorted_[k];
            if (!addr_count_[id]++) order_.push_back(id);
        }
        Entry& e = entries_[i];
        // Into an "ips" made here, the counts go straight in.
        bool empty = e.ips_unmade;
        if (empty && make_ips(e, order_.size()) < 0) r = -1;
        PyObject* ips = e.ips.get();
        for (std::uint32_t id : order_) {
            std::uint64_t count = addr_count_[id];
            addr_count_[id] = 0;
            if (r != 0) continue;
            PyObject* key = address_text(id);
            if (!key) {
                r = -1;
            } else if (empty) {
                if (set_count(ips, key, count) < 0) r = -1;
            } else if (add_address(ips, key, count) < 0) {
                r = -1;
            }
        }
    }
    return made_all_ips(r);
}

// The "ips" of a record this scan made, with room for n addresses, put
// in its place (the record keeps its key order).
int Scanner::make_ips(Entry& e, std::size_t n) {
    if (py_fault()) return -1;
    // (Not noted: a record this scan made since its last write goes
    // altogether when a write is undone.)
#if PY_VERSION_HEX < 0x030D0000
    Ref ips = Ref::steal(n > 5 ? _PyDict_NewPresized(Py_ssize_t(n)) : PyDict_New());
#else
    (void)n;
    Ref ips = Ref::steal(PyDict_New());
#endif
    if (!ips || PyDict_SetItem(e.rec.get(), G.n.ips, ips.get()) < 0) return -1;
    if (owners_on_) owners_.emplace(ips.get(), e.idx);
    e.ips = std::move(ips);
    e.ips_unmade = false;
    return 0;
}

// After writing the addresses: every record made gets its "ips", also
// when writing failed (then an empty one, as far as memory allows).
int Scanner::made_all_ips(int r) {
    ErrorStash first;  // the first error, reported (none while r is 0)
    for (std::uint32_t i : ips_unmade_) {
        Entry& e = entries_[i];
        if (!e.ips_unmade || make_ips(e, 0) == 0) continue;
        if (r == 0) {
            r = -1;
            first.take();
        } else {
            PyErr_Clear();
        }
    }
    ips_unmade_.clear();
    if (r != 0) first.restore();
    return r;
}

int Scanner::add_address(PyObject* ips, PyObject* key, std::uint64_t count) {
    if (py_fault()) return -1;
    Ref n = Ref::steal(PyLong_FromUnsignedLongLong(count));
    if (!n) return -1;
    // One lookup for an address new to the record (small numbers are
    // shared objects, so a new address shows in the size).
    Py_ssize_t size = PyDict_GET_SIZE(ips);
    PyObject* old = PyDict_SetDefault(ips, key, n.get());  // borrowed
    if (!old) return -1;
    if (old == n.get() && PyDict_GET_SIZE(ips) != size) {
        undo_.note_known(ips, key, nullptr);  // (added: taken out again when undone)
        return 0;
    }
    undo_.note_known(ips, key, old);
    if (PyLong_CheckExact(old)) return put_sum(ips, key, old, n.get());
    // A value of another kind: added to one at a time, as line by line.
    Ref one = integer(1);
    if (!one) return -1;
    for (std::uint64_t k = 0; k < count; ++k) {
        Ref cur = Ref::steal(PyObject_GetItem(ips, key));
        Ref sum = cur ? Ref::steal(PyNumber_Add(cur.get(), one.get())) : Ref();
        if (!sum || PyObject_SetItem(ips, key, sum.get()) < 0) return -1;
    }
    return 0;
}

int Scanner::flush_body(Entry& e) {
    int r = add_count(e.rec.get(), G.n.body_bytes, e.body);
    e.body = 0;
    return r;
}

int Scanner::flush_entry(Entry& e) {
    e.dirty = false;
    Names& n = G.n;
    PyObject* rec = e.rec.get();
    bool zero = e.fresh_gen == gen_;
    e.fresh_gen = 0;
    std::uint64_t body = e.body;
    e.body = 0;
    // (What changes is noted first, so that it can be undone.)
    // (A record this scan made since its last write goes altogether when
    // a write is undone: nothing of it is noted.)
    auto count = [&](PyObject* key, std::uint64_t delta) -> int {
        if (zero || !delta) return add_count(rec, key, delta, zero);
        if (py_fault()) return -1;
        Ref amount = Ref::steal(PyLong_FromUnsignedLongLong(delta));
        if (!amount) return -1;
        PyObject* old = PyDict_GetItemWithError(rec, key);  // borrowed
        if (!old) {
            if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
            return -1;
        }
        undo_.note_known(rec, key, old);
        return put_sum(rec, key, old, amount.get());
    };
    if (count(n.body_bytes, body) < 0 || count(n.qts, e.qts) < 0 || count(n.k5xx, e.c5) < 0 ||
        count(n.k4xx, e.c4) < 0 || count(n.k3xx, e.c3) < 0 || count(n.post, e.post) < 0)
        return -1;
    e.qts = e.c5 = e.c4 = e.c3 = e.post = 0;
    if (!zero && (e.ua_obj || e.ua_ptr || e.ua_id != TextIndex::kNone)) undo_.note(rec, n.ua);
    if (write_ua(e) < 0) return -1;
    if (!zero && e.time_kind) undo_.note(rec, n.lasttime);
    if (e.time_kind == 1) {
        if (!last_time_ || std::memcmp(last_time_text_, e.time_buf, kLogTimeLength) != 0) {
            last_time_ = ascii_text(e.time_buf, kLogTimeLength);  // (digits and separators)
            if (!last_time_) return -1;
            std::memcpy(last_time_text_, e.time_buf, kLogTimeLength);
        }
        if (PyDict_SetItem(rec, n.lasttime, last_time_.get()) < 0) return -1;
    } else if (e.time_kind == 2) {
        if (PyDict_SetItem(rec, n.lasttime, e.time_obj.get()) < 0) return -1;
        e.time_obj.reset();
    }
    e.time_kind = 0;
    return 0;
}

// A line for a record of another shape: the updates through the host.
int Scanner::direct_update(Entry& e, const LineView& lv, std::uint64_t status, Ref& status_big, std::uint64_t body,
                  Ref& body_big, const char* when, Ref& when_obj) {
    Ref st, bd, method, agent, w;
    if (!(st = status_big ? status_big : Ref::steal(PyLong_FromUnsignedLongLong(status))) ||
        !(bd = body_big ? body_big : Ref::steal(PyLong_FromUnsignedLongLong(body))) ||
        !(method = lv.object(grammar::METHOD)) || !(agent = lv.object(grammar::AGENT)) ||
        !(w = when ? Ref::steal(PyUnicode_FromStringAndSize(when, kLogTimeLength)) : when_obj))
        return fail();
    if (flush() < 0) return fail();
    // The host's operations on values of other kinds may run code that
    // changes the records: they are looked up afresh after.
    foreign_code_ran();
    int cls;
    if (update_record(e.rec.get(), st.get(), bd.get(), method.get(), agent.get(), w.get(), &cls) < 0)
        return fail();
    if (by_path_) {
        Ref ip = lv.object(grammar::IP);
        if (!ip || count_address(e.rec.get(), ip.get()) < 0) return fail();
    }
    if (timeline_ && count_hour(timeline_, w.get(), cls) < 0) return fail();
    return 0;
}

}  // namespace al::native

namespace al::native {

// What a worker counted, taken in key by key in the order the keys first
// came in its stretch: the counts added, its last agent and time put in
// place of those before (its lines come after them), its addresses logged
// for the record in the order they first came, each as often as it came,
// and its hours added to the time view. This gives what counting its lines
// here one by one would give.
int Scanner::absorb(Scanner& w) {
    // The worker's numbers of addresses and agents, to this scanner's (its
    // agents' only until this scanner next writes, which empties its table).
    std::vector<std::uint32_t> addr_map(by_path_ ? w.addr_text_.size() : 0, TextIndex::kNone);
    std::vector<std::uint32_t> agent_map(w.agent_text_.size(), TextIndex::kNone);
    std::uint64_t agents_of = writes_;
    for (std::size_t i = 0; i < w.entries_.size(); ++i) {
        Entry& we = w.entries_[i];
        if (we.qts == 0) continue;  // (met at the line that ended its stretch: not counted)
        Entry* e = entry(we.text, w.index_.hash_at(we.idx));
        if (!e) return fail();
        if (e->direct) {  // (cannot be while may_split() holds)
            PyErr_SetString(PyExc_RuntimeError, "a stretch of the file counted apart met a record it cannot add to");
            return fail();
        }
        if (e->qts > UINT32_MAX - we.qts || e->body > UINT64_MAX - we.body) {
            if (flush() < 0) return fail();
        }
        e->body += we.body;
        e->qts += we.qts;
        e->post += we.post;
        e->c3 += we.c3;
        e->c4 += we.c4;
        e->c5 += we.c5;
        if (!e->dirty) {
            dirty_.push_back(e->idx);
            e->dirty = true;
        }
        if (we.ua_id != TextIndex::kNone) {
            if (agents_of != writes_) {
                std::fill(agent_map.begin(), agent_map.end(), TextIndex::kNone);
                agents_of = writes_;
            }
            std::uint32_t& id = agent_map[we.ua_id];
            if (id == TextIndex::kNone) id = agent_id(w.agent_text_[we.ua_id], w.agent_ids_.hash_at(we.ua_id));
            e->ua_ptr = nullptr;
            e->ua_obj.reset();
            e->ua_id = id;
        }
        if (we.time_kind == 1) {
            e->time_kind = 1;
            std::memcpy(e->time_buf, we.time_buf, kLogTimeLength);
            e->time_obj.reset();
        }
        if (by_path_) {
            // Its addresses: those folded (its earlier lines) then its other lines, in order.
            if (ip_log_.capacity() == 0) ip_log_.reserve(std::size_t(limits.ip_log));
            std::uint64_t idx = std::uint64_t(e->idx) << 32;
            auto push = [&](std::uint32_t addr, std::uint64_t count) -> int {
                std::uint32_t& id = addr_map[addr];
                if (id == TextIndex::kNone) {
                    id = address_id(w.addr_text_[addr], w.addr_ids_.hash_at(addr));
                }
                for (std::uint64_t k = 0; k < count; ++k) {
                    ip_log_.push_back(idx | id);
                    if (ip_log_.size() >= limits.ip_log && flush() < 0) return -1;
                }
                return 0;
            };
            if (i < w.folded_.size())
                for (auto [addr, count] : w.folded_[i])
                    if (push(addr, count) < 0) return fail();
            for (std::size_t k = w.sort_at_[i]; k < w.sort_at_[i + 1]; ++k)
                if (push(w.sorted_[k], 1) < 0) return fail();
        }
    }
    for (Hour& h : w.hours_) {
        std::uint64_t* n = hour_slot(h.key);
        for (int k = 0; k < 4; ++k) n[k] += h.n[k];
    }
    lines_ += w.lines_;
    return 0;
}

}  // namespace al::native
