#!/usr/bin/env bash
# install_test.sh BUILD_DIR HOST_DIR README CC CXX CMAKE [FLAGS]
#
# Installs BUILD_DIR into a temporary prefix, checks what the prefix holds,
# and builds the hosts of HOST_DIR against that copy alone: with the
# pkg-config commands of README, exactly as they stand there, and with CMake
# and find_package. Each host starts as the README says and must succeed.
# FLAGS go to every compile and link (the sanitizer flags of a sanitizer
# build, whose libraries need them).
set -euo pipefail
build=$1 hosts=$2 readme=$3 cc=$4 cxx=$5 cmake=$6 flags=${7:-}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/vl_install_test.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() { echo "install_test: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install failed"; }

for f in include/pipe/pipe_api.h include/pipe/pipe_ext.h include/timer/timer_api.h bin/vlmon bin/vlpub \
         share/man/man1/vlmon.1 share/man/man1/vlpub.1 lib/pkgconfig/vesperlink.pc lib/pkgconfig/brisktick.pc; do
  [ -e "$prefix/$f" ] || fail "missing $f"
done
for page in "$prefix"/share/man/man1/*.1; do
  man -l "$page" >/dev/null 2>&1 || fail "$page does not render"
done
# The README's folders: <prefix>/lib/pkgconfig and <prefix>/lib.
pcdir=$prefix/lib/pkgconfig
libdir=$(PKG_CONFIG_PATH=$pcdir pkg-config --variable=libdir vesperlink)
[ "$(realpath "$libdir")" = "$(realpath "$prefix/lib")" ] || fail "the library folder is $libdir, not <prefix>/lib"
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

# pkg-config: the README's commands as they stand, run in a folder that
# holds the hosts as host.c and host.cpp, with this build's compilers for cc
# and c++. A host linked with a run path starts as it is, the others with
# LD_LIBRARY_PATH=<prefix>/lib, as the README says.
export PKG_CONFIG_PATH=$pcdir
mapfile -t commands < <(grep -E '^ +(cc|c\+\+) -o host host\.(c|cpp) ' "$readme" | sed -E 's/^ +//')
for compiler in 'cc' 'c\+\+'; do
  printf '%s\n' "${commands[@]}" | grep -E "^$compiler " | grep -q -- -rpath ||
    fail "the README has no ${compiler//\\/} host command with a run path"
  printf '%s\n' "${commands[@]}" | grep -E "^$compiler " | grep -qv -- -rpath ||
    fail "the README has no plain ${compiler//\\/} host command"
done
n=0
for command in "${commands[@]}"; do
  n=$((n + 1))
  dir=$tmp/pkg$n
  mkdir "$dir"
  cp "$hosts/vesperlink_host.c" "$dir/host.c"
  cp "$hosts/brisktick_host.cpp" "$dir/host.cpp"
  case $command in
    "cc "*) run="$cc ${command#cc }" ;;
    *) run="$cxx ${command#c++ }" ;;
  esac
  (cd "$dir" && eval "$run $flags") || fail "the README's '$command' failed"
  if [[ $command == *-rpath* ]]; then
    (cd "$dir" && ./host) || fail "the host of '$command' failed"
  else
    (cd "$dir" && LD_LIBRARY_PATH=$prefix/lib ./host) || fail "the host of '$command' failed with LD_LIBRARY_PATH"
  fi
done

# find_package.
"$cmake" -S "$hosts" -B "$tmp/hosts" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="$flags" >"$tmp/configure.log" || { cat "$tmp/configure.log"; fail "configure failed"; }
"$cmake" --build "$tmp/hosts" >"$tmp/build.log" || { cat "$tmp/build.log"; fail "host build failed"; }
"$tmp/hosts/vesperlink_host" || fail "the find_package C host failed"
"$tmp/hosts/brisktick_host" || fail "the find_package C++ host failed"
echo "install_test: ok"
