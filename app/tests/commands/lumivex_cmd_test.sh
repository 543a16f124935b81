#!/usr/bin/env bash
# The command-line driver: JSON replies on standard output, raw bytes as they are,
# errors on standard error with status 1, unknown names and bad arguments with status 2.
set -u
cmd="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME="$work/cache"
failures=0

expect() {  # name, expected status, expected stdout, expected stderr, command...
  local name="$1" status="$2" out="$3" err="$4"
  shift 4
  "$@" >"$work/out" 2>"$work/err"
  local got=$?
  if [ "$got" != "$status" ] || [ "$(cat "$work/out")" != "$out" ] || [ "$(cat "$work/err")" != "$err" ]; then
    echo "FAIL $name: status $got, stdout [$(cat "$work/out")], stderr [$(cat "$work/err")]"
    failures=$((failures + 1))
  fi
}

printf 'abcdefghij' > "$work/file"
expect bytes 0 "cdef" "" "$cmd" read_range "{\"path\":\"$work/file\",\"begin\":2,\"end\":6}"
expect null 0 "null" "" "$cmd" cancel_job
expect no_arguments_means_empty_object 0 "null" "" "$cmd" release_project_lock '{"path":"/nowhere"}'
expect error 1 "" "invalid range: end < begin" "$cmd" read_range "{\"path\":\"$work/file\",\"begin\":6,\"end\":2}"
expect decode_error 1 "" "invalid args \`url\` for command \`open_external\`: command open_external missing required key url" \
  "$cmd" open_external '{}'
expect unknown_name 2 "" "Command Read_range not found" "$cmd" Read_range '{}'
expect not_json 2 "" "lumivex-cmd: the arguments are not JSON" "$cmd" cancel_job '{'
deep="$(printf '%*s' 40000 '' | tr ' ' '[')$(printf '%*s' 40000 '' | tr ' ' ']')"
expect deep_arguments 2 "" "lumivex-cmd: JSON の入れ子が深すぎます（上限 512 段）" \
  "$cmd" save_project_bundle "{\"path\":\"$work/b.pcproj\",\"copc\":\"$work/file\",\"project\":$deep}"
mkfifo "$work/pipe"
expect fifo_bundle 1 "" "open failed: 「$work/pipe」は通常のファイルではありません（名前付きパイプです）" \
  timeout 10 "$cmd" open_project "{\"path\":\"$work/pipe\"}"
expect nul_in_path 1 "" "invalid args \`path\` for command \`open_project\`: invalid value: string \"$work/file\\u0000x\" holds a NUL character" \
  "$cmd" open_project "{\"path\":\"$work/file\\u0000x\"}"
[ ! -e "$work/b.pcproj" ] || { echo "FAIL deep_arguments wrote a bundle"; failures=$((failures + 1)); }
"$cmd" available_memory_mb | grep -q '^{"availMb":[0-9]*,"loadPct":[0-9]*,"totalMb":[0-9]*}$' || {
  echo "FAIL memory figures"; failures=$((failures + 1)); }

printf 'x' > "$work/locked.pcproj"
"$cmd" acquire_project_lock "{\"path\":\"$work/locked.pcproj\"}" > /dev/null
[ ! -e "$work/locked.pcproj.lock" ] || { echo "FAIL the driver left its lock file"; failures=$((failures + 1)); }

# The cache directories of ended runs go at the next run, a day after their last change.
cache="$XDG_CACHE_HOME/Lumivex/cache"
mkdir -p "$cache/4000000001/copc-1" "$cache/4000000002/copc-1"
touch "$cache/4000000001/copc-1/data.copc.laz" "$cache/4000000002/copc-1/data.copc.laz"
find "$cache/4000000001" "$cache/4000000002/copc-1" -exec touch -h -d '25 hours ago' {} +
"$cmd" cancel_job > /dev/null
[ ! -e "$cache/4000000001" ] || { echo "FAIL a day-old run's cache directory stayed"; failures=$((failures + 1)); }
[ -e "$cache/4000000002/copc-1/data.copc.laz" ] || { echo "FAIL a run's cache directory changed within the day went"; failures=$((failures + 1)); }

[ "$failures" = 0 ] && echo "lumivex-cmd: all cases passed"
exit "$failures"
