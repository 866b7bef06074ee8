"""Every compiled module on a synthetic trajectory whose answers are known.

An ideal gas of independent random walkers in a periodic cubic box (fixed
seed): each walker starts at a uniform random point and takes Gaussian steps
of standard deviation SIGMA per Cartesian component and frame. For this
system physics fixes what every function must measure:

- g(r) = 1 and S(k) = 1 (no correlation between the walkers);
- F_s(k, t) = exp(-k^2 SIGMA^2 t / 2), so F_s(k, 0) = 1;
- F_d(k, t) = 0 at every lag (no two walkers are correlated), and
  F_d(k, 0) = S(k) - 1 on the same frames and wave vectors;
- MSD(L) = 3 SIGMA^2 L: slope 3 SIGMA^2 per frame, SIGMA^2 per component;
- cMSD(L) equals MSD(L) in expectation (independent walkers, 1/N normalised).

Each section prints the expected value beside the measured one with the
tolerance that the statistics of this run allow (TOL_SE standard errors,
taken from the spread over independent blocks of the trajectory), and the
example exits with status 1 when any value is off by more than that. It
writes one figure (matplotlib, Agg backend) and prints where: every panel
draws the measured curve with one standard error over the same blocks
(F_s(k, t) on its difference panel), beside the value the check expects.

    .venv/bin/python examples/example.py [--output PATH]
"""
import argparse
import os
import sys
from concurrent.futures import ThreadPoolExecutor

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


def standard_error(per_block, weight=None):
    """One standard error of the (weighted) mean over blocks, point by point.

    per_block has the blocks along axis 0; weight (same shape, e.g. frame
    pairs) is each block's share of the full-run value, equal when None.
    Blocks of weight 0 are left out; points held by fewer than two are NaN.
    """
    per_block = np.asarray(per_block, dtype=float)
    weight = np.ones_like(per_block) if weight is None else np.asarray(weight, dtype=float)
    weight = np.where(np.isfinite(per_block), weight, 0.0)
    n = (weight > 0).sum(axis=0)
    with np.errstate(invalid="ignore", divide="ignore"):
        w = weight / weight.sum(axis=0)
        values = np.where(weight > 0, per_block, 0.0)
        mean = (w * values).sum(axis=0)
        var = (w ** 2 * (values - mean) ** 2).sum(axis=0) * n / (n - 1)
    return np.where(n >= 2, np.sqrt(var), np.nan)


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
    per_block, g_blocks = [], []
    for b, e in frame_blocks():
        c, d = pairhist.rdf(start=b, stop=e, **common)
        per_block.append(c[4:].sum() / d[4:].sum())  # r >= 1: enough pairs per bin
        g_blocks.append(c / d)
    r = (np.arange(nbins) + 0.5) * dr
    print(f"  {'r':>6} {'pairs':>9} {'ideal':>10} {'g(r)':>7}")
    for b in range(1, nbins, 3):
        print(f"  {r[b]:>6.3f} {counts[b]:>9.0f} {denom[b]:>10.1f} {g[b]:>7.3f}")
    mean, tol = mean_and_tolerance(per_block)
    check("g(r) over 1 <= r < 4", mean, 1.0, tol)
    return r, g, standard_error(g_blocks)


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
    per_block, S_blocks = [], []
    for b, e in frame_blocks():
        s, c = kshellfac.ssf_shell_static(posA=frac, posB=frac, k_int=k_int, shell_id=shell_id, same=True,
                                          start=b, stop=e, nbins=nbins, n_threads=THREADS)
        per_block.append(s.sum() / c.sum())
        S_blocks.append(s / c)
    k = 2 * np.pi * np.sqrt(np.arange(1, nbins + 1)) / BOX
    print(f"  {'|n|^2':>6} {'|k|':>7} {'samples':>8} {'S(k)':>8}")
    for b in range(nbins):
        print(f"  {b + 1:>6} {k[b]:>7.3f} {k_count[b]:>8} {S[b]:>8.4f}")
    mean, tol = mean_and_tolerance(per_block)
    check("S(k) over all shells", mean, 1.0, tol)
    return k, S, standard_error(S_blocks)


