#!/usr/bin/env bash
# Sets up the project and starts the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
if [ -x build/app/lumivex ]; then
  exec build/app/lumivex "$@"
fi
# Until the window lands: describe a COPC file (the sample by default) with heskin.
exec .venv/bin/python3 -m heskin "${1:-$root/../shared/data/las/simple.copc.laz}"
