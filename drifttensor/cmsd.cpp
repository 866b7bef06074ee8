// cMSD tensor curves: checks, element-type choice, lag fan-out.
#include "drifttensor/cmsd.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/disp_tensor.hpp"
#include "common/layout.hpp"
#include "common/memory.hpp"
#include "common/unaligned.hpp"
#include "drifttensor/curve.hpp"
#include "drifttensor/lag_kernel.hpp"
#include "drifttensor/lag_partition.hpp"

namespace drifttensor {

namespace {

const mdcore::PosLayoutMessages kPosLayout{
    "pos must be a 3D array (T,N,3)",
    "pos.shape[2] must be 3",
    "pos has empty dimensions",
    "pos must be C-contiguous with shape (T,N,3)",
};

const mdcore::SumPosLayoutMessages kSumPosLayout{
    "sum_pos must be a 2D array (T,3)",
    "sum_pos.shape[1] must be 3",
    "sum_pos has empty dimensions",
    "sum_pos must be C-contiguous with shape (T,3)",
};

enum class Element { f32, f64 };

// Native byte order only. NumPy exports an unaligned native array with the
// "=" prefix (native order, standard sizes: the same float and double here);
// any other prefix ("<", ">", "!") marks data that may be byte-swapped.
Element element_type(const py::buffer_info& info, const char* message) {
    const std::string& f = info.format;
    const char code = f.size() == 1 ? f[0] : (f.size() == 2 && f[0] == '=' ? f[1] : '\0');
    if (code == 'f') return Element::f32;
    if (code == 'd') return Element::f64;
    throw std::invalid_argument(message);
}

constexpr std::uint64_t kRowBytes = 9 * sizeof(double);    // one 3x3 tensor
constexpr std::uint64_t kFrameBytes = 3 * sizeof(double);  // one row of S, or one frame of the columns

// Refuses a call whose result and working storage would not fit in the
// memory the process can still get, before any of it is allocated: under
// overcommit the allocations would succeed and the process be killed while
// they are zero-filled. Returns how many of workers threads fit beside it.
std::size_t require_memory(std::uint64_t result_rows, std::uint64_t scratch_frames, std::uint64_t extra_bytes,
                           std::uint64_t workers = 0) {
    mdcore::MemoryBudget budget;
    budget.add(result_rows, kRowBytes).add(scratch_frames, kFrameBytes).add(extra_bytes, 1);
    budget.require("the cMSD tensor rows and summed positions");
    return budget.threads_that_fit(static_cast<std::size_t>(workers));
}

Result zero_result(std::int64_t rows) {
    Result out({static_cast<py::ssize_t>(rows), py::ssize_t(3), py::ssize_t(3)});
    if (rows > 0) std::memset(out.mutable_data(), 0, sizeof(double) * 9 * static_cast<std::size_t>(rows));
    return out;
}

// A vector of n doubles; a bare std::bad_alloc (an address-space limit) is
// raised again naming what could not be allocated.
std::vector<double> doubles(std::int64_t n, const char* what) {
    const auto count = static_cast<std::size_t>(n);
    return mdcore::allocating(what, mdcore::mul_bytes(count, sizeof(double)),
                              [&] { return std::vector<double>(count, 0.0); });
}

// Summed positions as three double columns, so the lag lanes read contiguously.
struct Columns {
    std::vector<double> data;
    std::int64_t T;

    explicit Columns(std::int64_t frames) : data(doubles(3 * frames, "summed-position columns")), T(frames) {}
    SumColumns view() const { return {data.data(), data.data() + T, data.data() + 2 * T}; }

