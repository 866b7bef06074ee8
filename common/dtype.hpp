// Element types by NumPy type number. The builtin descriptor passes, and so
// does a plain copy of it: an array that went through pickle (worker
// processes of multiprocessing, joblib, Dask) carries an equal descriptor that
// is not the builtin object. A byte-swapped descriptor, one carrying
// metadata, or the builtin of another type number of the same width fails.
#pragma once

#include <pybind11/numpy.h>

namespace mdcore {

namespace py = pybind11;

// NumPy type numbers of the builtin descriptors (64-bit Linux).
constexpr int kNpyInt32 = 5;
constexpr int kNpyInt64 = 7;
constexpr int kNpyFloat32 = 11;
constexpr int kNpyFloat64 = 12;

// Native byte order, no metadata, no fields, no subarray: read exactly as the
// builtin descriptor of its type number. Needs the interpreter lock.
inline bool is_plain_descriptor(const py::dtype& dt) {
    constexpr char native = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '<' : '>';
    const char order = dt.byteorder();
    if (order != '=' && order != '|' && order != native) return false;
    if (dt.has_fields()) return false;
    return dt.attr("subdtype").is_none() && dt.attr("metadata").is_none();
}

// A plain descriptor of the type number and item size of ref.
inline bool plain_like(const py::dtype& dt, const py::dtype& ref) {
    return dt.num() == ref.num() && dt.itemsize() == ref.itemsize() && is_plain_descriptor(dt);
}

inline bool has_element_type(const py::array& arr, int type_num) {
    const py::dtype dt = arr.dtype();
    const py::dtype builtin(type_num);
    return dt.is(builtin) || plain_like(dt, builtin);
}

// Whether two arrays hold one element type: the same descriptor object, or
// two plain descriptors of one type number.
inline bool same_element_type(const py::array& a, const py::array& b) {
    const py::dtype da = a.dtype();
    const py::dtype db = b.dtype();
    return da.is(db) || (plain_like(da, db) && is_plain_descriptor(db));
}

}  // namespace mdcore
