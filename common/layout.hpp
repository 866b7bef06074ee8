// Exact C-layout checks of position (T, N, 3) and summed-position (T, 3)
// buffers read in place. Each module words its own messages.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <vector>

namespace mdcore {

namespace py = pybind11;

struct PosLayoutMessages {
    const char* ndim;      // not 3-D
    const char* last_dim;  // shape[2] != 3
    const char* empty;     // T < 1 or N < 1; nullptr: no such test
    const char* strides;   // strides not exactly C-contiguous
};

struct SumPosLayoutMessages {
    const char* ndim;      // not 2-D
    const char* last_dim;  // shape[1] != 3
    const char* empty;     // T < 1; nullptr: no such test
    const char* strides;   // strides not exactly C-contiguous
};

// Read-only buffer of an array, carrying the array's own strides. NumPy's
// buffer export rewrites the strides of any contiguous array into canonical
// ones (a one-frame slice taken with a step then looks contiguous); the layout
// rule is about the strides the array actually has. Zero-size arrays keep the
// exported strides: NumPy gives them zero strides of their own, nothing is
// read from them, and their shape checks must still be reachable.
inline py::buffer_info request_with_own_strides(const py::array& arr) {
    py::buffer_info info = arr.request();
    if (arr.size() > 0) info.strides.assign(arr.strides(), arr.strides() + arr.ndim());
    return info;
}

// s is the item size of the element type already chosen.
inline void require_pos_layout(const py::buffer_info& buf, py::ssize_t s, const PosLayoutMessages& msg) {
    if (buf.ndim != 3) throw std::invalid_argument(msg.ndim);
    if (buf.shape[2] != 3) throw std::invalid_argument(msg.last_dim);
    if (msg.empty != nullptr && (buf.shape[0] < 1 || buf.shape[1] < 1)) throw std::invalid_argument(msg.empty);
    const py::ssize_t n = buf.shape[1];
    if (buf.strides[0] != n * 3 * s || buf.strides[1] != 3 * s || buf.strides[2] != s)
        throw std::invalid_argument(msg.strides);
}

inline void require_sum_pos_layout(const py::buffer_info& buf, py::ssize_t s, const SumPosLayoutMessages& msg) {
    if (buf.ndim != 2) throw std::invalid_argument(msg.ndim);
    if (buf.shape[1] != 3) throw std::invalid_argument(msg.last_dim);
    if (msg.empty != nullptr && buf.shape[0] < 1) throw std::invalid_argument(msg.empty);
    if (buf.strides[0] != 3 * s || buf.strides[1] != s) throw std::invalid_argument(msg.strides);
}

}  // namespace mdcore
