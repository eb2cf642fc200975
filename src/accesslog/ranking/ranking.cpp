// The two rankings: AccessLog.sort (per-address report, with the marking of
// addresses from the firewall lists) and AccessLog.sort_path (per-path report).
//
// Both rank like `sorted(records.items(), key=lambda x: x[1][key],
// reverse=True)`: stable, largest first, with the host's `<`. Plain integers
// and plain texts are ranked natively (their order is total, so the result is
// the same); any other value goes through the host's own list.sort.
#include "ranking/ranking.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "addrlists/addrlists.hpp"
#include "analysis/values.hpp"
#include "state.hpp"

namespace al {

namespace {

// The firewall's fixed paths: its list files of addresses and its rule files.
constexpr char kIpWhitesPath[] = "/www/server/nginx/ostrel/conf/ipwhites.txt";
constexpr char kIpZhizhuPath[] = "/www/server/nginx/ostrel/conf/ipzhizhu.txt";
constexpr char kIpBlacksPath[] = "/www/server/nginx/ostrel/conf/ipblacks.txt";
constexpr char kRuleWhitePath[] = "/www/server/dazev/rule/ip_white.json";
constexpr char kRuleBlackPath[] = "/www/server/dazev/rule/ip_black.json";

// The keys a ranking may be asked for, in the order the key is tested against them.
PyObject* Names::* const kRankKeys[] = {&Names::lasttime, &Names::qts, &Names::body_bytes, &Names::k3xx,
                                        &Names::k4xx,     &Names::k5xx, &Names::post};

// The firewall lists read for the marking, in the order they are read: the
// module function that reads each, and its path.
struct FirewallList {
    PyObject* Names::*reader;
    const char* path;
};
constexpr FirewallList kFirewallLists[] = {
    {&Names::readIpListTxt, kIpWhitesPath}, {&Names::readIpListTxt, kIpZhizhuPath},
    {&Names::readIpListTxt, kIpBlacksPath}, {&Names::dazevJson, kRuleWhitePath},
    {&Names::dazevJson, kRuleBlackPath},
};

// An address's entries in "ips" are kept by the path ranking when it was
// seen more often than this.
constexpr long long kFrequentAbove = 2;

// One (key, value) item of a mapping. `item` is the object the host's
// items() yielded (null for a plain dictionary, whose pairs are made on demand).
struct Item {
    Ref key;
    Ref value;
    Ref item;
};

// The items of a mapping in its own order, as `mapping.items()` gives them:
// 0, or -1 with an exception set.
int items_of(PyObject* mapping, std::vector<Item>& out) {
    if (PyDict_CheckExact(mapping)) {
        out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(mapping)));
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(mapping, &pos, &k, &v)) out.push_back({Ref::borrow(k), Ref::borrow(v), Ref()});
        return 0;
    }
    Ref items = getattr(mapping, G.n.items);
    if (!items) return -1;
    Ref view = call(items.get());
    if (!view) return -1;
    Ref it = Ref::steal(PyObject_GetIter(view.get()));
    if (!it) return -1;
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) return PyErr_Occurred() ? -1 : 0;
        Ref k = Ref::steal(PySequence_GetItem(item.get(), 0));
        if (!k) return -1;
        Ref v = Ref::steal(PySequence_GetItem(item.get(), 1));
        if (!v) return -1;
        out.push_back({std::move(k), std::move(v), std::move(item)});
    }
}

// The pair that goes into a ranked list for an item.
Ref pair_of(const Item& e) {
    if (e.item) return e.item;
    return Ref::steal(PyTuple_Pack(2, e.key.get(), e.value.get()));
}

