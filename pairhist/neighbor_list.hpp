// Verlet neighbour list of one kernel call and its rebuild for one frame:
// grid query (2D/3D), 1D loop or image search. Pure C++.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/memory.hpp"
#include "pairhist/cell_grid.hpp"
#include "pairhist/lattice.hpp"
#include "pairhist/mapped_storage.hpp"
#include "pairhist/pair_batch.hpp"

namespace pairhist {

struct NeighborList {
    bool valid = false;
    bool built_with_grid = false;
    std::int32_t NA = 0;
    std::int32_t NB = 0;
    std::int32_t dim = 0;
    std::vector<std::int32_t> offsets;
    ListVector neighbors;
    std::vector<double> refA[3];
    std::vector<double> refB[3];
    double ref_cell[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
    // Periodic flags of the rebuild frame: a list found without images along
    // an axis cannot serve a frame in which that axis is periodic.
    bool ref_periodic[3] = {false, false, false};
    // A atoms in the order the histogram visits them (cell order after a grid
    // rebuild, for cache locality; index order otherwise), and the grid
    // query's staging area (rows or pairs before they are laid out by A
    // index). Both keep their storage across rebuilds.
    std::vector<std::int32_t> order;
    ListVector scratch;

    NeighborList(std::int32_t na, std::int32_t nb, std::int32_t d) : NA(na), NB(nb), dim(d) {
        offsets.assign(static_cast<std::size_t>(na) + 1, 0);
        for (int k = 0; k < d; ++k) {
            refA[k].assign(static_cast<std::size_t>(na), 0.0);
            refB[k].assign(static_cast<std::size_t>(nb), 0.0);
        }
    }
};

// Inputs of a rebuild that stay fixed over a kernel call.
struct RebuildSetup {
    ProjectionMode mode;
    bool same;
    double r_list;
    double r_list2;
    const ModeMetric* static_metric;  // the chunk's first-frame metric, or null
    // This chunk's share of the call's memory limit for its list; every
    // chunk builds one at the same time. Entries beyond it are refused as
    // MemoryError rather than left to the kernel's out-of-memory killer.
    std::uint64_t list_bytes = mdcore::kBytesSaturated;
    mdcore::LimitKind list_limit = mdcore::LimitKind::none;  // the limit it was cut from
    // Lanes of the batch searches (rebuild and histogram): the widest the
    // CPU runs; any instance gives the same bits.
    int lanes = batch_lanes();
};

// Peak bytes per list entry: the staging area, its copy while it grows, and
// the final list. The entry cap below keeps every list vector a rebuild
// holds within the chunk's share: a vector growing to c < E entries holds
// its old and new storage, at most 3E entries, and the staging area (under
// 2E) then sits beside the final list (E).
inline constexpr std::uint64_t kListEntryBytes = 3 * sizeof(std::int32_t);

// Most entries a list may hold: row offsets are 32-bit, and the chunk's
// memory share.
inline std::uint64_t list_entry_cap(const RebuildSetup& s) {
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(INT32_MAX), s.list_bytes / kListEntryBytes);
}

// The part of a refused list's message that names the memory it may use;
// one place, since the wording follows the memory check's.
inline std::string list_share_text(const RebuildSetup& s) {
    return ", " + mdcore::bytes_available({s.list_bytes, s.list_limit}) + " for each chunk";
}

inline std::string list_bytes_text(std::uint64_t entries) {
    const std::uint64_t bytes = mdcore::mul_bytes(entries, kListEntryBytes);
    return bytes == mdcore::kBytesSaturated ? std::string("2^64") : std::to_string(bytes);
}

// Throws for a list that would hold entries: "Neighbor list too large." past
// the 32-bit offsets, else a MemoryError for the chunk's memory share.
[[noreturn]] inline void refuse_list(std::uint64_t entries, const RebuildSetup& s) {
    if (entries > static_cast<std::uint64_t>(INT32_MAX)) throw std::runtime_error("Neighbor list too large.");
    throw mdcore::allocation_error("Cannot allocate the neighbour list of a frame chunk: at least " +
                                   list_bytes_text(entries) + " bytes needed" + list_share_text(s));
}

// Throws for a list known, before its search, to exceed the first limit its
// filling would meet; estimate is the expected number of entries.
[[noreturn]] inline void refuse_estimated_list(std::uint64_t estimate, const RebuildSetup& s) {
    if (s.list_bytes / kListEntryBytes >= static_cast<std::uint64_t>(INT32_MAX))
        throw std::runtime_error("Neighbor list too large.");
    throw mdcore::allocation_error("Cannot allocate the neighbour list of a frame chunk: about " +
                                   list_bytes_text(estimate) + " bytes needed" + list_share_text(s));
}

// Throws for a list that reached its limit with entries listed once done of
// the na A atoms were searched: the need is extrapolated over the rest.
[[noreturn]] inline void refuse_growing_list(std::uint64_t entries, std::uint64_t done, std::uint64_t na,
                                             const RebuildSetup& s) {
    if (entries > static_cast<std::uint64_t>(INT32_MAX)) throw std::runtime_error("Neighbor list too large.");
    double need = static_cast<double>(entries);
    if (done > 0 && done < na) need *= static_cast<double>(na) / static_cast<double>(done);
    const std::uint64_t share_entries = s.list_bytes / kListEntryBytes;
    std::uint64_t n = need >= 1.8e19 ? mdcore::kBytesSaturated : static_cast<std::uint64_t>(need);
    if (n < share_entries) n = share_entries;
    throw mdcore::allocation_error("Cannot allocate the neighbour list of a frame chunk: more than " +
                                   list_bytes_text(n) + " bytes needed" + list_share_text(s));
}

namespace detail {

// Releases the storage of idle, a list vector whose entries are not in use,
// when holding entries of list storage in all would exceed the share.
inline void release_over_share(ListVector& idle, std::uint64_t entries, const RebuildSetup& s) {
    if (mdcore::mul_bytes(entries, sizeof(std::int32_t)) > s.list_bytes) ListVector().swap(idle);
}

// Makes room in v, the list vector being filled for done of na A atoms, for
// more entries, within cap: v grows as push_back grows it (doubling), and
// idle, the other list vector, which may keep storage from an earlier
// rebuild, is released when it would not fit beside v's old and new storage.
inline void make_room(ListVector& v, std::size_t more, std::uint64_t cap, ListVector& idle, const RebuildSetup& s,
                      std::uint64_t done, std::uint64_t na) {
    const std::size_t need = v.size() + more;
    if (need <= v.capacity() && need <= cap) return;
    if (need > cap) refuse_growing_list(need, done, na, s);
    const std::size_t grown = std::max(need, 2 * v.capacity());
    release_over_share(idle, static_cast<std::uint64_t>(v.capacity()) + grown + idle.capacity(), s);
    v.reserve(grown);
}

// Appends j to the list v (see make_room).
inline void append_neighbor(ListVector& v, std::int32_t j, std::uint64_t cap, ListVector& idle,
                            const RebuildSetup& s, std::uint64_t done, std::uint64_t na) {
    make_room(v, 1, cap, idle, s, done, na);
    v.push_back(j);
}

// Sizes the final list of a grid query to n entries beside its staging
// area; storage of an earlier rebuild that would not fit beside both is
// released first, not moved.
inline void size_final_list(ListVector& list, std::size_t n, const ListVector& staging, const RebuildSetup& s) {
    if (n > list.capacity())
        release_over_share(list, static_cast<std::uint64_t>(staging.capacity()) + list.capacity() + n, s);
    list.resize(n);
}

// Atoms that lie in [0, 1) on every periodic axis and have finite open
// coordinates, with the extent of those coordinates on each open axis.
struct CertainAtoms {
    std::uint64_t count = 0;
    double lo[3] = {0, 0, 0};
    double hi[3] = {0, 0, 0};
};

inline CertainAtoms certain_atoms(const std::vector<double>* ref, std::int32_t n, int dim, const bool* periodic) {
    CertainAtoms c;
    for (std::int32_t i = 0; i < n; ++i) {
        bool ok = true;
        for (int k = 0; k < dim; ++k) {
            const double x = ref[k][i];
            ok = ok && (periodic[k] ? (x >= 0.0 && x < 1.0) : std::fabs(x) <= 1e150);
        }
        if (!ok) continue;
        for (int k = 0; k < dim; ++k) {
            const double x = ref[k][i];
            if (c.count == 0 || x < c.lo[k]) c.lo[k] = x;
            if (c.count == 0 || x > c.hi[k]) c.hi[k] = x;
        }
        ++c.count;
    }
    return c;
}

// A lower bound of the entries a rebuild lists, from the reference state:
// for two atoms of certain_atoms every fractional difference is below 1/2
// in size after the nearest periodic shift (which every image range holds)
// and within the extents on the open axes, so when the largest metric norm
// of such a difference, with a margin far above its rounding, is below
// r_list^2, every such pair is listed.
inline std::uint64_t certain_entries(const NeighborList& nl, const RebuildSetup& s, const FrameMetric& f,
                                     const bool* periodic) {
    const int dim = nl.dim;
    const CertainAtoms a = certain_atoms(nl.refA, nl.NA, dim, periodic);
    const CertainAtoms b = certain_atoms(nl.refB, nl.NB, dim, periodic);
    if (a.count == 0 || b.count == 0) return 0;
    double E[3] = {0, 0, 0};
    double scale = 0.0;
    for (int k = 0; k < dim; ++k) {
        E[k] = periodic[k] ? 0.5 : std::max(b.hi[k] - a.lo[k], a.hi[k] - b.lo[k]);
        scale += E[k] * std::sqrt(std::fabs(f.G[k][k]));
    }
    // The quadratic form is convex: its largest value over the box of
    // differences is at a corner.
    double qmax = 0.0;
    for (int corner = 0; corner < (1 << dim); ++corner) {
        double q = 0.0;
        for (int k = 0; k < dim; ++k)
            for (int l = 0; l < dim; ++l) {
                const double sk = (corner >> k) & 1 ? -E[k] : E[k];
                const double sl = (corner >> l) & 1 ? -E[l] : E[l];
                q += sk * sl * f.G[k][l];
            }
        if (q > qmax) qmax = q;
    }
    if (!(qmax + 1e-9 * (scale * scale) < s.r_list2)) return 0;
    const std::uint64_t pairs = a.count * b.count;
    return s.same && nl.NA == nl.NB ? pairs - std::min(a.count, b.count) : pairs;
}

}  // namespace detail

// Expected entries of a list for B atoms spread evenly over a cell of that
// measure (volume, area or length): NA times NB times the share of the cell
// that the r_list ball (disc, or segment in 1D) covers, at most every pair;
// 0 for a measure that is not positive. A guess, not a bound: clustered
// atoms can list more or fewer.
inline double expected_entries(std::int32_t na, std::int32_t nb, bool same, int dim, double r_list,
                               double measure) {
    const double r = r_list;
    const double ball =
        dim == 3 ? 4.1887902047863905 * ((r * r) * r) : dim == 2 ? 3.141592653589793 * (r * r) : r + r;
    const double pairs = static_cast<double>(na) * static_cast<double>(same && na == nb ? nb - 1 : nb);
    if (!(measure > 0.0)) return 0.0;
    const double share = ball / measure;
    return share < 1.0 ? pairs * share : pairs;  // also NaN: every pair
}

namespace detail {

// expected_entries of a rebuild, from the frame metric.
inline double density_entries(const NeighborList& nl, const RebuildSetup& s, const FrameMetric& f) {
    const auto& G = f.G;
    double measure2;
    if (nl.dim == 3)
        measure2 = (G[0][0] * (G[1][1] * G[2][2] - G[1][2] * G[1][2]) -
                    G[0][1] * (G[0][1] * G[2][2] - G[1][2] * G[0][2])) +
                   G[0][2] * (G[0][1] * G[1][2] - G[1][1] * G[0][2]);
    else if (nl.dim == 2)
        measure2 = G[0][0] * G[1][1] - G[0][1] * G[0][1];
    else
        measure2 = G[0][0];
    return expected_entries(nl.NA, nl.NB, s.same, nl.dim, s.r_list, measure2 > 0.0 ? std::sqrt(measure2) : 0.0);
}

// A lower bound of the entries a rebuild lists, finer than certain_entries:
// the atoms of certain_atoms are counted in a grid of sub-cells down to a
// tenth of r_list wide, and for every offset between two sub-cells whose differences
// all have, at some shift of -1, 0 or 1 on each periodic axis (every image
// range holds those), a metric norm below r_list^2 by a margin far above its
// rounding, every pair of an A atom and a B atom so placed is listed.
inline std::uint64_t cell_pair_entries(const NeighborList& nl, const RebuildSetup& s, const FrameMetric& f,
                                       const bool* periodic) {
    const int dim = nl.dim;
    const CertainAtoms a = certain_atoms(nl.refA, nl.NA, dim, periodic);
    const CertainAtoms b = certain_atoms(nl.refB, nl.NB, dim, periodic);
    if (a.count == 0 || b.count == 0) return 0;
    const std::int64_t per_axis = dim == 3 ? 40 : dim == 2 ? 256 : 65536;  // at most 2^16 sub-cells
    std::int64_t M[3] = {1, 1, 1};
    double lo[3] = {0, 0, 0}, width[3] = {0, 0, 0};
    for (int k = 0; k < dim; ++k) {
        const double x = s.r_list * f.win[k];  // fractional extent of r_list, slightly widened
        if (!(x > 0.0 && x <= 1e300)) return 0;
        double span = 1.0;
        if (!periodic[k]) {
            lo[k] = std::min(a.lo[k], b.lo[k]);
            span = std::max(a.hi[k], b.hi[k]) - lo[k];
        }
        const double cells = std::floor(10.0 * span / x);
        M[k] = cells >= static_cast<double>(per_axis) ? per_axis : cells >= 1.0 ? static_cast<std::int64_t>(cells) : 1;
    }
    // No more sub-cells than about the atoms: finer ones add nothing to the
    // bound but work.
    const std::int64_t most = std::max<std::int64_t>(64, 2 * (static_cast<std::int64_t>(a.count) + b.count));
    for (;;) {
        int big = 0;
        for (int k = 1; k < dim; ++k)
            if (M[k] > M[big]) big = k;
        if (M[0] * M[1] * M[2] <= most || M[big] <= 1) break;
        M[big] = (M[big] + 1) / 2;
    }
    for (int k = 0; k < dim; ++k) width[k] = (periodic[k] ? 1.0 : std::max(a.hi[k], b.hi[k]) - lo[k]) / static_cast<double>(M[k]);
    const std::size_t ncells = static_cast<std::size_t>(M[0] * M[1] * M[2]);
    std::vector<std::uint32_t> nA(ncells, 0), nB(ncells, 0);
    auto place = [&](const std::vector<double>* ref, std::int32_t n, std::vector<std::uint32_t>& out) {
        for (std::int32_t i = 0; i < n; ++i) {
            std::int64_t c[3] = {0, 0, 0};
            bool ok = true;
            for (int k = 0; k < dim; ++k) {
                const double x = ref[k][i];
                ok = ok && (periodic[k] ? (x >= 0.0 && x < 1.0) : std::fabs(x) <= 1e150);
                if (!ok) break;
                const double v = width[k] > 0.0 ? std::floor((x - lo[k]) / width[k]) : 0.0;
                c[k] = v < 0.0 ? 0 : v >= static_cast<double>(M[k] - 1) ? M[k] - 1 : static_cast<std::int64_t>(v);
            }
            if (ok) ++out[static_cast<std::size_t>(c[0] + M[0] * (c[1] + M[1] * c[2]))];
        }
    };
    place(nl.refA, nl.NA, nA);
    place(nl.refB, nl.NB, nB);

    // Offsets along an axis: 0 .. M-1 wrapped on a periodic axis, -(M-1) ..
    // M-1 on an open one; the differences of an offset lie within half of
    // one sub-cell width (widened for the rounding of the placement) around
    // its centres.
    const double widen = 1.0 + 1e-6;
    std::int64_t dlo[3] = {0, 0, 0}, dhi[3] = {0, 0, 0};
    for (int k = 0; k < dim; ++k) {
        dlo[k] = periodic[k] ? 0 : -(M[k] - 1);
        dhi[k] = M[k] - 1;
    }
    std::uint64_t total = 0;
    std::int64_t d[3] = {0, 0, 0};
    for (d[0] = dlo[0]; d[0] <= dhi[0]; ++d[0])
        for (d[1] = dlo[1]; d[1] <= dhi[1]; ++d[1])
            for (d[2] = dlo[2]; d[2] <= dhi[2]; ++d[2]) {
                // smallest bound over the shift choices, each the largest
                // norm over the corners of the box of differences
                double best = std::numeric_limits<double>::infinity();
                for (int choice = 0; choice < (1 << dim); ++choice) {
                    double cen[3], half[3];
                    bool used = true;
                    for (int k = 0; k < dim; ++k) {
                        if (periodic[k]) {
                            const double step = 1.0 / static_cast<double>(M[k]);
                            cen[k] = static_cast<double>(d[k]) * step - ((choice >> k) & 1 ? 1.0 : 0.0);
                            half[k] = step * widen;
                        } else {
                            used = used && ((choice >> k) & 1) == 0;
                            cen[k] = static_cast<double>(d[k]) * width[k];
                            half[k] = width[k] * widen;
                        }
                    }
                    if (!used) continue;
                    double qmax = 0.0, scale = 0.0;
                    for (int k = 0; k < dim; ++k) scale += (std::fabs(cen[k]) + half[k]) * std::sqrt(std::fabs(f.G[k][k]));
                    for (int corner = 0; corner < (1 << dim); ++corner) {
                        double e[3];
                        for (int k = 0; k < dim; ++k) e[k] = cen[k] + ((corner >> k) & 1 ? half[k] : -half[k]);
                        double q = 0.0;
                        for (int k = 0; k < dim; ++k)
                            for (int l = 0; l < dim; ++l) q += e[k] * e[l] * f.G[k][l];
                        if (q > qmax) qmax = q;
                    }
                    qmax += 1e-9 * (scale * scale);
                    if (qmax < best) best = qmax;
                }
                if (!(best < s.r_list2)) continue;
                std::uint64_t sum = 0;
                for (std::int64_t c2 = 0; c2 < M[2]; ++c2) {
                    std::int64_t e2 = c2 + d[2];
                    if (periodic[2] && dim > 2) e2 %= M[2];
                    if (e2 < 0 || e2 >= M[2]) continue;
                    for (std::int64_t c1 = 0; c1 < M[1]; ++c1) {
                        std::int64_t e1 = c1 + d[1];
                        if (periodic[1] && dim > 1) e1 %= M[1];
                        if (e1 < 0 || e1 >= M[1]) continue;
                        const std::uint32_t* pa = nA.data() + M[0] * (c1 + M[1] * c2);
                        const std::uint32_t* pb = nB.data() + M[0] * (e1 + M[1] * e2);
                        for (std::int64_t c0 = 0; c0 < M[0]; ++c0) {
                            std::int64_t e0 = c0 + d[0];
                            if (periodic[0]) e0 %= M[0];
                            if (e0 < 0 || e0 >= M[0]) continue;
                            sum += static_cast<std::uint64_t>(pa[c0]) * pb[e0];
                        }
                    }
                }
                total = total > mdcore::kBytesSaturated - sum ? mdcore::kBytesSaturated : total + sum;
            }
    // an atom is never its own partner
    const std::uint64_t self = s.same && nl.NA == nl.NB ? std::min(a.count, b.count) : 0;
    return total > self ? total - self : 0;
}

// All pairs, ascending i and j (1D loop and image search).
template <int D>
void all_pairs(NeighborList& nl, const RebuildSetup& s, const PairSearch<D>& search, const PairBins* bins) {
    const bool skip_self = s.same && nl.NA == nl.NB;
    const std::uint64_t cap = list_entry_cap(s);
    for (std::int32_t i = 0; i < nl.NA; ++i) {
        double a[3];
        for (int k = 0; k < D; ++k) a[k] = nl.refA[k][i];
        for (std::int32_t j = 0; j < nl.NB; ++j) {
            if (skip_self && j == i) continue;
            double d[3];
            for (int k = 0; k < D; ++k) d[k] = nl.refB[k][j] - a[k];
            const double q = search(d);
            if (q < s.r_list2) {
                append_neighbor(nl.neighbors, j, cap, nl.scratch, s, static_cast<std::uint64_t>(i) + 1, nl.NA);
                if (bins != nullptr) bins->count(q);
            }
        }
        nl.offsets[i + 1] = static_cast<std::int32_t>(nl.neighbors.size());
    }
}

// The B atoms in cell order, each cell in chain order (descending index),
// with their coordinates side by side, so that the query reads each visited
// cell as one contiguous run.
struct CellOrder {
    std::vector<std::int32_t> start;  // per cell, plus one end
    std::vector<std::int32_t> index;
    std::vector<double> coord[3];     // per mode axis
};

template <int D, class Grid>
void order_cells(const Grid& g, const NeighborList& nl, CellOrder& out) {
    const std::size_t ncells = g.head.size();
    out.start.assign(ncells + 1, 0);
    out.index.resize(static_cast<std::size_t>(nl.NB));
    for (int k = 0; k < D; ++k) out.coord[k].resize(static_cast<std::size_t>(nl.NB));
    std::int32_t pos = 0;
    for (std::size_t c = 0; c < ncells; ++c) {
        out.start[c] = pos;
        for (std::int32_t j = g.head[c]; j != -1; j = g.next[j]) {
            out.index[pos] = j;
            for (int k = 0; k < D; ++k) out.coord[k][pos] = nl.refB[k][j];
            ++pos;
        }
    }
    out.start[ncells] = pos;
}

// B atoms in cell order with a scratch sized for the fullest cell.
template <int D, class Grid>
struct CellQuery {
    CellOrder order;
    BatchScratch scratch;

