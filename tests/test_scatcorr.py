import hashlib
import pickle
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import scatcorr as sc
from memory_limits import AVAILABLE, run_python
from rewriter import rewriting
from sanitizer import needs_rlimit_as

TWO_PI = 2.0 * np.pi


# ---- independent reference, written from the formulas ----------------------
# For every slice row, later frame t1 in [max(start,0), min(stop,T)) and origin
# t0 <= t1: wave vectors k = 2 pi h(t1)^-1 n (cell[0] when static), shells by
# shell_id or by |k| with the 1e-12 window; self: sum_a cos(k . dr_a);
# distinct: Re(sum_b e^{i k.r_b(t1)} conj(sum_a e^{i k.r_a(t0)})) minus the
# self terms when same. isf = sum / (NA * samples), NaN where no sample.

def ref_isf(kind, posA, posB, unwrap, cell, q, sid, qmin, qmax, dq, nbins, same, slices, static):
    T, NA = unwrap.shape[:2]
    posA = None if posA is None else np.asarray(posA, np.float64)
    posB = None if posB is None else np.asarray(posB, np.float64)
    unwrap = np.asarray(unwrap, np.float64)
    qd = np.asarray(q, np.float64)
    sums = np.zeros((T, nbins))
    samples = np.zeros((T, nbins), np.int64)
    pairs = np.zeros(T, np.int64)
    lo2, hi2 = (qmin + 1e-12) ** 2, (qmax + 1e-12) ** 2
    for start, stop in slices:
        for t1 in range(max(start, 0), min(stop, T)):
            h1 = cell[0] if static else cell[t1]
            with np.errstate(invalid="ignore"):
                if abs(np.linalg.det(h1)) < 1e-18:
                    continue
                H = np.linalg.inv(h1)
            if static:
                keep = np.arange(len(q))
                bins = np.asarray(sid)
            else:
                k = TWO_PI * (H @ qd.T).T
                k2 = (k * k).sum(1)
                with np.errstate(invalid="ignore"):
                    b = np.floor(np.sqrt(k2) / dq)
                    ok = (k2 > lo2) & (k2 <= hi2) & (b >= 0) & (b < nbins)
                keep = np.nonzero(ok)[0]
                bins = np.zeros(len(q), np.int64)
                bins[keep] = b[keep].astype(np.int64)
            for t0 in range(t1 + 1):
                tau = t1 - t0
                pairs[tau] += 1
                for r in keep:
                    n = qd[r]
                    samples[tau, bins[r]] += 1
                    self_term = np.cos(TWO_PI * ((unwrap[t1] - unwrap[t0]) @ H) @ n).sum()
                    if kind == "self":
                        v = self_term
                    else:
                        # origin positions in fractional units of the later frame's cell
                        frac_a = posA[t0] if static else (posA[t0] @ cell[t0]) @ H
                        phase_a = TWO_PI * frac_a @ n
                        phase_b = TWO_PI * posB[t1] @ n
                        v = np.real(np.exp(1j * phase_b).sum() * np.conj(np.exp(1j * phase_a).sum()))
                        if same:
                            v -= self_term
                    sums[tau, bins[r]] += v
    with np.errstate(invalid="ignore", divide="ignore"):
        isf = np.where(samples > 0, sums / (NA * np.maximum(samples, 1)), np.nan)
    return isf, samples, pairs


# ---- fixtures --------------------------------------------------------------

def make_traj(T=7, NA=5, NB=4, seed=1, varying=True):
    rng = np.random.default_rng(seed)
    base = np.array([[4.0, 0.0, 0.0], [1.1, 3.7, 0.0], [0.6, -0.8, 4.2]])
    cell = np.array([base * (1.0 + 0.03 * np.sin(t)) if varying else base for t in range(T)])
    unwrap = rng.normal(scale=0.4, size=(T, NA, 3)).cumsum(0) + rng.uniform(0, 4, size=(1, NA, 3))
    fracA = np.einsum("tai,tij->taj", unwrap, np.linalg.inv(cell)) % 1.0
    fracB = rng.uniform(size=(T, NB, 3))
    q = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [1, -1, 1], [2, 0, -1], [0, 0, 0]], np.int32)
    sid = np.array([0, 0, 0, 1, 1, 2, 2], np.int32)
    return dict(fracA=fracA, fracB=fracB, unwrap=unwrap, cell=cell, q=q, sid=sid)


SLICES = np.array([[0, 3], [3, 5], [-2, 1], [5, 99], [4, 2], [2, 6]], np.int32)
QMIN, QMAX, DQ, NBINS = 0.5, 4.0, 0.8, 5


def call(kind, d, *, dtype=np.float64, same=False, static=False, slices=SLICES, n_threads=2, sid=None,
         qmin=QMIN, qmax=QMAX, dq=DQ, nbins=NBINS, fracB=None):
    sid = d["sid"] if sid is None else sid
    if kind == "self":
        return sc.isf_self(d["unwrap"].astype(dtype), d["cell"], d["q"], sid, qmin, qmax, dq, nbins,
                           n_threads, slices, static)
    fracB = (d["fracA"] if same else d["fracB"]) if fracB is None else fracB
    return sc.isf_distinct(d["fracA"].astype(dtype), fracB.astype(dtype), d["unwrap"].astype(dtype),
                           d["cell"], d["q"], sid, qmin, qmax, dq, nbins, same, n_threads, slices, static)


