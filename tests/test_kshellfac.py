import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import kshellfac
from memory_limits import AVAILABLE, check_sweep, limit_sweep, run_python
from rewriter import rewriting
from sanitizer import needs_plain_allocator, needs_rlimit_as

TWO_PI = 6.283185307179586


# ---------------------------------------------------------------- references

def rho(frame, n):
    """Direct Fourier sum over the atoms of one frame for every triple of n."""
    k = n.astype(np.float64) * TWO_PI
    ph = (frame[:, 0, None] * k[:, 0] + frame[:, 1, None] * k[:, 1]) + frame[:, 2, None] * k[:, 2]
    return np.cos(ph).sum(axis=0) + 1j * np.sin(ph).sum(axis=0)


def sample(frameA, frameB, n, same):
    ra = rho(frameA, n)
    if same:
        return np.abs(ra) ** 2 / frameA.shape[0]
    rb = rho(frameB, n)
    return (ra * np.conj(rb)).real / np.sqrt(frameA.shape[0] * frameB.shape[0])


def clamp(T, start, stop):
    return max(start, 0), min(stop, T)


def ref_static(A, B, n, sid, same, start, stop, nbins):
    ssf = np.zeros(nbins)
    cnt = np.zeros(nbins, np.int64)
    for t in range(*clamp(A.shape[0], start, stop)):
        np.add.at(ssf, sid, sample(A[t], B[t], n, same))
        np.add.at(cnt, sid, 1)
    return ssf, cnt


def ref_varcell(A, B, cell, n, k_min, k_max, dk, same, start, stop, nbins):
    ssf = np.zeros(nbins)
    cnt = np.zeros(nbins, np.int64)
    lo2, hi2 = (k_min + 1e-12) ** 2, (k_max + 1e-12) ** 2
    for t in range(*clamp(A.shape[0], start, stop)):
        k = TWO_PI * (np.linalg.inv(cell[t]) @ n.T.astype(np.float64)).T
        k2 = (k ** 2).sum(axis=1)
        with np.errstate(invalid="ignore"):
            b = np.floor(np.sqrt(k2) / dk)
            keep = (lo2 < k2) & (k2 <= hi2) & (b >= 0) & (b < nbins)
        if keep.any():
            idx = b[keep].astype(np.int64)
            np.add.at(ssf, idx, sample(A[t], B[t], n[keep], same))
            np.add.at(cnt, idx, 1)
    return ssf, cnt


def triples(nmax):
    r = np.arange(-nmax, nmax + 1)
    return np.stack(np.meshgrid(r, r, r, indexing="ij"), -1).reshape(-1, 3).astype(np.int32)


def check_close(got, ref):
    np.testing.assert_allclose(got[0], ref[0], rtol=1e-10, atol=1e-9)
    np.testing.assert_array_equal(got[1], ref[1])
    assert got[0].dtype == np.float64 and got[1].dtype == np.int64
    assert got[0].flags.c_contiguous and got[1].flags.c_contiguous


def assert_bitwise(a, b):
    assert a[0].tobytes() == b[0].tobytes()
    np.testing.assert_array_equal(a[1], b[1])


# ------------------------------------------------------------------ fixtures

@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(7)
    T, NA, NB = 10, 23, 17
    A = rng.random((T, NA, 3))
    B = rng.random((T, NB, 3))
    # Mildly tilted cells that change every frame.
    base = np.array([[6.0, 0.0, 0.0], [1.0, 5.5, 0.0], [-0.7, 0.9, 6.3]])
    cell = base + 0.2 * rng.standard_normal((T, 3, 3))
    n = triples(2)
    sid = (np.abs(n).sum(axis=1) % 5).astype(np.int32)
    return dict(A=A, B=B, cell=cell, n=n, sid=sid, T=T)


def static_call(d, **kw):
    args = dict(posA=d["A"], posB=d["B"], k_int=d["n"], shell_id=d["sid"], same=False,
                start=0, stop=d["T"], nbins=5, n_threads=1)
    args.update(kw)
    return kshellfac.ssf_shell_static(**args)


