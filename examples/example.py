"""Analyses a small synthetic trajectory with every compiled module.

Random walkers in a periodic cubic box (fixed seed): unwrapped Cartesian
positions for the displacement tensors, fractional coordinates for the
structural functions.
"""
import os

import numpy as np

import drifttensor
import kshellfac
import pairhist
import scatcorr
import tensorblocks


def make_trajectory(T=200, N=64, box=10.0, step=0.15, seed=7):
    rng = np.random.default_rng(seed)
    start = rng.uniform(0.0, box, size=(1, N, 3))
    pos = start + np.cumsum(rng.normal(scale=step, size=(T, N, 3)), axis=0)
    pos[0] = start[0]
    frac = np.mod(pos / box, 1.0)
    frac[frac >= 1.0] = 0.0
    cell = np.tile(np.eye(3) * box, (T, 1, 1))
    return {"pos": pos, "frac": frac, "cell": cell, "box": box, "T": T, "N": N}


def section(title):
    print()
    print(title)
    print("-" * len(title))


def drifttensor_section(traj):
    section("drifttensor: collective MSD, trace of C(L)")
    sum_pos = traj["pos"].sum(axis=1)
    curve = drifttensor.cmsd_tensor_sumpos(sum_pos, traj["N"], 4)
    print(f"{'lag':>6} {'tr C(L)':>12}")
    for lag in (1, 5, 10, 25, 50, 100):
        print(f"{lag:>6} {np.trace(curve[lag]):>12.5f}")


def pairhist_section(traj):
    section("pairhist: radial distribution function g(r), A = B = all atoms")
    T, box = traj["T"], traj["box"]
    vol = np.full(T, box ** 3)
    pbc = np.ones((T, 3), bool)
    dr, nbins = 0.25, 16  # r_max = 4 < box / 2
    counts, denom = pairhist.rdf(traj["frac"], traj["frac"], traj["cell"], pbc, vol, True, True, True,
                                 0, T, dr * nbins, dr, nbins, 1, 0.5, n_threads=os.cpu_count())
    print(f"{'r':>6} {'pairs':>8} {'ideal':>9} {'g(r)':>7}")
    for b in range(1, nbins, 3):
        print(f"{(b + 0.5) * dr:>6.3f} {counts[b]:>8.0f} {denom[b]:>9.2f} {counts[b] / denom[b]:>7.3f}")


def kshellfac_section(traj):
    section("kshellfac: static structure factor S(k), A = B = all atoms")
    r = np.arange(-3, 4)
    n = np.stack(np.meshgrid(r, r, r, indexing="ij"), -1).reshape(-1, 3)
    m2 = (n ** 2).sum(axis=1)
    keep = (m2 > 0) & (m2 <= 6)  # shells |n|^2 = 1..6 of the cubic box
    n, shell = n[keep].astype(np.int32), m2[keep].astype(np.int32)
    frac = traj["frac"]
    ssf, count = kshellfac.ssf_shell_static(frac, frac, n, shell, True, 0, traj["T"], 7,
                                            n_threads=os.cpu_count())
    print(f"{'|n|^2':>6} {'|k|':>7} {'samples':>8} {'S(k)':>8}")
    for b in np.nonzero(count)[0]:
        k = 2 * np.pi * np.sqrt(b) / traj["box"]
        print(f"{b:>6} {k:>7.3f} {count[b]:>8} {ssf[b] / count[b]:>8.4f}")


def scatcorr_section(traj):
    k = 2 * np.pi / traj["box"]
    section(f"scatcorr: F_s(k, t) and F_d(k, t) on the shell |k| = {k:.3f}")
    n = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [-1, 0, 0], [0, -1, 0], [0, 0, -1]], np.int32)
    shell = np.zeros(len(n), np.int32)
    T = traj["T"]
    slices = np.array([[s, s + 20] for s in range(0, T, 20)], np.int32)
    threads = os.cpu_count()
    fs, samples, _ = scatcorr.isf_self(traj["pos"], traj["cell"], n, shell, 0.0, 1.0, 1.0, 1,
                                       threads, slices, True)
    fd, _, _ = scatcorr.isf_distinct(traj["frac"], traj["frac"], traj["pos"], traj["cell"], n, shell,
                                     0.0, 1.0, 1.0, 1, True, threads, slices, True)
    print(f"{'lag':>6} {'samples':>8} {'F_s':>8} {'F_d':>8}")
    for lag in (0, 1, 5, 10, 25, 50, 100):
        print(f"{lag:>6} {samples[lag, 0]:>8} {fs[lag, 0]:>8.4f} {fd[lag, 0]:>8.4f}")


def tensorblocks_section(traj):
    section("tensorblocks: MSD / cMSD trace over blocks of time origins")
    T = traj["T"]
    lags = np.array([1, T // 10, T // 4], dtype=np.int64)
    origin_count = T - int(lags.max())
    n_block = 4
    edges = np.linspace(0, origin_count, n_block + 1).astype(np.int64)
    msd = np.trace(tensorblocks.msd_block_tensor(traj["pos"], lags, edges), axis1=2, axis2=3)
    cmsd = np.trace(tensorblocks.cmsd_block_tensor(traj["pos"], lags, edges), axis1=2, axis2=3)
    print(f"{'lag':>6} {'MSD mean':>10} {'MSD spread':>11} {'cMSD mean':>10}")
    for lag, m, c in zip(lags, msd, cmsd):
        print(f"{lag:>6} {m.mean():>10.4f} {m.std(ddof=1):>11.4f} {c.mean():>10.4f}")


def main():
    traj = make_trajectory()
    print(f"synthetic trajectory: T={traj['T']} frames, N={traj['N']} atoms, box={traj['box']}")
    pairhist_section(traj)
    kshellfac_section(traj)
    scatcorr_section(traj)
    drifttensor_section(traj)
    tensorblocks_section(traj)


if __name__ == "__main__":
    main()
