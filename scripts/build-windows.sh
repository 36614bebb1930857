#!/usr/bin/env bash
# build-windows.sh [DIR] [cmake options...]: builds the 32-bit Windows DLLs
# (DIR/bin/vesperlink.dll, DIR/bin/brisktick.dll, their import libraries in
# DIR/lib) and the tests with Debian's mingw-w64 cross compiler (i686, posix
# threads), installing the cross compiler, wine and the GoogleTest sources
# when they are missing (and groff, which renders the tools' pages as text;
# LLVM 14's dlltool for the Microsoft-format import libraries, and clang 14
# with lld for the tests' Microsoft-ABI hosts).
# DIR defaults to build-win32.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-win32}
[ $# -gt 0 ] && shift

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
missing=()
for p in cmake ninja-build g++-mingw-w64-i686-posix googletest groff-base llvm-14 clang-14 lld-14; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# wine32 is an i386 package: the architecture must be known first.
if ! dpkg -s wine32:i386 >/dev/null 2>&1 || ! dpkg -s wine >/dev/null 2>&1; then
  dpkg --print-foreign-architectures | grep -qx i386 || $sudo dpkg --add-architecture i386
  missing+=(wine wine32:i386)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi

jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DVL_BUILD_BENCH=OFF "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
