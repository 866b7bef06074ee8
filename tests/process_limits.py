"""Calls in a fresh interpreter that cannot start a single thread."""
import os
import pickle
import subprocess
import sys

import pytest

NOBODY = 65534
CANNOT_DROP = 77

# Root is not held to RLIMIT_NPROC, so the child first becomes nobody. The
# limit counts every process of the user, the child among them, so no clone
# succeeds; a thread that still starts would make the calls prove nothing.
_CHILD = f"""
import importlib, os, pickle, resource, sys, threading
calls = pickle.load(sys.stdin.buffer)
functions = [getattr(importlib.import_module(m), f) for m, f, _ in calls]
if os.getuid() == 0:
    try:
        os.setgroups([])
        os.setgid({NOBODY})
        os.setuid({NOBODY})
    except OSError as e:
        print("cannot become uid {NOBODY}:", e, file=sys.stderr)
        sys.exit({CANNOT_DROP})
resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
try:
    threading.Thread(target=int).start()
except RuntimeError as e:
    assert str(e) == "can't start new thread", e
else:
    sys.exit("a thread started under RLIMIT_NPROC = 1")
pickle.dump([fn(*args) for fn, (_, _, args) in zip(functions, calls)], sys.stdout.buffer)
"""


def call_without_threads(calls):
    """Runs calls, (module, function, args) triples, in a fresh interpreter
    that can start no thread (NumPy's BLAS starts none either), and returns
    their results."""
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    r = subprocess.run([sys.executable, "-c", _CHILD], input=pickle.dumps(calls), capture_output=True, env=env,
                       timeout=120)
    if r.returncode == CANNOT_DROP:
        pytest.skip(r.stderr.decode().strip())
    assert r.returncode == 0, r.stderr.decode()
    return pickle.loads(r.stdout)
