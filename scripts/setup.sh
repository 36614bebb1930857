#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine, only when
# something is missing. Run as root (or with sudo available).
set -euo pipefail
packages=(cmake g++ g++-multilib make ninja-build pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev python3)
# The peer logging library that bench/spdlog_bench compares against.
packages+=(libspdlog-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
