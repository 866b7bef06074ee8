import importlib
import itertools
import os
import re
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import pairhist
from memory_limits import AVAILABLE, check_sweep, limit_sweep, run_python
from process_limits import call_without_threads
from sanitizer import LIMIT_KINDS, needs_rlimit_as

MODES = {
    1: (0, 1, 2),
    2: (0, 1),
    3: (0, 2),
    4: (1, 2),
    5: (0,),
    6: (1,),
    7: (2,),
}

L = 10.0
CELLS = {
    "ortho": np.diag([L, 1.1 * L, 0.9 * L]),
    "tilted": np.array([[L, 0.0, 0.0], [0.8 * L, 0.6 * L, 0.0], [-0.7 * L, 0.5 * L, 0.6 * L]]),
}


# ---------------------------------------------------------------- reference


def recip_norms(h, axes):
    rows = h[list(axes)]
    G = rows @ rows.T
    return np.linalg.norm(np.linalg.inv(G) @ rows, axis=1)


def measure_of(h, vol_t, axes):
    rows = h[list(axes)]
    if len(axes) == 3:
        return vol_t
    if len(axes) == 2:
        return np.linalg.norm(np.cross(rows[0], rows[1]))
    return np.linalg.norm(rows[0])


def shell_table(nbins, dr, dim):
    r1 = np.arange(1, nbins + 1) * dr
    r0 = np.arange(nbins) * dr
    if dim == 3:
        return 4.0 * np.pi / 3.0 * (r1**3 - r0**3)
    if dim == 2:
        return np.pi * (r1**2 - r0**2)
    return np.full(nbins, 2.0 * dr)


def brute_rdf(posA, posB, cell, pbc, vol, periodic_all, cell_static, same, start, stop, dr, nbins, mode):
    """All pairs, all lattice images (Cartesian distances), per the histogram's definition."""
    axes = MODES[mode]
    dim = len(axes)
    T = len(posA)
    b, e = max(start, 0), min(stop, T)
    r_max_eff = dr * nbins
    counts = np.zeros(nbins)
    denoms = np.zeros(nbins)
    shell = shell_table(nbins, dr, dim)
    NA, NB = posA.shape[1], posB.shape[1]
    nb_eff = max(NB - (1.0 if same else 0.0), 0.0)
    if cell_static:
        denoms = shell * (nb_eff / measure_of(cell[b], vol[b], axes) * NA) * (e - b)
    for t in range(b, e):
        h = cell[b] if cell_static else cell[t]
        if not cell_static:
            m = measure_of(h, vol[t], axes)
            if not m > 0:
                continue
            denoms = denoms + shell * (nb_eff / m * NA)
        rows = h[list(axes)]
        flags = [periodic_all or bool(pbc[t, a]) for a in axes]
        rn = recip_norms(h, axes)
        ranges = [range(-int(np.ceil(1 + r_max_eff * rn[k])), int(np.ceil(1 + r_max_eff * rn[k])) + 1)
                  if flags[k] else [0] for k in range(dim)]
        shifts = np.array(list(itertools.product(*ranges)), dtype=float)
        ds = posB[t][:, axes].astype(float)[None, :, :] - posA[t][:, axes].astype(float)[:, None, :]
        best = np.full(ds.shape[:2], np.inf)
        for n in shifts:
            r = (ds - n) @ rows
            best = np.minimum(best, np.einsum("ijk,ijk->ij", r, r))
        if same and NA == NB:
            best[np.arange(NA), np.arange(NA)] = np.inf
        d = np.sqrt(best)
        d = d[d < r_max_eff]
        counts += np.bincount(np.floor(d / dr).astype(int), minlength=nbins)[:nbins]
    return counts, denoms


# ---------------------------------------------------------------- fixtures


def wrap(s):
    s = np.mod(s, 1.0)
    s[s >= 1.0] -= 1.0
    return s


def call(posA, posB, cell, pbc, vol, **kw):
    args = dict(periodic_all=True, cell_static=False, same=False, start=0, stop=len(posA), r_max=1.0,
                dr=0.1, nbins=10, mode_int=1, skin=0.0, n_threads=1)
    args.update(kw)
    return pairhist.rdf(posA, posB, cell, pbc, vol, **args)


def trajectory(rng, h0, T, NA, NB, same, small, big):
    """Fractional steps: small ones (list reuse), a cell drift, and a jump past the skin at frame 3."""
    posA = np.empty((T, NA, 3))
    posA[0] = rng.random((NA, 3))
    posB = None if same else np.empty((T, NB, 3))
    if not same:
        posB[0] = rng.random((NB, 3))
    cells = np.repeat(h0[None], T, axis=0)
    for t in range(1, T):
        step = small if t != 3 else big
        posA[t] = wrap(posA[t - 1] + step * rng.standard_normal((NA, 3)))
        if not same:
            posB[t] = wrap(posB[t - 1] + step * rng.standard_normal((NB, 3)))
        if t >= 2:
            cells[t] = cells[t - 1] @ (np.eye(3) + 0.0005 * rng.standard_normal((3, 3)))
    if same:
        posB = posA
    vol = np.abs(np.linalg.det(cells))
    return posA, posB, cells, vol