def ref(kind, d, *, same=False, static=False, slices=SLICES, qmin=QMIN, qmax=QMAX, dq=DQ, nbins=NBINS):
    fracB = d["fracA"] if same else d["fracB"]
    return ref_isf(kind, d["fracA"], fracB, d["unwrap"], d["cell"], d["q"], d["sid"], qmin, qmax, dq, nbins,
                   same, slices.tolist(), static)


def assert_matches(got, want):
    isf, samples, pairs = got
    assert isf.dtype == np.float64 and samples.dtype == np.int64 and pairs.dtype == np.int64
    np.testing.assert_array_equal(pairs, want[2])
    np.testing.assert_array_equal(samples, want[1])
    np.testing.assert_allclose(isf, want[0], rtol=1e-10, atol=1e-12)


def assert_bitwise(a, b):
    for x, y in zip(a, b):
        assert x.dtype == y.dtype and x.shape == y.shape
        assert x.tobytes() == y.tobytes()


# ---- values ----------------------------------------------------------------

@pytest.mark.parametrize("kind,same", [("self", False), ("distinct", False), ("distinct", True)])
@pytest.mark.parametrize("static", [False, True])
def test_values_match_reference(kind, same, static):
    d = make_traj(varying=not static)
    got = call(kind, d, same=same, static=static)
    assert_matches(got, ref(kind, d, same=same, static=static))
    assert got[1].sum() > 0 and np.isnan(got[0]).any()  # the fixture reaches filled and empty shells


@pytest.mark.parametrize("kind,same", [("self", False), ("distinct", False), ("distinct", True)])
@pytest.mark.parametrize("static", [False, True])
def test_bitwise_over_threads_and_dtypes(kind, same, static):
    d = make_traj(varying=not static)
    # float32 values held exactly in float64
    for key in ("fracA", "fracB", "unwrap"):
        d[key] = d[key].astype(np.float32).astype(np.float64)
    S = len(SLICES)
    base = call(kind, d, same=same, static=static, n_threads=1)
    for n in (2, S, S + 5, 0, -3):
        assert_bitwise(call(kind, d, same=same, static=static, n_threads=n), base)
    assert_bitwise(call(kind, d, same=same, static=static, dtype=np.float32, n_threads=3), base)


def test_lag_zero_exact_values():
    d = make_traj(varying=False)
    isf, samples, _ = call("self", d, static=True)
    assert np.all(isf[0, :3] == 1.0)  # every displacement 0, every cosine 1
    # distinct, A = B, same: each row adds cos_B^2 + sin_B^2 - NA at lag 0
    isf, samples, _ = call("distinct", d, same=True, static=True, slices=np.array([[0, 2]], np.int32))
    NA = d["fracA"].shape[1]
    want = np.zeros(NBINS)
    for t1 in (0, 1):
        for r, n in enumerate(d["q"].astype(np.float64)):
            c = s = 0.0
            for p in d["fracA"][t1]:
                ph = ((n[0] * p[0] + n[1] * p[1]) + n[2] * p[2]) * 6.283185307179586
                c += np.cos(ph)
                s += np.sin(ph)
            want[d["sid"][r]] += c * c + s * s - NA
    np.testing.assert_allclose(isf[0, :3], want[:3] / (NA * samples[0, :3]), rtol=1e-12, atol=1e-12)


# Accumulation orders and roundings are part of the contract: a plain-float
# rendering of the stated expressions (math.cos is the C library's cos) must
# agree bit for bit on a small triclinic case.

def inv_first_row(h):
    c = [[h[1][1] * h[2][2] - h[1][2] * h[2][1], -(h[1][0] * h[2][2] - h[1][2] * h[2][0]),
          h[1][0] * h[2][1] - h[1][1] * h[2][0]],
         [-(h[0][1] * h[2][2] - h[0][2] * h[2][1]), h[0][0] * h[2][2] - h[0][2] * h[2][0],
          -(h[0][0] * h[2][1] - h[0][1] * h[2][0])],
         [h[0][1] * h[1][2] - h[0][2] * h[1][1], -(h[0][0] * h[1][2] - h[0][2] * h[1][0]),
          h[0][0] * h[1][1] - h[0][1] * h[1][0]]]
    det = (h[0][0] * c[0][0] + h[0][1] * c[0][1]) + h[0][2] * c[0][2]
    r = 1.0 / det
    return [[c[j][i] * r for j in range(3)] for i in range(3)]


def exact_isf(kind, posA, posB, unwrap, cell, q, sid, qmin, qmax, dq, nbins, same, slices, static):
    T, NA = len(unwrap), len(unwrap[0])
    total = [[0.0] * nbins for _ in range(T)]
    cnt = [[0] * nbins for _ in range(T)]
    for lo, hi in slices:  # one record per slice, added in slice order
        rec = exact_record(kind, posA, posB, unwrap, cell, q, sid, qmin, qmax, dq, nbins, same,
                           range(lo, hi), static, cnt)
        for t in range(T):
            for b in range(nbins):
                total[t][b] += rec[t][b]
    return np.array([[total[t][b] / (float(NA) * float(cnt[t][b])) if cnt[t][b] else np.nan
                      for b in range(nbins)] for t in range(T)])


