#!/usr/bin/env bash
# Builds everything into .venv and runs the C++ unit tests, the Python tests
# and the doctests of the documentation.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
scripts/setup_env.sh
VENV="$ROOT/.venv"

scripts/install_gtest.sh
"$VENV/bin/cmake" -S tests/cpp -B build/cpp -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" >/dev/null
source scripts/cmake_steps.sh
ninja_build "$VENV" build/cpp "Building the C++ unit tests into build/cpp..."
run_ctest "$VENV" build/cpp

# The code blocks of the README and the reference run as doctests.
"$VENV/bin/python" -m pytest -q -p no:cacheprovider tests docs README.md "$@"
