// Block-averaged MSD and cMSD tensors: remaining checks per instance, result
// creation, and the kernels run with the interpreter lock released.
#include "tensorblocks/blocks.hpp"

#include <cstring>
#include <stdexcept>

#include "common/disp_tensor.hpp"
#include "common/layout.hpp"
#include "common/memory.hpp"
#include "common/unaligned.hpp"
#include "tensorblocks/block_kernels.hpp"
#include "tensorblocks/checks.hpp"

namespace tensorblocks {

namespace {

Result zero_result(std::int64_t n_lag, std::int64_t n_block) {
    Result out({static_cast<py::ssize_t>(n_lag), static_cast<py::ssize_t>(n_block), py::ssize_t(3), py::ssize_t(3)});
    std::memset(out.mutable_data(), 0, sizeof(double) * 9 * static_cast<std::size_t>(n_lag * n_block));
    return out;
}

// Checks of the position stack shared by the two positions-based functions.
void require_positions(const py::buffer_info& info, py::ssize_t itemsize) {
    mdcore::require_pos_layout(info, itemsize, kPosLayout);
    if (info.shape[1] < 1) throw std::invalid_argument("N must be positive");
}

// Lag and edge checks, the zero-filled result, then
// kernel(nonzero lags, edges, n_block, out) with the lock released. budget
// holds what the call has already allocated; the copies of lags and edges and
// then the result and lag tables are added to it and required before they are
// allocated.
template <class Lag, class Kernel>
Result run_block_kernel(const py::buffer_info& lags, const py::array& edges, std::int64_t T,
                        mdcore::MemoryBudget& budget, const Kernel& kernel) {
    const std::int64_t n_lag = lags.shape[0];
    const auto n_lag_u = static_cast<std::uint64_t>(n_lag);
    budget.add(n_lag_u, sizeof(Lag)).add(static_cast<std::uint64_t>(edge_count(edges)), sizeof(std::int64_t));
    budget.require("copies of lags and edges");
    // The lags are copied before they are checked: the values checked are the
    // ones the kernels use as frame offsets, whatever another thread writes to
    // the caller's array once the lock is released.
    const std::vector<Lag> lag_values = mdcore::allocating("a copy of lags", mdcore::mul_bytes(n_lag_u, sizeof(Lag)),
                                                           [&] { return mdcore::copy_elements<Lag>(lags.ptr, n_lag); });
    const std::int64_t lag_max = checked_lag_max(lag_values, T);
    const BlockEdges be = load_block_edges(edges, T - lag_max);
    const std::int64_t n_block = be.count - 1;

    const std::uint64_t elements = mdcore::mul_bytes(n_lag_u, static_cast<std::uint64_t>(n_block));
    budget.add(elements, 9 * sizeof(double)).add(n_lag_u, kNonzeroLagBytes);
    budget.require("the (n_lag, n_block, 3, 3) block tensors");
    Result out = zero_result(n_lag, n_block);
    const NonzeroLags nz = mdcore::allocating("the nonzero lags", mdcore::mul_bytes(n_lag_u, kNonzeroLagBytes),
                                              [&] { return nonzero_lags(lag_values); });
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release release;
        if (!nz.value.empty()) {
            require_nonempty_blocks(be.values, n_block);
            kernel(nz, be.values, n_block, dst);
        }
    }
    return out;
}

template <class RealT, class Lag>
Result msd_block_tensor_impl(const py::buffer_info& pos, const py::buffer_info& lags, const py::array& edges) {
    require_positions(pos, sizeof(RealT));
    const std::int64_t N = pos.shape[1];
    const RealT* data = static_cast<const RealT*>(pos.ptr);
    mdcore::MemoryBudget budget;
    return run_block_kernel<Lag>(lags, edges, pos.shape[0], budget,
                                 [&](const NonzeroLags& nz, const std::int64_t* e, std::int64_t n_block, double* dst) {
                                     msd_block_kernel(data, N, nz, e, n_block, dst);
                                 });
}

template <class RealT, class Lag>
Result cmsd_block_tensor_sumpos_impl(const py::buffer_info& sum_pos, std::int64_t N_sel, const py::buffer_info& lags,
                                     const py::array& edges, mdcore::MemoryBudget& budget) {
    if (N_sel < 1) throw std::invalid_argument("N_sel must be positive");
    mdcore::require_sum_pos_layout(sum_pos, sizeof(RealT), kSumPosLayout);
    const RealT* S = static_cast<const RealT*>(sum_pos.ptr);
    return run_block_kernel<Lag>(lags, edges, sum_pos.shape[0], budget,
                                 [&](const NonzeroLags& nz, const std::int64_t* e, std::int64_t n_block, double* dst) {
                                     cmsd_block_kernel(S, N_sel, nz, e, n_block, dst);
                                 });
}

// Summed positions of all atoms, as a new float64 (T, 3) array, added to the
// call's budget first.
template <class RealT>
Result summed_positions(const py::buffer_info& pos, mdcore::MemoryBudget& budget) {
    const std::int64_t T = pos.shape[0];
    const std::int64_t N = pos.shape[1];
    budget.add(static_cast<std::uint64_t>(T), 3 * sizeof(double)).require("summed positions");
    Result S({static_cast<py::ssize_t>(T), py::ssize_t(3)});
    const RealT* data = static_cast<const RealT*>(pos.ptr);
    double* dst = S.mutable_data();
    {
        py::gil_scoped_release release;
        mdcore::sum_positions<RealT>(data, T, N, dst);
    }
    return S;
}

// The four instances of each template: element type x lag type.
template <class RealT>
Result msd_for_lag(const py::buffer_info& pos, LagInt lag_int, const py::buffer_info& lags, const py::array& edges) {
    if (lag_int == LagInt::i32) return msd_block_tensor_impl<RealT, std::int32_t>(pos, lags, edges);
    return msd_block_tensor_impl<RealT, std::int64_t>(pos, lags, edges);
}

template <class RealT>
Result cmsd_for_lag(const py::buffer_info& sum_pos, std::int64_t N_sel, LagInt lag_int, const py::buffer_info& lags,
                    const py::array& edges, mdcore::MemoryBudget& budget) {
    if (lag_int == LagInt::i32)
        return cmsd_block_tensor_sumpos_impl<RealT, std::int32_t>(sum_pos, N_sel, lags, edges, budget);
    return cmsd_block_tensor_sumpos_impl<RealT, std::int64_t>(sum_pos, N_sel, lags, edges, budget);
}

}  // namespace

