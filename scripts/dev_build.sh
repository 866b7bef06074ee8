#!/usr/bin/env bash
# Fast edit-compile loop: builds the named module targets (all when none are
# given) into build/dev/<name>, without installing. Use with
#   PYTHONPATH=build/dev/lib .venv/bin/python -m pytest tests/test_<name>.py
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SKIP_PROJECT_INSTALL=1 "$ROOT/scripts/setup_env.sh"
PY="$ROOT/.venv/bin/python"
TAG="${DEV_BUILD_TAG:-${1:-all}}"
BUILD="$ROOT/build/dev/$TAG"
"$ROOT/.venv/bin/cmake" -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_MAKE_PROGRAM="$ROOT/.venv/bin/ninja" \
    -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" \
    -DCMAKE_LIBRARY_OUTPUT_DIRECTORY="$ROOT/build/dev/lib" >/dev/null
if [ "$#" -gt 0 ]; then
    "$ROOT/.venv/bin/cmake" --build "$BUILD" --target "$@"
else
    "$ROOT/.venv/bin/cmake" --build "$BUILD"
fi
