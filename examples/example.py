"""Every compiled module on a synthetic trajectory whose answers are known.

An ideal gas of independent random walkers in a periodic cubic box (fixed
seed): each walker starts at a uniform random point and takes Gaussian steps
of standard deviation SIGMA per Cartesian component and frame. For this
system physics fixes what every function must measure:

- g(r) = 1 and S(k) = 1 (no correlation between the walkers);
- F_s(k, t) = exp(-k^2 SIGMA^2 t / 2), so F_s(k, 0) = 1;
- F_d(k, 0) = S(k) - 1 on the same frames and wave vectors;
- MSD(L) = 3 SIGMA^2 L: slope 3 SIGMA^2 per frame, SIGMA^2 per component;
- cMSD(L) equals MSD(L) in expectation (independent walkers, 1/N normalised).

Each section prints the expected value beside the measured one with the
tolerance that the statistics of this run allow (TOL_SE standard errors,
taken from the spread over independent blocks of the trajectory), and the
example exits with status 1 when any value is off by more than that. It
writes one figure (matplotlib, Agg backend) and prints where.

    .venv/bin/python examples/example.py [--output PATH]
"""
import argparse
import os
import sys

import numpy as np

import drifttensor
import kshellfac
import pairhist
import scatcorr
import tensorblocks

T, N, BOX, SIGMA, SEED = 2000, 64, 10.0, 0.3, 7
N_BLOCKS = 10  # independent blocks of frames for the standard errors
TOL_SE = 4.0  # a measured value may be off by at most this many standard errors
THREADS = min(4, os.cpu_count() or 1)
DEFAULT_FIGURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "example", "example.png")

failures = []


def make_trajectory():
    rng = np.random.default_rng(SEED)
    start = rng.uniform(0.0, BOX, size=(1, N, 3))
    steps = rng.normal(scale=SIGMA, size=(T, N, 3))
    steps[0] = 0.0
    unwrap = start + np.cumsum(steps, axis=0)  # unwrapped Cartesian positions
    cell = np.tile(np.eye(3) * BOX, (T, 1, 1))  # rows are the lattice vectors
    frac = unwrap @ np.linalg.inv(cell)  # r = s h, so s = r h^-1
    frac -= np.floor(frac)  # wrapped into [0, 1)
    frac[frac >= 1.0] = 0.0
    return unwrap, frac, cell


def section(title):
    print()
    print(title)
    print("-" * len(title))


def check(label, measured, expected, tolerance):
    ok = abs(measured - expected) <= tolerance
    if not ok:
        failures.append(label)
    print(f"  {label:<34} measured {measured:>11.5g}   expected {expected:>8.5g} +- {tolerance:<8.2g}"
          f" {'ok' if ok else 'OFF'}")


def mean_and_tolerance(per_block):
    """Mean over blocks and TOL_SE standard errors of that mean."""
    per_block = np.asarray(per_block, dtype=float)
    per_block = per_block[np.isfinite(per_block)]
    return per_block.mean(), TOL_SE * per_block.std(ddof=1) / np.sqrt(len(per_block))


def frame_blocks():
    edges = np.linspace(0, T, N_BLOCKS + 1).astype(int)
    return list(zip(edges[:-1], edges[1:]))


def pairhist_section(frac, cell):
    dr, nbins = 0.25, 16  # nbins * dr = 4 < BOX / 2
    section(f"pairhist.rdf: g(r) of the ideal gas, bins of {dr} up to {nbins * dr}")
    common = dict(posA=frac, posB=frac, cell=cell, pbc=np.ones((T, 3), dtype=bool), vol=np.full(T, BOX ** 3),
                  periodic_all=True, cell_static=True, same=True, r_max=nbins * dr, dr=dr, nbins=nbins,
                  mode_int=1, skin=0.5, n_threads=THREADS)
    counts, denom = pairhist.rdf(start=0, stop=T, **common)
    g = counts / denom
    per_block = []
    for b, e in frame_blocks():
        c, d = pairhist.rdf(start=b, stop=e, **common)
        per_block.append(c[4:].sum() / d[4:].sum())  # r >= 1: enough pairs per bin
    r = (np.arange(nbins) + 0.5) * dr
    print(f"  {'r':>6} {'pairs':>9} {'ideal':>10} {'g(r)':>7}")
    for b in range(1, nbins, 3):
        print(f"  {r[b]:>6.3f} {counts[b]:>9.0f} {denom[b]:>10.1f} {g[b]:>7.3f}")
    mean, tol = mean_and_tolerance(per_block)
    check("g(r) over 1 <= r < 4", mean, 1.0, tol)
    return r, g


