#!/usr/bin/env bash
# Bundle throughput: writing a bundle beside a plain copy, the flush share, in-place
# save time and extraction with CRC check. Default 1 GB; pass --size-gb 5 for the full
# size, --dir FOLDER to measure another disk. Needs twice the size free in that folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
cmake --build "$build" --target lumivex_bundle_bench >/dev/null
exec "$build/app/lumivex_bundle_bench" "$@"
