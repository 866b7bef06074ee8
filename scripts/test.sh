#!/usr/bin/env bash
# Builds everything into .venv and runs the C++ unit tests and the Python tests.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
scripts/setup_env.sh
VENV="$ROOT/.venv"

scripts/install_gtest.sh
"$VENV/bin/cmake" -S tests/cpp -B build/cpp -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" >/dev/null
"$VENV/bin/cmake" --build build/cpp
"$VENV/bin/ctest" --test-dir build/cpp --output-on-failure

"$VENV/bin/python" -m pytest -q -p no:cacheprovider tests "$@"
