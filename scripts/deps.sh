#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are
# missing. Needs root only when something is missing. Prints one line per
# step; the package manager's own output goes to build/deps.log.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  libx264-dev libavcodec-dev libavutil-dev libswscale-dev libasound2-dev
  ffmpeg
  crossbuild-essential-armel qemu-user googletest file
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing Debian packages: ${missing[*]}" >&2
  echo "run as root (or: sudo apt-get install ${missing[*]})" >&2
  exit 1
fi
mkdir -p build
LOG=build/deps.log
: >"$LOG"
export DEBIAN_FRONTEND=noninteractive
step() {
  local what=$1; shift
  echo "[setup] $what"
  if ! "$@" >>"$LOG" 2>&1; then
    echo "[setup] failed: $what; the package manager's output is in $LOG:" >&2
    tail -n 20 "$LOG" >&2
    exit 1
  fi
}
echo "[setup] ${#missing[@]} Debian packages to install: ${missing[*]}"
step "updating the package lists" apt-get update
step "installing the packages (a few minutes on a fresh machine)" \
  apt-get install -y --no-install-recommends "${missing[@]}"
echo "[setup] done (details in $LOG)"