def scatcorr_section(unwrap, frac, cell):
    # One call per block of later frames (those of frame_blocks()): the
    # results of the calls are the blocks of the standard errors and, weighted
    # by their samples, together the curve of the whole run. Each call gets its
    # block and the max_lag frames before it, which hold every frame pair of
    # the lags measured; one call over all frames would pair each later frame
    # with every earlier one, at five times the cost.
    #
    # The lags stop at half a block, so a block's pairs take at most half their
    # origins from the block before: the blocks stay nearly independent and
    # their spread measures the noise. At longer lags they share ever more
    # frames and the band would come out too narrow.
    max_lag = T // N_BLOCKS // 2
    k = 2 * np.pi / BOX
    section(f"scatcorr: F_s(k, t) and F_d(k, t) on |k| = {k:.4f}, lags 0 .. {max_lag}, "
            f"later frames in {N_BLOCKS} blocks")
    q_int, _ = shell_vectors(1)  # the six vectors of |n| = 1
    shell_id = np.zeros(len(q_int), dtype=np.int32)
    window = dict(q_min=0.0, q_max=2 * k, dq_shell=2 * k, nbins=1)  # unused with cell_static

    def one_block(block):
        b, e = block
        w = max(0, b - max_lag)  # the first frame the block's pairs need
        view = [np.ascontiguousarray(a[w:e]) for a in (unwrap, frac, cell)]
        t1_slices = np.array([[b - w, e - w]], dtype=np.int32)
        common = dict(cell=view[2], q_int=q_int, shell_id=shell_id, n_threads=1, t1_slices=t1_slices,
                      cell_static=True, **window)
        fs, samples, pairs = scatcorr.isf_self(posA_unwrap=view[0], **common)
        fd, _, _ = scatcorr.isf_distinct(posA=view[1], posB=view[1], posA_unwrap=view[0], same=True, **common)
        return fs[:max_lag + 1, 0], fd[:max_lag + 1, 0], samples[:max_lag + 1, 0], pairs[:max_lag + 1]

    # The calls release the interpreter lock, so the blocks run side by side.
    with ThreadPoolExecutor(max_workers=THREADS) as pool:
        fs_blocks, fd_blocks, samples, pairs = map(np.array, zip(*pool.map(one_block, frame_blocks())))
    share = samples / samples.sum(axis=0)  # each block's share of the whole run, per lag
    fs = (share * fs_blocks).sum(axis=0)
    fd = (share * fd_blocks).sum(axis=0)
    pairs = pairs.sum(axis=0)
    # F_d(k, 0) against S(k) of kshellfac on the same frames and vectors.
    ssf_sum, k_count = kshellfac.ssf_shell_static(posA=frac, posB=frac, k_int=q_int, shell_id=shell_id, same=True,
                                                  start=0, stop=T, nbins=1, n_threads=THREADS)
    S = ssf_sum[0] / k_count[0]
    theory = np.exp(-(k * SIGMA) ** 2 * np.arange(max_lag + 1) / 2)
    # The standard error of the sample-weighted curve, as printed and drawn:
    # each F_d check is the figure's band widened to TOL_SE standard errors.
    fd_se = standard_error(fd_blocks, samples)
    lags = (1, 5, 20)
    shown = (0,) + lags + (50, max_lag)
    print(f"  {'lag':>6} {'pairs':>7} {'F_s':>8} {'theory':>8} {'F_d':>8}")
    for lag in shown:
        print(f"  {lag:>6} {pairs[lag]:>7} {fs[lag]:>8.4f} {theory[lag]:>8.4f} {fd[lag]:>8.4f}")
    check("F_s(k, 0)", fs[0], 1.0, 1e-12)
    for lag in lags:
        mean, tol = mean_and_tolerance(fs_blocks[:, lag])
        check(f"F_s(k, {lag})", mean, theory[lag], tol)
    check("F_d(k, 0) - (S(k) - 1)", fd[0] - (S - 1.0), 0.0, 1e-9)
    for lag in shown:
        check(f"F_d(k, {lag})", fd[lag], 0.0, TOL_SE * fd_se[lag])
    return dict(t=np.arange(max_lag + 1), fs=fs, fs_se=standard_error(fs_blocks, samples), theory=theory, fd=fd,
                fd_se=fd_se, S_minus_1=S - 1.0)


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
    # Blocks along axis 0 for the standard errors of the figure.
    diag_blocks = np.moveaxis(np.diagonal(msd, axis1=2, axis2=3), 1, 0)  # (n_block, n_lag, 3)
    cmsd_blocks_tr = np.trace(cmsd_blocks, axis1=2, axis2=3).T  # (n_block, n_lag)
    msd_blocks_tr = np.trace(msd, axis1=2, axis2=3).T
    return dict(lags=lags, diag=diag, diag_se=standard_error(diag_blocks),
                cmsd_tr=np.trace(cmsd[1:max_lag + 1], axis1=1, axis2=2), cmsd_tr_se=standard_error(cmsd_blocks_tr),
                msd_tr=msd_blocks_tr.mean(axis=0), n_blocks=len(edges) - 1)


