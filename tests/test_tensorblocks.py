import os
import pickle
import re
import textwrap
import time

import numpy as np
import pytest

import tensorblocks as tb

from memory_limits import AVAILABLE, run_python
from rewriter import rewriting
from sanitizer import needs_rlimit_as
from tensor_refs import full, ref_sum_positions, ref_sums


# ---- independent references: plain Python floats, additions in loop order ----

def ref_blocks(lags, edges, n_norm, pairs_of):
    out = np.zeros((len(lags), len(edges) - 1, 3, 3))
    for i, L in enumerate(int(v) for v in lags):
        if L == 0:
            continue
        for b in range(len(edges) - 1):
            s, e = int(edges[b]), int(edges[b + 1])
            h = 1.0 / (float(n_norm) * float(e - s))
            out[i, b] = full(*(v * h for v in ref_sums(pairs_of(L, s, e))))
    return out


def ref_msd(pos, lags, edges):
    N = pos.shape[1]
    return ref_blocks(lags, edges, N, lambda L, s, e: (
        (pos[t0 + L, a], pos[t0, a]) for t0 in range(s, e) for a in range(N)))


def ref_cmsd(S, n_sel, lags, edges):
    return ref_blocks(lags, edges, n_sel, lambda L, s, e: ((S[t0 + L], S[t0]) for t0 in range(s, e)))


def walk(T, N, seed=0):
    # Full double mantissas, so that a change of summation order shows.
    rng = np.random.default_rng(seed)
    return rng.normal(scale=0.3, size=(T, N, 3)).cumsum(axis=0) + 5.0


def f32_exact(a):
    """float64 values that float32 holds exactly."""
    return a.astype(np.float32).astype(np.float64)


I64 = np.int64
I32 = np.int32


@pytest.fixture(scope="module")
def pos():
    return walk(19, 5)


# Lag sets covering one to eleven nonzero lags, zeros, repeats and any order.
LAG_SETS = [
    [3],
    [0],
    [5, 1],
    [0, 2, 2],
    [1, 4, 2, 7, 3],
    [0, 6, 1, 1, 5, 2, 8, 3, 4, 7, 0, 2, 6],
]
EDGES = [0, 3, 4, 8, 11]  # origin_count is 19 - 8 = 11 for the largest set


# ---- module ----

def test_module_registration():
    assert tb.__doc__ == ("Block-averaged MSD/cMSD tensor curves for block covariance / MCMC "
                          "(origin_count = T - lag_max).")
    assert len(tb.__doc__) == 95
    assert [n for n in vars(tb) if not n.startswith("_")] == [
        "msd_block_tensor", "cmsd_block_tensor", "cmsd_block_tensor_sumpos"]
    docs = {
        "msd_block_tensor": "Return (n_lag, n_block, 3, 3) float64 block-averaged MSD tensor.\n"
                            "Assumes edges are defined on origin_count = T - max(lags), so no tail-branching occurs.",
        "cmsd_block_tensor": "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor.\n"
                             "Computes sum_pos internally (O(T*N)); prefer cmsd_block_tensor_sumpos when available.",
        "cmsd_block_tensor_sumpos": "Return (n_lag, n_block, 3, 3) float64 block-averaged cMSD tensor from "
                                    "precomputed sum_pos.\n"
                                    "sum_pos must be (T,3) C-contiguous, unwrapped sum of positions for selected "
                                    "atoms.",
    }
    for name, doc in docs.items():
        assert getattr(tb, name).__doc__.rstrip("\n").endswith("\n\n" + doc)


def test_keyword_arguments(pos):
    lags, edges = np.array([2], I64), np.array([0, 5], I64)
    S = ref_sum_positions(pos)
    assert np.array_equal(tb.msd_block_tensor(edges=edges, lags=lags, pos=pos), tb.msd_block_tensor(pos, lags, edges))
    assert np.array_equal(tb.cmsd_block_tensor(pos=pos, lags=lags, edges=edges),
                          tb.cmsd_block_tensor_sumpos(sum_pos=S, N_sel=5, lags=lags, edges=edges))


# ---- values ----