// The order of `vals`, largest first and stable, as the host's
// sorted(..., reverse=True) gives it: 0, or -1 with an exception set.
int rank_desc(const std::vector<Ref>& vals, std::vector<std::size_t>& order) {
    const std::size_t n = vals.size();
    order.resize(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    if (n < 2) return 0;

    std::vector<long long> ints(n);
    bool all_ints = true;
    for (std::size_t i = 0; i < n && all_ints; ++i) all_ints = plain_int(vals[i].get(), ints[i]);
    if (all_ints) {
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return ints[a] > ints[b]; });
        return 0;
    }

    bool all_texts = true;
    for (std::size_t i = 0; i < n && all_texts; ++i) all_texts = PyUnicode_CheckExact(vals[i].get());
    if (all_texts) {
        // Code-point order, the host's `<` for texts; cannot fail for two texts.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
            return PyUnicode_Compare(vals[a].get(), vals[b].get()) > 0;
        });
        return 0;
    }

    // Any other values: the host's own sort of the positions, keyed by value.
    Ref keys = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    Ref positions = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
    if (!keys || !positions) return -1;
    for (std::size_t i = 0; i < n; ++i) {
        Ref pos = Ref::steal(PyLong_FromSize_t(i));
        if (!pos) return -1;
        PyList_SET_ITEM(keys.get(), static_cast<Py_ssize_t>(i), Py_NewRef(vals[i].get()));
        PyList_SET_ITEM(positions.get(), static_cast<Py_ssize_t>(i), pos.release());
    }
    Ref getitem = getattr(keys.get(), "__getitem__");
    Ref sort = getattr(positions.get(), G.n.sort);
    Ref noargs = Ref::steal(PyTuple_New(0));
    Ref kw = Ref::steal(PyDict_New());
    if (!getitem || !sort || !noargs || !kw) return -1;
    if (PyDict_SetItem(kw.get(), G.n.key, getitem.get()) < 0 ||
        PyDict_SetItem(kw.get(), G.n.reverse, Py_True) < 0)
        return -1;
    Ref done = Ref::steal(PyObject_Call(sort.get(), noargs.get(), kw.get()));
    if (!done) return -1;
    if (PyList_GET_SIZE(positions.get()) != static_cast<Py_ssize_t>(n)) {
        PyErr_SetString(PyExc_RuntimeError, "ranking: list changed size during sort");
        return -1;
    }
    for (std::size_t i = 0; i < n; ++i) {
        Py_ssize_t pos = PyLong_AsSsize_t(PyList_GET_ITEM(positions.get(), static_cast<Py_ssize_t>(i)));
        if (pos < 0) return -1;
        order[i] = static_cast<std::size_t>(pos);
    }
    return 0;
}

// Items of `records`, their values under `key`, and the ranked order: 0, or
// -1 with an exception set.
int rank_records(PyObject* records, PyObject* key, std::vector<Item>& items,
                  std::vector<std::size_t>& order) {
    if (items_of(records, items) < 0) return -1;
    std::vector<Ref> vals;
    vals.reserve(items.size());
    for (const Item& e : items) {
        Ref v = Ref::steal(PyObject_GetItem(e.value.get(), key));
        if (!v) return -1;
        vals.push_back(std::move(v));
    }
    return rank_desc(vals, order);
}

// The ranked list of pairs.
Ref ranked_list(const std::vector<Item>& items, const std::vector<std::size_t>& order) {
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(order.size())));
    if (!out) return Ref();
    for (std::size_t i = 0; i < order.size(); ++i) {
        Ref pair = pair_of(items[order[i]]);
        if (!pair) return Ref();
        PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    return out;
}

// record["body_bytes2"] = convertBytes(record["body_bytes"]), with the
// module's convertBytes as it stands now.
int set_readable_bytes(PyObject* record) {
    Ref fn = getattr(G.module, G.n.convertBytes);
    if (!fn) return -1;
    Ref bytes = Ref::steal(PyObject_GetItem(record, G.n.body_bytes));
    if (!bytes) return -1;
    Ref text = fn.get() == G.convert_bytes_fn ? convert_bytes(bytes.get(), nullptr) : call(fn.get(), bytes.get());
    if (!text) return -1;
    return PyObject_SetItem(record, G.n.body_bytes2, text.get());
}

// record["ips"] = the (address, count) pairs of record["ips"].items(), ranked
// by count, largest first, keeping those with a count above kFrequentAbove.
int thin_addresses(PyObject* record) {
    Ref ips = Ref::steal(PyObject_GetItem(record, G.n.ips));
    if (!ips) return -1;
    std::vector<Item> items;
    if (items_of(ips.get(), items) < 0) return -1;

    Ref kept = Ref::steal(PyList_New(0));
    if (!kept) return -1;
    const std::size_t n = items.size();
    std::vector<long long> counts(n);
    bool all_ints = true;
    for (std::size_t i = 0; i < n && all_ints; ++i) all_ints = plain_int(items[i].value.get(), counts[i]);
    if (all_ints) {
        // Thinning before ranking gives the same list and spares the work.
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < n; ++i)
            if (counts[i] > kFrequentAbove) order.push_back(i);
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return counts[a] > counts[b]; });
        for (std::size_t i : order) {
            Ref pair = pair_of(items[i]);
            if (!pair || PyList_Append(kept.get(), pair.get()) < 0) return -1;
        }
    } else {
        std::vector<Ref> vals;
        vals.reserve(n);
        for (const Item& e : items) vals.push_back(e.value);
        std::vector<std::size_t> order;
        if (rank_desc(vals, order) < 0) return -1;
        Ref bound = integer(kFrequentAbove);
        if (!bound) return -1;
        for (std::size_t i : order) {
            int above = PyObject_RichCompareBool(items[i].value.get(), bound.get(), Py_GT);
            if (above < 0) return -1;
            if (!above) continue;
            Ref pair = pair_of(items[i]);
            if (!pair || PyList_Append(kept.get(), pair.get()) < 0) return -1;
        }
    }
    return PyObject_SetItem(record, G.n.ips, kept.get());
}

