"""Speed of scatcorr.isf_distinct with a fixed cell, and thread scaling of
isf_self / isf_distinct.

Default: the fixed-cell distinct figures. N = 1000 atoms, T = 200 frames, 50
wave vectors in 10 shells, cell_static=True, same=False unless stated:
one slice on 1 thread; T one-frame slices on 1 and on all cores; 8 contiguous
slices on all cores; a vectorised NumPy computation of the same sums (rho of
A and of B for every frame once, then the products per lag), run in a
subprocess with its BLAS and OpenMP pools pinned to one thread; one slice on
1 thread with A = B (the same array, and an equal copy), the coherent F(k, t)
of one selection, against the NumPy rendering that forms rho once; and
isf_distinct with same=True against isf_self on the same input and slicing.

--scaling: the older throughput table. Load: T = 200 frames, NA = 1000 atoms, 50 wave vectors in 10 shells, slices
of 10 later frames, static and varying cell. Prints cosine (self) or
sincos + cos (distinct with same=True) terms per frame pair per second per
thread, and the scaling t(1 thread) / t(all cores). With a fixed cell the
distinct A-side sums are formed once per origin, so its figure counts the
terms the per-pair formula stands for, not the calls made.

Slices are dealt to threads cyclically by row, and late slices cost more
(a later frame t1 pairs with t1 + 1 origins). "time order" passes the slices
in time order; "balanced" passes the same slices in an order whose cyclic
deal spreads the work evenly (same results up to the order of the final
additions); its scaling is taken against the single-thread time of the time
order, which does the same work.

    PYTHONPATH=build/dev/lib .venv/bin/python bench/bench_scatcorr.py [--quick] [--scaling] [--self-1]

--self-1 adds the same=True / isf_self comparison on one thread (about a
minute); by default it runs on all cores.

Always first: one fixed-cell isf_distinct call under a 512 MiB address-space
limit (T = 226, 20000 wave vectors, 16 one-frame slices at the end; its
Fourier table takes 138 MiB), each thread count in a fresh interpreter with
NumPy's BLAS pool pinned to one thread. Prints the time, or the
MemoryError, and the growth of the peak resident size, which shows the path:
about the table's size on the table path, about 1 MiB on the per-slice path.
"""
import itertools
import os
import subprocess
import sys
import time

if "--limited-worker" in sys.argv:
    # Before NumPy is imported: its BLAS pool alone would take most of the limit.
    os.environ["OPENBLAS_NUM_THREADS"] = "1"
    import resource
    resource.setrlimit(resource.RLIMIT_AS, (512 << 20, resource.RLIM_INFINITY))

if "--numpy-worker" in sys.argv:
    # Pin NumPy's pools before it is imported.
    for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS"):
        os.environ[var] = "1"

import numpy as np

from timing import best_of


def wave_vectors(n_shells=10, per_shell=5):
    groups = {}
    for n in itertools.product(range(-3, 4), repeat=3):
        m = n[0] ** 2 + n[1] ** 2 + n[2] ** 2
        if m:
            groups.setdefault(m, []).append(n)
    q, sid = [], []
    for b, m in enumerate(sorted(groups)[:n_shells]):
        q += groups[m][:per_shell]
        sid += [b] * per_shell
    return np.array(q, np.int32), np.array(sid, np.int32)


def make_load(T, NA, box=10.0, seed=0):
    rng = np.random.default_rng(seed)
    pos = rng.uniform(0, box, size=(1, NA, 3)) + rng.normal(scale=0.1, size=(T, NA, 3)).cumsum(0)
    scale = 1.0 + 0.01 * np.sin(np.arange(T) / 7.0)
    cell_var = np.eye(3)[None] * (box * scale)[:, None, None]
    cell_static = np.tile(np.eye(3) * box, (T, 1, 1))
    return pos, cell_static, cell_var


