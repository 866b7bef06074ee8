// cMSD tensor curves: checks, element-type choice, lag fan-out.
#include "drifttensor/cmsd.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/disp_tensor.hpp"
#include "common/layout.hpp"
#include "common/workers.hpp"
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

// Only the exact native one-character formats; a byte-order prefix is refused.
Element element_type(const py::buffer_info& info, const char* message) {
    if (info.format == "f") return Element::f32;
    if (info.format == "d") return Element::f64;
    throw std::invalid_argument(message);
}

Result zero_result(std::int64_t rows) {
    Result out({static_cast<py::ssize_t>(rows), py::ssize_t(3), py::ssize_t(3)});
    if (rows > 0) std::memset(out.mutable_data(), 0, sizeof(double) * 9 * static_cast<std::size_t>(rows));
    return out;
}

// Summed positions as three double columns, so the lag lanes read contiguously.
struct Columns {
    std::vector<double> data;
    std::int64_t T;

    explicit Columns(std::int64_t frames) : data(static_cast<std::size_t>(3 * frames)), T(frames) {}
    SumColumns view() const { return {data.data(), data.data() + T, data.data() + 2 * T}; }

    // Fills the columns from T rows of (Sx, Sy, Sz), widened to double.
    template <class Real>
    void fill(const Real* rows) {
        for (std::int64_t t = 0; t < T; ++t) {
            data[t] = static_cast<double>(rows[3 * t + 0]);
            data[T + t] = static_cast<double>(rows[3 * t + 1]);
            data[2 * T + t] = static_cast<double>(rows[3 * t + 2]);
        }
    }
};

template <class Real>
Columns columns_from_rows(const Real* rows, std::int64_t T) {
    Columns c(T);
    c.fill(rows);
    return c;
}

// Writes the normalised tensors of lags [lo, hi) over all origins; lag L goes
// to row L - first_lag of out. Lag 0 is left untouched (zero).
void write_curve_rows(const SumColumns& S, std::int64_t T, std::int64_t lo, std::int64_t hi, std::int64_t n_norm,
                      double* out, std::int64_t first_lag) {
    for_each_lag_sums(S, lo, hi, 0, T, [&](std::int64_t L, const TensorSums& s) {
        mdcore::store_tensor(s, mdcore::tensor_factor(n_norm, T - L), out + 9 * (L - first_lag));
    });
}

template <class Real>
Result cmsd_tensor_impl(const py::buffer_info& info, std::int64_t start_lag, std::int64_t stop_lag) {
    mdcore::require_pos_layout(info, sizeof(Real), kPosLayout);
    const std::int64_t T = info.shape[0];
    const std::int64_t N = info.shape[1];
    if (start_lag < 0 || stop_lag < 0 || start_lag > stop_lag) throw std::invalid_argument("invalid lag range");
    const std::int64_t stop = std::min(stop_lag, T);
    if (start_lag >= stop) return zero_result(0);

    Result out = zero_result(stop - start_lag);
    std::vector<double> rows(static_cast<std::size_t>(3 * T), 0.0);
    Columns cols(T);
    double* dst = out.mutable_data();
    const Real* pos = static_cast<const Real*>(info.ptr);
    {
        py::gil_scoped_release release;
        mdcore::sum_positions<Real>(pos, T, N, rows.data());
        cols.fill(rows.data());
        write_curve_rows(cols.view(), T, start_lag, stop, N, dst, start_lag);
    }
    return out;
}

template <class Real>
Result cmsd_tensor_sumpos_impl(const py::buffer_info& info, std::int64_t N_sel, std::int64_t n_threads) {
    if (N_sel < 1) throw std::invalid_argument("N_sel must be positive");
    mdcore::require_sum_pos_layout(info, sizeof(Real), kSumPosLayout);
    const std::int64_t T = info.shape[0];
    Result out = zero_result(T);
    if (T <= 1) return out;
    if (n_threads < 1) throw std::invalid_argument("n_threads must be >= 1");
    const std::int64_t n = std::min(n_threads, T - 1);
    std::vector<LagRange> ranges;
    if (n > 1) ranges = balanced_lag_ranges(T, n);
    const Columns cols = columns_from_rows(static_cast<const Real*>(info.ptr), T);
    const SumColumns S = cols.view();
    double* dst = out.mutable_data();

    {
        py::gil_scoped_release release;
        if (n == 1) {
            write_curve_rows(S, T, 0, T, N_sel, dst, 0);
        } else {
            mdcore::run_workers(ranges.size(), [&](std::size_t i) {
                write_curve_rows(S, T, ranges[i].first, ranges[i].second, N_sel, dst, 0);
            }, n_threads, mdcore::MessageEnd::none);
        }
    }
    return out;
}

template <class Real>
Result cmsd_t1_partial_impl(const py::buffer_info& info, std::int64_t start_t1, std::int64_t stop_t1) {
    mdcore::require_sum_pos_layout(info, sizeof(Real), kSumPosLayout);
    const std::int64_t T = info.shape[0];
    if (start_t1 < 0 || stop_t1 < 0 || start_t1 > stop_t1 || stop_t1 > T)
        throw std::invalid_argument("invalid t1 range");
    Result out = zero_result(stop_t1);
    // Only frames before stop_t1 are read.
    const Columns cols = columns_from_rows(static_cast<const Real*>(info.ptr), stop_t1);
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