def exact_record(kind, posA, posB, unwrap, cell, q, sid, qmin, qmax, dq, nbins, same, t1s, static, cnt):
    import math
    tp = 6.283185307179586
    T, NA = len(unwrap), len(unwrap[0])
    sums = [[0.0] * nbins for _ in range(T)]
    lo2, hi2, iw = (qmin + 1e-12) * (qmin + 1e-12), (qmax + 1e-12) * (qmax + 1e-12), 1.0 / dq
    for t1 in t1s:
        H = inv_first_row(cell[0] if static else cell[t1])
        if static:
            kept = [(r, sid[r]) for r in range(len(q))]
        else:
            B = [[H[i][j] * tp for j in range(3)] for i in range(3)]
            kept = []
            for r, n in enumerate(q):
                k = [(B[i][0] * n[0] + B[i][1] * n[1]) + B[i][2] * n[2] for i in range(3)]
                k2 = (k[0] * k[0] + k[1] * k[1]) + k[2] * k[2]
                if lo2 < k2 <= hi2 and int(math.sqrt(k2) * iw) < nbins:
                    kept.append((r, int(math.sqrt(k2) * iw)))
        cB = sB = None
        if kind == "distinct":
            cB, sB = [], []
            for r, _ in kept:
                n = q[r]
                c = sn = 0.0
                for x, y, z in posB[t1]:
                    ph = ((n[0] * x + n[1] * y) + n[2] * z) * tp
                    c, sn = c + math.cos(ph), sn + math.sin(ph)
                cB.append(c)
                sB.append(sn)
        for tau in range(t1 + 1):
            t0 = t1 - tau
            disp = []
            for a in range(NA):
                d = [unwrap[t1][a][j] - unwrap[t0][a][j] for j in range(3)]
                disp.append([(d[0] * H[0][j] + d[1] * H[1][j]) + d[2] * H[2][j] for j in range(3)])
            if kind == "distinct":
                if static:
                    mapped = posA[t0]
                else:
                    g = cell[t0]
                    M = [[(g[i][0] * H[0][j] + g[i][1] * H[1][j]) + g[i][2] * H[2][j] for j in range(3)]
                         for i in range(3)]
                    mapped = [[(x * M[0][j] + y * M[1][j]) + z * M[2][j] for j in range(3)] for x, y, z in posA[t0]]
            for i, (r, b) in enumerate(kept):
                n = q[r]
                cnt[tau][b] += 1
                X = 0.0
                for s in disp:
                    X = X + math.cos(((n[0] * s[0] + n[1] * s[1]) + n[2] * s[2]) * tp)
                if kind == "self":
                    v = X
                else:
                    cA = sA = 0.0
                    for p in mapped:
                        ph = ((n[0] * p[0] + n[1] * p[1]) + n[2] * p[2]) * tp
                        cA, sA = cA + math.cos(ph), sA + math.sin(ph)
                    v = cA * cB[i] + sA * sB[i]
                    if same:
                        v = v - X
                sums[tau][b] = v + sums[tau][b]
    return sums


@pytest.mark.parametrize("kind,same", [("self", False), ("distinct", False), ("distinct", True)])
@pytest.mark.parametrize("static", [False, True])
def test_bitwise_against_stated_order(kind, same, static):
    d = make_traj(T=4, NA=3, NB=3, seed=5, varying=not static)
    # a full triclinic cell whose determinant rounds differently along the first row and column
    d["cell"] += np.random.default_rng(0).uniform(-0.3, 0.3, size=(3, 3))
    slices = np.array([[1, 3], [3, 4]], np.int32)
    fracB = d["fracA"] if same else d["fracB"]
    got = call(kind, d, same=same, static=static, slices=slices)[0]
    lists = [x.tolist() for x in (d["fracA"], fracB, d["unwrap"], d["cell"], d["q"], d["sid"])]
    want = exact_isf(kind, *lists, QMIN, QMAX, DQ, NBINS, same, slices.tolist(), static)
    assert np.isfinite(got).any()
    assert got.tobytes() == want.tobytes()


# ---- slices and counts -----------------------------------------------------

@pytest.mark.parametrize("rows,pairs", [
    ([[-5, 3]], [3, 2, 1] + [0] * 7),
    ([[7, 20]], [3] * 8 + [2, 1]),
    ([[4, 4], [6, 2], [12, 15], [-3, 0]], [0] * 10),
    ([], [0] * 10),
    ([[0, 4], [2, 4]], [6, 5, 4, 2] + [0] * 6),  # overlap counted twice
])
@pytest.mark.parametrize("kind", ["self", "distinct"])
def test_pair_counts_of_slice_rows(kind, rows, pairs):
    d = make_traj(T=10)
    slices = np.array(rows, np.int32).reshape(-1, 2)
    got = call(kind, d, slices=slices, n_threads=3)
    np.testing.assert_array_equal(got[2], pairs)
    assert_matches(got, ref(kind, d, slices=slices))
    if not rows or max(p for p in pairs) == 0:
        assert np.isnan(got[0]).all() and not got[1].any()


@pytest.mark.parametrize("kind", ["self", "distinct"])
def test_singular_and_nan_cells_in_varying_mode(kind):
    d = make_traj(T=6)
    d["cell"][3] = 0.0             # singular later frame: skipped whole
    d["cell"][1] = np.diag([1e-19, 1.0, 1.0])
    got = call(kind, d, slices=np.array([[0, 6]], np.int32))
    assert_matches(got, ref(kind, d, slices=np.array([[0, 6]], np.int32)))
    # pairs of frames 0, 2, 4, 5 only; as origin the singular cells change nothing for self
    np.testing.assert_array_equal(got[2], [4, 3, 3, 2, 2, 1])

    d = make_traj(T=4)
    d["cell"][2, 0, 0] = np.nan    # not singular: pairs counted, no rows admitted at t1 = 2
    got = call(kind, d, slices=np.array([[0, 4]], np.int32))
    np.testing.assert_array_equal(got[2], [4, 3, 2, 1])
    assert_matches(got, ref(kind, d, slices=np.array([[0, 4]], np.int32)))
    no_t1_2 = ref(kind, d, slices=np.array([[0, 2], [3, 4]], np.int32))
    np.testing.assert_array_equal(got[1], no_t1_2[1])


