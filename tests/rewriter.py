"""Another Python thread rewriting a caller's array while calls run."""
import contextlib
import sys
import threading


@contextlib.contextmanager
def rewriting(*steps):
    """Runs the steps in a loop on another thread for the duration of the
    block, with a short switch interval so that calls see every state."""
    stop = threading.Event()

    def writer():
        while not stop.is_set():
            for step in steps:
                step()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    thread = threading.Thread(target=writer, daemon=True)
    thread.start()
    try:
        yield
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