def shell_vectors(max_n2):
    """Integer triples of the cubic box with 0 < |n|^2 <= max_n2, shell = |n|^2 - 1."""
    m = int(np.floor(np.sqrt(max_n2)))
    a = np.arange(-m, m + 1)
    n = np.stack(np.meshgrid(a, a, a, indexing="ij"), -1).reshape(-1, 3)
    n2 = (n ** 2).sum(axis=1)
    keep = (n2 > 0) & (n2 <= max_n2)
    return n[keep].astype(np.int32), (n2[keep] - 1).astype(np.int32)


def kshellfac_section(frac):
    section("kshellfac.ssf_shell_static: S(k) of the ideal gas on the shells |n|^2 = 1 .. 6")
    k_int, shell_id = shell_vectors(6)
    nbins = 6
    ssf_sum, k_count = kshellfac.ssf_shell_static(posA=frac, posB=frac, k_int=k_int, shell_id=shell_id, same=True,
                                                  start=0, stop=T, nbins=nbins, n_threads=THREADS)
    S = ssf_sum / k_count
    per_block = []
    for b, e in frame_blocks():
        s, c = kshellfac.ssf_shell_static(posA=frac, posB=frac, k_int=k_int, shell_id=shell_id, same=True,
                                          start=b, stop=e, nbins=nbins, n_threads=THREADS)
        per_block.append(s.sum() / c.sum())
    k = 2 * np.pi * np.sqrt(np.arange(1, nbins + 1)) / BOX
    print(f"  {'|n|^2':>6} {'|k|':>7} {'samples':>8} {'S(k)':>8}")
    for b in range(nbins):
        print(f"  {b + 1:>6} {k[b]:>7.3f} {k_count[b]:>8} {S[b]:>8.4f}")
    mean, tol = mean_and_tolerance(per_block)
    check("S(k) over all shells", mean, 1.0, tol)
    return k, S


