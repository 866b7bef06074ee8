import os
import threading

import numpy as np
import pytest

import drifttensor as dt

from memory_limits import AVAILABLE
from tensor_refs import full, ref_sum_positions, ref_sums


# ---- independent references: plain Python floats, additions in loop order ----

def ref_pair_sums(S, L, t1_values):
    return ref_sums((S[t1], S[t1 - L]) for t1 in t1_values)


def ref_curve(S, n_norm, lags):
    T = S.shape[0]
    out = np.zeros((len(lags), 3, 3))
    for r, L in enumerate(lags):
        if L == 0:
            continue
        h = 1.0 / (float(n_norm) * float(T - L))
        out[r] = full(*(s * h for s in ref_pair_sums(S, L, range(L, T))))
    return out


def ref_partial(S, start, stop):
    out = np.zeros((stop, 3, 3))
    if start != stop:
        for L in range(1, stop):
            out[L] = full(*ref_pair_sums(S, L, range(max(start, L), stop)))
    return out


def walk(T, N, seed=0, dtype=np.float64):
    rng = np.random.default_rng(seed)
    return (rng.normal(scale=0.3, size=(T, N, 3)).cumsum(axis=0) + 5.0).astype(dtype)


@pytest.fixture(scope="module")
def pos():
    # float32-representable values, so float32 and float64 inputs are equal.
    return walk(23, 5).astype(np.float32).astype(np.float64)


# ---- module ----

def test_module_registration():
    assert dt.__doc__ == "Collective MSD tensor kernels"
    names = [n for n in vars(dt) if not n.startswith("_")]
    assert names == ["cmsd_tensor", "cmsd_tensor_sumpos", "cmsd_t1_partial_sumpos"]
    assert dt.cmsd_tensor.__doc__.rstrip("\n").endswith(
        "Compute cMSD tensor curve for lags in [start_lag, stop_lag). Returns (n_lag,3,3) float64.")
    assert dt.cmsd_t1_partial_sumpos.__doc__.rstrip("\n").endswith(
        "Compute partial numerator sums over a slice of t1 for cMSD, given precomputed sum_pos (T,3). "
        "Returns (stop_t1,3,3) float64.")
    # keywords work
    s = np.zeros((3, 3))
    assert dt.cmsd_tensor_sumpos(sum_pos=s, N_sel=1, n_threads=1).shape == (3, 3, 3)


@pytest.mark.parametrize("call", [
    lambda: dt.cmsd_tensor([[[0.0, 0.0, 0.0]]], 0, 1),
    lambda: dt.cmsd_tensor(np.zeros((2, 1, 3)), 0.0, 1),
    lambda: dt.cmsd_tensor_sumpos(np.zeros((2, 3)), 1.5, 1),
    lambda: dt.cmsd_t1_partial_sumpos(np.zeros((2, 3)), 0, None),
])
def test_argument_mismatch_is_type_error(call):
    with pytest.raises(TypeError):
        call()


# ---- cmsd_tensor ----

def test_cmsd_tensor_matches_reference_bitwise(pos):
    T, N, _ = pos.shape
    S = ref_sum_positions(pos)
    got = dt.cmsd_tensor(pos, 0, T)
    assert got.dtype == np.float64 and got.flags.c_contiguous and got.shape == (T, 3, 3)
    np.testing.assert_array_equal(got, ref_curve(S, N, range(T)))
    assert np.all(got[0] == 0.0)
    # a sub-range gives the same rows
    np.testing.assert_array_equal(dt.cmsd_tensor(pos, 3, 11), got[3:11])
    # float32 input of equal values is bitwise equal
    np.testing.assert_array_equal(dt.cmsd_tensor(pos.astype(np.float32), 0, T), got)


def test_cmsd_tensor_last_lag_single_origin(pos):
    T, N, _ = pos.shape
    d = ref_sum_positions(pos)[T - 1] - ref_sum_positions(pos)[0]
    got = dt.cmsd_tensor(pos, T - 1, T)[0]
    np.testing.assert_array_equal(got, np.outer(d, d) * (1.0 / N))


@pytest.mark.parametrize("start,stop,rows", [
    (4, 4, 0), (0, 0, 0), (23, 30, 0), (40, 40, 0), (0, 10**18, 23), (20, 2**62, 3),
])
def test_cmsd_tensor_lag_window(pos, start, stop, rows):
    assert dt.cmsd_tensor(pos, start, stop).shape == (rows, 3, 3)