Ref rank_paths(PyObject* self) {
    Ref records = getattr(self, G.n.records);
    if (!records) return Ref();
    std::vector<Item> items;
    std::vector<std::size_t> order;
    if (rank_records(records.get(), G.n.qts, items, order) < 0) return Ref();
    Ref out = ranked_list(items, order);
    if (!out) return Ref();
    for (std::size_t i : order) {
        PyObject* record = items[i].value.get();
        if (set_readable_bytes(record) < 0 || thin_addresses(record) < 0) return Ref();
    }
    return out;
}

// The five lists read for the marking, in the order they are read.
struct Lists {
    Ref ipwhites, ipzhizhu, ipblacks, btwhites, btblacks;
};

Ref read_list(PyObject* reader_name, PyObject* path) {
    Ref reader = getattr(G.module, reader_name);
    if (!reader) return Ref();
    return call(reader.get(), path);
}

// 0, or -1 with an exception set.
int read_lists(Lists& L) {
    Ref* slots[] = {&L.ipwhites, &L.ipzhizhu, &L.ipblacks, &L.btwhites, &L.btblacks};
    static_assert(std::size(slots) == std::size(kFirewallLists), "a slot for each firewall list");
    for (std::size_t i = 0; i < std::size(slots); ++i) {
        Ref path = str(kFirewallLists[i].path);
        if (!path || !(*slots[i] = read_list(G.n.*kFirewallLists[i].reader, path.get()))) return -1;
    }
    return 0;
}

// An address key (list of integers) as machine integers; false when an item
// is not a plain integer of that size.
bool key_values(PyObject* ip2, std::vector<long long>& out) {
    out.clear();
    if (!PyList_CheckExact(ip2)) return false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ip2); ++i) {
        long long v;
        if (!plain_int(PyList_GET_ITEM(ip2, i), v)) return false;
        out.push_back(v);
    }
    return true;
}

// The host's list ordering between a bound and an address key, when the bound
// is a list of plain machine-size integers: sets `c` (<0, 0, >0 as bound
// compares to key) and returns true; false when the host must compare.
bool compare_bound(PyObject* bound, const std::vector<long long>& key, int& c) {
    if (!PyList_CheckExact(bound)) return false;
    const Py_ssize_t n = PyList_GET_SIZE(bound);
    const Py_ssize_t m = static_cast<Py_ssize_t>(key.size());
    for (Py_ssize_t i = 0; i < n && i < m; ++i) {
        long long v;
        if (!plain_int(PyList_GET_ITEM(bound, i), v)) return false;
        if (v != key[static_cast<std::size_t>(i)]) {
            c = v < key[static_cast<std::size_t>(i)] ? -1 : 1;
            return true;
        }
    }
    c = n < m ? -1 : (n > m ? 1 : 0);
    return true;
}

// What a native test of a key against rules answers: held, not held, or
// that the host's isInBtJson must decide.
enum class RuleAnswer { kNotHeld, kHeld, kAskHost };