def varcell_call(d, **kw):
    args = dict(posA=d["A"], posB=d["B"], cell=d["cell"], k_int=d["n"], k_min=0.5, k_max=3.0,
                dk_shell=0.25, same=False, start=0, stop=d["T"], nbins=14, n_threads=1)
    args.update(kw)
    return kshellfac.ssf_shell_varcell(**args)


# ------------------------------------------------------------------- binding

def test_module_binding():
    assert kshellfac.__doc__ == (
        "Tolvix SSF extension: shell-accumulated partial SSF. Provides static-cell and variable-cell kernels.")
    # Only the generated signature line: the functions carry no docstring of their own.
    for fn, names in ((kshellfac.ssf_shell_static,
                       "posA posB k_int shell_id same start stop nbins n_threads"),
                      (kshellfac.ssf_shell_varcell,
                       "posA posB cell k_int k_min k_max dk_shell same start stop nbins n_threads")):
        doc = fn.__doc__.strip()
        assert "\n" not in doc
        assert re.findall(r"(\w+): ", doc) == names.split()
        assert doc.endswith("= 1) -> tuple")


def test_positional_call_and_default_threads(data):
    d = data
    pos = kshellfac.ssf_shell_static(d["A"], d["B"], d["n"], d["sid"], False, 0, d["T"], 5)
    assert_bitwise(pos, static_call(d))
    pos = kshellfac.ssf_shell_varcell(d["A"], d["B"], d["cell"], d["n"], 0.5, 3.0, 0.25, False, 0, d["T"], 14)
    assert_bitwise(pos, varcell_call(d))


@pytest.mark.parametrize("kw", [
    dict(posA=[[[0.0, 0.0, 0.0]]]),       # not an ndarray
    dict(start=0.0),                      # float for an integer
    dict(nbins=2 ** 31),                  # beyond signed 32-bit
    dict(n_threads="2"),
])
def test_argument_matching_type_error(data, kw):
    with pytest.raises(TypeError):
        static_call(data, **kw)


# ------------------------------------------------------------ static kernel

@pytest.mark.parametrize("same", [False, True])
@pytest.mark.parametrize("start,stop", [(0, 10), (3, 7), (-5, 17)])
def test_static_matches_direct_sum(data, same, start, stop):
    d = data
    got = static_call(d, same=same, start=start, stop=stop)
    check_close(got, ref_static(d["A"], d["B"], d["n"], d["sid"], same, start, stop, 5))


def test_static_counts_and_special_rows():
    rng = np.random.default_rng(1)
    A, B = rng.random((4, 9, 3)), rng.random((4, 4, 3))
    n = np.array([[0, 0, 0], [1, 2, 3], [1, 2, 3], [0, 0, 0]], np.int32)
    sid = np.array([0, 2, 2, 4], np.int32)
    same_r = kshellfac.ssf_shell_static(A, B, n, sid, True, 1, 4, 6)
    dist_r = kshellfac.ssf_shell_static(A, B, n, sid, False, 1, 4, 6)
    for ssf, cnt in (same_r, dist_r):
        np.testing.assert_array_equal(cnt, [3, 0, 6, 0, 3, 0])  # rows per shell x F
        assert ssf[1] == 0 and ssf[3] == 0 and ssf[5] == 0
    # (0,0,0): cA = NA, sA = 0 in every frame.
    np.testing.assert_allclose(same_r[0][[0, 4]], 3 * 9.0, rtol=1e-14)
    np.testing.assert_allclose(dist_r[0][[0, 4]], 3 * np.sqrt(36.0), rtol=1e-14)
    # A duplicated row adds twice.
    single = kshellfac.ssf_shell_static(A, B, n[1:2], sid[1:2], False, 1, 4, 6)
    np.testing.assert_allclose(dist_r[0][2], 2 * single[0][2], rtol=1e-13)


def test_static_empty_k_int():
    A = np.random.default_rng(2).random((3, 5, 3))
    ssf, cnt = kshellfac.ssf_shell_static(A, A, np.zeros((0, 3), np.int32), np.zeros(0, np.int32), True, 0, 3, 4)
    np.testing.assert_array_equal(ssf, 0.0)
    np.testing.assert_array_equal(cnt, 0)


