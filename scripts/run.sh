#!/usr/bin/env bash
# Sets up the project and starts the program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
exec build/app/lumivex "$@"
