"""Throughput of pairhist.rdf on a liquid-like triclinic system.

NA = NB = 20000 atoms, about 100 B atoms within r_max of each A atom, 20
frames of small displacements, mode 1, same=True, skin = 0.3 r_max; float32
and float64, one thread and all cores. Prints frames per second and listed
pairs per second per thread.
"""
import os

# NumPy's BLAS threads keep spinning after the set-up's matrix products and
# would compete with the kernel's workers.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import pairhist  # noqa: E402
from timing import best_of  # noqa: E402

N = 20000
T = 20
R_MAX = 1.0
NBINS = 100
NEIGHBOURS = 100  # B atoms within r_max
SKIN = 0.3 * R_MAX


def system(seed=0, T=T):
    rng = np.random.default_rng(seed)
    shape = np.array([[1.0, 0.0, 0.0], [0.3, 0.95, 0.0], [0.2, 0.25, 0.9]])
    density = NEIGHBOURS / (4.0 / 3.0 * np.pi * R_MAX**3)
    a = (N / density / np.linalg.det(shape)) ** (1.0 / 3.0)
    h = a * shape
    frac = np.empty((T, N, 3))
    frac[0] = rng.random((N, 3))
    hinv = np.linalg.inv(h)
    for t in range(1, T):
        step = 0.01 * R_MAX * rng.standard_normal((N, 3)) @ hinv  # Cartesian 0.01 r_max per axis
        frac[t] = np.mod(frac[t - 1] + step, 1.0)
        frac[t][frac[t] >= 1.0] = 0.0
    cell = np.repeat(h[None], T, axis=0)
    vol = np.full(T, abs(np.linalg.det(h)))
    return frac, cell, vol


def run(pos, cell, vol, n_threads, r_max=R_MAX, nbins=NBINS, skin=SKIN):
    pbc = np.ones((len(pos), 3), bool)
    return pairhist.rdf(pos, pos, cell, pbc, vol, True, False, True, 0, len(pos), r_max, r_max / nbins, nbins, 1,
                        skin, n_threads)


def table(frac, cell, vol, listed, dtypes):
    cores = os.cpu_count()
    T = len(frac)
    print(f"{'frames':>6} {'dtype':>8} {'threads':>7} {'seconds':>8} {'frames/s':>9} {'pairs/s/thread':>15} "
          f"{'speed-up':>8}")
    for dtype in dtypes:
        pos = frac.astype(dtype)
        base = None
        for n in (1, cores):
            best = best_of(lambda: run(pos, cell, vol, n), 2)
            base = base or best
            print(f"{T:>6} {np.dtype(dtype).name:>8} {n:>7} {best:8.3f} {T / best:9.1f} "
                  f"{listed * T / best / n:15.3e} {base / best:8.2f}")


def main():
    frac, cell, vol = system()
    cores = os.cpu_count()
    # entries of one list: ordered pairs within r_list at frame 0
    r_list = R_MAX + SKIN
    listed = run(frac[:1], cell[:1], vol[:1], 1, r_max=r_list, nbins=130, skin=0.0)[0].sum()
    print(f"N = {N}, T = {T}, r_max = {R_MAX}, skin = {SKIN}, listed pairs per frame = {listed:.0f} "
          f"({listed / N:.1f} per atom), cores = {cores}")
    table(frac, cell, vol, listed, (np.float32, np.float64))
    # Every chunk rebuilds its list on its first frame, so short chunks pay
    # that cost more often; a longer run shows the scaling without it.
    frac, cell, vol = system(T=4 * T)
    table(frac, cell, vol, listed, (np.float64,))


if __name__ == "__main__":
    main()