def test_same_never_reads_posB(data):
    d = data
    junk = np.full((d["T"], 3, 3), np.nan)  # different NB, all NaN
    got = static_call(d, posB=junk, same=True)
    assert_bitwise(got, static_call(d, posB=d["A"], same=True))
    assert np.isfinite(got[0]).all()
    got = varcell_call(d, posB=junk, same=True)
    assert_bitwise(got, varcell_call(d, posB=d["A"], same=True))
    # The distinct form on one selection agrees with the self form.
    np.testing.assert_allclose(static_call(d, posB=d["A"])[0], static_call(d, same=True)[0], rtol=1e-12)


@pytest.mark.parametrize("bad", [-1, 5, 2 ** 31 - 1])
def test_static_shell_id_out_of_range(data, bad):
    sid = data["sid"].copy()
    sid[7] = bad
    for n_threads in (1, 4):
        with pytest.raises(RuntimeError, match=r"^shell_id contains out-of-range sid; expect \[0, nbins\)\.$"):
            static_call(data, shell_id=sid, n_threads=n_threads)
    sid[7] = 4  # nbins - 1 is fine
    static_call(data, shell_id=sid)


# ------------------------------------------------------------ varcell kernel

@pytest.mark.parametrize("same", [False, True])
def test_varcell_matches_direct_sum(data, same):
    d = data
    got = varcell_call(d, same=same)
    ref = ref_varcell(d["A"], d["B"], d["cell"], d["n"], 0.5, 3.0, 0.25, same, 0, d["T"], 14)
    assert ref[1].sum() > 100
    check_close(got, ref)


def test_varcell_equals_static_for_fixed_cell(data):
    d = data
    cell = np.tile(d["cell"][0], (d["T"], 1, 1))
    got = varcell_call(d, cell=cell, k_min=0.0, k_max=np.inf, dk_shell=np.inf, nbins=1)
    n_nonzero = np.any(d["n"] != 0, axis=1)
    sid = np.zeros(int(n_nonzero.sum()), np.int32)
    st = static_call(d, k_int=np.ascontiguousarray(d["n"][n_nonzero]), shell_id=sid, nbins=1)
    np.testing.assert_array_equal(got[1], st[1])
    np.testing.assert_allclose(got[0], st[0], rtol=1e-12)


def edge_call(n, **kw):
    """Identity cell: k = 2*pi*n exactly."""
    A = np.random.default_rng(3).random((2, 4, 3))
    args = dict(posA=A, posB=A, cell=np.tile(np.eye(3), (2, 1, 1)), k_int=np.array(n, np.int32),
                k_min=0.0, k_max=100.0, dk_shell=1.0, same=True, start=0, stop=2, nbins=20)
    args.update(kw)
    return kshellfac.ssf_shell_varcell(**args)[1]


@pytest.mark.parametrize("kw,expected", [
    (dict(k_max=TWO_PI), {6: 2}),                       # |k| = k_max admitted
    (dict(k_max=TWO_PI - 0.5e-12), {6: 2}),             # within the bound's tolerance
    (dict(k_max=TWO_PI - 2e-12), {}),
    (dict(k_min=TWO_PI, k_max=10.0), {}),               # |k| = k_min not admitted
    (dict(k_min=TWO_PI - 2e-12, k_max=10.0), {6: 2}),
    (dict(k_min=5.0, dk_shell=1.0, nbins=10), {6: 2}),  # bins count from |k| = 0
    (dict(nbins=6), {}),                                # bin reaches nbins: dropped
    (dict(dk_shell=np.inf), {0: 2}),
    (dict(k_max=np.inf, dk_shell=1e-300), {}),          # product beyond int32
    (dict(k_min=np.nan), {}),
    (dict(k_max=np.nan), {}),
    (dict(dk_shell=np.nan), {}),
    (dict(k_min=-0.0), {6: 2}),
])
def test_shell_window_edges(kw, expected):
    cnt = edge_call([[1, 0, 0]], **kw)
    want = np.zeros(kw.get("nbins", 20), np.int64)
    for b, c in expected.items():
        want[b] = c
    np.testing.assert_array_equal(cnt, want)


