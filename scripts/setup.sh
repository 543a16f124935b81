#!/usr/bin/env bash
# Installs everything the project needs and builds it. Safe to run again: each step
# is skipped when what it would produce is already up to date.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

apt_packages=(
  build-essential cmake ninja-build pkg-config
  python3 python3-venv python3-dev
  libgtest-dev libgmock-dev nlohmann-json3-dev libnanoflann-dev
  zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libbrotli-dev libglib2.0-dev
  unzip 7zip
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xauth fonts-ipafont-gothic fonts-noto-color-emoji
)
command -v node >/dev/null 2>&1 || apt_packages+=(nodejs npm)

missing=()
for p in "${apt_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: apt packages: ${missing[*]}" >&2
  sudo_cmd=(); [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Stamp files remember what an input looked like when its step last ran.
stamp_ok() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }

venv="$root/.venv"
[ -x "$venv/bin/python3" ] || /usr/bin/python3 -m venv "$venv"
req_sum="$(sha256sum requirements.txt | cut -d' ' -f1)"
if ! stamp_ok "$venv/.requirements.sha256" "$req_sum"; then
  echo "setup: python packages" >&2
  "$venv/bin/pip" install -q --disable-pip-version-check -r requirements.txt
  echo "$req_sum" > "$venv/.requirements.sha256"
fi
# The modules import one another by plain name from one folder: modules/.
site="$("$venv/bin/python3" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')"
echo "$root/modules" > "$site/lumivex-modules.pth"

lock_sum="$(sha256sum package-lock.json | cut -d' ' -f1)"
if ! stamp_ok node_modules/.lock.sha256 "$lock_sum"; then
  echo "setup: npm packages" >&2
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" > node_modules/.lock.sha256
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$venv/bin/python3" \
  -Dpybind11_DIR="$("$venv/bin/python3" -m pybind11 --cmakedir)" >/dev/null
# Ninja runs as many jobs as there are cores unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
cmake --build build
