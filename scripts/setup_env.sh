#!/usr/bin/env bash
# Creates .venv with CPython 3.10 and the pinned tool chain, then builds and
# installs the extension modules into it unless they are installed from the
# current sources already. Safe to run repeatedly.
# MDCORE_VENV and MDCORE_BUILD_DIR choose another environment and build
# directory; MDCORE_SANITIZE_FLAGS, when set, are added to every compile and
# link of the modules (the sanitizer pass uses this).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="${MDCORE_VENV:-$ROOT/.venv}"
BUILD_DIR="${MDCORE_BUILD_DIR:-$ROOT/build/wheel}"

find_python310() {
    local cand
    for cand in "${PYTHON310:-}" \
                "$(command -v pyenv >/dev/null 2>&1 && pyenv root 2>/dev/null)/versions/"3.10*/bin/python3.10 \
                "$HOME"/.pyenv/versions/3.10*/bin/python3.10 \
                /root/.pyenv/versions/3.10*/bin/python3.10 \
                "$(command -v python3.10 2>/dev/null || true)"; do
        if [ -n "$cand" ] && [ -x "$cand" ] && "$cand" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null; then
            echo "$cand"; return 0
        fi
    done
    return 1
}

if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 10))' 2>/dev/null; then
    PY="$(find_python310)" || { echo "setup_env: CPython 3.10 not found (set PYTHON310)" >&2; exit 1; }
    rm -rf "$VENV"
    echo "Creating $VENV with $PY..."
    "$PY" -m venv "$VENV"
fi

STAMP="$VENV/.requirements-installed"
if [ ! -f "$STAMP" ] || ! cmp -s "$ROOT/requirements-dev.txt" "$STAMP"; then
    echo "Installing the pinned tool chain of requirements-dev.txt into $VENV (about 20 s)..."
    "$VENV/bin/python" -m pip install --disable-pip-version-check -q --upgrade pip
    "$VENV/bin/python" -m pip install --disable-pip-version-check -q -r "$ROOT/requirements-dev.txt"
    cp "$ROOT/requirements-dev.txt" "$STAMP"
fi

# What the installed modules were built from: the flags, every file the build
# reads (the tool chain pins included) and the installed module files. pip with
# a kept build directory re-runs CMake and reinstalls even when nothing changed
# (about 1 s), so the install is skipped when all this matches the stamp the
# last build left. Deleting the stamp forces a build.
build_inputs() {
    local dir out=()
    echo "flags: ${MDCORE_SANITIZE_FLAGS:-}"
    # scikit-build-core passes these to CMake on every run.
    env | LC_ALL=C grep -E '^(CMAKE_ARGS|SKBUILD_[A-Z0-9_]*)=' | LC_ALL=C sort || true
    (cd "$ROOT" && sha256sum CMakeLists.txt pyproject.toml requirements-dev.txt scripts/setup_env.sh)
    # Every source directory, so a new one needs no entry here; the
    # environment and the build directory may lie inside one.
    for dir in "$VENV" "$BUILD_DIR"; do
        [ ! -e "$dir" ] || out+=(-samefile "$dir" -o)
    done
    for dir in "$ROOT"/*/; do
        dir="$(basename "$dir")"
        case "$dir" in tests|docs|bench|examples|scripts|build) continue ;; esac
        (cd "$ROOT" && find "$dir" \( "${out[@]}" -false \) -prune -o -type f -print0 |
             LC_ALL=C sort -z | xargs -0r sha256sum)
    done
}
installed_modules() {
    "$VENV/bin/python" - <<'PY'
import hashlib
import importlib.metadata as metadata
try:
    files = metadata.distribution("mdcore").files or []
except metadata.PackageNotFoundError:
    files = []
for f in sorted(files, key=str):
    if f.suffix == ".so":
        try:
            digest = hashlib.sha256(f.locate().read_bytes()).hexdigest()
        except OSError:
            digest = "missing"
        print(digest, f)
PY
}

if [ "${SKIP_PROJECT_INSTALL:-0}" != "1" ]; then
    BUILD_STAMP="$VENV/.modules-built-from"
    inputs="$(build_inputs)"
    if [ ! -f "$BUILD_STAMP" ] || [ "$(cat "$BUILD_STAMP")" != "$inputs"$'\n'"$(installed_modules)" ]; then
        rm -f "$BUILD_STAMP"
        # The build tools are pinned in the venv, so build without isolation.
        extra=()
        if [ -n "${MDCORE_SANITIZE_FLAGS:-}" ]; then
            extra=(-Ccmake.define.CMAKE_CXX_FLAGS="$MDCORE_SANITIZE_FLAGS"
                   -Ccmake.define.CMAKE_MODULE_LINKER_FLAGS="$MDCORE_SANITIZE_FLAGS"
                   -Ccmake.define.CMAKE_SHARED_LINKER_FLAGS="$MDCORE_SANITIZE_FLAGS")
            echo "Building the five modules with the sanitizers into $VENV (1 to 2 min)..."
        else
            echo "Building the five modules into $VENV (about 30 s)..."
        fi
        "$VENV/bin/python" -m pip install --disable-pip-version-check -q --no-build-isolation \
            -Cbuild-dir="$BUILD_DIR" "${extra[@]}" "$ROOT"
        # The inputs as read before the build: an edit made meanwhile builds again.
        printf '%s\n%s\n' "$inputs" "$(installed_modules)" > "$BUILD_STAMP"
    fi
fi