def scatcorr_section(unwrap, frac, cell):
    t_late = 400  # later frames [0, t_late): every pair of frames within them
    k = 2 * np.pi / BOX
    section(f"scatcorr: F_s(k, t) and F_d(k, t) on |k| = {k:.4f}, later frames [0, {t_late})")
    q_int, _ = shell_vectors(1)  # the six vectors of |n| = 1
    shell_id = np.zeros(len(q_int), dtype=np.int32)
    window = dict(q_min=0.0, q_max=2 * k, dq_shell=2 * k, nbins=1)  # unused with cell_static
    edges = np.linspace(0, t_late, 9).astype(np.int32)
    slices = np.stack([edges[:-1], edges[1:]], axis=1).astype(np.int32)  # each later frame once
    fs, samples, pairs = scatcorr.isf_self(posA_unwrap=unwrap, cell=cell, q_int=q_int, shell_id=shell_id,
                                           n_threads=THREADS, t1_slices=slices, cell_static=True, **window)
    fd, _, _ = scatcorr.isf_distinct(posA=frac, posB=frac, posA_unwrap=unwrap, cell=cell, q_int=q_int,
                                     shell_id=shell_id, same=True, n_threads=THREADS, t1_slices=slices,
                                     cell_static=True, **window)
    # The slices hold disjoint later frames: their separate results are the
    # blocks, nearly independent for lags well below the slice length of 50.
    lags = (1, 5, 20)
    per_slice = np.array([scatcorr.isf_self(posA_unwrap=unwrap, cell=cell, q_int=q_int, shell_id=shell_id,
                                            n_threads=1, t1_slices=slices[i:i + 1], cell_static=True,
                                            **window)[0][list(lags), 0]
                          for i in range(len(slices))])
    # F_d(k, 0) against S(k) of kshellfac on the same frames and vectors.
    ssf_sum, k_count = kshellfac.ssf_shell_static(posA=frac, posB=frac, k_int=q_int, shell_id=shell_id, same=True,
                                                  start=0, stop=t_late, nbins=1, n_threads=THREADS)
    S = ssf_sum[0] / k_count[0]
    theory = np.exp(-(k * SIGMA) ** 2 * np.arange(T) / 2)
    print(f"  {'lag':>6} {'pairs':>7} {'F_s':>8} {'theory':>8} {'F_d':>8}")
    for lag in (0,) + lags + (50, 100, 200):
        print(f"  {lag:>6} {pairs[lag]:>7} {fs[lag, 0]:>8.4f} {theory[lag]:>8.4f} {fd[lag, 0]:>8.4f}")
    check("F_s(k, 0)", fs[0, 0], 1.0, 1e-12)
    for j, lag in enumerate(lags):
        mean, tol = mean_and_tolerance(per_slice[:, j])
        check(f"F_s(k, {lag})", mean, theory[lag], tol)
    check("F_d(k, 0) - (S(k) - 1)", fd[0, 0] - (S - 1.0), 0.0, 1e-9)
    return np.arange(t_late), fs[:t_late, 0], fd[:t_late, 0], theory[:t_late]


def displacement_section(unwrap):
    max_lag = 20
    section(f"drifttensor / tensorblocks: MSD and cMSD tensors, lags 1 .. {max_lag}")
    sum_pos = unwrap.sum(axis=1)
    cmsd = drifttensor.cmsd_tensor_sumpos(sum_pos=sum_pos, N_sel=N, n_threads=THREADS)  # (T, 3, 3)
    # The same curve assembled from partial sums over four slices of later frames.
    cuts = np.linspace(0, T, 5).astype(int)
    total = np.zeros((T, 3, 3))
    for a, b in zip(cuts[:-1], cuts[1:]):
        part = drifttensor.cmsd_t1_partial_sumpos(sum_pos=sum_pos, start_t1=int(a), stop_t1=int(b))
        total[:len(part)] += part
    lag = np.arange(1, T)
    assembled = total[1:] / (N * (T - lag))[:, None, None]
    check("partial sums vs cmsd_tensor_sumpos", float(np.abs(assembled - cmsd[1:]).max()), 0.0, 1e-9)

    lags = np.arange(1, max_lag + 1, dtype=np.int64)
    edges = np.linspace(0, T - max_lag, N_BLOCKS + 1).astype(np.int64)  # blocks of time origins
    msd = tensorblocks.msd_block_tensor(pos=unwrap, lags=lags, edges=edges)  # (n_lag, n_block, 3, 3)
    cmsd_blocks = tensorblocks.cmsd_block_tensor_sumpos(sum_pos=sum_pos, N_sel=N, lags=lags, edges=edges)

    def slopes(tensors):
        # Least-squares slope through the origin of the trace, per block.
        tr = np.trace(tensors, axis1=2, axis2=3)  # (n_lag, n_block)
        return (lags[:, None] * tr).sum(axis=0) / (lags ** 2).sum()

    msd_slope, cmsd_slope = slopes(msd), slopes(cmsd_blocks)
    diag = msd.mean(axis=1)[:, [0, 1, 2], [0, 1, 2]]  # (n_lag, 3): xx, yy, zz
    print(f"  {'lag':>6} {'MSD_xx':>8} {'MSD_yy':>8} {'MSD_zz':>8} {'sigma^2 L':>10} {'tr cMSD':>8} {'3 sigma^2 L':>11}")
    for L in (1, 5, 10, 20):
        print(f"  {L:>6} {diag[L - 1, 0]:>8.4f} {diag[L - 1, 1]:>8.4f} {diag[L - 1, 2]:>8.4f} {SIGMA ** 2 * L:>10.4f}"
              f" {np.trace(cmsd[L]):>8.4f} {3 * SIGMA ** 2 * L:>11.4f}")
    mean, tol = mean_and_tolerance(msd_slope)
    check("MSD slope per frame", mean, 3 * SIGMA ** 2, tol)
    mean, tol = mean_and_tolerance(cmsd_slope - msd_slope)
    check("cMSD slope - MSD slope", mean, 0.0, tol)
    return lags, diag, np.trace(cmsd[1:max_lag + 1], axis1=1, axis2=2)


