// The native scan's limits (the sizes at which it writes, drops its entries,
// lets signal handlers run and reads a file), its allocation faults on plan
// (tests), and the check whether signal handlers can run code.
#pragma once
#include "py.hpp"

#include <cstdint>
#include <new>

namespace al::native {

// The sizes at which the scan writes what it holds, drops its entries or
// lets signal handlers run, and in which it reads a file. Fixed in use; the
// tests make them small (see `_scan_limits`) to cross each of them with a
// few lines.
struct Limits {
    std::uint64_t tick_work = std::uint64_t(1) << 20;  // work between signal checks (a line: 1 + length / 256)
    std::uint64_t keep_entries = 1 << 16;              // entries held before they are dropped
    std::uint64_t ip_log = 1 << 20;                    // per-path address counts held before they are written
    std::uint64_t agents = 1 << 16;                    // agents entered before everything is written
    std::uint64_t agent_bytes = 1 << 24;               // and their bytes
    // The size of the blocks a file is read in: large enough that a read
    // costs little beside the copy, small enough to stay in the cache.
    std::uint64_t read_block = 1 << 18;
    // How long (in microseconds) the file scan works without the
    // interpreter's lock before it takes it back (to let signal handlers run,
    // at most this often), and how long it keeps it once it needed it for a
    // line. Taking it back from a busy thread can cost a whole switch
    // interval (5 ms by default), so neither is short.
    std::uint64_t free_stretch = 40000;
    std::uint64_t held_stretch = 20000;
    // How many threads scan a large file, each a stretch of its lines (0: as
    // many as the cores the process may use, up to kMaxWorkers), and the
    // size from which a file is split.
    std::uint64_t workers = 0;
    std::uint64_t split_bytes = std::uint64_t(1) << 22;
};
constexpr unsigned kMaxWorkers = 8;
extern Limits limits;

// Allocation failures on plan (tests): after `countdown` more of the scan's
// allocations, the next one fails, and with `sticky` every one after it too.
struct FaultPlan {
    std::uint64_t countdown = 0;  // 0: no plan
    bool sticky = false, hit = false;
};
extern FaultPlan fault_plan;

inline bool fault_now() {
    if (__builtin_expect(fault_plan.countdown == 0 && !fault_plan.hit, 1)) return false;
    if (fault_plan.hit) return fault_plan.sticky;
    if (--fault_plan.countdown == 0) {
        fault_plan.hit = true;
        return true;
    }
    return false;
}
// An allocation of a host object that fails on plan: MemoryError set.
inline bool py_fault() {
    if (!fault_now()) return false;
    PyErr_NoMemory();
    return true;
}
// A native allocation that fails on plan.
inline void cxx_fault() {
    if (fault_now()) throw std::bad_alloc();
}

// 1 when checking for signals can run no code but the host's own: the handler
// of every signal is a default one (SIG_DFL, SIG_IGN, none, or the default
// SIGINT handler, which only raises KeyboardInterrupt), and, from Python 3.12
// on, where the check may also collect garbage, the collector is held off. 0
// when some handler may run code, -1 on error. (A signal that came just as its
// handler was being set to SIG_DFL or SIG_IGN is reported by the host through
// sys.unraisablehook; with no handler of its own set, that is left as it is.)
int signals_run_no_code();

}  // namespace al::native