// isInBtJson's answer for rules made of plain lists of plain integers:
// certain, or kAskHost when the host's function must decide (any other
// shape, including every case in which it raises). Comparing plain integers
// runs no code of the host's, so a partial scan that ends in kAskHost has
// changed nothing.
RuleAnswer rules_hold_plain(const std::vector<long long>& key, PyObject* rules) {
    if (!PyList_CheckExact(rules)) return RuleAnswer::kAskHost;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rules); ++i) {
        PyObject* rule = PyList_GET_ITEM(rules, i);
        if (!PyList_CheckExact(rule) || PyList_GET_SIZE(rule) < 1) return RuleAnswer::kAskHost;
        int c;
        if (!compare_bound(PyList_GET_ITEM(rule, 0), key, c)) return RuleAnswer::kAskHost;
        if (c > 0) continue;  // the first bound is above the key
        if (PyList_GET_SIZE(rule) < 2) return RuleAnswer::kAskHost;
        if (!compare_bound(PyList_GET_ITEM(rule, 1), key, c)) return RuleAnswer::kAskHost;
        if (c >= 0) return RuleAnswer::kHeld;  // the key is at or below the last bound
    }
    return RuleAnswer::kNotHeld;
}

// Lexicographic order of two runs of integers, a proper prefix first, as the
// host orders lists of integers: <0, 0 or >0.
int compare_runs(const long long* a, std::size_t an, const long long* b, std::size_t bn) {
    for (std::size_t i = 0; i < an && i < bn; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return an < bn ? -1 : (an > bn ? 1 : 0);
}

// The rules of one rule list as intervals [rule[0], rule[1]] in the host's
// list order, for the marking of a ranking that holds the list alone: sorted
// by low bound, with the highest upper bound among the rules up to each
// place, so that a key is tested with a binary search instead of a pass over
// every rule. Made only when the list and each of its rules and bounds are
// plain lists of plain integers held by nothing else (what the module's own
// rule-file reader gives), every rule with at least two items: then
// rules_hold_plain would answer for every key, and no other code can change
// the list while the marking runs, as long as the list has no other
// reference and is handed to no other code (drop() when it is).
class RuleIndex {
public:
    void build(PyObject* rules) {
        ready_ = false;
        rules_ = rules;
        if (!PyList_CheckExact(rules) || Py_REFCNT(rules) != 1) return;
        const Py_ssize_t n = PyList_GET_SIZE(rules);
        std::vector<Run> low, high;
        low.reserve(static_cast<std::size_t>(n));
        high.reserve(static_cast<std::size_t>(n));
        values_.clear();
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* rule = PyList_GET_ITEM(rules, i);
            if (!PyList_CheckExact(rule) || Py_REFCNT(rule) != 1 || PyList_GET_SIZE(rule) < 2) return;
            Run r[2];
            for (int j = 0; j < 2; ++j) {
                PyObject* bound = PyList_GET_ITEM(rule, j);
                if (!PyList_CheckExact(bound) || Py_REFCNT(bound) != 1) return;
                r[j].at = values_.size();
                r[j].len = static_cast<std::size_t>(PyList_GET_SIZE(bound));
                for (Py_ssize_t k = 0; k < PyList_GET_SIZE(bound); ++k) {
                    long long v;
                    if (!plain_int(PyList_GET_ITEM(bound, k), v)) return;
                    values_.push_back(v);
                }
            }
            low.push_back(r[0]);
            high.push_back(r[1]);
        }
        std::vector<std::size_t> order(low.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return compare(low[a], low[b]) < 0; });
        low_.clear();
        top_.clear();
        for (std::size_t i : order) {
            low_.push_back(low[i]);
            top_.push_back(top_.empty() || compare(high[i], top_.back()) > 0 ? high[i] : top_.back());
        }
        ready_ = true;
    }
    // Whether a rule holds the key, or kAskHost when the index cannot say.
    RuleAnswer holds(PyObject* rules, const std::vector<long long>& key) const {
        if (!ready_ || rules != rules_ || Py_REFCNT(rules) != 1) return RuleAnswer::kAskHost;
        // The rules whose low bound is at most the key come first.
        std::size_t lo = 0, hi = low_.size();
        while (lo < hi) {
            std::size_t mid = lo + (hi - lo) / 2;
            if (compare_key(low_[mid], key) <= 0) {
                lo = mid + 1;
            } else {
                hi = mid;
            }
        }
        return lo && compare_key(top_[lo - 1], key) >= 0 ? RuleAnswer::kHeld : RuleAnswer::kNotHeld;
    }
    void drop() { ready_ = false; }

private:
    struct Run {
        std::size_t at, len;
    };
    int compare(const Run& a, const Run& b) const {
        return compare_runs(values_.data() + a.at, a.len, values_.data() + b.at, b.len);
    }
    int compare_key(const Run& a, const std::vector<long long>& key) const {
        return compare_runs(values_.data() + a.at, a.len, key.data(), key.size());
    }
    std::vector<long long> values_;
    std::vector<Run> low_, top_;
    PyObject* rules_ = nullptr;
    bool ready_ = false;
};