def test_cmsd_tensor_single_frame():
    out = dt.cmsd_tensor(np.ones((1, 2, 3)), 0, 5)
    assert out.shape == (1, 3, 3) and np.all(out == 0.0)


def test_curve_depends_only_on_sums():
    a = np.zeros((4, 2, 3))
    a[:, 0] = [[1, 2, 3], [2, 2, 2], [0, 1, 5], [3, 3, 3]]
    b = a[:, ::-1].copy()  # same per-frame sums, atoms swapped (0 + x == x + 0)
    np.testing.assert_array_equal(dt.cmsd_tensor(a, 0, 4), dt.cmsd_tensor(b, 0, 4))


good = np.zeros((3, 2, 3))


@pytest.mark.parametrize("arr,lags,msg", [
    (good.astype(np.float16), (0, 1), "pos dtype must be float32 or float64"),
    (good.astype(np.int64), (-1, 1), "pos dtype must be float32 or float64"),
    (good.astype(">f8"), (0, 1), "pos dtype must be float32 or float64"),
    (good.astype(np.longdouble), (0, 1), "pos dtype must be float32 or float64"),
    (np.zeros((3, 6)), (0, 1), "pos must be a 3D array (T,N,3)"),
    (np.zeros((3, 2, 4)), (-1, 1), "pos.shape[2] must be 3"),
    (np.zeros((0, 2, 3)), (-1, 1), "pos has empty dimensions"),
    (np.zeros((3, 0, 3)), (0, 1), "pos has empty dimensions"),
    (np.zeros((6, 2, 3))[::2], (-1, 1), "pos must be C-contiguous with shape (T,N,3)"),
    (np.zeros((2, 2, 3))[::2], (0, 1), "pos must be C-contiguous with shape (T,N,3)"),
    (np.zeros((3, 3, 2)).transpose(0, 2, 1), (0, 1), "pos must be C-contiguous with shape (T,N,3)"),
    (good, (-1, 1), "invalid lag range"),
    (good, (0, -1), "invalid lag range"),
    (good, (3, 2), "invalid lag range"),
])
def test_cmsd_tensor_checks_in_order(arr, lags, msg):
    with pytest.raises(ValueError) as e:
        dt.cmsd_tensor(arr, *lags)
    assert str(e.value) == msg


def test_read_only_and_nan_inputs():
    p = walk(6, 2)
    p.setflags(write=False)
    assert dt.cmsd_tensor(p, 0, 6).shape == (6, 3, 3)
    q = walk(6, 2)
    q[2, 1, 0] = np.nan
    out = dt.cmsd_tensor(q, 0, 6)
    assert np.isnan(out[1, 0, 0]) and not np.isnan(out[1, 1, 1])


# ---- cmsd_tensor_sumpos ----

@pytest.fixture(scope="module")
def sums():
    return ref_sum_positions(walk(61, 7, seed=3))


def test_sumpos_matches_reference_and_threads_bitwise(sums):
    T = sums.shape[0]
    ref = ref_curve(sums, 7, range(T))
    for n in (1, 2, 3, 5, 59, 60, 64, 1000):
        np.testing.assert_array_equal(dt.cmsd_tensor_sumpos(sums, 7, n), ref, err_msg=f"n_threads={n}")


def test_sumpos_float32_equals_float64():
    s32 = walk(40, 1, seed=5, dtype=np.float32)[:, 0, :].copy()
    s64 = s32.astype(np.float64)
    for n in (1, 3):
        np.testing.assert_array_equal(dt.cmsd_tensor_sumpos(s32, 2, n), dt.cmsd_tensor_sumpos(s64, 2, n))


def test_sumpos_equals_positions_curve(pos):
    T, N, _ = pos.shape
    S = ref_sum_positions(pos)
    for n in (1, 2, 3, 64):
        np.testing.assert_array_equal(dt.cmsd_tensor_sumpos(S, N, n), dt.cmsd_tensor(pos, 0, T))


@pytest.mark.parametrize("n_threads", [-3, 0, 1, 8])
def test_sumpos_single_frame_is_zero_for_any_thread_count(n_threads):
    out = dt.cmsd_tensor_sumpos(np.ones((1, 3)), 4, n_threads)
    assert out.shape == (1, 3, 3) and np.all(out == 0.0)