@pytest.mark.parametrize("lags", LAG_SETS)
def test_msd_matches_plain_loop(pos, lags):
    lags = np.array(lags, I64)
    out = tb.msd_block_tensor(pos, lags, np.array(EDGES, I64))
    assert out.dtype == np.float64 and out.flags.c_contiguous
    assert out.shape == (len(lags), len(EDGES) - 1, 3, 3)
    assert np.array_equal(out, ref_msd(pos, lags, EDGES))


@pytest.mark.parametrize("lags", LAG_SETS)
def test_cmsd_matches_plain_loop(pos, lags):
    lags, edges = np.array(lags, I64), np.array(EDGES, I64)
    S = ref_sum_positions(pos)
    expected = ref_cmsd(S, 5, lags, EDGES)
    assert np.array_equal(tb.cmsd_block_tensor(pos, lags, edges), expected)
    assert np.array_equal(tb.cmsd_block_tensor_sumpos(S, 5, lags, edges), expected)


@pytest.mark.parametrize("N", [22, 23])
def test_msd_wider_input_matches_plain_loop(N):
    # More atoms and frames than the small fixture, even and odd atom counts.
    p = walk(40, N, seed=N)
    lags = np.array([9, 1, 0, 4, 12, 7, 3, 3, 10, 2, 5, 11, 6, 8, 1], I64)
    edges = np.array([2, 9, 10, 21, 28], I64)
    assert np.array_equal(tb.msd_block_tensor(p, lags, edges), ref_msd(p, lags, edges))
    p = f32_exact(p)
    assert np.array_equal(tb.msd_block_tensor(p.astype(np.float32), lags, edges), ref_msd(p, lags, edges))


@pytest.mark.parametrize("lag_t", [I32, I64])
@pytest.mark.parametrize("edge_t", [I32, I64])
def test_element_and_index_types_give_equal_bits(pos, lag_t, edge_t):
    pos = f32_exact(pos)
    lags = np.array(LAG_SETS[-1], lag_t)
    edges = np.array(EDGES, edge_t)
    ref_lags, ref_edges = np.array(LAG_SETS[-1], I64), np.array(EDGES, I64)
    S = ref_sum_positions(pos)
    for real in (np.float32, np.float64):
        p = pos.astype(real)
        assert np.array_equal(tb.msd_block_tensor(p, lags, edges), tb.msd_block_tensor(pos, ref_lags, ref_edges))
        assert np.array_equal(tb.cmsd_block_tensor(p, lags, edges), tb.cmsd_block_tensor(pos, ref_lags, ref_edges))
        assert np.array_equal(tb.cmsd_block_tensor_sumpos(f32_exact(S).astype(real), 5, lags, edges),
                              tb.cmsd_block_tensor_sumpos(f32_exact(S), 5, ref_lags, ref_edges))


def test_single_atom_msd_equals_cmsd_of_its_positions(pos):
    one = np.ascontiguousarray(pos[:, 2:3])
    lags, edges = np.array(LAG_SETS[-1], I64), np.array(EDGES, I64)
    assert np.array_equal(tb.msd_block_tensor(one, lags, edges),
                          tb.cmsd_block_tensor_sumpos(np.ascontiguousarray(one[:, 0]), 1, lags, edges))


def test_elements_are_symmetric_and_zero_lag_rows_zero(pos):
    lags = np.array(LAG_SETS[-1], I64)
    edges = np.array(EDGES, I64)
    for out in (tb.msd_block_tensor(pos, lags, edges), tb.cmsd_block_tensor(pos, lags, edges)):
        assert np.array_equal(out, np.swapaxes(out, 2, 3))
        assert not out[lags == 0].any()
        assert out[lags != 0].all()


def test_repeated_and_unsorted_lags(pos):
    edges = np.array([0, 4, 9], I64)
    out = tb.msd_block_tensor(pos, np.array([0, 2, 5, 2, 1], I64), edges)
    assert np.array_equal(out[1], out[3])
    assert np.array_equal(out[2], tb.msd_block_tensor(pos, np.array([5], I64), edges)[0])
    assert np.array_equal(out[4], tb.msd_block_tensor(pos, np.array([1], I64), edges)[0])


def test_one_origin_blocks_and_edges_inside_origin_range(pos):
    lags = np.array([3], I64)
    out = tb.msd_block_tensor(pos, lags, np.array([2, 3, 7], I64))
    d = pos[5] - pos[2]
    assert np.allclose(out[0, 0], d.T @ d / 5.0, rtol=1e-13, atol=0)
    S = ref_sum_positions(pos)
    D = (S[9] - S[6])[:, None]
    c = tb.cmsd_block_tensor_sumpos(S, 5, lags, np.array([6, 7], I64))
    assert np.allclose(c[0, 0], D @ D.T / 5.0, rtol=1e-13, atol=0)