def write_figure(path, rdf, ssf, isf, disp):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    def band(ax, x, y, se, color, label):
        ax.fill_between(x, y - se, y + se, color=color, alpha=0.3, lw=0, label=label)

    se_frames = f"± 1 standard error over {N_BLOCKS} blocks of frames"
    fig, ax = plt.subplots(2, 3, figsize=(15, 8.5))
    legend_at = {ax[0, 0]: "lower right", ax[0, 2]: "lower left"}

    r, g, g_se = rdf
    a = ax[0, 0]
    a.plot(r, g, "o-", color="C0", ms=4, label="g(r) measured")
    band(a, r, g, g_se, "C0", se_frames)
    a.axhline(1.0, color="k", ls="--", label="ideal gas: 1")
    a.axvspan(1.0, r[-1] + (r[1] - r[0]) / 2, color="0.9", zorder=0, label="r range of the printed check")
    a.set(xlabel="r", ylabel="g(r)", title="pairhist.rdf")

    k, S, S_se = ssf
    a = ax[0, 1]
    a.errorbar(k, S, yerr=S_se, fmt="o", color="C0", capsize=3, label=f"S(k) measured {se_frames}")
    a.axhline(1.0, color="k", ls="--", label="ideal gas: 1")
    a.set(xlabel="|k|", ylabel="S(k)", title="kshellfac.ssf_shell_static, shells |n|² = 1 .. 6")

    se_slices = f"± 1 standard error over {N_BLOCKS} blocks of later frames"
    frames = f"all {T} frames"
    t = isf["t"]
    # At this scale the band is thinner than the line: the difference panel shows it.
    a = ax[1, 0]
    a.plot(t, isf["fs"], color="C0", label=f"F_s measured, {frames}\n(band: see the difference panel)")
    a.plot(t, isf["theory"], "k--", label="ideal gas: exp(-k² σ² t / 2)")
    a.set(xlabel="lag t (frames)", ylabel="F_s(k, t)", title=f"scatcorr.isf_self, |k| = 2π/{BOX:g}")

    a = ax[1, 1]
    a.plot(t, isf["fs"] - isf["theory"], color="C0", label="F_s measured - exp(-k² σ² t / 2)")
    band(a, t, isf["fs"] - isf["theory"], isf["fs_se"], "C0", se_slices)
    a.axhline(0.0, color="k", ls="--", label="ideal gas: 0")
    a.set(xlabel="lag t (frames)", ylabel="F_s - theory", title="scatcorr.isf_self: difference from theory")

    a = ax[1, 2]
    a.plot(t, isf["fd"], color="C1", label=f"F_d measured, {frames}")
    band(a, t, isf["fd"], isf["fd_se"], "C1", se_slices)
    a.axhline(0.0, color="k", ls="--", label="ideal gas: 0")
    a.plot([0], [isf["S_minus_1"]], "kD", ms=6, mfc="none",
           label="lag 0: S(k) - 1 of the same frames (kshellfac)")
    a.set(xlabel="lag t (frames)", ylabel="F_d(k, t)", title=f"scatcorr.isf_distinct, |k| = 2π/{BOX:g}")

    # Divided by the ideal-gas value so that the bands of both curves show.
    lags = disp["lags"]
    ideal = SIGMA ** 2 * lags
    a = ax[0, 2]
    for j, name in enumerate(("xx", "yy", "zz")):
        a.plot(lags, disp["diag"][:, j] / ideal, "o-", ms=3, lw=0.8, color=f"C{j}",
               label=f"MSD {name} (tensorblocks)")
        band(a, lags, disp["diag"][:, j] / ideal, disp["diag_se"][:, j] / ideal, f"C{j}", None)
    a.plot(lags, disp["cmsd_tr"] / (3 * ideal), "s-", ms=4, lw=0.8, mfc="none", color="C3",
           label="cMSD trace / 3 (drifttensor)")
    band(a, lags, disp["cmsd_tr"] / (3 * ideal), disp["cmsd_tr_se"] / (3 * ideal), "C3",
         f"bands: ± 1 standard error over {disp['n_blocks']} blocks of origins")
    # The MSD trace lies close to σ² L: a thick coloured line with spaced
    # markers under a thin black one keeps the two apart.
    a.plot(lags, disp["msd_tr"] / (3 * ideal), "D-", color="C4", lw=2.5, ms=5, markevery=(1, 3), zorder=4,
           label="MSD trace / 3: what cMSD must equal")
    a.axhline(1.0, color="k", ls="--", lw=1, zorder=5, label="ideal gas: σ² L")
    a.set(xlabel="lag L (frames)", ylabel="tensor diagonal / (σ² L)", title="tensorblocks / drifttensor")

    for a in ax.flat:
        a.legend(fontsize=7.5, loc=legend_at.get(a, "best"))
    fig.suptitle(f"Ideal gas of {N} random walkers, {T} frames, box {BOX:g}, σ = {SIGMA}")
    # The bands are narrower than what the printed checks accept.
    fig.text(0.5, 0.01, f"Shaded bands and error bars: ± 1 standard error of the mean over the {N_BLOCKS} blocks"
             f" named in each panel.  The printed checks allow ± {TOL_SE:g} standard errors.",
             ha="center", va="bottom", fontsize=10)
    fig.tight_layout(rect=(0, 0.03, 1, 1))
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
