#!/usr/bin/env bash
# demo_configure_test.sh SOURCE_DIR CMAKE
#
# scripts/demo.sh installs only the build line of scripts/setup.sh (CMake,
# Ninja, the compilers). This configures the source tree with exactly the
# options demo.sh gives, in a scratch folder, while CMake is not allowed to
# find any package the build line does not bring (GoogleTest, pkg-config and
# so GnuTLS and libmicrohttpd, spdlog): the demonstration must configure
# without them and still offer every target demo.sh builds. It also reads
# setup.sh's lists: `setup.sh demo` names none of the packages only the
# tests, benchmarks, fuzzing or daemons use, and the full list names the
# package of every program the checks run (man, systemd-analyze, ...).
set -euo pipefail
src=$1 cmake=$2
fail() { echo "demo_configure_test: $*" >&2; exit 1; }

demo=$src/scripts/demo.sh
mapfile -t options < <(grep -oE -- '-DVL_[A-Z_]+=[A-Z]+' "$demo")
[ ${#options[@]} -gt 0 ] || fail "no -D options found in $demo"
targets=$(sed -n 's/.*--target \(.*\)$/\1/p' "$demo")
[ -n "$targets" ] || fail "no --target list found in $demo"
grep -qx 'bash scripts/setup.sh demo' "$demo" || fail "demo.sh does not run 'setup.sh demo'"

setup=$src/scripts/setup.sh
demo_packages=$(bash "$setup" --list demo) || fail "setup.sh --list demo failed"
all_packages=$(bash "$setup" --list) || fail "setup.sh --list failed"
for p in libgtest-dev g++-multilib pkg-config libspdlog-dev clang-14 libgnutls28-dev rsyslog \
         libmicrohttpd-dev prometheus systemd; do
  grep -qx "$p" <<<"$all_packages" || fail "setup.sh does not list $p at all"
  ! grep -qx "$p" <<<"$demo_packages" || fail "setup.sh demo installs $p, which the demonstration does not use"
done
while read -r p; do
  grep -qx "$p" <<<"$all_packages" || fail "setup.sh demo lists $p, which the full list lacks"
done <<<"$demo_packages"
# The programs the checks run, by the package that brings each here.
for program in cmake ninja man systemd-analyze promtool rsyslogd certtool; do
  path=$(command -v "$program") || continue
  owner=$(dpkg -S "$(readlink -f "$path")" 2>/dev/null | head -n 1 | cut -d: -f1) || continue
  [ -n "$owner" ] || continue
  grep -qx "$owner" <<<"$all_packages" ||
    fail "$program comes from the package $owner, which setup.sh does not list"
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/demo_configure.XXXXXX")
trap 'rm -rf "$dir"' EXIT
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
"$cmake" -S "$src" -B "$dir" "${generator[@]}" "${options[@]}" \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_spdlog=ON >"$dir/configure.log" 2>&1 ||
  { cat "$dir/configure.log" >&2; fail "the demonstration's configuration needs more than the build line"; }
known=$("$cmake" --build "$dir" --target help 2>/dev/null) || fail "cannot list the targets"
for target in $targets; do
  grep -qE "(^|[ /])$target(:|$| )" <<<"$known" || fail "target $target is not offered"
done
echo "demo_configure_test: ok (${options[*]}; targets $targets)"