def test_zero_vector_never_counted():
    cnt = edge_call([[0, 0, 0], [0, 0, 0], [0, 1, 0]], k_min=0.0, k_max=np.inf, dk_shell=np.inf, nbins=1)
    np.testing.assert_array_equal(cnt, [2])


def test_varcell_cell_handedness_and_nan(data):
    d = data
    # -h inverts to exactly -inverse: same |k|, same shells, same values.
    assert_bitwise(varcell_call(d, cell=-d["cell"]), varcell_call(d))
    # A NaN cell frame admits nothing; at the range start it is as if skipped.
    cell = d["cell"].copy()
    cell[0, 1, 2] = np.nan
    assert_bitwise(varcell_call(d, cell=cell), varcell_call(d, start=1))


@pytest.mark.parametrize("n_threads", [1, 4])
@pytest.mark.parametrize("k_int", [None, np.zeros((0, 3), np.int32)])
def test_singular_cell_raises(data, n_threads, k_int):
    d = data
    cell = d["cell"].copy()
    cell[6] = [[1.0, 2.0, 3.0], [2.0, 4.0, 6.0], [0.0, 0.0, 1.0]]
    kw = dict(cell=cell, n_threads=n_threads)
    if k_int is not None:
        kw["k_int"] = k_int
    with pytest.raises(RuntimeError, match=r"^Singular cell encountered in variable-cell SSF\.$"):
        varcell_call(d, **kw)
    varcell_call(d, **dict(kw, stop=6))  # frames before it are fine


def test_singular_threshold():
    tiny = np.diag([1e-18, 1.0, 1.0])
    edge_call([[0, 1, 0]], cell=np.stack([np.eye(3), tiny]))  # |det| = 1e-18 accepted
    below = np.diag([np.nextafter(1e-18, 0.0), 1.0, 1.0])
    with pytest.raises(RuntimeError, match="Singular cell"):
        edge_call([[0, 1, 0]], cell=np.stack([np.eye(3), below]))


# -------------------------------------------------- element types and threads

@pytest.mark.parametrize("fn", [static_call, varcell_call])
@pytest.mark.parametrize("same", [False, True])
def test_float32_bitwise_equals_float64(data, fn, same):
    A32, B32 = data["A"].astype(np.float32), data["B"].astype(np.float32)
    got32 = fn(data, posA=A32, posB=B32, same=same)
    got64 = fn(data, posA=A32.astype(np.float64), posB=B32.astype(np.float64), same=same)
    assert_bitwise(got32, got64)


@pytest.mark.parametrize("fn", [static_call, varcell_call])
def test_threads_reduce_in_chunk_order(data, fn):
    # 10 frames over 3 threads: chunks [0,4), [4,7), [7,10), added in that order.
    parts = [fn(data, start=b, stop=e) for b, e in ((0, 4), (4, 7), (7, 10))]
    total = np.zeros(parts[0][0].shape)
    for p in parts:
        total = total + p[0]
    got = fn(data, n_threads=3)
    assert got[0].tobytes() == total.tobytes()
    serial = fn(data)
    np.testing.assert_array_equal(got[1], serial[1])
    for n_threads in (2, 7, 10, 64):
        res = fn(data, n_threads=n_threads)
        np.testing.assert_array_equal(res[1], serial[1])
        np.testing.assert_allclose(res[0], serial[0], rtol=1e-12, atol=1e-12)


POSB_KINDS = ["same array", "equal copy", "one coordinate differs"]