def balanced_order(slices, work, c):
    """Rows ordered so that dealing row r to thread r mod c evens out the work:
    largest slices first, alternating the direction of each full round."""
    by_work = list(np.argsort(-work, kind="stable"))
    out = [None] * len(slices)
    for j in range(0, len(slices), c):
        chunk = by_work[j:j + c]
        threads = list(range(len(chunk)))
        if (j // c) % 2 and len(chunk) == c:
            threads.reverse()
        for t, s in zip(threads, chunk):
            out[j + t] = slices[s]
    return np.array(out, np.int32)


def numpy_isf_distinct(fracA, fracB, q, sid, nbins):
    """Sum over all pairs t0 <= t1 of Re(rho_B(t1) conj(rho_A(t0))) per lag and
    shell, normalised like isf_distinct with one slice [0, T). rho is formed
    once when fracB is fracA."""
    T, NA = fracA.shape[:2]
    qd = q.astype(np.float64)
    rho_a = np.exp(2j * np.pi * (fracA @ qd.T)).sum(axis=1)  # (T, NQ)
    rho_b = rho_a if fracB is fracA else np.exp(2j * np.pi * (fracB @ qd.T)).sum(axis=1)
    per_shell = np.bincount(sid, minlength=nbins)
    isf = np.empty((T, nbins))
    for tau in range(T):
        v = (rho_b[tau:] * np.conj(rho_a[:T - tau])).real.sum(axis=0)
        with np.errstate(invalid="ignore", divide="ignore"):
            isf[tau] = np.bincount(sid, weights=v, minlength=nbins) / (NA * (T - tau) * per_shell)
    return isf


def distinct_load(quick):
    T, NA = (60, 300) if quick else (200, 1000)
    pos, cell_s, _ = make_load(T, NA)
    fracA = pos / 10.0 % 1.0
    fracB = np.random.default_rng(1).uniform(size=fracA.shape)
    q, sid = wave_vectors()
    return pos, cell_s, fracA, fracB, q, sid


def numpy_worker(quick):
    _, _, fracA, fracB, q, sid = distinct_load(quick)
    if "--a-is-b" in sys.argv:
        fracB = fracA
    best, isf = float("inf"), None
    for _ in range(2):
        t0 = time.perf_counter()
        isf = numpy_isf_distinct(fracA, fracB, q, sid, 10)
        best = min(best, time.perf_counter() - t0)
    np.save(sys.argv[sys.argv.index("--numpy-worker") + 1], isf)
    print(best)


def run_numpy_worker(quick, a_is_b):
    """Time and result of numpy_worker in a subprocess with pinned pools."""
    import tempfile
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "isf.npy")
        args = [sys.executable, os.path.abspath(__file__), "--numpy-worker", out]
        args += (["--quick"] if quick else []) + (["--a-is-b"] if a_is_b else [])
        t = float(subprocess.run(args, check=True, capture_output=True, text=True).stdout.split()[-1])
        return t, np.load(out)


