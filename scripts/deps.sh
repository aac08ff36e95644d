#!/usr/bin/env bash
# Installs the Debian packages that Wurlix needs and that are missing.
# Usage: scripts/deps.sh [build|test|fuzz]   (test and fuzz add what only they need)
set -euo pipefail

# file: cpack's Debian generator runs it (and dpkg-shlibdeps, from build-essential's dpkg-dev)
# to find the libraries a package needs; without it no .deb is made.
packages=(
  build-essential cmake ninja-build pkg-config file
  qt6-base-dev libgl-dev nlohmann-json3-dev libcli11-dev libsqlite3-dev libpq-dev libicu-dev libsystemd-dev prometheus-cpp-dev libwslay-dev libssl-dev
  libsdl2-mixer-dev
  fonts-urw-base35 fonts-noto-color-emoji
)
# Node and npm build the web client. A Node from elsewhere (NodeSource's
# nodejs brings its own npm and conflicts with Debian's npm) is used as it is.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
if [[ "${1:-build}" == fuzz ]]; then
  packages+=(clang libclang-rt-14-dev)
fi
if [[ "${1:-build}" == test ]]; then
  # util-linux: prlimit and setpriv, which the server process tests run it under, and
  # unshare for a read-only root.
  # postgresql: the highscore tests start a private PostgreSQL server of their own.
  # systemd: systemd-analyze checks the server's unit files.
  # prometheus: promtool, which checks what the server serves at /metrics.
  # haproxy: the test of several servers behind one proxy starts one of its own;
  # openssl makes the certificate of its HTTPS side.
  # chromium: the web client's browser tests drive it (never a downloaded browser).
  packages+=(chromium libgtest-dev libbenchmark-dev xvfb xauth pulseaudio pulseaudio-utils sqlite3 python3 util-linux
             postgresql systemd prometheus haproxy openssl)
fi

missing=()
for p in "${packages[@]}"; do
  if [[ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -ne 0 ]] && sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