def test_static_nan_cell_gives_nan_without_failing():
    d = make_traj(T=3, varying=False)
    d["cell"][0, 1, 1] = np.nan
    for kind, same in (("self", False), ("distinct", True)):
        isf, samples, pairs = call(kind, d, same=same, static=True)
        assert samples[:, :3].all() and np.isnan(isf).all()
    # without self terms the static distinct sums never use the inverse
    assert_matches(call("distinct", d, static=True), ref("distinct", d, static=True))


@pytest.mark.parametrize("scale,ok", [(1e-18, True), (1e-19, False)])
@pytest.mark.parametrize("kind", ["self", "distinct"])
def test_static_determinant_threshold(kind, scale, ok):
    d = make_traj(T=3, varying=False)
    d["cell"][0] = np.diag([scale, 1.0, 1.0])
    if ok:
        call(kind, d, static=True)
    else:
        with pytest.raises(RuntimeError, match=f"^Singular cell encountered in static {kind} ISF.$"):
            call(kind, d, static=True)
    call(kind, d, static=False)  # a varying cell only skips the frame


def test_shell_window_bounds_and_bins():
    T = 2
    cell = np.tile(np.eye(3), (T, 1, 1))  # k = 2 pi n
    unwrap = np.zeros((T, 1, 3))
    q = np.array([[1, 0, 0], [2, 0, 0], [3, 0, 0], [0, 0, 0]], np.int32)
    sl = np.array([[1, 2]], np.int32)

    def samples(qmin, qmax, dq, nbins):
        return sc.isf_self(unwrap, cell, q, None, qmin, qmax, dq, nbins, 1, sl, False)[1][0]

    # |k| = q_max admitted, |k| = q_min not; bins count from |k| = 0
    np.testing.assert_array_equal(samples(TWO_PI, 2 * TWO_PI, 1.0, 20)[[6, 12]], [0, 1])
    assert samples(TWO_PI, 2 * TWO_PI, 1.0, 20).sum() == 1
    np.testing.assert_array_equal(samples(0.0, 100.0, 0.9 * TWO_PI, 4), [0, 1, 1, 1])  # q = 0 never counted
    np.testing.assert_array_equal(samples(0.0, 100.0, 0.9 * TWO_PI, 2), [0, 1])  # bin >= nbins dropped
    np.testing.assert_array_equal(samples(-7.0, 100.0, np.inf, 2), [2, 0])  # q_min < 0 squared; dq inf: bin 0
    for bad in [(np.nan, 100.0, 1.0), (0.0, np.nan, 1.0), (0.0, 100.0, np.nan)]:
        isf, s, p = sc.isf_self(unwrap, cell, q, None, *bad, 20, 1, sl, False)
        assert not s.any() and np.isnan(isf).all() and list(p) == [1, 1]


def test_static_ignores_window_and_uses_shell_ids():
    d = make_traj(varying=False)
    a = call("self", d, static=True)
    b = call("self", d, static=True, qmin=np.nan, qmax=np.inf, dq=1e-300)
    assert_bitwise(a, b)
    np.testing.assert_array_equal(a[1][0], a[2][0] * np.array([3, 2, 2, 0, 0]))  # shells 3, 4 unnamed: NaN
    assert np.isnan(a[0][:, 3:]).all()


# ---- arguments, conversions and checks --------------------------------------

def self_args(**over):
    d = make_traj(T=3, NA=2)
    args = dict(posA_unwrap=d["unwrap"], cell=d["cell"], q_int=d["q"], shell_id=d["sid"], q_min=0.0,
                q_max=4.0, dq_shell=1.0, nbins=3, n_threads=1, t1_slices=np.array([[0, 3]], np.int32),
                cell_static=True)
    args.update(over)
    return args


def distinct_args(**over):
    d = make_traj(T=3, NA=2, NB=2)
    args = dict(posA=d["fracA"], posB=d["fracB"], posA_unwrap=d["unwrap"], cell=d["cell"], q_int=d["q"],
                shell_id=d["sid"], q_min=0.0, q_max=4.0, dq_shell=1.0, nbins=3, same=True, n_threads=1,
                t1_slices=np.array([[0, 3]], np.int32), cell_static=True)
    args.update(over)
    return args


def z(*shape):
    return np.zeros(shape)


