#!/usr/bin/env bash
# Edit-compile loop under the sanitizers for one module: builds it with
# AddressSanitizer and UndefinedBehaviorSanitizer into build/dev-asan/lib and
# runs its pytest file (or the given pytest arguments) against that build.
#   scripts/dev_sanitize.sh scatcorr [-k distinct]
set -euo pipefail
if [ "$#" -lt 1 ]; then
    echo "usage: scripts/dev_sanitize.sh MODULE [PYTEST_ARGS...]" >&2
    echo "  MODULE: pairhist, kshellfac, scatcorr, drifttensor or tensorblocks" >&2
    exit 2
fi
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/sanitize_env.sh"
MODULE="$1"; shift
DEV_BUILD_NOTE="with the sanitizers (about 1 min)" DEV_BUILD_ROOT="$ROOT/build/dev-asan" MDCORE_SANITIZE_FLAGS="$SANITIZE_FLAGS" "$ROOT/scripts/dev_build.sh" "$MODULE"
[ "$#" -gt 0 ] || set -- "$ROOT/tests/test_$MODULE.py"
cd "$ROOT"
PYTHONPATH="$ROOT/build/dev-asan/lib" sanitized_env "$ROOT/.venv/bin/python" -m pytest -q -p no:cacheprovider --capture=sys "$@"
