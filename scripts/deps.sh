#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and run the program,
# only those that are missing. Runs as root, or with sudo otherwise.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libpq-dev postgresql postgresql-contrib
    libgtest-dev googletest libgmock-dev libbenchmark-dev
    shapelib python3 python3-dbfread bc iproute2
    xvfb xauth fonts-dejavu-core fonts-liberation
    clang clang-tidy cppcheck clang-format valgrind libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
    status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
    if [ "$status" != "install ok installed" ]; then
        missing+=("$p")
    fi
done

if [ ${#missing[@]} -eq 0 ]; then
    echo "deps: all packages are installed"
    exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "deps: not root and no sudo; install: ${missing[*]}" >&2; exit 1; }
    sudo=(sudo)
fi

echo "deps: installing ${missing[*]}"
"${sudo[@]}" apt-get update ||
    { echo "deps: apt-get update failed" >&2; exit 1; }
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}" ||
    { echo "deps: apt-get install failed" >&2; exit 1; }
