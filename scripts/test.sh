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
# Each suite's output is kept too, so that the failures are named again at the very end,
# where a log cut to its last lines still shows them.
logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
echo "== python (pytest)"
# One worker a core; a worker takes the next case when it is done (cases differ in length).
.venv-test/bin/python3 -m pytest -q -m "$marker" -n "$(nproc)" --dist worksteal 2>&1 | tee "$logs/pytest" || status=1
echo "== c++ (ctest)"
ctest --test-dir build --output-on-failure -j"$(nproc)" "${ctest_select[@]}" 2>&1 | tee "$logs/ctest" || status=1
# A check skipped for want of the sample files says so in its output, which CTest keeps in its log.
grep -h "^skipped: " build/Testing/Temporary/LastTest.log 2>/dev/null | sort -u
if compgen -G "app/frontend/tests/*.test.mjs" >/dev/null; then
  echo "== page (node --test)"
  node --test app/frontend/tests/ 2>&1 | tee "$logs/node" || status=1
fi
if [ $status -ne 0 ]; then
  echo "== failed"
  grep -h -E "^(FAILED|ERROR) " "$logs/pytest"
  sed -n '/The following tests FAILED/,$p' "$logs/ctest"
  grep -h -E "^not ok" "$logs/node" 2>/dev/null
fi
exit $status
