#!/usr/bin/env bash
# Edit-compile loop under the sanitizers for one module: builds it with
# AddressSanitizer and UndefinedBehaviorSanitizer into build/dev-asan/lib and
# runs its pytest file (or the given pytest arguments) against that build.
#   scripts/dev_sanitize.sh scatcorr [-k distinct]
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MODULE="$1"; shift
SKIP_PROJECT_INSTALL=1 "$ROOT/scripts/setup_env.sh"
PY="$ROOT/.venv/bin/python"
FLAGS="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer -g -ffp-contract=off"
BUILD="$ROOT/build/dev-asan/$MODULE"
"$ROOT/.venv/bin/cmake" -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja" \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" \
    -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_MODULE_LINKER_FLAGS="$FLAGS" \
    -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$ROOT/build/dev-asan/lib" >/dev/null
"$ROOT/.venv/bin/cmake" --build "$BUILD" --target "$MODULE"
[ "$#" -gt 0 ] || set -- "$ROOT/tests/test_$MODULE.py"
cd "$ROOT"
MDCORE_SANITIZED=1 PYTHONPATH="$ROOT/build/dev-asan/lib" \
    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    exec "$PY" -m pytest -q -p no:cacheprovider --capture=sys "$@"
