#!/usr/bin/env bash
# Builds everything into .venv and runs the C++ unit tests and the Python tests.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
scripts/setup_env.sh
VENV="$ROOT/.venv"

# GoogleTest comes from Debian's packages.
if ! [ -f /usr/include/gtest/gtest.h ]; then
    if [ "$(id -u)" = "0" ]; then
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
    else
        sudo apt-get update -qq && sudo DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
    fi
fi
"$VENV/bin/cmake" -S tests/cpp -B build/cpp -G Ninja -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" >/dev/null
"$VENV/bin/cmake" --build build/cpp
"$VENV/bin/ctest" --test-dir build/cpp --output-on-failure

"$VENV/bin/python" -m pytest -q -p no:cacheprovider tests "$@"
