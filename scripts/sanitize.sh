#!/usr/bin/env bash
# Builds the five modules and the C++ unit tests with AddressSanitizer and
# UndefinedBehaviorSanitizer into .venv-asan and build/asan-*, and runs the
# unit tests and the pytest suite under them. Any report aborts the run.
# Arguments replace pytest's default target (e.g. tests/test_pairhist.py -k rdf).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
source scripts/sanitize_env.sh

export MDCORE_VENV="$ROOT/.venv-asan"
MDCORE_SANITIZE_FLAGS="$SANITIZE_FLAGS" MDCORE_BUILD_DIR="$ROOT/build/asan-wheel" scripts/setup_env.sh
VENV="$MDCORE_VENV"
scripts/install_gtest.sh

"$VENV/bin/cmake" -S tests/cpp -B build/asan-cpp -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
    -DCMAKE_CXX_FLAGS="$SANITIZE_FLAGS" -DCMAKE_EXE_LINKER_FLAGS="$SANITIZE_FLAGS" >/dev/null
source scripts/cmake_steps.sh
ninja_build "$VENV" build/asan-cpp "Building the C++ unit tests with the sanitizers into build/asan-cpp (about 1 min)..."
ASAN_OPTIONS=detect_leaks=0 run_ctest "$VENV" build/asan-cpp

# The interpreter is not instrumented, so the runtimes are preloaded. pytest
# captures only sys-level output, so a report written to fd 2 stays visible.
[ "$#" -gt 0 ] || set -- tests docs README.md
sanitized_env "$VENV/bin/python" -m pytest -q -p no:cacheprovider --capture=sys "$@"
