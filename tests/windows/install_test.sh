#!/usr/bin/env bash
# install_test.sh BUILD_DIR CC CXX HOST_DIR CLASS_HOST CLANG LLD_LINK: installs the Windows build into
# a temporary prefix, checks that the prefix holds exactly the files a user
# gets (DLLs and tools in bin/, import libraries for Microsoft linkers and
# for mingw-w64 in lib/, the public headers,
# the tools' pages as text), then builds the hosts of HOST_DIR against that
# copy alone with the cross compilers, and the class host (CLASS_HOST) the
# Microsoft way (CLANG's i686-pc-windows-msvc target, LLD_LINK, the
# installed brisktick.lib and vesperlink.lib), and runs them and the tools
# from it under wine (WINEPREFIX and WINEDEBUG come from the test's
# environment).
set -euo pipefail
build=$1 cc=$2 cxx=$3 hosts=$4 class_host=$5 clang=$6 lld_link=$7
tmp=$(mktemp -d "${TMPDIR:-/tmp}/vl_win_install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix
fail() { echo "install_test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install failed"; }

expected='bin/brisktick.dll
bin/vesperlink.dll
bin/vlmon.exe
bin/vlpub.exe
doc/vlmon.txt
doc/vlpub.txt
include/pipe/pipe_api.h
include/pipe/pipe_ext.h
include/timer/timer_api.h
lib/brisktick.lib
lib/libbrisktick.dll.a
lib/libvesperlink.dll.a
lib/vesperlink.lib'
got=$(cd "$prefix" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$got" = "$expected" ] || fail "the prefix holds:
$got
instead of:
$expected"

for tool in vlmon vlpub; do
  text=$prefix/doc/$tool.txt
  head -1 "$text" | grep -q "^${tool^^}(1)" || fail "$text does not begin with the page's title"
  grep -q "^SYNOPSIS"$'\r'"$" "$text" || fail "$text has no SYNOPSIS line ending in CR LF"
  [ "$(grep -c $'\r$' "$text")" = "$(wc -l <"$text")" ] || fail "$text has lines without CR LF"
  LC_ALL=C grep -q $'[^\r -~]' "$text" && fail "$text holds control characters or bytes beyond ASCII"
  # The installed tools find the DLL beside them.
  wine "$prefix/bin/$tool.exe" --version >"$tmp/version" 2>&1 </dev/null || fail "$tool.exe --version: $(cat "$tmp/version")"
  grep -q "^$tool [0-9.]*" "$tmp/version" || fail "$tool.exe --version printed $(cat "$tmp/version")"
done

# Hosts built from the installed headers and import libraries alone, run
# beside the installed DLLs.
"$cc" -std=c11 -Wall -Wextra -Werror -static -I"$prefix/include" "$hosts/vesperlink_host.c" \
  "$prefix/lib/libvesperlink.dll.a" -o "$prefix/bin/vesperlink_host.exe" || fail "the C host does not build"
"$cxx" -std=c++11 -Wall -Wextra -Werror -static -I"$prefix/include" "$hosts/brisktick_host.cpp" \
  "$prefix/lib/libbrisktick.dll.a" -o "$prefix/bin/brisktick_host.exe" || fail "the C++ host does not build"
# The system libraries of a host without a C runtime come from the build.
"$clang" --target=i686-pc-windows-msvc -std=c++17 -O2 -ffreestanding -fno-exceptions -I"$prefix/include" \
  -c "$class_host" -o "$tmp/class_host.obj" || fail "the Microsoft-ABI host does not compile"
"$lld_link" /nologo /entry:HostMain /subsystem:console /nodefaultlib /out:"$prefix/bin/class_host.exe" \
  "$tmp/class_host.obj" "$prefix/lib/brisktick.lib" "$prefix/lib/vesperlink.lib" \
  "$build/class_host/kernel32.lib" "$build/class_host/msvcrt.lib" || fail "the Microsoft-ABI host does not link"
for host in vesperlink_host brisktick_host class_host; do
  wine "$prefix/bin/$host.exe" </dev/null || fail "$host.exe failed"
done
echo "install_test: the Windows prefix holds what it should, and hosts build and run against it"
