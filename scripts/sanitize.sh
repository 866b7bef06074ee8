#!/usr/bin/env bash
# Builds the five modules and the C++ unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into .venv-asan and build/asan-*, and runs the
# unit tests and the pytest suite under them. Any report aborts the run.
# Arguments replace pytest's default target (e.g. tests/test_pairhist.py -k rdf).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# GCC's "undefined" group leaves float-cast-overflow out.
FLAGS="-fsanitize=address,undefined,float-cast-overflow -fno-sanitize-recover=all -fno-omit-frame-pointer -g -ffp-contract=off"
export MDCORE_VENV="$ROOT/.venv-asan"
MDCORE_SANITIZE_FLAGS="$FLAGS" MDCORE_BUILD_DIR="$ROOT/build/asan-wheel" scripts/setup_env.sh
VENV="$MDCORE_VENV"
scripts/install_gtest.sh

"$VENV/bin/cmake" -S tests/cpp -B build/asan-cpp -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
    -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$FLAGS" >/dev/null
"$VENV/bin/cmake" --build build/asan-cpp
ASAN_OPTIONS=detect_leaks=0 "$VENV/bin/ctest" --test-dir build/asan-cpp --output-on-failure

# The interpreter is not instrumented, so the runtimes are preloaded. Leak
# checking is off: the interpreter keeps its allocations at exit. pytest
# captures only sys-level output, so a report written to fd 2 stays visible.
PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
[ "$#" -gt 0 ] || set -- tests
export MDCORE_SANITIZED=1
LD_PRELOAD="$PRELOAD" ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
    exec "$VENV/bin/python" -m pytest -q -p no:cacheprovider --capture=sys "$@"
