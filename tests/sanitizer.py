"""Marks for the sanitizer pass (scripts/sanitize.sh sets MDCORE_SANITIZED)."""
import os

import pytest

SANITIZED = os.environ.get("MDCORE_SANITIZED") == "1"

# AddressSanitizer maps terabytes of shadow memory, so a process under an
# address-space limit cannot even start.
needs_rlimit_as = pytest.mark.skipif(SANITIZED, reason="address-space limits cannot run under AddressSanitizer")

# AddressSanitizer holds freed memory in quarantine, which a memory control
# group charges like any other page.
needs_plain_allocator = pytest.mark.skipif(SANITIZED, reason="the sanitizer's allocator keeps freed memory, "
                                                             "which a memory control group counts")

# The limit kinds of a memory-limit sweep, each skipped where it cannot run.
LIMIT_KINDS = [pytest.param("address space", marks=needs_rlimit_as),
               pytest.param("data segment", marks=needs_rlimit_as),
               pytest.param("control group", marks=needs_plain_allocator)]
