// Argument checks, fixed-cell set-up and the slice driver of both functions.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "common/memory.hpp"
#include "common/unaligned.hpp"
#include "scatcorr/cell_inverse.hpp"
#include "scatcorr/distinct_worker.hpp"
#include "scatcorr/fourier_table.hpp"
#include "scatcorr/impl.hpp"
#include "scatcorr/self_worker.hpp"
#include "scatcorr/slice_context.hpp"
#include "scatcorr/slice_driver.hpp"

namespace scatcorr {

namespace {

constexpr py::ssize_t kIntMax = std::numeric_limits<std::int32_t>::max();

// Per-thread bound on the distinct worker's per-origin A sums (2 doubles an
// entry): 32 MiB.
constexpr std::int64_t kOriginCacheEntries = std::int64_t(1) << 21;

bool pos_shape_ok(const py::array& a) { return a.ndim() == 3 && a.shape(2) == 3; }
bool cell_shape_ok(const py::array& a) { return a.ndim() == 3 && a.shape(1) == 3 && a.shape(2) == 3; }
bool rows_of(const py::array& a, py::ssize_t width) { return a.ndim() == 2 && a.shape(1) == width; }

void require_positive_bins(double q_max, double dq_shell, std::int32_t nbins) {
    // Plain ordered comparisons: NaN passes, -0.0 does not.
    if (nbins < 1 || dq_shell <= 0.0 || q_max <= 0.0)
        throw std::invalid_argument("nbins, dq_shell and q_max must be positive");
}

// Fixed-cell tables: inverse of cell[0], every q row in order, rows per
// shell, and the call's own copy of the shell ids. The caller's shell_id (the
// converted array may be the caller's own buffer) can be written by another
// Python thread once the lock is released, so the ids checked and used as
// indices are the copy's.
struct StaticTables {
    double inverse[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    std::vector<std::int32_t> q_rows;
    std::vector<std::int64_t> shell_counts;
    std::vector<std::int32_t> shell_id;
};

// Checks of the fixed-cell path, in order: shell_id given, its shape, a
// regular cell[0], shell ids in range. The tables sized by nbins and NQ are
// filled by fill_static, once the call's memory budget has been checked.
void static_checks(StaticTables& st, const py::object& shell_id, const conv_array<double>& cell, py::ssize_t NQ,
                   std::int32_t nbins, const char* singular_message) {
    if (shell_id.is_none()) throw std::invalid_argument("shell_id must be provided when cell_static=True");
    const conv_array<std::int32_t> sid(shell_id);
    if (sid.ndim() != 1 || sid.shape(0) != NQ) throw std::invalid_argument("shell_id must be (NQ,) and match q_int");
    st.shell_id = mdcore::copy_elements<std::int32_t>(sid.data(), NQ);
    double h[9];
    const double* c0 = cell.data();
    for (int i = 0; i < 9; ++i) h[i] = c0[i];
    if (!invert3x3(h, st.inverse)) throw std::runtime_error(singular_message);
    for (const std::int32_t id : st.shell_id)
        if (id < 0 || id >= nbins) throw std::invalid_argument("shell_id contains out-of-range values");
}

void fill_static(StaticTables& st, py::ssize_t NQ, std::int32_t nbins) {
    st.q_rows.assign(static_cast<std::size_t>(NQ), 0);
    st.shell_counts.assign(static_cast<std::size_t>(nbins), 0);
    for (py::ssize_t i = 0; i < NQ; ++i) {
        st.q_rows[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(i);
        st.shell_counts[static_cast<std::size_t>(st.shell_id[static_cast<std::size_t>(i)])] += 1;
    }
}

template <class E>
void attach_static(SliceContext<E>& ctx, const StaticTables& st) {
    ctx.static_inverse = st.inverse;
    ctx.static_q_rows = st.q_rows.data();
    ctx.static_shell_counts = st.shell_counts.data();
    ctx.shell_id = st.shell_id.data();
}

// The fields both functions share; sizes were checked to fit in int32.
template <class E>
void fill_context(SliceContext<E>& ctx, const std::vector<std::int32_t>& t1_slices, py::ssize_t T, std::int32_t nbins,
                  py::ssize_t NA, bool cell_static, const conv_array<double>& cell,
                  const conv_array<std::int32_t>& q_int, py::ssize_t NQ, double q_min, double q_max,
                  double dq_shell, const conv_array<E>& posA_unwrap) {
    ctx.t1_slices = t1_slices.data();
    ctx.T = static_cast<std::int32_t>(T);
    ctx.nbins = nbins;
    ctx.NA = static_cast<std::int32_t>(NA);
    ctx.cell_static = cell_static;
    ctx.cell = cell.data();
    ctx.q_int = q_int.data();
    ctx.NQ = static_cast<std::int32_t>(NQ);
    ctx.q_min = q_min;
    ctx.q_max = q_max;
    ctx.dq_shell = dq_shell;
    ctx.posA_unwrap = posA_unwrap.data();
}

// Everything the call allocates whose size the caller controls, checked as
// one total against the memory limit before the first of them is made: the
// results, the fixed-cell tables, the slice records, the scratch of every
// slice thread and, on the distinct table path, the Fourier table. The
// table path is taken whenever it fits; otherwise the workers keep
// per-slice caches with the same results.
// Called with the interpreter lock held; releases it for the numeric work
// and takes it back before building the tuple.
template <class E, class Worker>
py::tuple drive_slices(SliceContext<E>& ctx, std::int64_t S, std::int32_t n_threads, StaticTables& st,
                       bool distinct, const Worker& worker) {
    using mdcore::add_bytes;
    using mdcore::mul_bytes;
    const std::int32_t T = ctx.T;
    const std::int32_t nbins = ctx.nbins;
    const std::uint64_t cells = mul_bytes(static_cast<std::uint64_t>(T), static_cast<std::uint64_t>(nbins));
    const std::int64_t threads = slice_thread_count(n_threads, S);
    constexpr std::uint64_t thread_bytes = sizeof(std::thread) + sizeof(std::exception_ptr);

    mdcore::MemoryBudget budget;
    budget.add(cells, sizeof(double) + sizeof(std::int64_t)).add(static_cast<std::uint64_t>(T), sizeof(std::int64_t));
    budget.add(static_cast<std::uint64_t>(S), 2 * sizeof(std::int32_t));  // owned copy of t1_slices
    if (ctx.cell_static)
        budget.add(static_cast<std::uint64_t>(ctx.NQ), 2 * sizeof(std::int32_t))
            .add(static_cast<std::uint64_t>(nbins), sizeof(std::int64_t));
    const RecordNeed records_need = record_need(ctx.t1_slices, S, T, nbins);
    budget.add(records_need.bytes, 1);

    // Scratch of the slice threads, each charged for the slices dealt to it.
    const auto scratch = [&](bool table) {
        return dealt_scratch_bytes(ctx.t1_slices, S, T, threads,
                                   [&](std::int32_t hi) { return slice_scratch_bytes(ctx, distinct, table, hi); });
    };

    // Whether one set of Fourier sums per frame serves both sides: decided on
    // the converted arrays the workers read (the caller's buffers when no
    // copy was needed), by buffer identity or one comparison pass with the
    // lock released.
    if (distinct && ctx.cell_static && records_need.max_hi > 0) {
        py::gil_scoped_release release;
        ctx.shared_sums = fourier_sums_shared(ctx, records_need.max_hi);
    }

    // The table pass runs on threads of its own, one per frame up to
    // n_threads, joined before the slice threads start: the larger of the
    // two sets is what exists at a time.
    FourierTable table;
    bool use_table = false;
    std::uint64_t table_path_bytes = 0;
    const std::int64_t table_threads =
        distinct && ctx.cell_static && records_need.max_hi > 0
            ? std::max(threads, slice_thread_count(n_threads, records_need.max_hi))
            : 0;
    if (table_threads > 0) {
        table_path_bytes =
            add_bytes(fourier_table_bytes(records_need.max_hi, ctx.NQ, ctx.shared_sums),
                      add_bytes(mul_bytes(static_cast<std::uint64_t>(table_threads), thread_bytes), scratch(true)));
        use_table = use_fourier_table(add_bytes(budget.total(), table_path_bytes), budget.memory_limit());
    }
    if (use_table)
        budget.add(table_path_bytes, 1);
    else
        budget.add(static_cast<std::uint64_t>(threads), thread_bytes).add(scratch(false), 1);
    budget.require(distinct ? "the isf_distinct results and working storage"
                            : "the isf_self results and working storage");
    // Threads whose stacks and memory pools fit beside the call; fewer take
    // the shares in turn, each thread still holding one slice's scratch at a
    // time, so the charge above bounds them too.
    const std::size_t max_threads =
        budget.threads_that_fit(static_cast<std::size_t>(use_table ? table_threads : threads));

    if (ctx.cell_static) {
        fill_static(st, ctx.NQ, nbins);
        attach_static(ctx, st);
    }
    if (use_table) {
        size_fourier_table(table, ctx.t1_slices, S, T, records_need.max_hi, ctx.NQ, ctx.shared_sums);
        attach_fourier_table(ctx, table);
    }

    const std::vector<py::ssize_t> shape{T, nbins};
    py::array_t<double> isf(shape);
    py::array_t<std::int64_t> sample_count(shape);
    py::array_t<std::int64_t> pair_count(static_cast<py::ssize_t>(T));
    double* p_isf = isf.mutable_data();
    std::int64_t* p_samples = sample_count.mutable_data();
    std::int64_t* p_pairs = pair_count.mutable_data();
    for (std::uint64_t i = 0; i < cells; ++i) {
        p_isf[i] = 0.0;
        p_samples[i] = 0;
    }
    for (std::int32_t i = 0; i < T; ++i) p_pairs[i] = 0;

    auto records = mdcore::allocating("the slice records", records_need.bytes,
                                      [&] { return std::vector<SliceAccumulator>(static_cast<std::size_t>(S)); });
    ctx.records = records.data();
    {
        py::gil_scoped_release release;
        compute_slices(ctx, use_table ? &table : nullptr, S, n_threads, max_threads, worker, records, p_isf,
                       p_samples, p_pairs);
    }
    return py::make_tuple(std::move(isf), std::move(sample_count), std::move(pair_count));
}

}  // namespace

template <class E>
py::tuple isf_self_impl(const conv_array<E>& posA_unwrap, const conv_array<double>& cell,
                        const conv_array<std::int32_t>& q_int, const py::object& shell_id, double q_min,
                        double q_max, double dq_shell, std::int32_t nbins, std::int32_t n_threads,
                        const conv_array<std::int32_t>& t1_slices, bool cell_static) {
    require_positive_bins(q_max, dq_shell, nbins);
    if (!pos_shape_ok(posA_unwrap)) throw std::invalid_argument("posA_unwrap must be (T, NA, 3)");
    if (!cell_shape_ok(cell)) throw std::invalid_argument("cell must be (T, 3, 3)");
    if (!rows_of(q_int, 3)) throw std::invalid_argument("q_int must be (NQ, 3)");
    if (!rows_of(t1_slices, 2)) throw std::invalid_argument("t1_slices must be (S, 2)");
    const py::ssize_t T = posA_unwrap.shape(0);
    const py::ssize_t NA = posA_unwrap.shape(1);
    const py::ssize_t NQ = q_int.shape(0);
    const py::ssize_t S = t1_slices.shape(0);
    if (cell.shape(0) != T) throw std::invalid_argument("cell length mismatch");
    if (T > kIntMax || NA > kIntMax || NQ > kIntMax || S > kIntMax)
        throw std::invalid_argument("size exceeds int range");
    if (T == 0 || NA == 0 || NQ == 0) throw std::invalid_argument("empty input");

    StaticTables st;
    if (cell_static) static_checks(st, shell_id, cell, NQ, nbins, "Singular cell encountered in static self ISF.");
    // The slice bounds size the records and bound the frames read: use the
    // call's own copy, not a buffer another thread may write.
    const std::vector<std::int32_t> slices = mdcore::copy_elements<std::int32_t>(t1_slices.data(), 2 * S);

    SliceContext<E> ctx;
    fill_context(ctx, slices, T, nbins, NA, cell_static, cell, q_int, NQ, q_min, q_max, dq_shell, posA_unwrap);
    return drive_slices(ctx, S, n_threads, st, false,
                        [](const SliceContext<E>& c, std::int64_t s, std::exception_ptr& slot) {
                            isf_self_slice_worker<E>(c, s, slot);
                        });
}

template <class E>
py::tuple isf_distinct_impl(const conv_array<E>& posA, const conv_array<E>& posB, const conv_array<E>& posA_unwrap,
                            const conv_array<double>& cell, const conv_array<std::int32_t>& q_int,
                            const py::object& shell_id, double q_min, double q_max, double dq_shell,
                            std::int32_t nbins, bool same, std::int32_t n_threads,
                            const conv_array<std::int32_t>& t1_slices, bool cell_static) {
    require_positive_bins(q_max, dq_shell, nbins);
    if (!pos_shape_ok(posA)) throw std::invalid_argument("posA must be (T, NA, 3)");
    if (!pos_shape_ok(posB)) throw std::invalid_argument("posB must be (T, NB, 3)");
    if (!pos_shape_ok(posA_unwrap)) throw std::invalid_argument("posA_unwrap must be (T, NA, 3)");
    if (!cell_shape_ok(cell)) throw std::invalid_argument("cell must be (T, 3, 3)");
    if (!rows_of(q_int, 3)) throw std::invalid_argument("q_int must be (NQ, 3)");
    if (!rows_of(t1_slices, 2)) throw std::invalid_argument("t1_slices must be (S, 2)");
    const py::ssize_t T = posA.shape(0);
    const py::ssize_t NA = posA.shape(1);
    const py::ssize_t NB = posB.shape(1);
    const py::ssize_t NQ = q_int.shape(0);
    const py::ssize_t S = t1_slices.shape(0);
    if (posB.shape(0) != T || posA_unwrap.shape(0) != T || cell.shape(0) != T)
        throw std::invalid_argument("frame length mismatch");
    if (posA_unwrap.shape(1) != NA) throw std::invalid_argument("posA and posA_unwrap must select the same atoms");
    if (T > kIntMax || NA > kIntMax || NB > kIntMax || NQ > kIntMax || S > kIntMax)
        throw std::invalid_argument("size exceeds int range");
    if (T == 0 || NA == 0 || NB == 0 || NQ == 0) throw std::invalid_argument("empty input");
    if (same && NA != NB)
        throw std::invalid_argument("same=True requires posA and posB to have the same atom count");

    StaticTables st;
    if (cell_static)
        static_checks(st, shell_id, cell, NQ, nbins, "Singular cell encountered in static distinct ISF.");
    const std::vector<std::int32_t> slices = mdcore::copy_elements<std::int32_t>(t1_slices.data(), 2 * S);

    SliceContext<E> ctx;
    fill_context(ctx, slices, T, nbins, NA, cell_static, cell, q_int, NQ, q_min, q_max, dq_shell, posA_unwrap);
    ctx.same = same;
    ctx.NB = static_cast<std::int32_t>(NB);
    ctx.posB = posB.data();
    ctx.posA = posA.data();
    ctx.origin_cache_entries = kOriginCacheEntries;
    return drive_slices(ctx, S, n_threads, st, true,
                        [](const SliceContext<E>& c, std::int64_t s, std::exception_ptr& slot) {
                            isf_distinct_slice_worker<E>(c, s, slot);
                        });
}

template py::tuple isf_self_impl<float>(const conv_array<float>&, const conv_array<double>&,
                                        const conv_array<std::int32_t>&, const py::object&, double, double, double,
                                        std::int32_t, std::int32_t, const conv_array<std::int32_t>&, bool);
template py::tuple isf_self_impl<double>(const conv_array<double>&, const conv_array<double>&,
                                         const conv_array<std::int32_t>&, const py::object&, double, double, double,
                                         std::int32_t, std::int32_t, const conv_array<std::int32_t>&, bool);
template py::tuple isf_distinct_impl<float>(const conv_array<float>&, const conv_array<float>&,
                                            const conv_array<float>&, const conv_array<double>&,
                                            const conv_array<std::int32_t>&, const py::object&, double, double,
                                            double, std::int32_t, bool, std::int32_t,
                                            const conv_array<std::int32_t>&, bool);
template py::tuple isf_distinct_impl<double>(const conv_array<double>&, const conv_array<double>&,
                                             const conv_array<double>&, const conv_array<double>&,
                                             const conv_array<std::int32_t>&, const py::object&, double, double,
                                             double, std::int32_t, bool, std::int32_t,
                                             const conv_array<std::int32_t>&, bool);

}  // namespace scatcorr