    CellQuery(const Grid& g, const NeighborList& nl) {
        order_cells<D>(g, nl, order);
        std::int32_t longest = 0;
        for (std::size_t c = 0; c + 1 < order.start.size(); ++c)
            longest = std::max(longest, order.start[c + 1] - order.start[c]);
        scratch.reserve(static_cast<std::size_t>(longest));
    }

    // Offsets m in [0, n) of the cell-ordered B atoms p0 + m within r_list of
    // a, written to scratch.keep with their search values in scratch.q;
    // returns their number. With pb, the batch search may instead write the
    // histogram bins of those values to scratch.bins and their number to
    // *nbins; *nbins is -1 when the values are given.
    std::int32_t filter(const BatchSearch<D>& search, std::int32_t p0, std::int32_t n, const double* a,
                        double r_list2, const PairBins* pb = nullptr, std::int32_t* nbins = nullptr) {
        std::int32_t* keep = scratch.keep.data();
        std::int32_t nk = -1;
        if (nbins != nullptr) *nbins = -1;
        if (search.fused()) {
            const double* c[3] = {order.coord[0].data() + p0, D > 1 ? order.coord[1].data() + p0 : nullptr,
                                  D > 2 ? order.coord[2].data() + p0 : nullptr};
            nk = search.filter_block(c, a, n, r_list2, keep, scratch.q.data(), pb, scratch.bins.data(), nbins);
            if (nk < 0 && nbins != nullptr) *nbins = -1;
        }
        if (nk < 0) {
            nk = 0;
            double* q = scratch.q.data();
            for (std::int32_t m = 0; m < n; ++m) {
                double d[3];
                for (int k = 0; k < D; ++k) d[k] = order.coord[k][p0 + m] - a[k];
                const double v = search.scalar(d);
                keep[nk] = m;
                q[nk] = v;
                nk += v < r_list2;
            }
        }
        return nk;
    }
};

// Calls visit(cell) for every grid cell within the half-width of a's cell.
template <int D, class Grid, class Visit>
void for_each_near_cell(const Grid& g, const bool* periodic, const double* a, const Visit& visit) {
    std::int32_t vis[3][5];
    int nvis[3] = {1, 1, 1};
    vis[1][0] = 0;
    vis[2][0] = 0;
    for (int k = 0; k < D; ++k)
        nvis[k] = visit_cells(cell_of(a[k], g.ncell[k]), g.half_width[k], g.ncell[k], periodic[k], vis[k]);
    for (int i0 = 0; i0 < nvis[0]; ++i0) {
        for (int i1 = 0; i1 < nvis[1]; ++i1) {
            for (int i2 = 0; i2 < nvis[2]; ++i2) {
                std::int32_t cell;
                if constexpr (D == 3) cell = vis[0][i0] + g.ncell[0] * (vis[1][i1] + g.ncell[1] * vis[2][i2]);
                else cell = vis[0][i0] + g.ncell[0] * vis[1][i1];
                visit(cell);
            }
        }
    }
}

// The query takes the A atoms in cell order, so that consecutive atoms read
// the same few cells from cache, collects their rows in that order, and then
// lays the rows out by A index.
template <int D, class Grid>
void grid_query(NeighborList& nl, const RebuildSetup& s, const BatchSearch<D>& search, const bool* periodic,
                const Grid& g, const PairBins* bins) {
    const bool skip_self = s.same && nl.NA == nl.NB;
    const std::uint64_t cap = list_entry_cap(s);
    CellQuery<D, Grid> query(g, nl);
    const std::int32_t* start = query.order.start.data();
    const std::int32_t* index = query.order.index.data();

    const std::size_t na = static_cast<std::size_t>(nl.NA);
    std::vector<std::int32_t> cellA(na);
    std::vector<std::int32_t> first(g.head.size() + 1, 0);
    for (std::size_t i = 0; i < na; ++i) {
        std::int32_t c = cell_of(nl.refA[0][i], g.ncell[0]);
        if constexpr (D == 3)
            c += g.ncell[0] * (cell_of(nl.refA[1][i], g.ncell[1]) + g.ncell[1] * cell_of(nl.refA[2][i], g.ncell[2]));
        else
            c += g.ncell[0] * cell_of(nl.refA[1][i], g.ncell[1]);
        cellA[i] = c;
        ++first[static_cast<std::size_t>(c) + 1];
    }
    for (std::size_t c = 1; c < first.size(); ++c) first[c] += first[c - 1];
    nl.order.resize(na);
    for (std::size_t i = 0; i < na; ++i) nl.order[first[cellA[i]]++] = static_cast<std::int32_t>(i);

    ListVector& rows = nl.scratch;
    rows.clear();
    std::vector<std::int32_t> row_begin(na), row_len(na);
    for (std::size_t ii = 0; ii < na; ++ii) {
        const std::int32_t i = nl.order[ii];
        const std::size_t begin = rows.size();
        double a[3];
        for (int k = 0; k < D; ++k) a[k] = nl.refA[k][i];
        for_each_near_cell<D>(g, periodic, a, [&](std::int32_t cell) {
            const std::int32_t p0 = start[cell];
            // The atom's own entry, left out under skip_self, needs the values.
            std::int32_t nb = -1;
            const std::int32_t nk = query.filter(search, p0, start[cell + 1] - p0, a, s.r_list2,
                                                 skip_self ? nullptr : bins, &nb);
            const std::int32_t* keep = query.scratch.keep.data();
            const double* q = query.scratch.q.data();
            for (std::int32_t m = 0; m < nk; ++m) {
                const std::int32_t j = index[p0 + keep[m]];
                if (skip_self && j == i) continue;
                append_neighbor(rows, j, cap, nl.neighbors, s, ii + 1, na);
                if (bins != nullptr && nb < 0) bins->count(q[m]);
            }
            for (std::int32_t m = 0; m < nb; ++m) bins->counts[query.scratch.bins[m]] += 1.0;
        });
        row_begin[i] = static_cast<std::int32_t>(begin);
        row_len[i] = static_cast<std::int32_t>(rows.size() - begin);
    }
    size_final_list(nl.neighbors, rows.size(), rows, s);
    std::int32_t pos = 0;
    for (std::size_t i = 0; i < na; ++i) {
        std::copy(rows.begin() + row_begin[i], rows.begin() + row_begin[i] + row_len[i], nl.neighbors.begin() + pos);
        pos += row_len[i];
        nl.offsets[i + 1] = pos;
    }
}


// With A and B the same atoms at identical reference coordinates the search
// is symmetric bit for bit (the difference of j and i is the negated
// difference of i and j, and every search depends on it only through
// magnitudes and products of pairs of components), and so are the visited
// cells. Each unordered pair is then evaluated once, from the atom that comes
// first in cell order, and entered into both rows.
template <int D, class Grid>
void grid_query_symmetric(NeighborList& nl, const RebuildSetup& s, const BatchSearch<D>& search,
                          const bool* periodic, const Grid& g, const PairBins* bins) {
    CellQuery<D, Grid> query(g, nl);
    const std::int32_t* start = query.order.start.data();
    const std::int32_t* index = query.order.index.data();
    const std::uint64_t cap = list_entry_cap(s);

    const std::int32_t na = nl.NA;
    ListVector& pairs = nl.scratch;  // (i, j) per found pair
    pairs.clear();
    std::vector<std::int32_t> count(static_cast<std::size_t>(na) + 1, 0);
    for (std::int32_t pi = 0; pi < na; ++pi) {
        const std::int32_t i = index[pi];
        double a[3];
        for (int k = 0; k < D; ++k) a[k] = nl.refA[k][i];
        for_each_near_cell<D>(g, periodic, a, [&](std::int32_t cell) {
            // only partners after atom i in cell order
            const std::int32_t p0 = std::max(start[cell], pi + 1);
            const std::int32_t n = start[cell + 1] - p0;
            if (n <= 0) return;
            std::int32_t nb = -1;
            const std::int32_t nk = query.filter(search, p0, n, a, s.r_list2, bins, &nb);
            const std::int32_t* keep = query.scratch.keep.data();
            const double* q = query.scratch.q.data();
            // one value for both entries of a pair (counts are sums of ones)
            for (std::int32_t m = 0; m < nb; ++m) bins->counts[query.scratch.bins[m]] += 2.0;
            for (std::int32_t m = 0; m < nk; ++m) {
                const std::int32_t j = index[p0 + keep[m]];
                if (bins != nullptr && nb < 0) {
                    bins->count(q[m]);
                    bins->count(q[m]);
                }
                // both rows get an entry
                make_room(pairs, 2, cap, nl.neighbors, s, static_cast<std::uint64_t>(pi) + 1, na);
                pairs.push_back(i);
                pairs.push_back(j);
                ++count[static_cast<std::size_t>(i) + 1];
                ++count[static_cast<std::size_t>(j) + 1];
            }
        });
    }
    for (std::int32_t i = 0; i < na; ++i) count[i + 1] += count[i];
    size_final_list(nl.neighbors, pairs.size(), pairs, s);
    for (std::int32_t i = 0; i <= na; ++i) nl.offsets[i] = count[i];
    for (std::size_t p = 0; p < pairs.size(); p += 2) {
        const std::int32_t i = pairs[p], j = pairs[p + 1];
        nl.neighbors[count[i]++] = j;
        nl.neighbors[count[j]++] = i;
    }
    nl.order.assign(query.order.index.begin(), query.order.index.end());
}

}  // namespace detail

// Rebuilds the list for one frame: A and B point at the frame's (NA, 3) and
// (NB, 3) positions, h at its cell, periodic at its flags per mode axis.
//
// With bins, the frame's histogram is counted from the values the rebuild
// computes for its entries. Every path measures an entry with the search of
// the histogram (the same difference, frame metric and periodic flags) at
// the threshold r_list instead of r_max_eff; both searches are exact below
// their threshold and at least the minimum above it, so below r_max_eff^2
// the two values are the same bits, and the histogram's second pass over the
// list would count exactly the same pairs.
template <class Real>
void rebuild_list(NeighborList& nl, const RebuildSetup& s, const Real* A, const Real* B, const double* h,
                  const bool* periodic, const PairBins* bins = nullptr) {
    const ProjectionMode& mode = s.mode;
    const int dim = mode.dim;
    for (int k = 0; k < 3; ++k) nl.ref_periodic[k] = k < dim && periodic[k];
    for (int r = 0; r < 9; ++r) nl.ref_cell[r] = h[r];
    for (int k = 0; k < dim; ++k) {
        const int ax = mode.axes[k];
        double* ra = nl.refA[k].data();
        double* rb = nl.refB[k].data();
        for (std::int32_t i = 0; i < nl.NA; ++i) ra[i] = static_cast<double>(A[3 * static_cast<std::size_t>(i) + ax]);
        for (std::int32_t j = 0; j < nl.NB; ++j) rb[j] = static_cast<double>(B[3 * static_cast<std::size_t>(j) + ax]);
    }
    nl.neighbors.clear();
    nl.offsets[0] = 0;

    ModeMetric own;
    const ModeMetric* mm = s.static_metric;
    if (mm == nullptr) {
        own = mode_metric(h, mode, s.r_list);
        mm = &own;
    }
    const FrameMetric& f = mm->f;

    // A list certain to outgrow the 32-bit offsets or the chunk's memory is
    // refused before the search, which could otherwise run for minutes first.
    const std::uint64_t certain = detail::certain_entries(nl, s, f, periodic);
    if (certain > list_entry_cap(s)) refuse_list(certain, s);
    // A list expected near its limit is bounded more finely; it is refused
    // only when the bound shows it cannot fit, with the expected size.
    const double expected = detail::density_entries(nl, s, f);
    if (expected > 0.5 * static_cast<double>(list_entry_cap(s))) {
        const std::uint64_t bound = detail::cell_pair_entries(nl, s, f, periodic);
        if (bound > list_entry_cap(s))
            refuse_estimated_list(std::max(bound, expected >= 1.8e19 ? mdcore::kBytesSaturated
                                                                     : static_cast<std::uint64_t>(expected)),
                                  s);
    }

    bool needs_images = false;
    for (int k = 0; k < dim; ++k) needs_images = needs_images || (periodic[k] && f.image[k] > 1);

    bool symmetric = s.same && nl.NA == nl.NB;
    for (int k = 0; k < dim && symmetric; ++k)
        symmetric = nl.NA == 0 ||
                    std::memcmp(nl.refA[k].data(), nl.refB[k].data(), sizeof(double) * nl.refA[k].size()) == 0;

    nl.built_with_grid = false;
    if (!needs_images && dim == 3) {
        CellGrid3D g;
        build_cell_grid_3d(g, nl.NB, nl.refB[0].data(), nl.refB[1].data(), nl.refB[2].data(), mm->m3, s.r_list);
        if (symmetric) detail::grid_query_symmetric<3>(nl, s, BatchSearch<3>(f, periodic, s.r_list, s.lanes), periodic, g, bins);
        else detail::grid_query<3>(nl, s, BatchSearch<3>(f, periodic, s.r_list, s.lanes), periodic, g, bins);
        nl.built_with_grid = true;
    } else if (!needs_images && dim == 2) {
        CellGrid2D g;
        build_cell_grid_2d(g, nl.NB, nl.refB[0].data(), nl.refB[1].data(), mm->m2, s.r_list);
        if (symmetric) detail::grid_query_symmetric<2>(nl, s, BatchSearch<2>(f, periodic, s.r_list, s.lanes), periodic, g, bins);
        else detail::grid_query<2>(nl, s, BatchSearch<2>(f, periodic, s.r_list, s.lanes), periodic, g, bins);
        nl.built_with_grid = true;
    } else {
        nl.order.resize(static_cast<std::size_t>(nl.NA));
        for (std::int32_t i = 0; i < nl.NA; ++i) nl.order[i] = i;
        if (dim == 3) detail::all_pairs<3>(nl, s, PairSearch<3>(f, periodic, s.r_list), bins);
        else if (dim == 2) detail::all_pairs<2>(nl, s, PairSearch<2>(f, periodic, s.r_list), bins);
        else detail::all_pairs<1>(nl, s, PairSearch<1>(f, periodic, s.r_list), bins);
    }
    nl.valid = true;
}

}  // namespace pairhist
