// One std::thread per work unit, each with its own error slot. Pure C++.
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

// Whether a module's messages end with a period.
enum class MessageEnd { period, none };

// The error raised when the system refuses to start a worker thread; names
// the caller's n_threads and the system's reason.
inline std::runtime_error worker_start_error(std::int64_t n_threads, const char* reason, MessageEnd end) {
    std::string m = "Could not start a worker thread (n_threads = " + std::to_string(n_threads) + "): " + reason;
    if (end == MessageEnd::period) m += '.';
    return std::runtime_error(m);
}

// Runs body(i) for i = 0 .. n - 1, each on its own thread, and joins them in
// order. An exception leaving body(i) is kept in slot i; after the join the
// first non-empty slot in index order is rethrown. If the system refuses to
// start a thread, the threads already started are joined and
// worker_start_error is raised.
template <class Body, class Starter = ThreadStarter>
void run_workers(std::size_t n, const Body& body, std::int64_t n_threads, MessageEnd end,
                 const Starter& start = Starter()) {
    std::vector<std::exception_ptr> errors(n);
    std::vector<std::thread> workers;
    workers.reserve(n);
    std::string refused;
    for (std::size_t i = 0; i < n; ++i) {
        try {
            workers.emplace_back(start(i, [&, i] {
                try {
                    body(i);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            }));
        } catch (const std::exception& e) {
            refused = e.what();
            if (refused.empty()) refused = "unknown error";
            break;
        }
    }
    for (auto& w : workers) w.join();
    if (!refused.empty()) throw worker_start_error(n_threads, refused.c_str(), end);
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace mdcore