@pytest.mark.parametrize("n_threads", [1, 3])
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("kind", POSB_KINDS)
@pytest.mark.parametrize("fn", [static_call, varcell_call])
def test_posB_with_the_atoms_of_posA(data, fn, kind, dtype, n_threads):
    # posB holding posA's atoms has its sums formed once per frame. The twin
    # differs from posB only by -0.0 where posA has 0.0: its bytes differ, so
    # both sets of sums are formed, yet every sum comes out bit for bit the
    # same (only a zero phase changes sign, and sin(-0.0) added to a sum
    # started from +0.0 changes nothing). n_threads = 3 puts the differing
    # frame 5 in the middle chunk.
    A = data["A"].astype(dtype)
    A[2, 4, 0] = 0.0
    B = {"same array": A, "equal copy": A.copy(), "one coordinate differs": A.copy()}[kind]
    if kind == "one coordinate differs":
        B[5, 3, 1] += 0.25
    twin = B.copy()
    twin[2, 4, 0] = -0.0
    got = fn(data, posA=A, posB=B, n_threads=n_threads)
    assert_bitwise(got, fn(data, posA=A, posB=twin, n_threads=n_threads))
    if fn is static_call:
        want = ref_static(A, B, data["n"], data["sid"], False, 0, data["T"], 5)
    else:
        want = ref_varcell(A, B, data["cell"], data["n"], 0.5, 3.0, 0.25, False, 0, data["T"], 14)
    check_close(got, want)
    if kind == "one coordinate differs":
        assert got[0].tobytes() != fn(data, posA=A, posB=A, n_threads=n_threads)[0].tobytes()


def test_one_frame_range_many_threads(data):
    assert_bitwise(static_call(data, start=4, stop=5, n_threads=8), static_call(data, start=4, stop=5))


# --------------------------------------------------------------- bad input

def frame_range_cases():
    return [(0, 0, 1), (10, 20, 1), (-4, 0, 1), (7, 3, 4), (12, 15, 0), (5, 5, -3)]


@pytest.mark.parametrize("fn", [static_call, varcell_call])
@pytest.mark.parametrize("start,stop,n_threads", frame_range_cases())
def test_invalid_frame_range_before_thread_check(data, fn, start, stop, n_threads):
    with pytest.raises(RuntimeError, match=r"^Invalid frame range\.$"):
        fn(data, start=start, stop=stop, n_threads=n_threads)


@pytest.mark.parametrize("fn", [static_call, varcell_call])
@pytest.mark.parametrize("n_threads", [0, -3])
def test_bad_thread_count(data, fn, n_threads):
    with pytest.raises(ValueError, match=r"^n_threads must be >= 1$"):
        fn(data, n_threads=n_threads)


f64 = np.zeros((2, 3, 3))
i32 = np.zeros((4, 3), np.int32)

STATIC_ERRORS = [
    (dict(posA=np.zeros((2, 3))), "posA must have shape (T, NA, 3)."),
    (dict(posA=np.zeros((2, 3, 2))), "posA must have shape (T, NA, 3)."),
    (dict(posB=np.zeros((2, 3, 4))), "posB must have shape (T, NB, 3)."),
    (dict(k_int=np.zeros((4, 2), np.int32)), "k_int must have shape (NK, 3)."),
    (dict(posA=np.zeros((2, 3, 3), np.float16), k_int=np.zeros((4, 2), np.int32)), "k_int must have shape (NK, 3)."),
    (dict(shell_id=np.zeros((4, 1), np.int32)), "shell_id must have shape (NK,) and match k_int."),
    (dict(shell_id=np.zeros(5, np.int32)), "shell_id must have shape (NK,) and match k_int."),
    (dict(posB=np.zeros((3, 3, 3))), "posA and posB must have same number of frames."),
    (dict(posA=np.zeros((2, 3, 3), np.float16)), "posA dtype must be float32 or float64."),
    (dict(posA=np.zeros((2, 3, 3), np.longdouble)), "posA dtype must be float32 or float64."),
    (dict(posA=np.zeros((2, 3, 3), np.int64)), "posA dtype must be float32 or float64."),
    (dict(posA=np.zeros((2, 3, 3), np.float32)), "posB dtype must match posA dtype."),
    (dict(k_int=np.zeros((4, 3), np.uint32)), "k_int dtype must be int32."),
    (dict(k_int=np.zeros((4, 3), np.int64)), "k_int dtype must be int32."),
    (dict(shell_id=np.zeros(4, np.int64)), "shell_id dtype must be int32."),
    (dict(posA=np.zeros((2, 3, 3), ">f8")), "posA must be in native byte order."),
    (dict(posB=np.zeros((2, 3, 3), ">f8")), "posB must be in native byte order."),
    (dict(k_int=np.zeros((4, 3), ">i4")), "k_int must be in native byte order."),
    (dict(shell_id=np.zeros(4, ">i4")), "shell_id must be in native byte order."),
    (dict(posA=np.asfortranarray(np.zeros((2, 3, 3)))), "posA must be C-contiguous (last stride mismatch)."),
    (dict(posA=np.zeros((3, 2, 3)).swapaxes(0, 1)), "posA must be C-contiguous (stride mismatch)."),
    (dict(posB=np.zeros((2, 6, 3))[:, ::2]), "posB must be C-contiguous (stride mismatch)."),
    (dict(k_int=np.zeros((8, 3), np.int32)[::2], ), "k_int must be C-contiguous (stride mismatch)."),
    (dict(shell_id=np.zeros(8, np.int32)[::2]), "shell_id must be C-contiguous (last stride mismatch)."),
    (dict(posA=np.zeros((2, 0, 3))), "NA/NB must be positive."),
    (dict(posB=np.zeros((2, 0, 3))), "NA/NB must be positive."),
    (dict(nbins=0), "nbins must be >= 1."),
    (dict(posA=np.zeros((0, 3, 3)), posB=np.zeros((0, 3, 3))), "Invalid frame range."),
]


