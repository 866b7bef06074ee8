"""Throughput of cmsd_tensor_sumpos: origin pairs per second per thread."""
import os

import numpy as np

import drifttensor as dt
from timing import best_of


def main():
    T = 20_000
    rng = np.random.default_rng(1)
    sum_pos = rng.normal(size=(T, 3)).cumsum(axis=0)
    pairs = T * (T - 1) / 2
    ref = None
    print(f"cmsd_tensor_sumpos  T={T}  float64  origin pairs={pairs:.3e}")
    for n in sorted({1, os.cpu_count() or 1}):
        out = dt.cmsd_tensor_sumpos(sum_pos, 100, n)
        if ref is None:
            ref = out
        assert np.array_equal(out, ref), "result depends on n_threads"
        sec = best_of(lambda: dt.cmsd_tensor_sumpos(sum_pos, 100, n))
        print(f"  n_threads={n:3d}  {sec * 1e3:9.1f} ms  {pairs / sec:.3e} pairs/s  "
              f"{pairs / sec / n:.3e} pairs/s/thread")


if __name__ == "__main__":
    main()