SELF_ERRORS = [
    (dict(nbins=0, posA_unwrap=z(3, 2), q_int=np.zeros((0, 3), np.int32)), "nbins, dq_shell and q_max must be positive"),
    (dict(dq_shell=-0.0), "nbins, dq_shell and q_max must be positive"),
    (dict(q_max=0.0), "nbins, dq_shell and q_max must be positive"),
    (dict(posA_unwrap=z(3, 2, 2), cell=z(3, 3)), "posA_unwrap must be (T, NA, 3)"),
    (dict(cell=z(3, 3, 2), q_int=z(7)), "cell must be (T, 3, 3)"),
    (dict(q_int=z(7, 2), t1_slices=z(2)), "q_int must be (NQ, 3)"),
    (dict(t1_slices=z(1, 3), cell=z(2, 3, 3)), "t1_slices must be (S, 2)"),
    (dict(cell=z(2, 3, 3)), "cell length mismatch"),
    (dict(posA_unwrap=z(3, 0, 3)), "empty input"),
    (dict(posA_unwrap=z(0, 2, 3), cell=z(0, 3, 3)), "empty input"),
    (dict(q_int=np.zeros((0, 3), np.int32), shell_id=None), "empty input"),
    (dict(shell_id=None), "shell_id must be provided when cell_static=True"),
    (dict(shell_id=np.int32(1)), r"shell_id must be \(NQ,\) and match q_int"),
    (dict(shell_id=[0, 1]), r"shell_id must be \(NQ,\) and match q_int"),
    (dict(shell_id=np.zeros((7, 1), np.int32)), r"shell_id must be \(NQ,\) and match q_int"),
    (dict(cell=z(3, 3, 3), shell_id=[0, 0, 0, 0, 0, 0, 9]), "Singular cell encountered in static self ISF."),
    (dict(shell_id=[0, 0, 0, 0, 0, 0, 3]), "shell_id contains out-of-range values"),
    (dict(shell_id=[0, -1, 0, 0, 0, 0, 0]), "shell_id contains out-of-range values"),
]


@pytest.mark.parametrize("over,msg", SELF_ERRORS)
def test_self_checks_in_order(over, msg):
    exc = RuntimeError if msg.startswith("Singular") else ValueError
    with pytest.raises(exc) as e:
        sc.isf_self(**self_args(**over))
    assert e.type is exc and str(e.value) == msg.replace("\\", "")


DISTINCT_ERRORS = [
    (dict(q_max=-1.0, posA=z(3, 2)), "nbins, dq_shell and q_max must be positive"),
    (dict(posA=z(3, 2, 2), posB=z(3)), "posA must be (T, NA, 3)"),
    (dict(posB=z(3, 2), posA_unwrap=z(1)), "posB must be (T, NB, 3)"),
    (dict(posA_unwrap=z(3, 2, 4), cell=z(1)), "posA_unwrap must be (T, NA, 3)"),
    (dict(cell=z(3, 2, 3)), "cell must be (T, 3, 3)"),
    (dict(q_int=z(3)), "q_int must be (NQ, 3)"),
    (dict(t1_slices=z(3, 2, 1)), "t1_slices must be (S, 2)"),
    (dict(posA_unwrap=z(2, 2, 3)), "frame length mismatch"),
    (dict(posB=z(4, 2, 3)), "frame length mismatch"),
    (dict(cell=z(2, 3, 3), posA_unwrap=z(3, 1, 3)), "frame length mismatch"),
    (dict(posA_unwrap=z(3, 1, 3)), "posA and posA_unwrap must select the same atoms"),
    (dict(posB=z(3, 0, 3)), "empty input"),
    (dict(posB=z(3, 3, 3)), "same=True requires posA and posB to have the same atom count"),
    (dict(shell_id=None), "shell_id must be provided when cell_static=True"),
    (dict(shell_id=7), r"shell_id must be \(NQ,\) and match q_int"),
    (dict(cell=z(3, 3, 3), shell_id=[5] * 7), "Singular cell encountered in static distinct ISF."),
    (dict(shell_id=np.full(7, 3.9)), "shell_id contains out-of-range values"),  # cast to 3
]


@pytest.mark.parametrize("over,msg", DISTINCT_ERRORS)
def test_distinct_checks_in_order(over, msg):
    exc = RuntimeError if msg.startswith("Singular") else ValueError
    with pytest.raises(exc) as e:
        sc.isf_distinct(**distinct_args(**over))
    assert e.type is exc and str(e.value) == msg.replace("\\", "")


def test_same_false_allows_other_atom_counts_and_empty_counts_precede():
    sc.isf_distinct(**distinct_args(posB=np.random.default_rng(0).uniform(size=(3, 5, 3)), same=False))
    with pytest.raises(ValueError, match="^empty input$"):
        sc.isf_distinct(**distinct_args(posB=z(3, 0, 3), same=True))


BAD_DTYPES = [
    np.dtype(">f8"), np.dtype("<f4").newbyteorder(), np.float16, np.int64, np.int32,
    np.dtype("f8", metadata={"unit": "nm"}),
]


@pytest.mark.parametrize("dt", BAD_DTYPES)
def test_position_dtype_identity(dt):
    d = make_traj(T=3, NA=2)
    with pytest.raises(ValueError, match="^posA_unwrap dtype must be float32 or float64$"):
        sc.isf_self(**self_args(posA_unwrap=d["unwrap"].astype(dt), nbins=0, cell=z(1)))
    a = distinct_args()
    with pytest.raises(ValueError, match="^posA dtype must be float32 or float64$"):
        sc.isf_distinct(**dict(a, posA=a["posA"].astype(dt), posB=a["posB"].astype(dt),
                               posA_unwrap=a["posA_unwrap"].astype(dt), nbins=0))


def unpickled(*arrays):
    # What a worker process receives: equal values, an equal dtype that is a
    # copy of NumPy's descriptor (one copy for arrays pickled together).
    return pickle.loads(pickle.dumps(arrays))


