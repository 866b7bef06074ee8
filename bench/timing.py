"""Shared timing helper of the benchmark scripts."""
import time


def best_of(fn, repeat=3):
    """Shortest wall time of `repeat` calls of fn(), in seconds."""
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    return best
