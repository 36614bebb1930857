#!/usr/bin/env bash
# Installs what the build and the tests use on a Debian machine, only what is
# missing (apt-get update first, then one install). Run as root (or with sudo
# available). One line per purpose, so each names only what it uses.
set -euo pipefail
packages=()
packages+=(cmake ninja-build g++)                # build: CMake with Ninja (scripts/build.sh), the C and C++ compilers
packages+=(libgtest-dev g++-multilib pkg-config python3 man-db)  # tests: GoogleTest, -m32 header checks, the install test's hosts, vlmon's JSON check, the manual pages
packages+=(libspdlog-dev)                         # benchmarks: spdlog, the peer logging library of spdlog_bench
packages+=(clang-14 libclang-rt-14-dev)            # fuzzing (scripts/fuzz.sh): clang 14 with its libFuzzer runtime
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
