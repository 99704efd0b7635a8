#!/usr/bin/env bash
# Installs what building and testing TKW needs, from Debian's packages.
# As root it installs what is missing; otherwise it names what is missing.
set -euo pipefail

packages=(cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev pkg-config libserialport-dev
  dosbox clang libclang-rt-dev python3-matplotlib tmux scdoc dpkg-dev man-db lintian
  nlohmann-json3-dev postgresql python3-psycopg mtools qemu-system-x86 bochs bochsbios vgabios
  bochs-x xvfb
  python3-aiohttp
  chromium chromium-driver python3-selenium
  ser2net)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
else
  echo "setup: missing Debian packages: ${missing[*]}" >&2
  echo "setup: install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
