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

# Two Python environments. .venv is the one the program runs its tools in: what
# requirements.txt pins and nothing else, since the program ships it whole. .venv-test adds
# what only the tests use (requirements-test.txt) and sees .venv's packages through a path
# file. Each is made anew when its pins change, so that it holds exactly what they name.
env_site() { "$1/bin/python3" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])'; }
python_env() {  # folder, stamp text, requirements file[, a path file's line, put in first]
  local env="$1" stamp="$2" requirements="$3" path_line="${4:-}"
  stamp_ok "$env/.requirements.sha256" "$stamp" && return 0
  echo "setup: python packages ($requirements)" >&2
  rm -rf "$env"
  /usr/bin/python3 -m venv "$env"
  [ -z "$path_line" ] || echo "$path_line" > "$(env_site "$env")/lumivex-program-env.pth"
  "$env/bin/pip" install -q --disable-pip-version-check -r "$requirements"
  echo "$stamp" > "$env/.requirements.sha256"
}
req_sum="$(sha256sum requirements.txt | cut -d' ' -f1)"
python_env "$root/.venv" "$req_sum" requirements.txt
site="$(env_site "$root/.venv")"
# The modules import one another by plain name from one folder: modules/.
echo "$root/modules" > "$site/lumivex-modules.pth"
test_sum="$(sha256sum requirements-test.txt | cut -d' ' -f1)"
python_env "$root/.venv-test" "$req_sum $test_sum" requirements-test.txt "import site; site.addsitedir('$site')"

lock_sum="$(sha256sum package-lock.json | cut -d' ' -f1)"
if ! stamp_ok node_modules/.lock.sha256 "$lock_sum"; then
  echo "setup: npm packages" >&2
  npm ci --no-audit --no-fund --loglevel=error
  echo "$lock_sum" > node_modules/.lock.sha256
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$root/.venv/bin/python3" \
  -Dpybind11_DIR="$("$root/.venv/bin/python3" -m pybind11 --cmakedir)" >/dev/null
# Ninja runs as many jobs as there are cores unless CMAKE_BUILD_PARALLEL_LEVEL says otherwise.
cmake --build build
