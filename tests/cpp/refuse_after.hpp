// A thread starter for the fan-out tests: starts the first k threads, then
// refuses as pthread_create does without resources.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>

struct RefuseAfter {
    std::size_t k;
    template <class F>
    std::thread operator()(std::size_t i, F&& f) const {
        if (i >= k) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::forward<F>(f));
    }
};
