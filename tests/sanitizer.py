"""Marks for the sanitizer pass (scripts/sanitize.sh sets MDCORE_SANITIZED)."""
import os

import pytest

SANITIZED = os.environ.get("MDCORE_SANITIZED") == "1"

# AddressSanitizer maps terabytes of shadow memory, so a process under an
# address-space limit cannot even start.
needs_rlimit_as = pytest.mark.skipif(SANITIZED, reason="address-space limits cannot run under AddressSanitizer")