@pytest.mark.parametrize("kw,msg", STATIC_ERRORS)
def test_static_error_table(kw, msg):
    args = dict(posA=f64, posB=f64, k_int=i32, shell_id=np.zeros(4, np.int32), same=False,
                start=0, stop=2, nbins=3, n_threads=2)
    args.update(kw)
    with pytest.raises(RuntimeError) as exc:
        kshellfac.ssf_shell_static(**args)
    assert str(exc.value) == msg


VARCELL_ERRORS = [
    (dict(posA=np.zeros((2, 3))), "posA must have shape (T, NA, 3)."),
    (dict(posB=np.zeros((2, 3))), "posB must have shape (T, NB, 3)."),
    (dict(cell=np.zeros((2, 3, 2))), "cell must have shape (T, 3, 3)."),
    (dict(cell=np.zeros((2, 9))), "cell must have shape (T, 3, 3)."),
    (dict(k_int=np.zeros(3, np.int32)), "k_int must have shape (NK, 3)."),
    (dict(posB=np.zeros((3, 3, 3))), "posA/posB/cell must have same number of frames."),
    (dict(cell=np.zeros((3, 3, 3))), "posA/posB/cell must have same number of frames."),
    (dict(posA=np.zeros((2, 3, 3), np.complex128)), "posA dtype must be float32 or float64."),
    (dict(posB=np.zeros((2, 3, 3), np.float32)), "posB dtype must match posA dtype."),
    (dict(cell=np.zeros((2, 3, 3), np.float32)), "cell dtype must be float64."),
    (dict(k_int=np.zeros((4, 3), np.int16)), "k_int dtype must be int32."),
    (dict(cell=np.zeros((2, 3, 3), ">f8")), "cell must be in native byte order."),
    (dict(cell=np.zeros((2, 3, 3)).transpose(0, 2, 1)), "cell must be C-contiguous (last stride mismatch)."),
    (dict(k_int=np.asfortranarray(i32)), "k_int must be C-contiguous (last stride mismatch)."),
    (dict(posA=np.zeros((2, 0, 3))), "NA/NB must be positive."),
    (dict(nbins=-1), "nbins must be >= 1."),
    (dict(dk_shell=0.0), "dk_shell must be > 0."),
    (dict(dk_shell=-0.0), "dk_shell must be > 0."),
    (dict(k_max=0.0), "Invalid k_min/k_max."),
    (dict(k_max=-0.0), "Invalid k_min/k_max."),
    (dict(k_min=-0.5), "Invalid k_min/k_max."),
    (dict(k_min=2.0, k_max=2.0), "Invalid k_min/k_max."),
]


