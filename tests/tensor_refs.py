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


def full(xx, yy, zz, xy, xz, yz):
    return [[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]]


def ref_sums(pairs):
    """Six sums of d d^T over (later, earlier) coordinate triples, in order."""
    xx = yy = zz = xy = xz = yz = 0.0
    for p1, p0 in pairs:
        dx = float(p1[0]) - float(p0[0])
        dy = float(p1[1]) - float(p0[1])
        dz = float(p1[2]) - float(p0[2])
        xx += dx * dx
        yy += dy * dy
        zz += dz * dz
        xy += dx * dy
        xz += dx * dz
        yz += dy * dz
    return xx, yy, zz, xy, xz, yz