// True when `fn` is the module's own isInBtJson.
bool own_is_in_bt_json(PyObject* fn) {
    return PyCFunction_Check(fn) && PyCFunction_GET_FUNCTION(fn) == addr::is_in_bt_json_def.ml_meth;
}

// Truth of isInBtJson(ip2, rules), with the module's isInBtJson as it stands
// now (1, 0, or -1 with an exception set). While that is the module's own
// function, plain rule lists are matched here directly (same answer, without
// a call and a list comparison per rule).
int in_rules(PyObject* ip2, const std::vector<long long>* key, PyObject* rules, RuleIndex& index) {
    Ref fn = getattr(G.module, G.n.isInBtJson);
    if (!fn) return -1;
    bool own = own_is_in_bt_json(fn.get());
    if (key && own) {
        RuleAnswer r = index.holds(rules, *key);
        if (r == RuleAnswer::kAskHost) r = rules_hold_plain(*key, rules);
        if (r != RuleAnswer::kAskHost) return r == RuleAnswer::kHeld ? 1 : 0;
    }
    if (!own) index.drop();  // other code gets the list: it may change it
    Ref r = call(fn.get(), ip2, rules);
    if (!r) return -1;
    return PyObject_IsTrue(r.get());
}

// The address as a list of integers, one per "."-separated part.
Ref address_key(PyObject* ip) {
    Ref parts = PyUnicode_CheckExact(ip) ? Ref::steal(PyUnicode_Split(ip, G.n.dot, -1))
                                         : call_method(ip, "split", G.n.dot);
    if (!parts) return Ref();
    Ref it = Ref::steal(PyObject_GetIter(parts.get()));
    Ref out = Ref::steal(PyList_New(0));
    if (!it || !out) return Ref();
    for (;;) {
        Ref part = Ref::steal(PyIter_Next(it.get()));
        if (!part) break;
        Ref v = Ref::steal(PyNumber_Long(part.get()));
        if (!v || PyList_Append(out.get(), v.get()) < 0) return Ref();
    }
    if (PyErr_Occurred()) return Ref();
    return out;
}

// Marks a record by the first list rule that holds for its address; a record
// that no rule holds is left without "msg". An address text that is neither
// an address with ":" nor dotted decimal (a "."-separated piece that is not a
// base-10 integer: the empty text, "unknown", "-") is not tested against the
// lists and gets no mark: the text lists could not hold it (their membership
// test raises ValueError for it), nor can it be put as the integers the rule
// files are tested with, and one such key must not cost the whole ranking.
int mark(PyObject* ip, PyObject* record, const Lists& L, RuleIndex (&rule_index)[2]) {
    Ref ip2;
    if (PyUnicode_Check(ip)) {
        Py_ssize_t colon = PyUnicode_FindChar(ip, ':', 0, PyUnicode_GET_LENGTH(ip), 1);
        if (colon == -2) return -1;
        if (colon == -1) {
            ip2 = address_key(ip);
            if (!ip2) {
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) return -1;
                PyErr_Clear();
                return 0;
            }
        }
    }
    struct TextList {
        PyObject* set;
        PyObject* msg;
    } text_lists[] = {
        {L.ipwhites.get(), G.n.white},
        {L.ipblacks.get(), G.n.black},
        {L.ipzhizhu.get(), G.n.zhizhu},
    };
    for (const auto& t : text_lists) {
        int in = PySequence_Contains(t.set, ip);
        if (in < 0) return -1;
        if (in) return PyObject_SetItem(record, G.n.msg, t.msg);
    }
    int v6 = PySequence_Contains(ip, G.n.colon);
    if (v6 < 0) return -1;
    if (v6) return PyObject_SetItem(record, G.n.msg, G.n.empty);
    if (!ip2 && !(ip2 = address_key(ip))) return -1;
    std::vector<long long> key;
    const std::vector<long long>* plain = key_values(ip2.get(), key) ? &key : nullptr;
    int black = in_rules(ip2.get(), plain, L.btblacks.get(), rule_index[0]);
    if (black < 0) return -1;
    if (black) return PyObject_SetItem(record, G.n.msg, G.n.black);
    if (plain && !key_values(ip2.get(), key)) plain = nullptr;  // the key list is the host's: re-read it
    int white = in_rules(ip2.get(), plain, L.btwhites.get(), rule_index[1]);
    if (white < 0) return -1;
    if (white) return PyObject_SetItem(record, G.n.msg, G.n.white);
    return 0;
}

