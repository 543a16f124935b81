#!/usr/bin/env bash
# Sets up the project and runs every test suite. Each suite prints its own summary;
# the script fails when any suite failed. Pass --slow to run the long cases too.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh || exit 1

# Long cases: pytest's "slow" marker and CTest's "large" label (and configuration).
marker="not slow"
ctest_select=(-LE large)
if [ "${1:-}" = "--slow" ]; then
  marker=""
  ctest_select=(-C large)
fi

status=0
echo "== python (pytest)"
# One worker a core; a worker takes the next case when it is done (cases differ in length).
.venv-test/bin/python3 -m pytest -q -m "$marker" -n "$(nproc)" --dist worksteal || status=1
echo "== c++ (ctest)"
ctest --test-dir build --output-on-failure -j"$(nproc)" "${ctest_select[@]}" || status=1
if compgen -G "app/frontend/tests/*.test.mjs" >/dev/null; then
  echo "== page (node --test)"
  node --test app/frontend/tests/ || status=1
fi
exit $status
