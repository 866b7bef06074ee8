"""Throughput of pairhist.rdf on liquid-like triclinic systems.

Two cases, NA = NB = 20000 atoms (same=True, mode 1), about 100 B atoms
within r_max of each A atom, skin = 0.3 r_max:

- reuse: a sheared triclinic cell, 20 frames (and 80, float64 only) of
  small displacements, so the list built on a chunk's first frame serves its
  other frames;
- rebuild: a rhombic-dodecahedron cell and 10 independent random
  configurations, as in trajectories saved picoseconds apart: every frame
  rebuilds its list.

float32 and float64, one thread and all cores. Prints the best of a few
runs, frames per second and nanoseconds per counted pair and thread.
  python bench/bench_pairhist.py [reuse|rebuild ...]
"""
import os
import sys

# NumPy's BLAS threads keep spinning after the set-up's matrix products and
# would compete with the kernel's workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import pairhist  # noqa: E402
from timing import best_of  # noqa: E402

N = 20000
R_MAX = 1.0
NBINS = 100
NEIGHBOURS = 100  # B atoms within r_max
SKIN = 0.3 * R_MAX
SHEARED = np.array([[1.0, 0.0, 0.0], [0.3, 0.95, 0.0], [0.2, 0.25, 0.9]])
RHOMBIC_DODECAHEDRON = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.5, 0.5, 0.5 * np.sqrt(2.0)]])


def cell_of(shape):
    density = NEIGHBOURS / (4.0 / 3.0 * np.pi * R_MAX**3)
    return (N / density / np.linalg.det(shape)) ** (1.0 / 3.0) * shape


def reuse_system(T=20, seed=0):
    rng = np.random.default_rng(seed)
    h = cell_of(SHEARED)
    frac = np.empty((T, N, 3))
    frac[0] = rng.random((N, 3))
    hinv = np.linalg.inv(h)
    for t in range(1, T):
        step = 0.01 * R_MAX * rng.standard_normal((N, 3)) @ hinv  # Cartesian 0.01 r_max per axis
        frac[t] = np.mod(frac[t - 1] + step, 1.0)
        frac[t][frac[t] >= 1.0] = 0.0
    return frac, np.repeat(h[None], T, axis=0), np.full(T, abs(np.linalg.det(h)))


def rebuild_system(T=10, seed=1):
    rng = np.random.default_rng(seed)
    h = cell_of(RHOMBIC_DODECAHEDRON)
    frac = rng.random((T, N, 3))
    return frac, np.repeat(h[None], T, axis=0), np.full(T, abs(np.linalg.det(h)))


def run(pos, cell, vol, n_threads, r_max=R_MAX, nbins=NBINS, skin=SKIN):
    pbc = np.ones((len(pos), 3), bool)
    return pairhist.rdf(pos, pos, cell, pbc, vol, True, False, True, 0, len(pos), r_max, r_max / nbins, nbins, 1,
                        skin, n_threads)


def table(name, frac, cell, vol, dtypes=(np.float32, np.float64), repeat=3):
    cores = os.cpu_count()
    T = len(frac)
    counted = run(frac, cell, vol, 1)[0].sum() / T  # ordered pairs within r_max per frame
    print(f"{name}: N = {N}, T = {T}, r_max = {R_MAX}, skin = {SKIN}, counted pairs per frame = {counted:.0f}")
    print(f"{'case':>8} {'dtype':>8} {'threads':>7} {'seconds':>8} {'frames/s':>9} {'ns/pair/thread':>15}")
    for dtype in dtypes:
        pos = frac.astype(dtype)
        for n in (1, cores):
            best = best_of(lambda: run(pos, cell, vol, n), repeat)
            print(f"{name:>8} {np.dtype(dtype).name:>8} {n:>7} {best:8.3f} {T / best:9.1f} "
                  f"{best * n / (counted * T) * 1e9:15.2f}")


def main(cases):
    if "reuse" in cases:
        table("reuse", *reuse_system())
        # Every chunk rebuilds its list on its first frame, so short chunks
        # pay that cost more often; a longer run shows the scaling without it.
        table("reuse-80", *reuse_system(T=80), dtypes=(np.float64,))
    if "rebuild" in cases:
        table("rebuild", *rebuild_system())


if __name__ == "__main__":
    main(sys.argv[1:] or ["reuse", "rebuild"])