// The address sets vouched for during one marking; the vouching ends with it.
struct Vouched {
    std::vector<PyObject*> sets;  // borrowed: the Lists of the same ranking hold them
    ~Vouched() {
        for (PyObject* s : sets) addr::end_vouch(s);
    }
};

Ref rank_addresses(PyObject* self, PyObject* key, PyObject* isMsg) {
    int is_path = PyObject_RichCompareBool(key, G.n.path, Py_EQ);
    if (is_path < 0) return Ref();
    if (is_path) return call_method(self, "sort_path");
    int truth = PyObject_IsTrue(key);
    if (truth < 0) return Ref();
    if (!truth) key = G.n.qts;
    bool known = false;
    for (PyObject* Names::*k : kRankKeys) {
        int eq = PyObject_RichCompareBool(key, G.n.*k, Py_EQ);
        if (eq < 0) return Ref();
        if (eq) {
            known = true;
            break;
        }
    }
    if (!known) {
        // Refused before any list is read: there is nothing to rank by.
        PyErr_Format(PyExc_ValueError,
                     "sort(): unknown key %R; accepted keys are 'path', a false value (ranks by 'qts'), "
                     "'lasttime', 'qts', 'body_bytes', '3xx', '4xx', '5xx' and 'post'",
                     key);
        return Ref();
    }
    int marking = isMsg ? PyObject_IsTrue(isMsg) : 0;
    if (marking < 0) return Ref();
    Lists lists;
    if (marking && read_lists(lists) < 0) return Ref();
    // Lists that this ranking holds alone are tested through an index made
    // once (see addr::vouch_exclusive and RuleIndex): the same answers, in
    // time logarithmic in the size of the lists instead of linear.
    Vouched vouched;
    RuleIndex rule_index[2];
    if (marking) {
        for (PyObject* set : {lists.ipwhites.get(), lists.ipzhizhu.get(), lists.ipblacks.get()})
            if (addr::vouch_exclusive(set)) vouched.sets.push_back(set);
        rule_index[0].build(lists.btblacks.get());
        rule_index[1].build(lists.btwhites.get());
    }

    Ref records = getattr(self, G.n.records);
    if (!records) return Ref();
    std::vector<Item> items;
    std::vector<std::size_t> order;
    if (rank_records(records.get(), key, items, order) < 0) return Ref();
    Ref out = ranked_list(items, order);
    if (!out) return Ref();
    for (std::size_t i : order) {
        const Item& e = items[i];
        if (set_readable_bytes(e.value.get()) < 0) return Ref();
        if (marking && mark(e.key.get(), e.value.get(), lists, rule_index) < 0) return Ref();
    }
    return out;
}

}  // namespace

int ranking_add_private(PyObject* m) {
    Ref lists = Ref::steal(PyTuple_New(Py_ssize_t(std::size(kFirewallLists))));
    if (!lists) return -1;
    for (std::size_t i = 0; i < std::size(kFirewallLists); ++i) {
        PyObject* pair = Py_BuildValue("(Os)", G.n.*kFirewallLists[i].reader, kFirewallLists[i].path);
        if (!pair) return -1;
        PyTuple_SET_ITEM(lists.get(), Py_ssize_t(i), pair);
    }
    return PyModule_AddObjectRef(m, "_firewall_lists", lists.get());
}

PyObject* accesslog_sort(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"key", "isMsg", nullptr};
    PyObject* key = Py_None;
    PyObject* isMsg = nullptr;  // the default 0
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|OO:sort", const_cast<char**>(kwlist), &key, &isMsg)) return nullptr;
    return guard<PyObject*>(nullptr, [&] { return rank_addresses(self, key, isMsg).release(); });
}

PyObject* accesslog_sort_path(PyObject* self, PyObject* args, PyObject* kw) {
    static const char* kwlist[] = {"isMsg", nullptr};
    PyObject* isMsg = nullptr;  // accepted, without effect
    if (!PyArg_ParseTupleAndKeywords(args, kw, "|O:sort_path", const_cast<char**>(kwlist), &isMsg)) return nullptr;
    return guard<PyObject*>(nullptr, [&] { return rank_paths(self).release(); });
}

}  // namespace al