def test_doubling_n_sel_halves_the_tensor(pos):
    S = ref_sum_positions(pos)
    lags, edges = np.array([1, 4], I64), np.array(EDGES, I64)
    a = tb.cmsd_block_tensor_sumpos(S, 3, lags, edges)
    b = tb.cmsd_block_tensor_sumpos(S, 6, lags, edges)
    assert np.allclose(b, a / 2, rtol=1e-15, atol=0)


def test_single_frame_zero_lag():
    p = walk(1, 2)
    out = tb.msd_block_tensor(p, np.array([0], I32), np.array([0, 1], I32))
    assert out.shape == (1, 1, 3, 3) and not out.any()
    assert not tb.cmsd_block_tensor(p, np.array([0], I64), np.array([0, 1], I64)).any()


def test_nan_reaches_only_blocks_that_read_it(pos):
    p = pos.copy()
    p[6, 1, 0] = np.nan
    lags, edges = np.array([0, 2, 4], I64), np.array([0, 3, 5, 7, 10], I64)
    bad = np.isnan(tb.msd_block_tensor(p, lags, edges)).any(axis=(2, 3))
    # Frame 6 is an origin of block 2 and the later frame of origins 4 (lag 2) and 2 (lag 4).
    assert bad.tolist() == [[False] * 4, [False, True, True, False], [True, False, True, False]]