def test_sumpos_two_frames():
    S = np.array([[1.0, 2.0, 3.0], [2.5, 1.0, 7.0]])
    d = S[1] - S[0]
    out = dt.cmsd_tensor_sumpos(S, 3, 8)
    np.testing.assert_array_equal(out[1], np.outer(d, d) * (1.0 / 3))


@pytest.mark.parametrize("arr,n_sel,n_threads,msg", [
    (np.zeros((4, 3), np.int32), 0, 1, "sum_pos dtype must be float32 or float64"),
    (np.zeros((4, 3), ">f4"), 1, 1, "sum_pos dtype must be float32 or float64"),
    (np.zeros((4, 4)), 0, 1, "N_sel must be positive"),
    (np.zeros((4, 3)), -2, 1, "N_sel must be positive"),
    (np.zeros((4, 3, 1)), 1, 0, "sum_pos must be a 2D array (T,3)"),
    (np.zeros((4, 2)), 1, 0, "sum_pos.shape[1] must be 3"),
    (np.zeros((0, 3)), 1, 0, "sum_pos has empty dimensions"),
    (np.zeros((4, 6))[:, ::2], 1, 1, "sum_pos must be C-contiguous with shape (T,3)"),
    (np.zeros((3, 4)).T, 1, 1, "sum_pos must be C-contiguous with shape (T,3)"),
    (np.zeros((2, 3))[::2], 1, 1, "sum_pos must be C-contiguous with shape (T,3)"),
    (np.zeros((4, 3)), 1, 0, "n_threads must be >= 1"),
    (np.zeros((2, 3)), 1, -1, "n_threads must be >= 1"),
])
def test_sumpos_checks_in_order(arr, n_sel, n_threads, msg):
    with pytest.raises(ValueError) as e:
        dt.cmsd_tensor_sumpos(arr, n_sel, n_threads)
    assert str(e.value) == msg


def test_sumpos_calls_from_python_threads(sums):
    expected = dt.cmsd_tensor_sumpos(sums, 7, 1)
    results = [None] * 4

    def run(i):
        results[i] = dt.cmsd_tensor_sumpos(sums, 7, 3)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, expected)


# ---- cmsd_t1_partial_sumpos ----

def test_partial_single_slice_is_unnormalised_curve(sums):
    T = sums.shape[0]
    P = dt.cmsd_t1_partial_sumpos(sums, 0, T)
    np.testing.assert_array_equal(P, ref_partial(sums, 0, T))
    C = dt.cmsd_tensor_sumpos(sums, 7, 1)
    L = np.arange(1, T)
    np.testing.assert_allclose(P[1:] / (7.0 * (T - L))[:, None, None], C[1:], rtol=1e-14, atol=0)


@pytest.mark.parametrize("start,stop", [(0, 0), (0, 1), (0, 2), (5, 6), (7, 7), (3, 17), (40, 61), (60, 61)])
def test_partial_matches_reference(sums, start, stop):
    P = dt.cmsd_t1_partial_sumpos(sums, start, stop)
    assert P.shape == (stop, 3, 3)
    np.testing.assert_array_equal(P, ref_partial(sums, start, stop))
    np.testing.assert_array_equal(P, P.transpose(0, 2, 1))


def test_partial_worked_slice(sums):
    P = dt.cmsd_t1_partial_sumpos(sums, 5, 6)
    assert np.all(P[0] == 0.0)
    for L in range(1, 6):
        d = sums[5] - sums[5 - L]
        np.testing.assert_array_equal(P[L], np.outer(d, d))


def test_partial_slices_add_up_to_curve(sums):
    T = sums.shape[0]
    total = np.zeros((T, 3, 3))
    cuts = [0, 1, 9, 10, 30, 47, T]
    for a, b in zip(cuts[:-1], cuts[1:]):
        P = dt.cmsd_t1_partial_sumpos(sums, a, b)
        total[:b] += P
    L = np.arange(1, T)
    np.testing.assert_allclose(total[1:] / (7.0 * (T - L))[:, None, None],
                               dt.cmsd_tensor_sumpos(sums, 7, 4)[1:], rtol=1e-12)


