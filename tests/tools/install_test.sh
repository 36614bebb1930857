#!/usr/bin/env bash
# install_test.sh BUILD_DIR HOST_DIR CC CXX CMAKE [FLAGS]
#
# Installs BUILD_DIR into a temporary prefix, checks what the prefix holds,
# and builds the hosts of HOST_DIR against that copy alone: once with the
# compiler and pkg-config, once with CMake and find_package. Each host runs
# and must succeed. FLAGS go to every compile and link (the sanitizer flags
# of a sanitizer build, whose libraries need them).
set -euo pipefail
build=$1 hosts=$2 cc=$3 cxx=$4 cmake=$5 flags=${6:-}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vl_install_test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() { echo "install_test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install failed"; }

for f in include/pipe/pipe_api.h include/timer/timer_api.h bin/vlmon bin/vlpub; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
pcdir=$(dirname "$(find "$prefix" -name vesperlink.pc)")
[ -f "$pcdir/brisktick.pc" ] || fail "missing brisktick.pc"
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir vesperlink)
for lib in vesperlink brisktick; do
  [ "$(PKG_CONFIG_PATH=$pcdir pkg-config --modversion $lib)" = 1.0.0 ] || fail "$lib.pc has the wrong version"
  [ -f "$libdir/lib$lib.so.1.0.0" ] || fail "missing lib$lib.so.1.0.0 in $libdir"
  [ "$(readlink "$libdir/lib$lib.so.1")" = "lib$lib.so.1.0.0" ] || fail "lib$lib.so.1 is not a link to the library"
  [ "$(readlink "$libdir/lib$lib.so")" = "lib$lib.so.1" ] || fail "lib$lib.so is not a link to the soname"
  soname=$(objdump -p "$libdir/lib$lib.so.1.0.0" | awk '$1 == "SONAME" { print $2 }')
  [ "$soname" = "lib$lib.so.1" ] || fail "lib$lib has soname '$soname'"
  [ -f "$libdir/cmake/$lib/${lib}Config.cmake" ] || fail "missing the CMake package of $lib"
done
# The installed tools find the installed library, not the build's.
for tool in vlmon vlpub; do
  runpath=$(objdump -p "$prefix/bin/$tool" | awk '$1 == "RUNPATH" || $1 == "RPATH" { print $2 }')
  [ "$runpath" = '$ORIGIN/../lib' ] || fail "$tool has run path '$runpath'"
  found=$(ldd "$prefix/bin/$tool" | awk '$1 ~ /^libvesperlink/ { print $3 }')
  [ "$(realpath "$found")" = "$(realpath "$libdir/libvesperlink.so.1.0.0")" ] || fail "$tool loads '$found'"
  "$prefix/bin/$tool" --help >/dev/null || fail "$tool --help failed"
done

# pkg-config, the compiler alone. The run path is the host's choice; these
# hosts take the prefix's library folder.
export PKG_CONFIG_PATH=$pcdir
# shellcheck disable=SC2046,SC2086
"$cc" -std=c11 -Wall -Wextra -Werror $flags "$hosts/vesperlink_host.c" -o "$tmp/c_host" \
  $(pkg-config --cflags --libs vesperlink) -Wl,-rpath,"$libdir"
# shellcheck disable=SC2046,SC2086
"$cxx" -std=c++11 -Wall -Wextra -Werror $flags "$hosts/brisktick_host.cpp" -o "$tmp/cxx_host" \
  $(pkg-config --cflags --libs brisktick) -Wl,-rpath,"$libdir"
"$tmp/c_host" || fail "the pkg-config C host failed"
"$tmp/cxx_host" || fail "the pkg-config C++ host failed"

# find_package.
"$cmake" -S "$hosts" -B "$tmp/hosts" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$tmp/configure.log" || { cat "$tmp/configure.log"; fail "configure failed"; }
"$cmake" --build "$tmp/hosts" >"$tmp/build.log" || { cat "$tmp/build.log"; fail "host build failed"; }
"$tmp/hosts/vesperlink_host" || fail "the find_package C host failed"
"$tmp/hosts/brisktick_host" || fail "the find_package C++ host failed"
echo "install_test: ok"