@pytest.mark.parametrize("kind, same", [("self", False), ("distinct", False), ("distinct", True)])
@pytest.mark.parametrize("static", [False, True])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_unpickled_positions_give_equal_bits(kind, same, static, dtype):
    d = make_traj(varying=not static)
    base = self_args if kind == "self" else distinct_args
    names = ["posA_unwrap"] if kind == "self" else ["posA", "posB", "posA_unwrap"]
    args = base(posA_unwrap=d["unwrap"], cell=d["cell"], q_int=d["q"], shell_id=d["sid"], q_min=QMIN,
                q_max=QMAX, dq_shell=DQ, nbins=NBINS, n_threads=2, t1_slices=SLICES, cell_static=static)
    if kind == "distinct":
        args.update(posA=d["fracA"], posB=d["fracA"] if same else d["fracB"], same=same)
    args.update({n: args[n].astype(dtype) for n in names})
    f = sc.isf_self if kind == "self" else sc.isf_distinct
    want = f(**args)
    # each array alone from another process, and all of them together
    for over in [{n: unpickled(args[n])[0]} for n in names] + [dict(zip(names, unpickled(*(args[n] for n in names))))]:
        assert_bitwise(f(**dict(args, **over)), want)


def test_unpickled_metadata_still_refused():
    # Pickle keeps metadata (a byte-swapped array comes back native).
    dt = np.dtype("f8", metadata={"unit": "nm"})
    with pytest.raises(ValueError, match="^posA_unwrap dtype must be float32 or float64$"):
        sc.isf_self(**self_args(posA_unwrap=unpickled(self_args()["posA_unwrap"].astype(dt))[0]))
    a = distinct_args()
    A, B, U = unpickled(*(a[n].astype(dt) for n in ("posA", "posB", "posA_unwrap")))
    with pytest.raises(ValueError, match="^posA dtype must be float32 or float64$"):
        sc.isf_distinct(**dict(a, posA=A, posB=B, posA_unwrap=U))
    with pytest.raises(ValueError, match="^posA, posB and posA_unwrap must have the same dtype$"):
        sc.isf_distinct(**dict(a, posB=B))


def test_distinct_dtype_agreement_precedes_kind_test():
    a = distinct_args()
    for over in (dict(posA=a["posA"].astype(np.float32)), dict(posB=a["posB"].astype(np.float32)),
                 dict(posA_unwrap=a["posA_unwrap"].astype(">f8"))):
        with pytest.raises(ValueError, match="^posA, posB and posA_unwrap must have the same dtype$"):
            sc.isf_distinct(**dict(a, **over))


def test_numpy_conversion_errors_pass_through_before_shape_checks():
    bad = np.array([["x", "y", "z"]] * 3, dtype=object).reshape(1, 3, 3)
    with pytest.raises(ValueError, match="could not convert string"):
        sc.isf_self(**self_args(cell=bad, q_int=z(5)))
    # a wrong dtype of the positions is reported first
    with pytest.raises(ValueError, match="dtype must be float32"):
        sc.isf_self(**self_args(cell=bad, posA_unwrap=np.zeros((3, 2, 3), np.int32)))
    with pytest.raises(ValueError, match="invalid literal"):
        sc.isf_self(**self_args(shell_id=["a"] * 7))


def test_inputs_are_cast_and_copied_as_needed():
    d = make_traj(varying=False)
    base = call("distinct", d, same=True, static=True)
    q_float = d["q"].astype(np.float64) + np.where(d["q"] >= 0, 0.7, -0.7)  # truncated toward zero
    cell32 = d["cell"].astype(np.float32).astype(np.float64)
    want = call("distinct", dict(d, cell=cell32), same=True, static=True)
    # reversed, strided and unaligned views of the same values
    def unaligned(x):
        buf = np.zeros(x.nbytes + 1, np.uint8)
        v = np.frombuffer(buf.data, dtype=x.dtype, count=x.size, offset=1).reshape(x.shape)
        v[...] = x
        assert not v.flags.aligned
        return v
    fracA = np.ascontiguousarray(d["fracA"][::-1])[::-1]
    unwrap = np.repeat(d["unwrap"], 2, axis=1)[:, ::2]
    got = sc.isf_distinct(fracA, unaligned(d["fracA"]), unaligned(unwrap), d["cell"].astype(np.float32), q_float,
                          list(d["sid"]), QMIN, QMAX, DQ, NBINS, True, 2, np.where(SLICES >= 0, SLICES + 0.5, SLICES - 0.5),
                          True)
    assert_bitwise(got, want)
    assert_bitwise(call("distinct", dict(d, q=q_float.astype(np.int32)), same=True, static=True), base)


def test_shell_id_ignored_without_static_cell():
    d = make_traj()
    base = call("self", d, sid=np.zeros(1))
    for sid in (None, "anything", object(), 3.5):
        assert_bitwise(sc.isf_self(d["unwrap"], d["cell"], d["q"], sid, QMIN, QMAX, DQ, NBINS, 2, SLICES, False),
                       base)


def test_argument_matching():
    a = self_args()
    for over in (dict(nbins=3.0), dict(n_threads=1.5), dict(posA_unwrap=a["posA_unwrap"].tolist()),
                 dict(t1_slices=[[0, 3]]), dict(cell_static="yes"), dict(nbins=2 ** 31)):
        with pytest.raises(TypeError):
            sc.isf_self(**dict(a, **over))
    # booleans take None and numeric truth values; integers take index-like objects
    r1 = sc.isf_self(**dict(a, cell_static=np.bool_(True), nbins=np.int64(3)))
    r2 = sc.isf_self(**dict(a, cell_static=1, q_min=0))
    assert_bitwise(r1, r2)
    r3 = sc.isf_self(**dict(a, cell_static=None, shell_id=None))
    assert_bitwise(r3, sc.isf_self(**dict(a, cell_static=False)))
    args = list(a.values())
    assert_bitwise(sc.isf_self(*args), r1)