def min_spacing(h, axes):
    return 1.0 / recip_norms(h, axes).max()


# path: (r_max_eff, skin) as fractions of the smallest plane spacing, periodic_all
PATHS = {
    "grid_many": (0.15, 0.05, True),
    "grid_two": (0.30, 0.10, True),
    "images": (1.30, 0.20, False),
}


@pytest.mark.parametrize("mode", range(1, 8))
@pytest.mark.parametrize("cell_kind", ["ortho", "tilted"])
@pytest.mark.parametrize("path", PATHS)
@pytest.mark.parametrize("motion", ["steps", "independent"])
def test_counts_match_brute_force(mode, cell_kind, path, motion):
    rng = np.random.default_rng(mode * 100 + len(cell_kind) * 10 + len(path))
    h0 = CELLS[cell_kind]
    axes = MODES[mode]
    frac_r, frac_skin, periodic_all = PATHS[path]
    sp = min_spacing(h0, axes)
    nbins = 12
    dr = frac_r * sp / nbins
    skin = frac_skin * sp
    T = 6
    same = mode % 2 == 1
    posA, posB, cell, vol = trajectory(rng, h0, T, 200 if path == "grid_many" else 30, 45, same,
                                       0.05 * skin / L, 2.0 * skin / L)
    if motion == "independent":
        # frames saved far apart: every frame rebuilds its list
        posA[:] = rng.random(posA.shape)
        if not same:
            posB[:] = rng.random(posB.shape)
    pbc = np.ones((T, 3), bool)
    if not periodic_all:
        pbc[:, axes[-1]] = False  # one open axis: only its direct difference counts
        pbc[4] = True  # and a frame where it is periodic again
    if len(axes) == 3:
        vol[5] = 0.0  # skipped frame
    c, d = call(posA, posB, cell, pbc, vol, periodic_all=periodic_all, same=same, r_max=1.0, dr=dr,
                nbins=nbins, mode_int=mode, skin=skin)
    rc, rd = brute_rdf(posA, posB, cell, pbc, vol, periodic_all, False, same, 0, T, dr, nbins, mode)
    assert c.sum() > 0
    np.testing.assert_array_equal(c, rc)
    np.testing.assert_allclose(d, rd, rtol=1e-12)


def test_known_pair_and_bins():
    pos = np.array([[[0.1, 0.1, 0.1], [0.2, 0.1, 0.1]]])
    cell = np.eye(3)[None] * 10
    c, d = call(pos, pos, cell, np.ones((1, 3), bool), np.array([1000.0]), same=True, dr=0.5, nbins=4,
                cell_static=True)
    np.testing.assert_array_equal(c, [0, 0, 2, 0])
    # two distinct atoms at one position (not same): bin 0; at exactly r_max_eff: not counted
    A = np.array([[[0.125, 0.125, 0.125]]])
    B = np.array([[[0.125, 0.125, 0.125], [0.375, 0.125, 0.125], [0.125, 0.375 - 2**-40, 0.125]]])
    c, _ = call(A, B, np.eye(3)[None] * 8, np.ones((1, 3), bool), np.array([512.0]), dr=0.5, nbins=4)
    np.testing.assert_array_equal(c, [1, 0, 0, 1])


@pytest.mark.parametrize("mode", [1, 2, 5])
def test_cell_static_denominators_and_first_frame(mode):
    rng = np.random.default_rng(5)
    T = 4
    posA = rng.random((T, 20, 3))
    posB = rng.random((T, 25, 3))
    cell = np.repeat(CELLS["tilted"][None], T, axis=0)
    cell[1:] *= 1.02  # later cells differ: only frame b's cell is used
    vol = np.array([np.linalg.det(CELLS["tilted"]), -1.0, 0.0, np.nan])  # later vol never read
    vol_ok = np.abs(np.linalg.det(cell))
    pbc = np.ones((T, 3), bool)
    kw = dict(cell_static=True, same=True, dr=0.08, nbins=20, mode_int=mode, skin=0.3)
    c, d = call(posA, posB, cell, pbc, vol, **kw)
    rc, rd = brute_rdf(posA, posB, cell, pbc, vol, True, True, True, 0, T, 0.08, 20, mode)
    np.testing.assert_array_equal(c, rc)
    np.testing.assert_allclose(d, rd, rtol=1e-12)
    # each chunk takes its own first frame
    c2, _ = call(posA, posB, cell, pbc, vol_ok, n_threads=2, **kw)
    r0 = brute_rdf(posA, posB, cell, pbc, vol_ok, True, True, True, 0, 2, 0.08, 20, mode)[0]
    r1 = brute_rdf(posA, posB, cell, pbc, vol_ok, True, True, True, 2, 4, 0.08, 20, mode)[0]
    np.testing.assert_array_equal(c2, r0 + r1)


