"""Throughput and thread scaling of scatcorr.isf_self / isf_distinct.

Load: T = 200 frames, NA = 1000 atoms, 50 wave vectors in 10 shells, slices
of 10 later frames, static and varying cell. Prints cosine (self) or
sincos + cos (distinct with same=True) terms per frame pair per second per
thread, and the scaling t(1 thread) / t(all cores). With a fixed cell the
distinct A-side sums are formed once per origin, so its figure counts the
terms the per-pair formula stands for, not the calls made.

Slices are dealt to threads cyclically by row, and late slices cost more
(a later frame t1 pairs with t1 + 1 origins). "time order" passes the slices
in time order; "balanced" passes the same slices in an order whose cyclic
deal spreads the work evenly (same results up to the order of the final
additions); its scaling is taken against the single-thread time of the time
order, which does the same work.

    PYTHONPATH=build/dev/lib .venv/bin/python bench/bench_scatcorr.py [--quick]
"""
import itertools
import os
import sys

import numpy as np

import scatcorr as sc
from timing import best_of


def wave_vectors(n_shells=10, per_shell=5):
    groups = {}
    for n in itertools.product(range(-3, 4), repeat=3):
        m = n[0] ** 2 + n[1] ** 2 + n[2] ** 2
        if m:
            groups.setdefault(m, []).append(n)
    q, sid = [], []
    for b, m in enumerate(sorted(groups)[:n_shells]):
        q += groups[m][:per_shell]
        sid += [b] * per_shell
    return np.array(q, np.int32), np.array(sid, np.int32)


def make_load(T, NA, box=10.0, seed=0):
    rng = np.random.default_rng(seed)
    pos = rng.uniform(0, box, size=(1, NA, 3)) + rng.normal(scale=0.1, size=(T, NA, 3)).cumsum(0)
    scale = 1.0 + 0.01 * np.sin(np.arange(T) / 7.0)
    cell_var = np.eye(3)[None] * (box * scale)[:, None, None]
    cell_static = np.tile(np.eye(3) * box, (T, 1, 1))
    return pos, cell_static, cell_var


def balanced_order(slices, work, c):
    """Rows ordered so that dealing row r to thread r mod c evens out the work:
    largest slices first, alternating the direction of each full round."""
    by_work = list(np.argsort(-work, kind="stable"))
    out = [None] * len(slices)
    for j in range(0, len(slices), c):
        chunk = by_work[j:j + c]
        threads = list(range(len(chunk)))
        if (j // c) % 2 and len(chunk) == c:
            threads.reverse()
        for t, s in zip(threads, chunk):
            out[j + t] = slices[s]
    return np.array(out, np.int32)


def main():
    quick = "--quick" in sys.argv
    T, NA = (60, 300) if quick else (200, 1000)
    pos, cell_s, cell_v = make_load(T, NA)
    q, sid = wave_vectors()
    nbins = 10
    k_max = 2 * np.pi * np.sqrt((q.astype(float) ** 2).sum(1)).max() / (10.0 * 0.99)
    dq = k_max / nbins * 1.0001
    slices = np.array([[s, s + 10] for s in range(0, T, 10)], np.int32)
    pairs = T * (T + 1) // 2
    cores = os.cpu_count()
    repeat = 1 if not quick else 2
    work = np.array([sum(t + 1 for t in range(a, min(b, T))) for a, b in slices])
    balanced = balanced_order(slices, work, cores)

    print(f"T={T} NA={NA} NQ={len(q)} shells={nbins} slices={len(slices)} cores={cores}")
    print(f"{'function':<9} {'cell':<8} {'threads':>7} {'time s':>8} {'Mterms/s/thr':>13} {'scaling':>8}")
    for kind, (cell_name, cell, static) in itertools.product(
            ("self", "distinct"), (("static", cell_s, True), ("varying", cell_v, False))):
        frac = (np.einsum("tai,tij->taj", pos, np.linalg.inv(cell)) % 1.0)

        def run(n, sl=slices):
            if kind == "self":
                return sc.isf_self(pos, cell, q, sid, 0.0, k_max, dq, nbins, n, sl, static)
            return sc.isf_distinct(frac, frac, pos, cell, q, sid, 0.0, k_max, dq, nbins, True, n, sl, static)

        kept = run(1)[1].sum() // max(1, pairs)  # wave vectors per frame pair
        per_pair = kept * NA * (1 if kind == "self" else 2)
        terms = pairs * per_pair
        t1 = best_of(lambda: run(1), repeat)
        tn = best_of(lambda: run(cores), repeat)
        tb = best_of(lambda: run(cores, balanced), repeat)
        print(f"{kind:<9} {cell_name:<8} {1:>7} {t1:>8.3f} {terms / t1 / 1e6:>13.1f} {'':>8}")
        print(f"{kind:<9} {cell_name:<8} {cores:>7} {tn:>8.3f} {terms / tn / cores / 1e6:>13.1f} "
              f"{t1 / tn:>7.2f}x  time order")
        print(f"{kind:<9} {cell_name:<8} {cores:>7} {tb:>8.3f} {terms / tb / cores / 1e6:>13.1f} "
              f"{t1 / tb:>7.2f}x  balanced")
    # Cyclic dealing bounds the attainable scaling: total work over the busiest thread's share.
    for name, order in (("time order", slices), ("balanced", balanced)):
        w = np.array([sum(t + 1 for t in range(a, min(b, T))) for a, b in order])
        print(f"scaling bound of the cyclic deal, {name}: {w.sum() / max(w[i::cores].sum() for i in range(cores)):.2f}x"
              f" (0.7 x cores = {0.7 * cores:.1f}x)")


if __name__ == "__main__":
    main()
