#!/usr/bin/env bash
# Sets up the project and runs every test suite. Each suite prints its own summary;
# the script fails when any suite failed. Pass --slow to run the long cases too.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh || exit 1

marker="not slow"
[ "${1:-}" = "--slow" ] && marker=""

status=0
echo "== python (pytest)"
.venv/bin/python3 -m pytest -q -m "$marker" || status=1
echo "== c++ (ctest)"
ctest --test-dir build --output-on-failure --no-tests=ignore -j"$(nproc)" || status=1
if compgen -G "app/frontend/tests/*.test.mjs" >/dev/null; then
  echo "== page (node --test)"
  node --test app/frontend/tests/ || status=1
fi
exit $status
