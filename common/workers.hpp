// One std::thread per work unit, each with its own error slot. Pure C++.
#pragma once

#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace mdcore {

// Runs body(i) for i = 0 .. n - 1, each on its own thread, and joins them in
// order. An exception leaving body(i) is kept in slot i; after the join the
// first non-empty slot in index order is rethrown. If the system refuses to
// start a thread, the threads already started are joined and that error
// (std::system_error) is raised.
template <class Body>
void run_workers(std::size_t n, const Body& body) {
    std::vector<std::exception_ptr> errors(n);
    std::vector<std::thread> workers;
    workers.reserve(n);
    std::exception_ptr spawn_error;
    for (std::size_t i = 0; i < n; ++i) {
        try {
            workers.emplace_back([&, i] {
                try {
                    body(i);
                } catch (...) {
                    errors[i] = std::current_exception();
                }
            });
        } catch (...) {
            spawn_error = std::current_exception();
            break;
        }
    }
    for (auto& w : workers) w.join();
    if (spawn_error) std::rethrow_exception(spawn_error);
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace mdcore