def write_figure(path, rdf, ssf, isf, disp):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(2, 2, figsize=(10, 7.5))
    r, g = rdf
    ax[0, 0].plot(r, g, "o-", label="measured")
    ax[0, 0].axhline(1.0, color="k", ls="--", label="ideal gas: 1")
    ax[0, 0].set(xlabel="r", ylabel="g(r)", title="pairhist.rdf", ylim=(0, 1.5))
    k, S = ssf
    ax[0, 1].plot(k, S, "o-", label="measured")
    ax[0, 1].axhline(1.0, color="k", ls="--", label="ideal gas: 1")
    ax[0, 1].set(xlabel="|k|", ylabel="S(k)", title="kshellfac.ssf_shell_static", ylim=(0, 1.5))
    t, fs, fd, theory = isf
    ax[1, 0].plot(t, fs, label="F_s measured")
    ax[1, 0].plot(t, theory, "k--", label="exp(-k² σ² t / 2)")
    ax[1, 0].plot(t, fd, label="F_d measured (ideal gas: S - 1 at 0, then 0)")
    ax[1, 0].axhline(0.0, color="grey", lw=0.5)
    ax[1, 0].set(xlabel="lag t (frames)", ylabel="F(k, t)", title=f"scatcorr, |k| = 2π/{BOX:g}")
    lags, diag, cmsd_tr = disp
    for j, name in enumerate(("xx", "yy", "zz")):
        ax[1, 1].plot(lags, diag[:, j], "o", ms=3, label=f"MSD {name}")
    ax[1, 1].plot(lags, cmsd_tr / 3, "s", ms=3, mfc="none", label="cMSD trace / 3")
    ax[1, 1].plot(lags, SIGMA ** 2 * lags, "k--", label="σ² L")
    ax[1, 1].set(xlabel="lag L (frames)", ylabel="tensor diagonal", title="tensorblocks / drifttensor")
    for a in ax.flat:
        a.legend(fontsize=8)
    fig.suptitle(f"Ideal gas of {N} random walkers, {T} frames, box {BOX:g}, σ = {SIGMA}")
    fig.tight_layout()
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=DEFAULT_FIGURE, help="where to write the figure (PNG)")
    args = parser.parse_args()

    unwrap, frac, cell = make_trajectory()
    print(f"synthetic trajectory: T={T} frames, N={N} walkers, box={BOX}, step sigma={SIGMA}, seed={SEED}")
    print(f"tolerances: {TOL_SE:g} standard errors over {N_BLOCKS} blocks unless stated")
    rdf = pairhist_section(frac, cell)
    ssf = kshellfac_section(frac)
    isf = scatcorr_section(unwrap, frac, cell)
    disp = displacement_section(unwrap)

    path = os.path.normpath(args.output)
    write_figure(path, rdf, ssf, isf, disp)
    print()
    print(f"figure written to {path}")
    if failures:
        print(f"{len(failures)} value(s) off: {', '.join(failures)}")
        return 1
    print("every measured value agrees with the expected one")
    return 0


if __name__ == "__main__":
    sys.exit(main())