def test_unaligned_buffers_are_read_in_place(pos):
    lags, edges = np.array([0, 3, 1], I64), np.array([0, 4, 9], I64)
    expected = tb.msd_block_tensor(pos, lags, edges)

    def unaligned(a):
        raw = bytearray(a.nbytes + 1)
        out = np.frombuffer(raw, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
        out[...] = a
        assert not out.flags.aligned
        return out

    assert np.array_equal(tb.msd_block_tensor(unaligned(pos), unaligned(lags), unaligned(edges)), expected)
    assert np.array_equal(tb.cmsd_block_tensor(unaligned(pos), lags, edges), tb.cmsd_block_tensor(pos, lags, edges))
    S = ref_sum_positions(pos)
    assert np.array_equal(tb.cmsd_block_tensor_sumpos(unaligned(S), 5, unaligned(lags), unaligned(edges)),
                          tb.cmsd_block_tensor_sumpos(S, 5, lags, edges))


def test_inputs_are_not_modified(pos):
    p, lags, edges = pos.copy(), np.array([2, 0], I32), np.array([0, 3, 6], I32)
    for f in (tb.msd_block_tensor, tb.cmsd_block_tensor):
        f(p, lags, edges)
    assert np.array_equal(p, pos) and lags.tolist() == [2, 0] and edges.tolist() == [0, 3, 6]


# ---- errors ----

P = walk(8, 3)            # T = 8
S8 = ref_sum_positions(P)
L4 = np.array([4, 1], I64)  # origin_count = 4
E = np.array([0, 2, 4], I64)


def swapped(a):
    return a.astype(a.dtype.newbyteorder())


def msd(pos=P, lags=L4, edges=E):
    return tb.msd_block_tensor(pos, lags, edges)


def cmsd(pos=P, lags=L4, edges=E):
    return tb.cmsd_block_tensor(pos, lags, edges)


def sumpos(sum_pos=S8, n_sel=3, lags=L4, edges=E):
    return tb.cmsd_block_tensor_sumpos(sum_pos, n_sel, lags, edges)


LAGS_MSG = "lags must be int32 or int64 and 1D C-contiguous"
BAD_LAGS = [L4.reshape(1, 2), L4.astype(np.int16), L4.astype(np.uint32), L4.astype(np.float64),
            np.arange(6, dtype=I64)[::2], np.arange(2, dtype=I64)[::2], swapped(L4), L4.astype(np.longlong),
            np.array(3, I64)]
EDGES_MSG = "edges must be int64 or int32 and 1D C-contiguous"
RANGE = "edges out of range [0, origin_count]"
ORDER = "edges must be non-decreasing"

POSITION_ERRORS = [
    (dict(pos=P.astype(np.float16)), "pos must be float32 or float64"),
    (dict(pos=P.astype(np.int64)), "pos must be float32 or float64"),
    (dict(pos=swapped(P)), "pos must be float32 or float64"),
    (dict(pos=P.astype(np.dtype(np.float64, metadata={"unit": "nm"}))), "pos must be float32 or float64"),
    (dict(pos=P[:, :, 0]), "pos must be a 3D array (T,N,3)"),
    (dict(pos=np.zeros((8, 3, 4))), "pos last dim must be 3"),
    (dict(pos=np.ascontiguousarray(P.transpose(1, 0, 2)).transpose(1, 0, 2)), "pos must be C-contiguous"),
    (dict(pos=walk(16, 3)[::2]), "pos must be C-contiguous"),
    (dict(pos=walk(2, 3)[::2]), "pos must be C-contiguous"),  # one frame, frame stride 2*N*3*8
    (dict(pos=np.zeros((8, 0, 3))), "N must be positive"),
    (dict(pos=P[:, :0]), "N must be positive"),
    (dict(pos=np.zeros((0, 3, 3))), "max(lags) must be < T"),
    (dict(pos=np.zeros((0, 0, 3)), lags=np.array([], I64)), "N must be positive"),
]

LAG_AND_EDGE_ERRORS = [
    (dict(lags=np.array([], I64)), "lags must be non-empty"),
    (dict(lags=np.arange(4, dtype=I32)[:0]), "lags must be non-empty"),
    (dict(lags=np.array([3, -1], I64)), "lags must be non-negative"),
    (dict(lags=np.array([-1, 9], I32)), "lags must be non-negative"),
    (dict(lags=np.array([8], I64)), "max(lags) must be < T"),
    (dict(edges=np.array([0], I64)), "edges must have length >= 2"),
    (dict(edges=np.zeros((2, 2), I64)), "edges must be 1D"),
    (dict(edges=np.zeros((1, 1), I64)), "edges must be 1D"),
    (dict(edges=np.array([0.0, 1.0, 2.0])), EDGES_MSG),
    (dict(edges=np.array([0.0])), "edges must have length >= 2"),
    (dict(edges=swapped(E)), EDGES_MSG),
    (dict(edges=np.arange(6, dtype=I64)[::2]), EDGES_MSG),
    (dict(edges=np.arange(6, dtype=I32)[::2]), EDGES_MSG),
    (dict(edges=E.astype(np.uint64)), EDGES_MSG),
    # origin_count = 4
    (dict(edges=np.array([-1, 2], I64)), RANGE),
    (dict(edges=np.array([5, 5], I64)), RANGE),
    (dict(edges=np.array([0, 3, 2], I64)), ORDER),
    (dict(edges=np.array([0, -1], I32)), ORDER),
    (dict(edges=np.array([0, 9, 2], I64)), RANGE),
    (dict(edges=np.array([0, 5], I32)), RANGE),
    (dict(edges=np.array([1, 2, 2, 4], I64)), "empty block in edges"),
    (dict(edges=np.array([0, 0], I64)), "empty block in edges"),
]


@pytest.mark.parametrize("kwargs, message", POSITION_ERRORS + LAG_AND_EDGE_ERRORS)
def test_positions_functions_report_first_failure(kwargs, message):
    for f in (msd, cmsd):
        with pytest.raises(ValueError) as exc:
            f(**kwargs)
        assert str(exc.value) == message


@pytest.mark.parametrize("kwargs, message", [
    (dict(sum_pos=S8.astype(np.float16), n_sel=0), "sum_pos must be float32 or float64"),
    (dict(sum_pos=swapped(S8)), "sum_pos must be float32 or float64"),
    (dict(sum_pos=P, n_sel=0), "N_sel must be positive"),
    (dict(sum_pos=P), "sum_pos must be a 2D array (T,3)"),
    (dict(sum_pos=np.zeros((8, 4))), "sum_pos last dim must be 3"),
    (dict(sum_pos=np.zeros((16, 3))[::2]), "sum_pos must be C-contiguous"),
    (dict(sum_pos=np.asfortranarray(S8)), "sum_pos must be C-contiguous"),
    (dict(sum_pos=np.zeros((2, 3))[::2]), "sum_pos must be C-contiguous"),
    (dict(sum_pos=np.zeros((0, 3))), "max(lags) must be < T"),
] + LAG_AND_EDGE_ERRORS)
def test_sumpos_reports_first_failure(kwargs, message):
    with pytest.raises(ValueError) as exc:
        sumpos(**kwargs)
    assert str(exc.value) == message


@pytest.mark.parametrize("lags", BAD_LAGS)
def test_lags_checked_before_positions(lags):
    for call in (lambda: msd(pos=P[:, :, 0], lags=lags), lambda: cmsd(pos=P.astype(np.int8), lags=lags),
                 lambda: sumpos(sum_pos=P, n_sel=0, lags=lags)):
        with pytest.raises(ValueError) as exc:
            call()
        assert str(exc.value) == LAGS_MSG


def unpickled(a):
    # What a worker process receives: equal values, an equal dtype that is a
    # copy of NumPy's descriptor rather than the builtin object.
    return pickle.loads(pickle.dumps(a))


@pytest.mark.parametrize("f, first", [(msd, "pos"), (cmsd, "pos"), (sumpos, "sum_pos")])
@pytest.mark.parametrize("real_t, lag_t, edge_t", [(np.float64, I64, I64), (np.float32, I32, I32),
                                                   (np.float32, I64, I32), (np.float64, I32, I64)])
def test_unpickled_arrays_give_equal_bits(f, first, real_t, lag_t, edge_t):
    args = {first: (P if first == "pos" else S8).astype(real_t), "lags": L4.astype(lag_t), "edges": E.astype(edge_t)}
    want = f(**args)
    for name in args:
        got = f(**dict(args, **{name: unpickled(args[name])}))
        assert got.tobytes() == want.tobytes()
    assert f(**{k: unpickled(v) for k, v in args.items()}).tobytes() == want.tobytes()


# Pickle keeps metadata; a byte-swapped or np.longlong array comes back as a
# native float64 or int64 one, which is rightly accepted.
@pytest.mark.parametrize("name, bad, message", [
    ("pos", P.astype(np.dtype(np.float64, metadata={"unit": "nm"})), "pos must be float32 or float64"),
    ("lags", L4.astype(np.dtype(I32, metadata={"unit": "frame"})), LAGS_MSG),
    ("edges", E.astype(np.dtype(I64, metadata={"unit": "frame"})), EDGES_MSG),
])
def test_unpickled_metadata_still_refused(name, bad, message):
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        msd(**{name: unpickled(bad)})


@pytest.mark.parametrize("lag_t, edge_t", [(I32, I32), (I32, I64), (I64, I32), (I64, I64)])
def test_empty_block_only_for_nonzero_lags(lag_t, edge_t):
    edges = np.array([0, 2, 2, 4], edge_t)
    for f in (msd, cmsd, lambda lags, edges: sumpos(lags=lags, edges=edges)):
        assert not f(lags=np.array([0], lag_t), edges=edges).any()
        assert f(lags=np.array([0, 0], lag_t), edges=edges).shape == (2, 3, 3, 3)
        with pytest.raises(ValueError, match="^empty block in edges$"):
            f(lags=np.array([0, 1], lag_t), edges=edges)


def test_edge_limits_pass():
    for edges in ([0, 4], [1, 2, 3, 4]):
        assert msd(edges=np.array(edges, I64)).shape == (2, len(edges) - 1, 3, 3)
    assert msd(lags=np.array([0], I64), edges=np.array([1, 2, 2, 4], I64)).shape == (1, 3, 3, 3)


def test_buffer_request_failure_propagates():
    with pytest.raises(ValueError, match="buffer"):
        msd(pos=np.zeros((8, 3, 3), dtype="M8[s]"))
    with pytest.raises(ValueError, match="buffer"):
        msd(edges=np.zeros(3, dtype="M8[s]"))


@pytest.mark.parametrize("call", [
    lambda: tb.msd_block_tensor(P.tolist(), L4, E),
    lambda: tb.cmsd_block_tensor(P, [4, 1], E),
    lambda: tb.msd_block_tensor(P, L4, (0, 2, 4)),
    lambda: tb.cmsd_block_tensor_sumpos(S8, 3.0, L4, E),
    lambda: tb.cmsd_block_tensor_sumpos(S8, 2 ** 63, L4, E),
    lambda: tb.cmsd_block_tensor_sumpos(S8, 3, L4),
])
def test_argument_matching(call):
    with pytest.raises(TypeError):
        call()


def test_array_subclass_accepted():
    class Sub(np.ndarray):
        pass

    assert np.array_equal(msd(pos=P.view(Sub), lags=L4.view(Sub), edges=E.view(Sub)), msd())


# ---- hardening: concurrent writers, sizes beyond physical memory ----

def test_lags_and_edges_written_by_another_thread(pos):
    # The lags and edges are checked and then used with the lock released; a
    # writer flipping them to out-of-range values must never reach the kernels.
    lags, edges = np.array([3, 1, 0], I64), np.array([0, 4, 9], I32)
    good_lags, good_edges = lags.copy(), edges.copy()
    S = ref_sum_positions(pos)
    calls = [lambda: tb.msd_block_tensor(pos, lags, edges), lambda: tb.cmsd_block_tensor(pos, lags, edges),
             lambda: tb.cmsd_block_tensor_sumpos(S, 5, lags, edges)]
    expected = [call() for call in calls]
    messages = {"max(lags) must be < T", "edges out of range [0, origin_count]"}

    def bad():
        lags[:] = 10 ** 9
        edges[-1] = 2 ** 30

    def restore():
        lags[:] = good_lags
        edges[:] = good_edges

    # sleep(0) hands the lock over in either state, so calls see both.
    with rewriting(bad, lambda: time.sleep(0), restore, lambda: time.sleep(0)):
        for _ in range(300):
            for call, want in zip(calls, expected):
                try:
                    got = call()
                except ValueError as e:
                    assert str(e) in messages
                else:
                    assert np.array_equal(got, want)


@pytest.mark.parametrize("f", [
    lambda lags, edges: tb.msd_block_tensor(np.zeros((1, 1, 3)), lags, edges),
    lambda lags, edges: tb.cmsd_block_tensor(np.zeros((1, 1, 3), np.float32), lags, edges),
    lambda lags, edges: tb.cmsd_block_tensor_sumpos(np.zeros((1, 3)), 1, lags, edges),
])
def test_result_larger_than_physical_memory_is_memory_error(f):
    # 10^5 lags times 10^5 blocks of 9 doubles: 720 GB from under 2 MB of input.
    lags, edges = np.zeros(10 ** 5, I32), np.zeros(10 ** 5 + 1, I64)
    with pytest.raises(MemoryError, match=r"^Cannot allocate the \(n_lag, n_block, 3, 3\) block tensors: "
                                          r"\d+ bytes needed, " + AVAILABLE + "$"):
        f(lags, edges)


@needs_rlimit_as
@pytest.mark.parametrize("limit, size_key, name", [
    ("RLIMIT_AS", "VmSize", "address-space limit"),
    ("RLIMIT_DATA", "VmData", "data-segment limit"),
])
def test_result_beyond_a_resource_limit_is_memory_error(limit, size_key, name):
    # 1.2 GB of block tensors, well within physical memory, against a limit
    # 256 MiB above what the process already has: refused up front with what
    # is left under that limit, and nothing touched on the way.
    need = 4096 * 4096 * 72
    if os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") < 4 * need:
        pytest.skip("physical memory itself is near the request")
    code = textwrap.dedent(f"""
        import resource, numpy as np, tensorblocks as tb
        def status(key):
            return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith(key + ":")) * 1024
        lags, edges = np.zeros(4096, np.int32), np.zeros(4097, np.int64)
        resident = status("VmHWM")
        resource.setrlimit(resource.{limit}, (status("{size_key}") + (256 << 20), resource.RLIM_INFINITY))
        try:
            tb.msd_block_tensor(np.zeros((1, 1, 3)), lags, edges)
        except MemoryError as e:
            print(e)
        print(status("VmHWM") - resident)
    """)
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    message, grown = r.stdout.splitlines()
    m = re.fullmatch(r"Cannot allocate the \(n_lag, n_block, 3, 3\) block tensors: (\d+) bytes needed, "
                     rf"(\d+) bytes available \({name}\)", message)
    assert m, message
    assert int(m.group(1)) >= need and 200 << 20 < int(m.group(2)) <= 256 << 20
    assert int(grown) < 64 << 20
