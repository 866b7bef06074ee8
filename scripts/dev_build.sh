#!/usr/bin/env bash
# Fast edit-compile loop: builds the named module targets (all when none are
# given) into build/dev/<name>, without installing. Use with
#   PYTHONPATH=build/dev/lib .venv/bin/python -m pytest tests/test_<name>.py
# DEV_BUILD_ROOT replaces build/dev; MDCORE_SANITIZE_FLAGS, when set, are
# added to every compile and link (scripts/dev_sanitize.sh uses both);
# DEV_BUILD_NOTE is added to the line that says a build runs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SKIP_PROJECT_INSTALL=1 "$ROOT/scripts/setup_env.sh"
PY="$ROOT/.venv/bin/python"
TAG="${DEV_BUILD_TAG:-${1:-all}}"
OUT="${DEV_BUILD_ROOT:-$ROOT/build/dev}"
BUILD="$OUT/$TAG"
FLAGS="${MDCORE_SANITIZE_FLAGS:-}"
"$ROOT/.venv/bin/cmake" -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja" \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" \
    -DCMAKE_CXX_FLAGS="$FLAGS" -DCMAKE_MODULE_LINKER_FLAGS="$FLAGS" \
    -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$OUT/lib" >/dev/null
source "$ROOT/scripts/cmake_steps.sh"
ninja_build "$ROOT/.venv" "$BUILD" "Building ${*:-all modules} ${DEV_BUILD_NOTE:+$DEV_BUILD_NOTE }into $OUT..." "$@"