@pytest.mark.parametrize("kw,msg", VARCELL_ERRORS)
def test_varcell_error_table(kw, msg):
    args = dict(posA=f64, posB=f64, cell=np.tile(np.eye(3), (2, 1, 1)), k_int=i32, k_min=0.0, k_max=3.0,
                dk_shell=0.5, same=False, start=0, stop=2, nbins=3, n_threads=2)
    args.update(kw)
    with pytest.raises(RuntimeError) as exc:
        kshellfac.ssf_shell_varcell(**args)
    assert str(exc.value) == msg


def test_read_only_inputs(data):
    d = data
    ro = {k: d[k].copy() for k in ("A", "B", "n", "sid", "cell")}
    for v in ro.values():
        v.flags.writeable = False
    assert_bitwise(static_call(d, posA=ro["A"], posB=ro["B"], k_int=ro["n"], shell_id=ro["sid"]), static_call(d))


def at_odd_address(a):
    """A C-ordered copy of a whose buffer starts one byte past an aligned address."""
    raw = np.zeros(a.nbytes + 1, np.uint8)
    raw[1:] = np.frombuffer(a.tobytes(), np.uint8)
    odd = np.frombuffer(raw.data, dtype=a.dtype, count=a.size, offset=1).reshape(a.shape)
    assert not odd.flags.aligned
    return odd


@pytest.mark.parametrize("fn,arg,key,dtype", [
    (static_call, "posA", "A", np.float64),
    (static_call, "posB", "B", np.float32),
    (static_call, "k_int", "n", np.int32),
    (static_call, "shell_id", "sid", np.int32),
    (varcell_call, "posA", "A", np.float64),
    (varcell_call, "cell", "cell", np.float64),
    (varcell_call, "k_int", "n", np.int32),
])
@pytest.mark.parametrize("n_threads", [1, 3])
def test_unaligned_inputs(data, fn, arg, key, dtype, n_threads):
    d = data
    kw = dict(n_threads=n_threads)
    if dtype == np.float32:  # both position arrays share one element type
        kw.update(posA=d["A"].astype(np.float32), posB=d["B"].astype(np.float32))
    aligned = fn(d, **kw)
    kw[arg] = at_odd_address(kw.get(arg, d[key]))
    assert_bitwise(fn(d, **kw), aligned)


# ------------------------------------------------------------- hardening

def test_shell_id_written_during_calls():
    # Another thread rewrites shell_id while threaded calls run: between two
    # valid assignments and an out-of-range one. Each call must see one
    # consistent copy of the ids in every chunk: the result of one of the two
    # assignments bit for bit, or the range error.
    rng = np.random.default_rng(5)
    T, nbins = 16, 6
    A, B = rng.random((T, 40, 3)), rng.random((T, 30, 3))
    n = rng.integers(-3, 4, (60, 3)).astype(np.int32)
    good = [rng.integers(0, nbins, 60).astype(np.int32) for _ in range(2)]
    refs = [kshellfac.ssf_shell_static(A, B, n, g, False, 0, T, nbins, 8) for g in good]
    sid = good[0].copy()

    # The interpreter switches threads only at calls and backward jumps, so
    # every state is written from a loop to give each a chance to be seen.
    states = good * 4 + [np.full(60, 10 ** 9, np.int32), np.full(60, -1, np.int32)]

    def write(state):
        return lambda: sid.__setitem__(slice(None), state)

    with rewriting(*[write(state) for state in states]):
        for _ in range(150):
            try:
                got = kshellfac.ssf_shell_static(A, B, n, sid, False, 0, T, nbins, 8)
            except RuntimeError as e:
                assert str(e) == "shell_id contains out-of-range sid; expect [0, nbins)."
                continue
            assert any(got[0].tobytes() == r[0].tobytes() and np.array_equal(got[1], r[1]) for r in refs)


HUGE = 2 ** 31 - 1


