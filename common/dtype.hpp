// Element types recognised by identity of the array's descriptor with
// NumPy's builtin one: a byte-swapped descriptor, or one carrying metadata,
// is a different object and fails.
#pragma once

#include <pybind11/numpy.h>

namespace mdcore {

namespace py = pybind11;

// NumPy type numbers of the builtin descriptors (64-bit Linux).
constexpr int kNpyInt32 = 5;
constexpr int kNpyInt64 = 7;
constexpr int kNpyFloat32 = 11;
constexpr int kNpyFloat64 = 12;

inline bool has_builtin_dtype(const py::array& arr, int type_num) {
    const py::dtype builtin(type_num);
    return arr.dtype().ptr() == builtin.ptr();
}

}  // namespace mdcore