def test_same_denominator_edge_cases():
    rng = np.random.default_rng(1)
    cell = np.eye(3)[None] * 10
    pbc = np.ones((1, 3), bool)
    vol = np.array([1000.0])
    A = rng.random((1, 5, 3))
    # same with NB = 0: factor max(NB - 1, 0) = 0; NA = 0: all zero
    for a, b_ in [(A, np.zeros((1, 0, 3))), (np.zeros((1, 0, 3)), A)]:
        c, d = call(a, b_, cell, pbc, vol, same=True, dr=0.1, nbins=10)
        assert not c.any() and not d.any()
    # same with NA = NB but other coordinates in B: only j = i is skipped
    B2 = np.repeat(wrap(A + 0.01), 3, axis=0)
    A2 = np.repeat(A, 3, axis=0)
    cell3, pbc3, vol3 = np.repeat(cell, 3, axis=0), np.ones((3, 3), bool), np.full(3, 1000.0)
    c, _ = call(A2, B2, cell3, pbc3, vol3, same=True, dr=0.2, nbins=20, skin=0.3)
    np.testing.assert_array_equal(c, brute_rdf(A2, B2, cell3, pbc3, vol3, True, False, True, 0, 3, 0.2, 20, 1)[0])
    # same with NA != NB: nothing is skipped, denominators still use NB - 1
    B = np.concatenate([A, rng.random((1, 3, 3))], axis=1)
    c, d = call(A, B, cell, pbc, vol, same=True, dr=0.2, nbins=20)
    rc, rd = brute_rdf(A, B, cell, pbc, vol, True, False, True, 0, 1, 0.2, 20, 1)
    assert c[0] == 5  # each A atom finds itself in B
    np.testing.assert_array_equal(c, rc)
    np.testing.assert_allclose(d, rd, rtol=1e-12)


# ---------------------------------------------------------------- element types and threads


@pytest.fixture(scope="module")
def liquid():
    rng = np.random.default_rng(11)
    T, N = 7, 150
    posA, _, cell, vol = trajectory(rng, CELLS["tilted"], T, N, N, True, 0.002, 0.1)
    posA = posA.astype(np.float32).astype(np.float64)  # exactly representable in float32
    return posA, cell, vol


@pytest.mark.parametrize("cell_static", [False, True])
def test_float32_equals_float64_and_threads_agree(liquid, cell_static):
    pos, cell, vol = liquid
    pbc = np.ones((len(pos), 3), bool)
    kw = dict(same=True, dr=0.05, nbins=30, skin=0.5, cell_static=cell_static)
    c64, d64 = call(pos, pos, cell, pbc, vol, **kw)
    p32 = pos.astype(np.float32)
    for a, b_ in [(p32, p32), (p32, pos), (pos, p32), (p32.astype(">f4"), pos)]:
        c, d = call(a, b_, cell, pbc, vol, **kw)
        np.testing.assert_array_equal(c, c64)
        np.testing.assert_array_equal(d, d64)
    if not cell_static:  # with a static cell the chunking changes the first frames
        for n in [2, 3, 7, 64]:
            c, d = call(pos, pos, cell, pbc, vol, n_threads=n, **kw)
            np.testing.assert_array_equal(c, c64)
            np.testing.assert_allclose(d, d64, rtol=1e-13)


def test_float32_posA_rounds_float64_posB():
    rng = np.random.default_rng(3)
    cell = np.eye(3)[None] * 10
    A = rng.random((1, 30, 3)).astype(np.float32)
    B = rng.random((1, 30, 3))
    kw = dict(dr=0.01, nbins=300)
    c_mixed, _ = call(A, B, cell, np.ones((1, 3), bool), np.array([1000.0]), **kw)
    c_round, _ = call(A, B.astype(np.float32), cell, np.ones((1, 3), bool), np.array([1000.0]), **kw)
    c_wide, _ = call(A.astype(np.float64), B, cell, np.ones((1, 3), bool), np.array([1000.0]), **kw)
    np.testing.assert_array_equal(c_mixed, c_round)
    ref = brute_rdf(A.astype(np.float64), B, cell, np.ones((1, 3), bool), [1000.0], True, False, False, 0, 1,
                    0.01, 300, 1)[0]
    np.testing.assert_array_equal(c_wide, ref)
    # integer positions take the double path with a forced cast
    c_int, _ = call(np.zeros((1, 2, 3), np.int64), np.zeros((1, 2, 3), np.int64), cell,
                    np.ones((1, 3), bool), np.array([1000.0]), **kw)
    assert c_int[0] == 4


def test_two_python_threads_at_once(liquid):
    pos, cell, vol = liquid
    pbc = np.ones((len(pos), 3), bool)
    kw = dict(same=True, dr=0.05, nbins=30, skin=0.5)
    serial = call(pos, pos, cell, pbc, vol, **kw)
    out = [None, None]

    def run(k):
        out[k] = call(pos, pos, cell, pbc, vol, n_threads=3, **kw)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(2)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(timeout=60)
    assert not any(th.is_alive() for th in threads), "deadlock"
    for c, d in out:
        np.testing.assert_array_equal(c, serial[0])
        np.testing.assert_allclose(d, serial[1], rtol=1e-13)