def test_partial_float32_equals_float64():
    s32 = walk(30, 1, seed=9, dtype=np.float32)[:, 0, :].copy()
    np.testing.assert_array_equal(dt.cmsd_t1_partial_sumpos(s32, 4, 30),
                                  dt.cmsd_t1_partial_sumpos(s32.astype(np.float64), 4, 30))


@pytest.mark.parametrize("arr,start,stop,msg", [
    (np.zeros((4, 3), np.float16), -1, 9, "sum_pos dtype must be float32 or float64"),
    (np.zeros(4), 0, 1, "sum_pos must be a 2D array (T,3)"),
    (np.zeros((4, 1)), 0, 1, "sum_pos.shape[1] must be 3"),
    (np.zeros((0, 3)), 0, 0, "sum_pos has empty dimensions"),
    (np.zeros((8, 3))[::2], 0, 1, "sum_pos must be C-contiguous with shape (T,3)"),
    (np.zeros((4, 3)), -1, 2, "invalid t1 range"),
    (np.zeros((4, 3)), 0, -1, "invalid t1 range"),
    (np.zeros((4, 3)), 3, 2, "invalid t1 range"),
    (np.zeros((4, 3)), 0, 5, "invalid t1 range"),
])
def test_partial_checks_in_order(arr, start, stop, msg):
    with pytest.raises(ValueError) as e:
        dt.cmsd_t1_partial_sumpos(arr, start, stop)
    assert str(e.value) == msg


# ---- buffers at any address, and sizes beyond physical memory ----

def unaligned(a, dtype=None):
    """A copy of a (in dtype, default a's) at an odd address; NumPy exports
    its buffer format with a byte-order prefix ("=d", or ">d" if swapped)."""
    dtype = np.dtype(dtype or a.dtype)
    raw = bytearray(a.size * dtype.itemsize + 1)
    out = np.frombuffer(raw, dtype=dtype, offset=1, count=a.size).reshape(a.shape)
    out[...] = a
    assert not out.flags.aligned
    return out


@pytest.mark.parametrize("real", [np.float32, np.float64])
def test_unaligned_native_arrays_give_the_same_bits(pos, sums, real):
    p, s = pos.astype(real), sums.astype(real)
    T = s.shape[0]
    np.testing.assert_array_equal(dt.cmsd_tensor(unaligned(p), 0, 30), dt.cmsd_tensor(p, 0, 30))
    np.testing.assert_array_equal(dt.cmsd_tensor_sumpos(unaligned(s), 7, 3), dt.cmsd_tensor_sumpos(s, 7, 3))
    np.testing.assert_array_equal(dt.cmsd_t1_partial_sumpos(unaligned(s), 9, T),
                                  dt.cmsd_t1_partial_sumpos(s, 9, T))


@pytest.mark.parametrize("dtype", [">f8", ">f4"])
def test_unaligned_swapped_arrays_still_rejected(dtype):
    with pytest.raises(ValueError, match=r"^pos dtype must be float32 or float64$"):
        dt.cmsd_tensor(unaligned(np.zeros((3, 2, 3)), dtype), 0, 1)
    with pytest.raises(ValueError, match=r"^sum_pos dtype must be float32 or float64$"):
        dt.cmsd_tensor_sumpos(unaligned(np.zeros((3, 3)), dtype), 1, 1)
    with pytest.raises(ValueError, match=r"^sum_pos dtype must be float32 or float64$"):
        dt.cmsd_t1_partial_sumpos(unaligned(np.zeros((3, 3)), dtype), 0, 1)


def test_curve_larger_than_physical_memory_is_memory_error():
    # The result alone (9 doubles a frame) exceeds physical memory, so the
    # call must refuse it before allocating; the float32 input costs a sixth
    # of that and, zero-filled lazily by the system, is never touched.
    phys = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    T = phys // 72 * 6 // 5
    s = np.zeros((T, 3), np.float32)
    calls = [lambda: dt.cmsd_tensor(s.reshape(T, 1, 3), 0, T), lambda: dt.cmsd_tensor_sumpos(s, 1, 4),
             lambda: dt.cmsd_t1_partial_sumpos(s, 0, T)]
    for call in calls:
        with pytest.raises(MemoryError, match=r"^Cannot allocate the cMSD tensor rows and summed positions: "
                                              r"\d+ bytes needed, " + AVAILABLE + "$"):
            call()