@pytest.mark.parametrize("fn", [static_call, varcell_call])
def test_huge_nbins_is_memory_error(fn):
    # Eight chunks of 2^31 - 1 shells: even with the calling thread taking the
    # chunks in turn, one chunk's pair beside the returned pair must be
    # refused up front, not zero-filled until the process is killed.
    A = np.zeros((8, 2, 3))
    d = dict(A=A, B=A, cell=np.tile(np.eye(3), (8, 1, 1)), n=np.zeros((4, 3), np.int32),
             sid=np.zeros(4, np.int32), T=8)
    need = 2 * 16 * HUGE
    if os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") >= need:
        pytest.skip("this machine could hold the arrays")
    with pytest.raises(MemoryError) as exc:
        fn(d, nbins=HUGE, n_threads=8)
    m = re.fullmatch(r"Cannot allocate the shell sums and counts \(8 chunks of nbins = 2147483647\): "
                     r"(\d+) bytes needed, " + AVAILABLE, str(exc.value))
    assert m and int(m.group(1)) >= need
    # Argument errors still come first.
    with pytest.raises(RuntimeError, match=r"^NA/NB must be positive\.$"):
        fn(d, posA=np.zeros((8, 0, 3)), nbins=HUGE, n_threads=8)
    with pytest.raises(ValueError, match=r"^n_threads must be >= 1$"):
        fn(d, nbins=HUGE, n_threads=0)
    if fn is varcell_call:
        with pytest.raises(RuntimeError, match=r"^dk_shell must be > 0\.$"):
            fn(d, nbins=HUGE, n_threads=8, dk_shell=0.0)


@needs_rlimit_as
def test_worker_threads_within_an_address_space_limit():
    # Under an address-space limit every worker thread is charged its 8 MiB
    # stack and a 64 MiB memory pool, plus one pool spare: with no room for
    # one thread the chunks run on the calling thread (taking the lock
    # there), with room for two they are dealt to two. Either way the bits
    # are those of six threads without a limit.
    code = textwrap.dedent("""
        import resource, numpy as np, kshellfac
        A = np.random.default_rng(0).random((6, 5, 3))
        n, s, cell = np.ones((4, 3), np.int32), np.zeros(4, np.int32), np.tile(np.eye(3), (6, 1, 1))
        calls = [lambda nt: kshellfac.ssf_shell_static(A, A, n, s, True, 0, 6, 3, nt),
                 lambda nt: kshellfac.ssf_shell_varcell(A, A, cell, n, 0.0, 9.0, 1.0, False, 0, 6, 3, nt)]
        serial = [c(1) for c in calls]
        def limit(margin):
            vm = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize")) * 1024
            resource.setrlimit(resource.RLIMIT_AS, (vm + margin, resource.RLIM_INFINITY))
        got = []
        for margin in (2 << 20, 12 << 20, 220 << 20):
            limit(margin)
            got.append([c(6) for c in calls])
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        want = [c(6) for c in calls]
        print([all(g[0].tobytes() == w[0].tobytes() and np.array_equal(g[1], w[1]) for g, w in zip(r, want))
               for r in got])
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "[True, True, True]"


SHELL_SWEEP = """
import numpy as np, kshellfac
rng = np.random.default_rng(0)
pos = rng.random((8, 50, 3))
k_int = rng.integers(-6, 7, size=(50, 3)).astype(np.int32)
shell_id = rng.integers(0, 1_000_000, size=50).astype(np.int32)
def call(n):
    return kshellfac.ssf_shell_static(pos, pos, k_int, shell_id, True, 0, 8, 1_000_000, n)
"""


@needs_plain_allocator
def test_control_group_limit_at_the_edge_of_the_check():
    # A pair of 1e6 shells holds R = 16 MB. Just below, at and past what the
    # calling thread needs for four chunks (the sums beside one chunk's pair,
    # 2R) and what four threads need (every chunk's pair and the sums, 5R),
    # no call is killed: it runs with the unrestricted bits or names the
    # limit. (Four chunks need one pair more than one chunk, which runs in
    # R.)
    R, MiB = 16_000_000, 1 << 20
    levels = [int(base + d * MiB) for base in (2 * R, 5 * R + 4 * MiB) for d in (-0.5, 0.5, 1, 1.5, 2, 3)]
    runs = limit_sweep(SHELL_SWEEP, "control group", levels)
    check_sweep(runs, "control group", more_threads_run=False)
    four = [message is None for _, n, _, message in runs if n == 4]
    assert not four[0] and four[-1], four
