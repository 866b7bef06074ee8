"""What the memory check says, and fresh interpreters under resource limits
and in memory control groups."""
import json
import os
import re
import resource
import subprocess
import sys

import pytest

LIMIT_NAMES = ("physical memory", "control-group limit", "address-space limit", "data-segment limit",
               "memory available now")

# The tail of the memory check's MemoryError: the bytes left under the
# smallest limit that applies, and which limit that is.
AVAILABLE = r"\d+ bytes available \((?:" + "|".join(LIMIT_NAMES) + r")\)"

STACK_BYTES = 8 << 20


def _fixed_stack():
    hard = resource.getrlimit(resource.RLIMIT_STACK)[1]
    soft = STACK_BYTES if hard == resource.RLIM_INFINITY else min(STACK_BYTES, hard)
    resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))


def run_python(code, timeout=120):
    """Runs code in a fresh interpreter whose threads get 8 MiB stacks (the C
    library sizes them from the stack limit at start), so that an
    address-space margin admits a known number of thread stacks."""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=timeout,
                          preexec_fn=_fixed_stack)


# A child that runs call(n) at each level of a sweep: the limit set that many
# bytes above what the process holds just before the call, and lifted again
# before the result is compared with the unrestricted call's bits.
_SWEEP_CHILD = """
import json, os, resource, sys
kind, group, levels, threads, setup = json.loads(sys.argv[1])
exec(setup)
want = {n: [a.tobytes() for a in call(n)] for n in threads}

def held(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

def cg(name, value=None):
    with open(os.path.join(group, name), "r" if value is None else "w") as f:
        return f.read() if value is None else f.write(value)

v1 = group and os.path.exists(os.path.join(group, "memory.limit_in_bytes"))
if group:
    cg("cgroup.procs", str(os.getpid()))

def limit(x):
    if kind == "address space":
        resource.setrlimit(resource.RLIMIT_AS, (held("VmSize:") + x, resource.RLIM_INFINITY))
    elif kind == "data segment":
        resource.setrlimit(resource.RLIMIT_DATA, (held("VmData:") + x, resource.RLIM_INFINITY))
    else:
        cg("memory.limit_in_bytes" if v1 else "memory.max",
           str(int(cg("memory.usage_in_bytes" if v1 else "memory.current")) + x))

def unlimit():
    if kind == "control group":
        cg("memory.limit_in_bytes" if v1 else "memory.max", "-1" if v1 else "max")
    else:
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
        resource.setrlimit(resource.RLIMIT_DATA, (resource.RLIM_INFINITY,) * 2)

runs = []
for x in levels:
    for n in threads:
        limit(x)
        try:
            got = call(n)
            message = None
        except MemoryError as e:
            message = str(e)
        unlimit()
        same = message is None and [a.tobytes() for a in got] == want[n]
        runs.append((x, n, same, message))
print(json.dumps(runs))
"""

LIMIT_OF_KIND = {"address space": "address-space limit", "data segment": "data-segment limit",
                 "control group": "control-group limit"}


def memory_group():
    """The directory of a new, empty memory control group beside this
    process's own (cgroup v1 or v2), or None with the reason it cannot be
    made here."""
    v1 = v2 = None
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if "memory" in controllers.split(","):
                v1 = "/sys/fs/cgroup/memory" + path
            elif controllers == "" and line.startswith("0:"):
                v2 = "/sys/fs/cgroup" + path
    parent = v1 or v2
    if parent is None:
        return None, "no memory control group"
    group = os.path.join(parent, "mdcore-test-%d" % os.getpid())
    try:
        os.mkdir(group)
    except OSError as e:
        return None, "cannot make a memory control group: %s" % e
    if not os.path.exists(os.path.join(group, "memory.limit_in_bytes" if v1 else "memory.max")):
        os.rmdir(group)
        return None, "the memory controller is not enabled for new groups"
    return group, None


def limit_sweep(setup, kind, levels, threads=(1, 4)):
    """Runs call(n) of setup (Python code defining call) in a fresh
    interpreter under a limit of kind ("address space", "data segment",
    "control group") at each level, in bytes above what the process holds,
    for each n in threads. Returns (level, n, same bits, MemoryError message
    or None) tuples; skips the test where no memory control group can be
    made."""
    group = None
    if kind == "control group":
        group, reason = memory_group()
        if group is None:
            pytest.skip(reason)
    try:
        r = subprocess.run([sys.executable, "-c", _SWEEP_CHILD, json.dumps([kind, group, levels, threads, setup])],
                           capture_output=True, text=True, timeout=600, preexec_fn=_fixed_stack)
    finally:
        if group is not None:
            os.rmdir(group)
    assert r.returncode == 0, f"killed by signal {-r.returncode}" if r.returncode < 0 else r.stderr
    return [tuple(run) for run in json.loads(r.stdout)]


def check_sweep(runs, kind, more_threads_run=True):
    """Every run gave the unrestricted bits or a MemoryError naming the limit
    of that kind, and (unless told otherwise) more threads ran wherever one
    thread did."""
    name = LIMIT_OF_KIND[kind]
    for x, n, same, message in runs:
        if message is None:
            assert same, f"n_threads={n} at {x} bytes: other bits"
        else:
            assert re.fullmatch(r"Cannot allocate .*: (about |at least |more than )?\d+ bytes needed, \d+ bytes "
                                r"available \(" + name + r"\)( for each chunk)?", message), message
    ran = {(x, n) for x, n, _, message in runs if message is None}
    for x, n in ran if more_threads_run else ():
        assert all((x, m) in ran for _, m, _, _ in runs if m > n), f"more threads refused at {x} bytes"
