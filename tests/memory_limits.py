"""What the memory check says, and fresh interpreters under resource limits."""
import resource
import subprocess
import sys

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
