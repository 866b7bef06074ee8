// Work units on std::threads, each unit with its own error slot; units whose
// thread the system refuses run on the calling thread, all of them when not
// one thread starts. Pure C++.
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace mdcore {

// Starts a worker thread; a parameter of the fan-outs so that a refused start
// can be exercised in tests.
struct ThreadStarter {
    template <class F>
    std::thread operator()(std::size_t, F&& f) const {
        return std::thread(std::forward<F>(f));
    }
};

// The C++ runtime allocates a thread's exception state on first use and
// ends the process when it cannot. Left to the first throw, often the
// bad_alloc of an exhausted memory limit, that allocation would likely fail
// too; a worker that allocates calls this first, so that such a throw stays
// an error to report. (Read into a volatile: the call is pure.)
inline void make_exception_state() {
    const volatile int made = std::uncaught_exceptions();
    static_cast<void>(made);
}

// Joins, in order, every thread still joinable, also when an exception
// leaves the scope.
class JoinAll {
public:
    explicit JoinAll(std::vector<std::thread>& threads) : threads_(threads) {}
    JoinAll(const JoinAll&) = delete;
    JoinAll& operator=(const JoinAll&) = delete;
    ~JoinAll() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::vector<std::thread>& threads_;
};

// Runs run(i, alone) for i = 0 .. n - 1 on m = min(n, max_threads) threads
// started in index order, thread j running the units j, j + m, j + 2m, ...
// in turn (with m = n, one unit each). When the system refuses a start, no
// further start is tried: the calling thread runs the refused thread's units
// and every later thread's itself, while the started threads run theirs, and
// then joins them in order. With m = 0, or when not even the first thread
// starts (a process or pids limit, or threads just joined that have not yet
// fully exited), the calling thread runs every unit in index order, alone
// true: no worker runs beside it, so a unit may use what the workers would
// hold (alone is false for every other run). Which thread runs a unit
// changes nothing the unit writes. (Starting again in waves after a join
// would cost a fresh thread, and for the chunk workers a fresh interpreter
// thread state, per unit; the calling thread runs a unit for far less where
// threads are short.) run reports its own failures and returns normally.
// Returns whether the units ran alone.
template <class Run, class Starter>
bool run_on_threads(std::size_t n, const Run& run, const Starter& start,
                    std::size_t max_threads = static_cast<std::size_t>(-1)) {
    const std::size_t m = n < max_threads ? n : max_threads;
    const auto units_of = [&run, n, m](std::size_t j, bool alone) {
        for (std::size_t u = j; u < n; u += m) run(u, alone);
    };
    std::vector<std::thread> threads;
    threads.reserve(m);
    const JoinAll join(threads);
    std::size_t i = 0;
    for (; i < m; ++i) {
        try {
            threads.emplace_back(start(i, [&units_of, i] { units_of(i, false); }));
        } catch (...) {
            break;
        }
    }
    if (threads.empty()) {
        for (std::size_t u = 0; u < n; ++u) run(u, true);
        return true;
    }
    for (; i < m; ++i) units_of(i, false);
    return false;
}

// Whether e holds an allocation failure (std::bad_alloc or a subclass).
inline bool is_allocation_failure(const std::exception_ptr& e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
        return true;
    } catch (...) {
        return false;
    }
}

// For every slot holding an allocation failure: clears it and calls
// again(i), which fills the slot anew if that run fails too.
template <class Again>
void run_again_where_refused(std::vector<std::exception_ptr>& slots, const Again& again) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!is_allocation_failure(slots[i])) continue;
        slots[i] = nullptr;
        again(i);
    }
}

// No second run for units refused storage.
struct NoRetry {};

// Runs body(i, alone) for i = 0 .. n - 1 through run_on_threads, on at
// most max_threads threads. An exception leaving body is kept in slot i;
// after the join the first non-empty slot in index order is rethrown. With
// again, a unit refused storage while workers ran runs once more, as
// again(i), on the calling thread after the join: the other threads'
// storage is gone by then (their stacks and memory pools may stay mapped,
// so again measures what is left anew), and what they left too little room
// for may now fit. Units that ran alone had that room already and run once.
template <class Body, class Starter = ThreadStarter, class Again = NoRetry>
void run_workers(std::size_t n, const Body& body, const Starter& start = Starter(),
                 std::size_t max_threads = static_cast<std::size_t>(-1), const Again& again = Again()) {
    std::vector<std::exception_ptr> errors(n);
    const auto unit = [&](std::size_t i, bool alone) {
        try {
            body(i, alone);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    };
    const bool alone = run_on_threads(n, unit, start, max_threads);
    if constexpr (!std::is_same_v<Again, NoRetry>) {
        if (!alone)
            run_again_where_refused(errors, [&](std::size_t i) {
                try {
                    again(i);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            });
    }
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace mdcore