def test_no_worker_thread_starting_gives_the_threaded_bits(liquid):
    # Under a process limit not one worker thread starts: the chunks, lag
    # ranges and slice shares then all run on the calling thread, in order,
    # with the bits of the threaded call. The fan-outs are shared, so one
    # child process covers every module.
    pos, cell, vol = liquid
    T = len(pos)
    rng = np.random.default_rng(5)
    A, B = rng.random((T, 9, 3)), rng.random((T, 6, 3))
    k = rng.integers(-2, 3, (12, 3)).astype(np.int32)
    sid = rng.integers(0, 3, 12).astype(np.int32)
    slices = np.array([[0, 3], [2, 7], [4, 6]], np.int32)
    bits = lambda r: [(a.dtype, a.shape, a.tobytes()) for a in (r if isinstance(r, tuple) else (r,))]
    for n in (2, 5):
        calls = [
            ("pairhist", "rdf", (pos, pos, cell, np.ones((T, 3), bool), vol, True, False, True, 0, T, 1.0, 0.05,
                                 30, 1, 0.5, n)),
            ("kshellfac", "ssf_shell_static", (A, B, k, sid, False, 0, T, 3, n)),
            ("kshellfac", "ssf_shell_varcell", (A, B, cell, k, 0.0, 2.0, 0.25, False, 0, T, 8, n)),
            ("drifttensor", "cmsd_tensor_sumpos", (A.sum(axis=1).cumsum(axis=0), 9, n)),
            ("scatcorr", "isf_self", (A.cumsum(axis=0), cell, k, sid, 0.0, 3.0, 1.0, 3, n, slices, False)),
        ]
        for (module, name, args), got in zip(calls, call_without_threads(calls)):
            want = getattr(importlib.import_module(module), name)(*args)
            assert bits(got) == bits(want), f"{name}, n_threads = {n}"


# ---------------------------------------------------------------- faults mended


def test_pbc_flag_change_rebuilds_list():
    # the pair is close only through the z image, and z becomes periodic at frame 1
    A = np.array([[[0.5, 0.5, 0.02]], [[0.5, 0.5, 0.02]]])
    B = np.array([[[0.5, 0.5, 0.97]], [[0.5, 0.5, 0.97]]])
    cell = np.repeat(np.eye(3)[None] * 10, 2, axis=0)
    pbc = np.array([[True, True, False], [True, True, True]])
    vol = np.array([1000.0, 1000.0])
    kw = dict(periodic_all=False, dr=0.1, nbins=20, skin=0.5)
    c, _ = call(A, B, cell, pbc, vol, **kw)
    rc, _ = brute_rdf(A, B, cell, pbc, vol, False, False, False, 0, 2, 0.1, 20, 1)
    assert rc.sum() == 1
    np.testing.assert_array_equal(c, rc)


def test_nonpositive_skin_is_zero(liquid):
    pos, cell, vol = liquid
    pbc = np.ones((len(pos), 3), bool)
    rc, _ = brute_rdf(pos, pos, cell, pbc, vol, True, False, True, 0, len(pos), 0.05, 30, 1)
    for skin in [-1.0, np.nan, -0.0, 0.0]:
        c, _ = call(pos, pos, cell, pbc, vol, same=True, dr=0.05, nbins=30, skin=skin)
        np.testing.assert_array_equal(c, rc)


@pytest.mark.parametrize("mode", [1, 2, 7])
def test_wild_coordinates_on_open_axes(mode):
    # NaN and far-out coordinates on non-periodic axes: no crash, never counted through NaN
    rng = np.random.default_rng(2)
    T = 3
    A = rng.random((T, 40, 3))
    A[:, :5, :] *= 1e3
    A[:, 5:10, :] -= 7.0
    A[:, 10, :] = np.nan
    A[:, 11, :] = 1e300
    A[1, 12, 2] = -np.inf
    cell = np.repeat(np.eye(3)[None] * 10, T, axis=0)
    pbc = np.zeros((T, 3), bool)
    vol = np.full(T, 1000.0)
    with np.errstate(invalid="ignore", over="ignore"):
        rc, _ = brute_rdf(A, A, cell, pbc, vol, False, False, True, 0, T, 0.1, 20, mode)
    c, _ = call(A, A, cell, pbc, vol, periodic_all=False, same=True, dr=0.1, nbins=20, mode_int=mode, skin=0.2)
    np.testing.assert_array_equal(c, rc)


def test_nan_coordinates_periodic():
    rng = np.random.default_rng(4)
    A = rng.random((2, 30, 3))
    cell = np.repeat(np.eye(3)[None] * 10, 2, axis=0)
    pbc = np.ones((2, 3), bool)
    vol = np.full(2, 1000.0)
    kw = dict(same=True, dr=0.2, nbins=20, skin=0.5)
    A[1, 0, 1] = np.nan  # atom 0 turns NaN at frame 1
    c, _ = call(A, A, cell, pbc, vol, **kw)
    first, _ = call(A[:1], A[:1], cell[:1], pbc[:1], vol[:1], **kw)
    first_rest, _ = call(A[:1, 1:], A[:1, 1:], cell[:1], pbc[:1], vol[:1], **kw)
    later_rest, _ = call(A[1:, 1:], A[1:, 1:], cell[1:], pbc[1:], vol[1:], **kw)
    np.testing.assert_array_equal(c, first + later_rest)
    assert (first - first_rest).sum() > 0


