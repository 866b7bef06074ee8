#!/usr/bin/env bash
# Builds everything into .venv and runs the example analysis.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/scripts/setup_env.sh"
exec "$ROOT/.venv/bin/python" "$ROOT/examples/example.py"
