#!/usr/bin/env bash
# Builds everything into .venv, adds the example's plotting dependency
# (requirements-example.txt, not part of the test set-up) and runs the
# example analysis, which exits non-zero when a measured value is off.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup_env.sh"
VENV="$ROOT/.venv"
STAMP="$VENV/.example-requirements-installed"
if [ ! -f "$STAMP" ] || ! cmp -s "$ROOT/requirements-example.txt" "$STAMP"; then
    echo "Installing the example's plotting package (requirements-example.txt) into $VENV..."
    "$VENV/bin/python" -m pip install --disable-pip-version-check -q -r "$ROOT/requirements-example.txt"
    cp "$ROOT/requirements-example.txt" "$STAMP"
fi
echo "Running examples/example.py..."
exec "$VENV/bin/python" "$ROOT/examples/example.py" "$@"
