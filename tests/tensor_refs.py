"""Plain-Python references shared by the displacement-tensor tests."""
import numpy as np


def ref_sum_positions(pos):
    """Per-frame sums over atoms in index order, in double."""
    T, N, _ = pos.shape
    out = np.empty((T, 3))
    for t in range(T):
        acc = [0.0, 0.0, 0.0]
        for a in range(N):
            for c in range(3):
                acc[c] += float(pos[t, a, c])
        out[t] = acc
    return out
