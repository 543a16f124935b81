#!/usr/bin/env bash
# Command figures: read_range through the dispatcher beside plain pread (4 KiB to 16 MiB,
# 1 and 8 in flight), spawn-to-result of a trivial launcher, cancel-to-tree-gone time.
# Pass a folder to hold the 1 GiB test file (default: the system's temporary folder), and
# --file-mb N for a file of N MiB instead (16 at the least).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake --build "$build" --target lumivex_commands_bench >/dev/null
exec "$build/app/src/cli/lumivex_commands_bench" "$@"
