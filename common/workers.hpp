// One std::thread per work unit, each with its own error slot; units whose
// thread the system refuses run on the calling thread. Pure C++.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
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

// Whether a module's messages end with a period.
enum class MessageEnd { period, none };

// The error raised when the system refuses to start a worker thread; names
// the caller's n_threads and the system's reason.
inline std::runtime_error worker_start_error(std::int64_t n_threads, const char* reason, MessageEnd end) {
    std::string m = "Could not start a worker thread (n_threads = " + std::to_string(n_threads) + "): " + reason;
    if (end == MessageEnd::period) m += '.';
    return std::runtime_error(m);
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

// Runs run(i) for i = 0 .. n - 1, each on a thread of its own started in
// index order. When the system refuses a start once some thread is running,
// no further start is tried: the calling thread runs the refused unit and
// every later one itself, in order, while the started threads run theirs,
// and then joins them in order. Which thread runs a unit changes nothing the
// unit writes. (Starting again in waves after a join would cost a fresh
// thread, and for the chunk workers a fresh interpreter thread state, per
// unit; the calling thread runs a unit for far less where threads are short.)
// run(i) reports its own failures and returns normally. When not even the
// first thread starts nothing has run and the system's reason is returned;
// otherwise an empty string.
template <class Run, class Starter>
std::string run_on_threads(std::size_t n, const Run& run, const Starter& start) {
    std::vector<std::thread> threads;
    threads.reserve(n);
    const JoinAll join(threads);
    std::size_t i = 0;
    std::string refused;
    for (; i < n; ++i) {
        try {
            threads.emplace_back(start(i, [&run, i] { run(i); }));
        } catch (const std::exception& e) {
            refused = e.what();
            break;
        } catch (...) {
            break;
        }
    }
    if (i < n && threads.empty()) return refused.empty() ? std::string("unknown error") : refused;
    for (; i < n; ++i) run(i);
    return std::string();
}

// Runs body(i) for i = 0 .. n - 1 through run_on_threads. An exception
// leaving body(i) is kept in slot i; after the join the first non-empty
// slot in index order is rethrown. Only when not one thread can start is
// worker_start_error raised, before any unit runs.
template <class Body, class Starter = ThreadStarter>
void run_workers(std::size_t n, const Body& body, std::int64_t n_threads, MessageEnd end,
                 const Starter& start = Starter()) {
    std::vector<std::exception_ptr> errors(n);
    const auto unit = [&](std::size_t i) {
        try {
            body(i);
        } catch (...) {
            errors[i] = std::current_exception();
        }
    };
    const std::string refused = run_on_threads(n, unit, start);
    if (!refused.empty()) throw worker_start_error(n_threads, refused.c_str(), end);
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace mdcore