@pytest.mark.parametrize("mode", [1, 2])
def test_tiny_r_list_hits_grid_caps(mode):
    rng = np.random.default_rng(6)
    A = rng.random((2, 50, 3))
    A[:, 1] = A[:, 0] + 1e-9  # one pair inside the tiny cutoff
    cell = np.repeat(np.eye(3)[None], 2, axis=0)
    pbc = np.ones((2, 3), bool)
    c, _ = call(A, A, cell, pbc, np.ones(2), same=True, dr=1e-8, nbins=2, mode_int=mode, skin=1e-9)
    rc, _ = brute_rdf(A, A, cell, pbc, np.ones(2), True, False, True, 0, 2, 1e-8, 2, mode)
    assert rc.sum() == 4
    np.testing.assert_array_equal(c, rc)


@needs_rlimit_as
def test_huge_nbins_is_memory_error():
    code = textwrap.dedent("""
        import resource, numpy as np, pairhist
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
        p = np.zeros((2, 2, 3))
        for n in (1, 2):
            try:
                pairhist.rdf(p, p, np.repeat(np.eye(3)[None], 2, 0), np.ones((2, 3), bool), np.ones(2),
                             False, False, True, 0, 2, 1.0, 1e-9, 2**31 - 1, 1, 0.0, n)
            except MemoryError:
                print("memory", n)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    assert r.stdout.split() == ["memory", "1", "memory", "2"]


def test_pbc_bytes_and_unaligned_buffers():
    rng = np.random.default_rng(8)
    T, N = 3, 40
    pos = rng.random((T, N, 3))
    cell = np.repeat(CELLS["tilted"][None], T, axis=0)
    vol = np.abs(np.linalg.det(cell))
    flags = np.array([[1, 0, 1], [0, 1, 1], [1, 1, 0]], np.uint8)
    kw = dict(periodic_all=False, same=True, dr=0.1, nbins=25, skin=0.4, mode_int=1)
    ref = call(pos, pos, cell, flags.astype(bool), vol, **kw)
    assert ref[0].sum() > 0
    # NumPy bools are true where nonzero, whatever the byte
    odd = (flags * np.array([2, 255, 7], np.uint8)).view(bool)
    got = call(pos, pos, cell, odd, vol, **kw)
    np.testing.assert_array_equal(got[0], ref[0])

    def unaligned(a):
        buf = np.zeros(a.nbytes + 1, np.uint8)
        out = np.frombuffer(buf.data, a.dtype, a.size, offset=1).reshape(a.shape)
        out[...] = a
        assert not out.flags.aligned
        return out

    for dtype in (np.float32, np.float64):
        p = pos.astype(dtype)
        want = call(p, p, cell, flags.astype(bool), vol, **kw)
        got = call(unaligned(p), unaligned(p), unaligned(cell), flags.astype(bool), unaligned(vol), **kw)
        for w, g in zip(want, got):
            assert w.tobytes() == g.tobytes()


def flat_cell(eps):
    return np.array([[10.0, 0.0, 0.0], [10.0, 10.0 * eps, 0.0], [0.0, 0.0, 10.0]])


def flat_reference(pos, eps, dr, nbins):
    """Histogram in the flat cell from its orthogonal reduced basis (10, 0, 0), (0, 10 eps, 0), (0, 0, 10)."""
    r = pos @ flat_cell(eps)
    d = r[:, None, :, :] - r[:, :, None, :]
    period = np.array([10.0, 10.0 * eps, 10.0])
    d -= period * np.round(d / period)
    dist = np.sqrt((d**2).sum(-1))
    n = pos.shape[1]
    dist = dist[:, ~np.eye(n, dtype=bool)]
    dist = dist[dist < dr * nbins]
    return np.bincount(np.floor(dist / dr).astype(int), minlength=nbins)[:nbins].astype(float)


@pytest.mark.parametrize("eps", [1e-2, 1e-5])
def test_nearly_flat_cell_image_search(eps):
    # the image ranges are 250 and 2.5e5 lattice shifts per axis
    rng = np.random.default_rng(9)
    T, N = 3, 6
    pos = rng.random((T, N, 3))
    cell = np.repeat(flat_cell(eps)[None], T, axis=0)
    vol = np.full(T, np.linalg.det(flat_cell(eps)))
    pbc = np.ones((T, 3), bool)
    c, _ = call(pos, pos, cell, pbc, vol, periodic_all=False, same=True, dr=0.1, nbins=20, skin=0.5)
    np.testing.assert_array_equal(c, flat_reference(pos, eps, 0.1, 20))
    if eps == 1e-2:  # a full search of every image is still affordable here
        np.testing.assert_array_equal(
            c, brute_rdf(pos, pos, cell, pbc, vol, False, False, True, 0, T, 0.1, 20, 1)[0])


def test_long_ranges_end_quickly(liquid):
    pos, cell, vol = liquid
    pos = pos[:3, :40]
    cell, vol = cell[:3], vol[:3]
    pbc = np.ones((3, 3), bool)
    kw = dict(periodic_all=False, same=True)
    ref = call(pos, pos, cell, pbc, vol, dr=0.1, nbins=20, skin=0.3, **kw)
    # a skin of many box lengths lists every pair, the counts stay
    c, _ = call(pos, pos, cell, pbc, vol, dr=0.1, nbins=20, skin=1e6, **kw)
    np.testing.assert_array_equal(c, ref[0])
    # a bin range of 1e5 in a box of 10: every pair within the first bin
    for dr, nbins in [(1e4, 10), (1e304, 10**4)]:
        c, _ = call(pos, pos, cell, pbc, vol, dr=dr, nbins=nbins, skin=0.0, **kw)
        assert c[0] == 3 * 40 * 39 and c[1:].sum() == 0


def test_hopeless_image_search_is_an_error():
    # A cell flat to 1e-8 with coordinates far outside [0, 1) on its periodic
    # axes: the search would run for hours, so it ends in an error instead.
    rng = np.random.default_rng(3)
    h = np.array([[0.53359675, 11.14109451, -0.72911697], [0.53359662, 11.14109451, -0.72911724],
                  [0.11492577, 0.79956534, 10.47915493]])
    A = rng.random((1, 60, 3)) * 1e6
    with pytest.raises(RuntimeError, match=r"^Image search too long: cell too flat for the list radius\.$"):
        call(A, rng.random((1, 60, 3)), h[None], np.ones((1, 3), bool), np.ones(1), periodic_all=False,
             dr=0.2132, nbins=100)


def test_certain_overflow_of_the_neighbour_list():
    # 50000^2 pairs all within the list radius cannot fit 32-bit offsets
    pos = np.random.default_rng(0).random((1, 50000, 3))
    cell = np.eye(3)[None] * 10
    with pytest.raises(RuntimeError, match=r"^Neighbor list too large\.$"):
        call(pos, pos, cell, np.ones((1, 3), bool), np.array([1000.0]), periodic_all=False, same=True,
             skin=1e6)


@needs_rlimit_as
def test_neighbour_lists_beyond_the_limit():
    # Every pair within the list radius: 25 million entries, certain to
    # outgrow what a 200 MiB address-space margin leaves even one chunk run
    # alone (though within 32-bit offsets), are refused before the search
    # instead of being filled until the allocation fails.
    code = textwrap.dedent("""
        import resource, numpy as np, pairhist
        pos = np.random.default_rng(1).random((8, 5000, 3))
        args = (pos, pos, np.repeat(np.eye(3)[None] * 10, 8, 0), np.ones((8, 3), bool), np.full(8, 1000.0),
                False, True, True, 0, 8, 1.0, 0.1, 10, 1, 1e6, 8)
        with open("/proc/self/statm") as f:
            vm = int(f.read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (vm + (200 << 20), resource.RLIM_INFINITY))
        try:
            pairhist.rdf(*args)
        except MemoryError as e:
            print(e)
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert re.fullmatch(r"Cannot allocate the neighbour list of a frame chunk: at least 299940000 bytes needed, "
                        r"\d+ bytes available \(address-space limit\) for each chunk", r.stdout.strip()), r.stdout


def test_neighbour_list_need_estimated_before_the_search():
    # An even liquid whose list is twice physical memory: refused at once
    # (no enumeration) with the expected size, NA NB (ball / volume) entries.
    phys = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    n, r = 100000, 4.9
    need = n * (n - 1) * (4.0 / 3.0 * np.pi * r**3 / 1000.0) * 12
    if need < 1.5 * phys:
        pytest.skip("physical memory holds the list")
    pos = np.random.default_rng(2).random((1, n, 3))
    with pytest.raises(MemoryError, match=r"^Cannot allocate the neighbour list of a frame chunk: about \d+ bytes "
                                          r"needed, " + AVAILABLE + " for each chunk$") as info:
        call(pos, pos, np.eye(3)[None] * 10, np.ones((1, 3), bool), np.array([1000.0]), same=True, r_max=r,
             dr=r / 100, nbins=100)
    told = int(str(info.value).split("about ")[1].split()[0])
    assert 0.98 < told / need < 1.02


@needs_rlimit_as
def test_worker_threads_within_an_address_space_limit():
    # Under an address-space limit every worker thread is charged its 8 MiB
    # stack and a 64 MiB memory pool, plus one pool spare: with no room for
    # one thread the chunks run on the calling thread (taking the lock
    # there), with room for two they are dealt to two. Either way the bits
    # are those of four threads without a limit.
    code = textwrap.dedent("""
        import resource, numpy as np, pairhist
        p = np.random.default_rng(0).random((4, 5, 3))
        args = (p, p, np.repeat(np.eye(3)[None] * 10, 4, 0), np.ones((4, 3), bool), np.full(4, 1000.0),
                True, False, True, 0, 4, 1.0, 0.1, 10, 1, 0.0)
        pairhist.rdf(*args, 1)
        def limit(margin):
            with open("/proc/self/statm") as f:
                vm = int(f.read().split()[0]) * resource.getpagesize()
            resource.setrlimit(resource.RLIMIT_AS, (vm + margin, resource.RLIM_INFINITY))
        got = []
        for margin in (2 << 20, 12 << 20, 220 << 20):
            limit(margin)
            got.append(pairhist.rdf(*args, 4))
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        want = pairhist.rdf(*args, 4)
        print([all(g.tobytes() == w.tobytes() for g, w in zip(r, want)) for r in got])
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[True, True, True]"


RDF_SWEEP = """
import numpy as np, pairhist
pos = np.random.default_rng(0).random((4, 4000, 3))
cell = np.repeat(np.eye(3)[None] * 10, 4, 0)
def call(n):
    return pairhist.rdf(pos, pos, cell, np.ones((4, 3), bool), np.full(4, 1000.0), True, True, True, 0, 4,
                        3.2, 0.016, 200, 1, 0.3, n)
"""


@pytest.mark.parametrize("kind", LIMIT_KINDS)
def test_rdf_under_a_memory_limit_runs_or_names_it(kind):
    # Each chunk's list holds about L bytes (4000 atoms within 3.5 of each
    # other in 1000 A^3); from half a list to room for four, with thread
    # stacks and pools, every call runs with the unrestricted bits or raises
    # the MemoryError naming the limit, and 4 threads run wherever 1 does:
    # as many threads as have room for a list, down to the calling thread.
    # Two levels leave room for the stacks (32 MiB), or the stacks and pools
    # (352 MiB), of four threads but not their four lists.
    L = 4000 * 3999 * (4 / 3 * np.pi * 3.5**3 / 1000) * 12
    levels = [int(f * L) + (extra << 20) for f, extra in
              ((0.5, 0), (0.95, 0), (1.0, 0), (1.05, 0), (1.1, 0), (1.5, 0), (2.5, 0), (0.8, 32), (0.8, 352),
               (2.5, 256), (4.5, 512))]
    runs = limit_sweep(RDF_SWEEP, kind, levels)
    check_sweep(runs, kind)
    one = [message is None for _, n, _, message in runs if n == 1]
    assert not one[0] and one[-1], one


# ---------------------------------------------------------------- argument checks


def good_args(T=3, NA=4, NB=5):
    rng = np.random.default_rng(0)
    return dict(posA=rng.random((T, NA, 3)), posB=rng.random((T, NB, 3)),
                cell=np.repeat(np.eye(3)[None] * 10, T, axis=0), pbc=np.ones((T, 3), bool),
                vol=np.full(T, 1000.0), periodic_all=True, cell_static=True, same=False, start=0, stop=T,
                r_max=1.0, dr=0.1, nbins=10, mode_int=1, skin=0.1, n_threads=1)


def singular_cell(T=3, frame=0):
    c = np.repeat(np.eye(3)[None] * 10, T, axis=0)
    c[frame, 2] = c[frame, 1]
    return c


ERRORS = [
    # (changes, type, message) in detection order
    (dict(posA=np.zeros((3, 4))), ValueError, "array has incorrect number of dimensions: 2; expected 3"),
    (dict(vol=np.ones((3, 1))), ValueError, "array has incorrect number of dimensions: 2; expected 1"),
    (dict(posA=np.array(1.0)), IndexError, "invalid axis"),
    (dict(posA=np.array([["a"]])), ValueError, "could not convert"),
    (dict(vol=np.ones(4)), RuntimeError, "T dimension mismatch."),
    (dict(pbc=np.ones((3, 2), bool)), RuntimeError, "Bad trailing dimensions."),
    (dict(start=3), RuntimeError, "Empty [start,stop)."),
    (dict(stop=0, n_threads=0), RuntimeError, "Empty [start,stop)."),
    (dict(posA=np.zeros((0, 4, 3)), n_threads=0), RuntimeError, "Empty [start,stop)."),
    (dict(n_threads=0, nbins=0), ValueError, "n_threads must be >= 1"),
    (dict(n_threads=-3), ValueError, "n_threads must be >= 1"),
    (dict(r_max=np.nan), RuntimeError, "r_max/dr must be positive."),
    (dict(dr=0.0), RuntimeError, "r_max/dr must be positive."),
    (dict(nbins=0, mode_int=8), RuntimeError, "nbins < 1."),
    (dict(mode_int=0), RuntimeError, "mode_int must be in {1..7}."),
    (dict(cell=singular_cell(), vol=np.zeros(3)), RuntimeError, "Bad cell metric det<=0."),
    (dict(vol=np.array([0.0, 1.0, 1.0])), RuntimeError, "vol<=0 in cell_static."),
    (dict(mode_int=2, cell=np.zeros((3, 3, 3))), RuntimeError, "Bad 2D metric det<=0."),
    (dict(mode_int=6, cell=np.zeros((3, 3, 3))), RuntimeError, "Bad 1D metric <=0."),
    (dict(nbins=60), RuntimeError,
     "r_max too large for periodic cell: r_max_eff=6.000000 exceeds r_max_limit=5.000000 (mode_int=1, "
     "periodic_all=True)."),
    (dict(nbins=60, cell_static=False), RuntimeError,
     "r_max too large for periodic cell (scanned): r_max_eff=6.000000 exceeds r_max_limit(min over frames)="
     "5.000000 (mode_int=1, periodic_all=True, cell_static=False)."),
    (dict(dr=1e308, nbins=10), RuntimeError, "r_max_eff=inf exceeds"),
    (dict(cell_static=False, mode_int=7, cell=np.array([np.eye(3), np.eye(3), np.diag([1.0, 1.0, 0.0])]) * 10),
     RuntimeError, "Bad 1D metric <=0."),  # in the scan, although the loop would skip the frame
    (dict(cell_static=False, cell=singular_cell(3, 1)), RuntimeError, "Bad cell metric det<=0."),
    (dict(cell_static=False, cell=np.full((3, 3, 3), 1e100) * np.eye(3)), RuntimeError,
     "Bad r_max_limit computed in scan (<=0 or non-finite)."),
    (dict(cell_static=False, periodic_all=False, cell=singular_cell(3, 2)), RuntimeError,
     "Bad cell metric det<=0."),  # in the frame loop, vol > 0
    # infinite ranges, after the checks above
    (dict(r_max=np.inf, mode_int=0), RuntimeError, "mode_int must be in {1..7}."),
    (dict(r_max=np.inf, dr=np.inf), RuntimeError, "r_max must be finite."),
    (dict(dr=np.inf, skin=np.inf), RuntimeError, "dr must be finite."),
    (dict(skin=np.inf, nbins=2**31 - 1, n_threads=8), RuntimeError, "skin must not be +inf."),
    (dict(nbins=2**31 - 1, dr=1e-9, n_threads=8, periodic_all=False), MemoryError,
     "Cannot allocate rdf histograms and neighbour lists: "),
]


@pytest.mark.parametrize("changes,exc,msg", ERRORS)
def test_errors_in_order(changes, exc, msg):
    args = good_args()
    args.update(changes)
    with pytest.raises(exc) as info:
        pairhist.rdf(**args)
    assert msg in str(info.value)
    if exc is RuntimeError and "r_max_eff=6" in msg:
        assert str(info.value) == msg


def test_skipped_frames_in_loop():
    # without cell_static a frame of zero or NaN volume is skipped, not an error
    args = good_args()
    args.update(cell_static=False, periodic_all=False, vol=np.array([1000.0, 0.0, np.nan]))
    c, d = pairhist.rdf(**args)
    one = good_args()
    one.update(cell_static=False, periodic_all=False, stop=1)
    c1, d1 = pairhist.rdf(**one)
    np.testing.assert_array_equal(c, c1)
    np.testing.assert_array_equal(d, d1)


@pytest.mark.parametrize("first,second", [("singular", "vol0"), ("vol0", "singular")])
def test_lowest_failing_chunk_wins(first, second):
    T = 4
    args = good_args(T)
    cell = np.repeat(np.eye(3)[None] * 10, T, axis=0)
    vol = np.full(T, 1000.0)
    for frame, kind in [(1, first), (2, second)]:
        if kind == "singular":
            cell[frame, 2] = cell[frame, 1]
        else:
            vol[frame] = 0.0
    args.update(cell=cell, vol=vol, n_threads=4)
    msg = "Bad cell metric det<=0." if first == "singular" else "vol<=0 in cell_static."
    with pytest.raises(RuntimeError) as info:
        pairhist.rdf(**args)
    assert str(info.value) == msg
    args.update(n_threads=1)  # a serial call checks frame 0 only
    pairhist.rdf(**args)


@pytest.mark.parametrize("changes", [dict(posA=[[[0.0, 0.0, 0.0]]]), dict(nbins=10.0), dict(start=0.5),
                                     dict(same="yes")])
def test_argument_kinds(changes):
    args = good_args()
    args.update(changes)
    with pytest.raises(TypeError):
        pairhist.rdf(**args)


def test_frame_range_clamps_and_module():
    args = good_args()
    full = pairhist.rdf(**args)
    args.update(start=-5, stop=99)
    clamped = pairhist.rdf(**args)
    np.testing.assert_array_equal(full[0], clamped[0])
    np.testing.assert_array_equal(full[1], clamped[1])
    assert pairhist.__doc__ is None
    assert pairhist.rdf.__doc__.rstrip().endswith(
        "RDF kernel: returns (counts_sum, denom_sum). mode_int: xyz=1, xy=2, xz=3, yz=4, x=5, y=6, z=7. xy/xz/yz "
        "are 2D projection distances. Uses threaded chunk reduction, neighbor list with skin reuse, and robust MIC "
        "for triclinic cells.")
    # n_threads is the only default; all names are keywords
    del args["n_threads"]
    res = pairhist.rdf(**args)
    assert isinstance(res, tuple) and res[0].dtype == np.float64 and res[0].flags.c_contiguous