Result msd_block_tensor(const py::array& pos, const py::array& lags, const py::array& edges) {
    const py::buffer_info pos_info = mdcore::request_with_own_strides(pos);
    const py::buffer_info lag_info = mdcore::request_with_own_strides(lags);
    const LagInt lag_int = lag_type(lags, lag_info);
    if (real_type(pos, "pos must be float32 or float64") == Real::f32)
        return msd_for_lag<float>(pos_info, lag_int, lag_info, edges);
    return msd_for_lag<double>(pos_info, lag_int, lag_info, edges);
}

Result cmsd_block_tensor(const py::array& pos, const py::array& lags, const py::array& edges) {
    const py::buffer_info pos_info = mdcore::request_with_own_strides(pos);
    const py::buffer_info lag_info = mdcore::request_with_own_strides(lags);
    const LagInt lag_int = lag_type(lags, lag_info);
    const Real real = real_type(pos, "pos must be float32 or float64");
    require_positions(pos_info, real == Real::f32 ? 4 : 8);
    // Lag and edge checks follow the summation, inside the float64 instance.
    mdcore::MemoryBudget budget;
    const Result S = real == Real::f32 ? summed_positions<float>(pos_info, budget)
                                       : summed_positions<double>(pos_info, budget);
    const py::buffer_info sum_info = mdcore::request_with_own_strides(S);
    return cmsd_for_lag<double>(sum_info, pos_info.shape[1], lag_int, lag_info, edges, budget);
}

Result cmsd_block_tensor_sumpos(const py::array& sum_pos, std::int64_t N_sel, const py::array& lags,
                                const py::array& edges) {
    const py::buffer_info sum_info = mdcore::request_with_own_strides(sum_pos);
    const py::buffer_info lag_info = mdcore::request_with_own_strides(lags);
    const LagInt lag_int = lag_type(lags, lag_info);
    mdcore::MemoryBudget budget;
    if (real_type(sum_pos, "sum_pos must be float32 or float64") == Real::f32)
        return cmsd_for_lag<float>(sum_info, N_sel, lag_int, lag_info, edges, budget);
    return cmsd_for_lag<double>(sum_info, N_sel, lag_int, lag_info, edges, budget);
}

}  // namespace tensorblocks