def fixed_cell_figures(quick, self_one_thread):
    import scatcorr as sc
    pos, cell, fracA, fracB, q, sid = distinct_load(quick)
    T, NA = fracA.shape[:2]
    nbins, cores = 10, os.cpu_count()
    one = np.array([[0, T]], np.int32)
    frames = np.array([[t, t + 1] for t in range(T)], np.int32)
    eight = np.array([[T * i // 8, T * (i + 1) // 8] for i in range(8)], np.int32)

    def distinct(n, sl, same=False, b=None):
        if b is None:
            b = fracA if same else fracB
        return sc.isf_distinct(fracA, b, pos, cell, q, sid, 0.0, 1.0, 1.0, nbins, same, n, sl, True)

    def self_(n, sl):
        return sc.isf_self(pos, cell, q, sid, 0.0, 1.0, 1.0, nbins, n, sl, True)

    print(f"isf_distinct, cell_static=True: T={T} N={NA} NQ={len(q)} shells={nbins} cores={cores}")
    t_one = best_of(lambda: distinct(1, one), 2)
    t_fr1 = best_of(lambda: distinct(1, frames), 2)
    t_8c = best_of(lambda: distinct(cores, eight), 3)
    t_frn = best_of(lambda: distinct(cores, frames), 3)
    t_np, ref = run_numpy_worker(quick, False)
    got = distinct(cores, one)[0]
    agree = np.allclose(got, ref, rtol=1e-9, atol=1e-9 * np.nanmax(np.abs(ref)), equal_nan=True)
    fracA_copy = fracA.copy()
    t_aa = best_of(lambda: distinct(1, one, b=fracA), 3)
    t_ac = best_of(lambda: distinct(1, one, b=fracA_copy), 3)
    t_np_aa, ref_aa = run_numpy_worker(quick, True)
    got_aa = distinct(1, one, b=fracA)[0]
    agree_aa = np.allclose(got_aa, ref_aa, rtol=1e-9, atol=1e-9 * np.nanmax(np.abs(ref_aa)), equal_nan=True)
    print(f"  one slice, 1 thread                  {t_one:8.3f} s")
    print(f"  T one-frame slices, 1 thread         {t_fr1:8.3f} s   {t_fr1 / t_one:5.2f}x the one-slice time")
    print(f"  NumPy, vectorised, 1 thread          {t_np:8.3f} s   module {t_np / t_fr1:5.2f}x faster "
          f"(one-frame slices); values agree: {agree}")
    print(f"  8 contiguous slices, {cores} threads      {t_8c:8.3f} s   {t_one / t_8c:5.2f}x over one slice, 1 thread")
    print(f"  T one-frame slices, {cores} threads       {t_frn:8.3f} s   {t_fr1 / t_frn:5.2f}x over 1 thread")
    print(f"  A = B, same array, one slice, 1 thread {t_aa:8.3f} s   {t_aa / t_one:5.2f}x the A != B time")
    print(f"  A = B, equal copy, one slice, 1 thread {t_ac:8.3f} s   {t_ac / t_one:5.2f}x the A != B time")
    print(f"  NumPy, A = B (rho once), 1 thread      {t_np_aa:8.3f} s   module {t_np_aa / t_aa:5.2f}x faster "
          f"(same array); values agree: {agree_aa}")
    for n in ([1] if self_one_thread else []) + [cores]:
        t_same = best_of(lambda: distinct(n, frames, same=True), 1 if n == 1 else 2)
        t_self = best_of(lambda: self_(n, frames), 1 if n == 1 else 2)
        print(f"  same=True vs isf_self, one-frame slices, {n} thread(s): {t_same:.3f} s vs {t_self:.3f} s "
              f"= {t_same / t_self:.2f}x")


def limited_worker(n_threads):
    # The call of the suite's address-space test, defined once there.
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests"))
    from test_scatcorr import limited_distinct_call
    run = limited_distinct_call()

    def peak():
        return next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmHWM:")) * 1024

    open("/proc/self/clear_refs", "w").write("5")  # restart the peak from the current size
    before = peak()
    t0 = time.perf_counter()
    try:
        run(n_threads)
        outcome = f"{time.perf_counter() - t0:8.3f} s"
    except MemoryError as e:
        outcome = f"MemoryError: {e}"
    print(f"{outcome}   peak resident size +{(peak() - before) / 2 ** 20:.0f} MiB")


def limited_figures():
    print("isf_distinct under a 512 MiB address-space limit: T=226 NQ=20000, 16 one-frame slices, table 138 MiB")
    for n in (1, 16):
        r = subprocess.run([sys.executable, os.path.abspath(__file__), "--limited-worker", str(n)],
                           capture_output=True, text=True)
        line = r.stdout.strip() if r.returncode == 0 else f"exit {r.returncode}: {r.stderr.strip()[-200:]}"
        print(f"  {n:2d} thread(s)  {line}")


def main():
    quick = "--quick" in sys.argv
    if "--numpy-worker" in sys.argv:
        return numpy_worker(quick)
    if "--limited-worker" in sys.argv:
        return limited_worker(int(sys.argv[sys.argv.index("--limited-worker") + 1]))
    limited_figures()
    fixed_cell_figures(quick, "--self-1" in sys.argv)
    if "--scaling" in sys.argv:
        scaling_table(quick)


def scaling_table(quick):
    import scatcorr as sc
    T, NA = (60, 300) if quick else (200, 1000)
    pos, cell_s, cell_v = make_load(T, NA)
    q, sid = wave_vectors()
    nbins = 10
    k_max = 2 * np.pi * np.sqrt((q.astype(float) ** 2).sum(1)).max() / (10.0 * 0.99)
    dq = k_max / nbins * 1.0001
    slices = np.array([[s, s + 10] for s in range(0, T, 10)], np.int32)
    pairs = T * (T + 1) // 2
    cores = os.cpu_count()
    repeat = 1 if not quick else 2
    work = np.array([sum(t + 1 for t in range(a, min(b, T))) for a, b in slices])
    balanced = balanced_order(slices, work, cores)

    print(f"T={T} NA={NA} NQ={len(q)} shells={nbins} slices={len(slices)} cores={cores}")
    print(f"{'function':<9} {'cell':<8} {'threads':>7} {'time s':>8} {'Mterms/s/thr':>13} {'scaling':>8}")
    for kind, (cell_name, cell, static) in itertools.product(
            ("self", "distinct"), (("static", cell_s, True), ("varying", cell_v, False))):
        frac = (np.einsum("tai,tij->taj", pos, np.linalg.inv(cell)) % 1.0)

        def run(n, sl=slices):
            if kind == "self":
                return sc.isf_self(pos, cell, q, sid, 0.0, k_max, dq, nbins, n, sl, static)
            return sc.isf_distinct(frac, frac, pos, cell, q, sid, 0.0, k_max, dq, nbins, True, n, sl, static)

        kept = run(1)[1].sum() // max(1, pairs)  # wave vectors per frame pair
        per_pair = kept * NA * (1 if kind == "self" else 2)
        terms = pairs * per_pair
        t1 = best_of(lambda: run(1), repeat)
        tn = best_of(lambda: run(cores), repeat)
        tb = best_of(lambda: run(cores, balanced), repeat)
        print(f"{kind:<9} {cell_name:<8} {1:>7} {t1:>8.3f} {terms / t1 / 1e6:>13.1f} {'':>8}")
        print(f"{kind:<9} {cell_name:<8} {cores:>7} {tn:>8.3f} {terms / tn / cores / 1e6:>13.1f} "
              f"{t1 / tn:>7.2f}x  time order")
        print(f"{kind:<9} {cell_name:<8} {cores:>7} {tb:>8.3f} {terms / tb / cores / 1e6:>13.1f} "
              f"{t1 / tb:>7.2f}x  balanced")
    # Cyclic dealing bounds the attainable scaling: total work over the busiest thread's share.
    for name, order in (("time order", slices), ("balanced", balanced)):
        w = np.array([sum(t + 1 for t in range(a, min(b, T))) for a, b in order])
        print(f"scaling bound of the cyclic deal, {name}: {w.sum() / max(w[i::cores].sum() for i in range(cores)):.2f}x"
              f" (0.7 x cores = {0.7 * cores:.1f}x)")


if __name__ == "__main__":
    main()