def test_module_surface():
    assert sc.__doc__ == "Intermediate scattering function kernels for Tolvix"
    assert [n for n in dir(sc) if n.startswith("isf")] == ["isf_distinct", "isf_self"]
    assert sc.isf_self.__doc__.startswith(
        "isf_self(posA_unwrap: numpy.ndarray, cell: numpy.ndarray, q_int: numpy.ndarray, shell_id: object")


@pytest.mark.parametrize("kind", ["self", "distinct"])
def test_huge_slice_records_fail_with_memory_error(kind):
    # 10^6 slices of T x nbins records would need terabytes
    d = make_traj(T=50, NA=1, NB=1)
    slices = np.tile(np.array([[0, 50]], np.int32), (10 ** 6, 1))
    with pytest.raises(MemoryError, match=rf"^Cannot allocate the isf_{kind} results and working storage: \d+ bytes"):
        call(kind, d, slices=slices, nbins=20000, n_threads=4)
    # the module stays usable
    assert_matches(call(kind, d, slices=SLICES), ref(kind, d, slices=SLICES))


@pytest.mark.parametrize("kind", ["self", "distinct"])
def test_huge_static_nbins_fail_fast_after_the_checks(kind):
    # T x nbins results and an nbins shell table near 2^31 bins: refused before
    # anything is zero-filled, with what and how large in the message
    d = make_traj(T=4, NA=2, NB=2, varying=False)
    with pytest.raises(MemoryError, match=rf"^Cannot allocate the isf_{kind} results and working storage: "
                                          r"\d+ bytes needed, " + AVAILABLE + "$"):
        call(kind, d, static=True, nbins=2 ** 31 - 1, n_threads=8)
    # argument checks still come first
    with pytest.raises(ValueError, match="^shell_id contains out-of-range values$"):
        call(kind, d, static=True, nbins=2 ** 31 - 1, sid=np.full(7, -1, np.int32))


