"""Throughput of the shell structure-factor kernels.

NA = NB = 4000 atoms, 500 wave vectors, 50 frames; same False and True;
n_threads = 1 and all cores. Prints atom x wave-vector terms per second per
thread and the threaded scaling (speed-up over one thread). Then, on one
thread, same=False with B the same atoms as A (the same array, and an equal
copy) against same=True on A.
"""
import os

import numpy as np

import kshellfac
from timing import best_of

T, NA, NB, NK = 50, 4000, 4000, 500
BOX = 20.0


def main():
    rng = np.random.default_rng(0)
    A = rng.random((T, NA, 3))
    B = rng.random((T, NB, 3))
    cell = np.tile(np.eye(3) * BOX, (T, 1, 1))
    n = rng.integers(-6, 7, size=(NK, 3)).astype(np.int32)
    n[np.all(n == 0, axis=1)] = (1, 0, 0)
    kmag = 2 * np.pi * np.linalg.norm(n, axis=1) / BOX
    nbins = 40
    dk = (kmag.max() + 1e-6) / nbins
    sid = np.minimum((kmag / dk).astype(np.int32), nbins - 1)
    cores = os.cpu_count()

    calls = {
        "static": lambda same, nt, b=B: kshellfac.ssf_shell_static(A, b, n, sid, same, 0, T, nbins, nt),
        "varcell": lambda same, nt, b=B: kshellfac.ssf_shell_varcell(A, b, cell, n, 0.0, np.inf, dk, same, 0, T,
                                                                     nbins, nt),
    }
    print(f"T={T} NA={NA} NB={NB} NK={NK} cores={cores}")
    print(f"{'kernel':8s} {'same':5s} {'threads':>7s} {'time[s]':>8s} {'terms/s/thread':>15s} {'scaling':>8s}")
    for name, call in calls.items():
        for same in (False, True):
            terms = T * NK * (NA if same else NA + NB)
            t1 = best_of(lambda: call(same, 1), 2)
            tn = best_of(lambda: call(same, cores), 3)
            r1, rn = call(same, 1), call(same, cores)
            assert np.array_equal(r1[1], rn[1]) and np.allclose(r1[0], rn[0], rtol=1e-12)
            print(f"{name:8s} {str(same):5s} {1:7d} {t1:8.3f} {terms / t1:15.3e} {1.0:8.2f}")
            print(f"{name:8s} {str(same):5s} {cores:7d} {tn:8.3f} {terms / tn / cores:15.3e} {t1 / tn:8.2f}"
                  f"  (>= {0.7 * cores:.1f} wanted)")

    A_copy = A.copy()
    print("A = B, 1 thread: same=False against same=True")
    for name, call in calls.items():
        t_true = best_of(lambda: call(True, 1, A), 3)
        for label, b in (("same array", A), ("equal copy", A_copy)):
            t = best_of(lambda: call(False, 1, b), 3)
            print(f"{name:8s} {label:10s} {t:8.3f} s vs {t_true:8.3f} s = {t / t_true:5.2f}x  (<= 1.10 wanted)")


if __name__ == "__main__":
    main()