    // Fills the columns from T rows of (Sx, Sy, Sz) at any address, widened
    // to double.
    template <class Real>
    void fill(const void* rows) {
        for (std::int64_t t = 0; t < T; ++t) {
            data[t] = static_cast<double>(mdcore::load_element<Real>(rows, 3 * t + 0));
            data[T + t] = static_cast<double>(mdcore::load_element<Real>(rows, 3 * t + 1));
            data[2 * T + t] = static_cast<double>(mdcore::load_element<Real>(rows, 3 * t + 2));
        }
    }
};

template <class Real>
Columns columns_from_rows(const void* rows, std::int64_t T) {
    Columns c(T);
    c.template fill<Real>(rows);
    return c;
}

template <class Real>
Result cmsd_tensor_impl(const py::buffer_info& info, std::int64_t start_lag, std::int64_t stop_lag) {
    mdcore::require_pos_layout(info, sizeof(Real), kPosLayout);
    const std::int64_t T = info.shape[0];
    const std::int64_t N = info.shape[1];
    if (start_lag < 0 || stop_lag < 0 || start_lag > stop_lag) throw std::invalid_argument("invalid lag range");
    const std::int64_t stop = std::min(stop_lag, T);
    if (start_lag >= stop) return zero_result(0);

    // The rows of S and their columns: T frames each.
    require_memory(static_cast<std::uint64_t>(stop - start_lag), 2 * static_cast<std::uint64_t>(T), 0);
    Result out = zero_result(stop - start_lag);
    std::vector<double> rows = doubles(3 * T, "summed positions");
    Columns cols(T);
    double* dst = out.mutable_data();
    const void* pos = info.ptr;
    {
        py::gil_scoped_release release;
        mdcore::sum_positions<Real>(pos, T, N, rows.data());
        cols.fill<double>(rows.data());
        write_curve_rows(cols.view(), T, start_lag, stop, N, dst, start_lag);
    }
    return out;
}

template <class Real>
Result cmsd_tensor_sumpos_impl(const py::buffer_info& info, std::int64_t N_sel, std::int64_t n_threads) {
    if (N_sel < 1) throw std::invalid_argument("N_sel must be positive");
    mdcore::require_sum_pos_layout(info, sizeof(Real), kSumPosLayout);
    const std::int64_t T = info.shape[0];
    // Columns of S, and per worker its lag range, error slot and thread handle.
    const std::int64_t workers = T > 1 ? std::min(std::max<std::int64_t>(n_threads, 1), T - 1) : 0;
    const std::size_t threads = require_memory(
        static_cast<std::uint64_t>(T), static_cast<std::uint64_t>(T),
        mdcore::mul_bytes(static_cast<std::uint64_t>(workers),
                          sizeof(LagRange) + sizeof(std::exception_ptr) + sizeof(std::thread)),
        static_cast<std::uint64_t>(workers));
    Result out = zero_result(T);
    if (T <= 1) return out;
    if (n_threads < 1) throw std::invalid_argument("n_threads must be >= 1");
    const std::int64_t n = std::min(n_threads, T - 1);
    std::vector<LagRange> ranges;
    if (n > 1)
        ranges = mdcore::allocating("lag ranges", mdcore::mul_bytes(static_cast<std::uint64_t>(n), sizeof(LagRange)),
                                    [&] { return balanced_lag_ranges(T, n); });
    const Columns cols = columns_from_rows<Real>(info.ptr, T);
    const SumColumns S = cols.view();
    double* dst = out.mutable_data();

    {
        py::gil_scoped_release release;
        write_curve(S, T, N_sel, ranges, dst, mdcore::ThreadStarter(), threads);
    }
    return out;
}

template <class Real>
Result cmsd_t1_partial_impl(const py::buffer_info& info, std::int64_t start_t1, std::int64_t stop_t1) {
    mdcore::require_sum_pos_layout(info, sizeof(Real), kSumPosLayout);
    const std::int64_t T = info.shape[0];
    if (start_t1 < 0 || stop_t1 < 0 || start_t1 > stop_t1 || stop_t1 > T)
        throw std::invalid_argument("invalid t1 range");
    require_memory(static_cast<std::uint64_t>(stop_t1), static_cast<std::uint64_t>(stop_t1), 0);
    Result out = zero_result(stop_t1);
    // Only frames before stop_t1 are read.
    const Columns cols = columns_from_rows<Real>(info.ptr, stop_t1);
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        if (start_t1 != stop_t1) {
            // Each element starts from the zero fill and takes one term per later
            // frame in increasing t1, as an in-place update would.
            for_each_lag_sums(cols.view(), 1, stop_t1, start_t1, stop_t1, [&](std::int64_t L, const TensorSums& s) {
                double* row = dst + 9 * L;
                row[0] = s.xx; row[1] = s.xy; row[2] = s.xz;
                row[4] = s.yy; row[5] = s.yz;
                row[8] = s.zz;
            });
        }
        for (std::int64_t L = 1; L < stop_t1; ++L) {
            double* row = dst + 9 * L;
            row[3] = row[1];
            row[6] = row[2];
            row[7] = row[5];
        }
    }
    return out;
}

}  // namespace

Result cmsd_tensor(const py::array& pos, std::int64_t start_lag, std::int64_t stop_lag) {
    const py::buffer_info info = mdcore::request_with_own_strides(pos);
    if (element_type(info, "pos dtype must be float32 or float64") == Element::f32)
        return cmsd_tensor_impl<float>(info, start_lag, stop_lag);
    return cmsd_tensor_impl<double>(info, start_lag, stop_lag);
}

Result cmsd_tensor_sumpos(const py::array& sum_pos, std::int64_t N_sel, std::int64_t n_threads) {
    const py::buffer_info info = mdcore::request_with_own_strides(sum_pos);
    if (element_type(info, "sum_pos dtype must be float32 or float64") == Element::f32)
        return cmsd_tensor_sumpos_impl<float>(info, N_sel, n_threads);
    return cmsd_tensor_sumpos_impl<double>(info, N_sel, n_threads);
}

Result cmsd_t1_partial_sumpos(const py::array& sum_pos, std::int64_t start_t1, std::int64_t stop_t1) {
    const py::buffer_info info = mdcore::request_with_own_strides(sum_pos);
    if (element_type(info, "sum_pos dtype must be float32 or float64") == Element::f32)
        return cmsd_t1_partial_impl<float>(info, start_t1, stop_t1);
    return cmsd_t1_partial_impl<double>(info, start_t1, stop_t1);
}

}  // namespace drifttensor
