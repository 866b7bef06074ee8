"""Throughput of msd_block_tensor: atom-origin terms per second (one thread)."""

import numpy as np

import tensorblocks as tb
from timing import best_of


def main():
    T, N, n_block = 2_000, 1_000, 10
    rng = np.random.default_rng(1)
    pos = rng.normal(scale=0.1, size=(T, N, 3)).cumsum(axis=0)
    # Spread lags: every later frame comes from outside the private caches.
    lags = np.linspace(25, 500, 20).astype(np.int64)
    origin_count = T - int(lags.max())
    edges = np.linspace(0, origin_count, n_block + 1).astype(np.int64)
    terms = len(lags) * int(edges[-1] - edges[0]) * N
    print(f"msd_block_tensor  T={T} N={N} lags={len(lags)} ({lags[0]}..{lags[-1]}) blocks={n_block}  "
          f"atom-origin terms={terms:.3e}")
    ref = tb.msd_block_tensor(pos, lags, edges)
    for name, p in (("float64", pos), ("float32", pos.astype(np.float32))):
        if p.dtype == np.float32:
            ref32 = tb.msd_block_tensor(p, lags, edges)
            assert np.array_equal(ref32, tb.msd_block_tensor(p.astype(np.float64), lags, edges))
        sec = best_of(lambda: tb.msd_block_tensor(p, lags, edges))
        print(f"  {name}  {sec * 1e3:8.1f} ms  {terms / sec:.3e} terms/s")
    S = pos.sum(axis=1)
    sec = best_of(lambda: tb.cmsd_block_tensor_sumpos(S, N, lags, edges))
    print(f"cmsd_block_tensor_sumpos  {sec * 1e3:8.3f} ms  {len(lags) * origin_count / sec:.3e} origin terms/s")
    sec = best_of(lambda: tb.cmsd_block_tensor(pos, lags, edges))
    print(f"cmsd_block_tensor (incl. summation)  {sec * 1e3:8.1f} ms")
    assert ref.shape == (len(lags), n_block, 3, 3)
    # Dense lags 1..20: the frames of neighbouring lags are shared in cache.
    dense = np.arange(1, 21, dtype=np.int64)
    edges = np.linspace(0, T - 20, n_block + 1).astype(np.int64)
    terms = len(dense) * int(edges[-1]) * N
    sec = best_of(lambda: tb.msd_block_tensor(pos, dense, edges))
    print(f"msd_block_tensor  lags=1..20  float64  {sec * 1e3:8.1f} ms  {terms / sec:.3e} terms/s")


if __name__ == "__main__":
    main()