@needs_rlimit_as
def test_refused_record_memory_names_what_and_how_large():
    # Within physical memory but beyond an address-space limit: the records
    # are refused up front, naming what, how large, and what the limit left.
    code = textwrap.dedent("""
        import resource, numpy as np, scatcorr
        vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (500 << 20),) * 2)
        T, nbins = 100, 10 ** 5
        pos = np.zeros((T, 1, 3))
        slices = np.tile(np.array([[0, T]], np.int32), (10, 1))
        try:
            scatcorr.isf_self(pos, np.repeat(np.eye(3)[None], T, 0), np.ones((1, 3), np.int32), None, 0.0, 9.0,
                              1.0, nbins, 1, slices, False)
        except MemoryError as e:
            print(e)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    m = re.fullmatch(r"Cannot allocate the isf_self results and working storage: (\d+) bytes needed, "
                     r"(\d+) bytes available \(address-space limit\)", r.stdout.strip())
    assert m, r.stdout
    assert int(m.group(1)) >= 10 * (100 * 10 ** 5 * 16 + 100 * 8) and int(m.group(2)) <= 500 << 20


def limited_distinct_call():
    """A fixed-cell isf_distinct call whose Fourier table (226 frames x 20000
    wave vectors, both sides: 138 MiB) fits 400 MiB of address space, while a
    per-slice origin cache charged to each of 16 threads would not; its 16
    one-frame slices are beyond the cache's bound."""
    g = np.random.default_rng(11)
    T, NQ = 226, 20000
    A, B = g.random((T, 1, 3)), g.random((T, 1, 3))
    cell = np.repeat((10.0 * np.eye(3))[None], T, 0)
    q = g.integers(-20, 21, (NQ, 3)).astype(np.int32)
    sid = g.integers(0, 4, NQ).astype(np.int32)
    sl = np.array([[t, t + 1] for t in range(210, 226)], np.int32)
    return lambda n: sc.isf_distinct(A, B, A * 10, cell, q, sid, 0.0, 5.0, 0.5, 4, False, n, sl, True)


@needs_rlimit_as
@pytest.mark.parametrize("n_threads", [1, 16])
def test_fourier_table_taken_where_it_fits_an_address_space_limit(n_threads):
    # Under 400 MiB of address space the call runs on the table path (its
    # peak resident size grows by the table) and gives the unlimited bits.
    code = textwrap.dedent(f"""
        import os
        os.environ["OPENBLAS_NUM_THREADS"] = "1"
        import hashlib, resource, sys
        sys.path.insert(0, {repr(str(__import__("pathlib").Path(__file__).parent))})
        from test_scatcorr import limited_distinct_call
        run = limited_distinct_call()
        def status(key):
            return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(key)) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize:") + (400 << 20), resource.RLIM_INFINITY))
        open("/proc/self/clear_refs", "w").write("5")
        before = status("VmHWM:")
        r = run({n_threads})
        print(status("VmHWM:") - before, hashlib.sha256(b"".join(a.tobytes() for a in r)).hexdigest())
    """)
    p = run_python(code)
    assert p.returncode == 0, p.stderr
    grown, digest = p.stdout.split()
    want = limited_distinct_call()(n_threads)
    assert digest == hashlib.sha256(b"".join(a.tobytes() for a in want)).hexdigest()
    assert int(grown) > 100 << 20  # the 138 MiB table; the per-slice path stays near 1 MiB here


@pytest.mark.parametrize("kind", ["self", "distinct"])
def test_shell_ids_written_by_another_thread_during_calls(kind):
    # Another Python thread flips shell_id between valid and out-of-range ids
    # while calls run with the lock released: every call must either use one
    # consistent set of ids or report the range error, never index with the
    # other thread's values.
    g = np.random.default_rng(0)
    T, NA = 30, 100
    unwrap = np.cumsum(g.normal(0, 0.3, (T, NA, 3)), 0)
    frac = unwrap / 10.0 % 1.0
    cell = np.repeat(np.eye(3)[None] * 10, T, 0)
    q = g.integers(-3, 4, (24, 3)).astype(np.int32)
    sid = g.integers(0, 6, 24).astype(np.int32)
    good = sid.copy()
    slices = np.array([[0, T]], np.int32)

    def run():
        if kind == "self":
            return sc.isf_self(unwrap, cell, q, sid, 0.0, 3.0, 0.5, 6, 2, slices, True)
        return sc.isf_distinct(frac, frac, unwrap, cell, q, sid, 0.0, 3.0, 0.5, 6, True, 2, slices, True)

    want = run()

    def bad():
        sid[:] = 10 ** 9

    def restore():
        sid[:] = good

    with rewriting(bad, restore):
        for _ in range(50):
            try:
                got = run()
            except ValueError as e:
                assert str(e) == "shell_id contains out-of-range values"
            else:
                assert_bitwise(got, want)


FIXED_CELL_SLICINGS = {
    "one slice": [[0, 6]],
    "contiguous": [[0, 2], [2, 4], [4, 6]],
    "one frame each": [[t, t + 1] for t in range(6)],
    "with empty rows": [[3, 3], [-2, 2], [7, 9], [2, 6], [5, 1]],
    "overlapping, out of order": [[4, 6], [0, 5], [1, 2]],
}


@pytest.mark.parametrize("same", [False, True])
@pytest.mark.parametrize("name", FIXED_CELL_SLICINGS)
def test_fixed_cell_distinct_bitwise_for_every_slicing_and_thread_count(name, same):
    # The fixed-cell Fourier sums are formed once per call; every slicing and
    # thread count must still give the bits of the per-slice formulas.
    d = make_traj(T=6, NA=3, NB=4, seed=3, varying=False)
    d["cell"] = d["cell"] + np.random.default_rng(2).uniform(-0.3, 0.3, size=(3, 3))
    if same:
        d["fracB"] = d["fracA"]
    slices = np.array(FIXED_CELL_SLICINGS[name], np.int32)
    lists = [x.tolist() for x in (d["fracA"], d["fracB"], d["unwrap"], d["cell"], d["q"], d["sid"])]
    clamped = [[max(a, 0), min(b, 6)] for a, b in slices.tolist()]
    want = exact_isf("distinct", *lists, QMIN, QMAX, DQ, NBINS, same, clamped, True)
    for n in (1, 3, 8):
        got = sc.isf_distinct(d["fracA"], d["fracB"], d["unwrap"], d["cell"], d["q"], d["sid"], QMIN, QMAX, DQ,
                              NBINS, same, n, slices, True)
        assert got[0].tobytes() == want.tobytes(), n
        assert_matches(got, ref("distinct", d, same=same, static=True, slices=slices))


POSB_KINDS = ["same array", "equal copy", "same array, not C-ordered", "one coordinate differs"]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("same", [False, True])
@pytest.mark.parametrize("kind", POSB_KINDS)
def test_fixed_cell_distinct_with_posB_the_atoms_of_posA(kind, same, dtype):
    # posB holding posA's atoms (its buffer, an equal copy, or the two copies
    # the conversion makes of one array) has each frame's sums formed once;
    # the bits must stay those of the stated order for every thread count.
    # Frame 1 is an origin only for the slice (2, 6).
    d = make_traj(T=6, NA=3, NB=3, seed=3, varying=False)
    d["cell"] = d["cell"] + np.random.default_rng(2).uniform(-0.3, 0.3, size=(3, 3))
    A = d["fracA"].astype(np.float32).astype(dtype)
    unwrap = d["unwrap"].astype(np.float32).astype(dtype)
    B = {"same array": A, "equal copy": A.copy(), "one coordinate differs": A.copy(),
         "same array, not C-ordered": np.asfortranarray(A)}[kind]
    if kind == "same array, not C-ordered":
        A = B
    if kind == "one coordinate differs":
        B[1, 2, 0] += 0.25
    slices = np.array([[2, 6], [0, 2]], np.int32)
    lists = [np.asarray(x, np.float64).tolist() for x in (A, B, unwrap)]
    lists += [x.tolist() for x in (d["cell"], d["q"], d["sid"])]
    want = exact_isf("distinct", *lists, QMIN, QMAX, DQ, NBINS, same, slices.tolist(), True)
    for n in (1, 3):
        got = sc.isf_distinct(A, B, unwrap, d["cell"], d["q"], d["sid"], QMIN, QMAX, DQ, NBINS, same, n, slices,
                              True)
        assert got[0].tobytes() == want.tobytes(), n
    if kind == "one coordinate differs":
        shared = sc.isf_distinct(A, A, unwrap, d["cell"], d["q"], d["sid"], QMIN, QMAX, DQ, NBINS, same, 1, slices,
                                 True)
        assert shared[0].tobytes() != want.tobytes()
