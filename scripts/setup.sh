#!/usr/bin/env bash
# setup.sh [--list] [demo]: installs on a Debian machine what the build and
# the tests use, only what is missing (apt-get update first, then one
# install). Run as root (or with sudo available). One line per purpose, so
# each names only what it uses. `setup.sh demo` installs only what
# scripts/demo.sh builds and runs (the compilers and CMake); without an
# argument, everything below (the test command's set). --list prints the
# packages, one a line, and installs nothing.
set -euo pipefail
list=0
if [ "${1:-}" = --list ]; then list=1; shift; fi
case "${1:-all}" in
  demo | all) purpose=${1:-all} ;;
  *) echo "usage: setup.sh [--list] [demo]" >&2; exit 2 ;;
esac
packages=()
packages+=(cmake ninja-build g++)                # build: CMake with Ninja (scripts/build.sh), the C and C++ compilers
if [ "$purpose" = all ]; then                     # the rest: tests, benchmarks, fuzzing, vlsyslog and vlmetrics
packages+=(libgtest-dev g++-multilib pkg-config python3 man-db)  # tests: GoogleTest, -m32 header checks, the install test's hosts, vlmon's JSON check, the manual pages
packages+=(libspdlog-dev)                         # benchmarks: spdlog, the peer logging library of spdlog_bench
packages+=(clang-14 libclang-rt-14-dev)            # fuzzing (scripts/fuzz.sh): clang 14 with its libFuzzer runtime
packages+=(libgnutls28-dev)                       # vlsyslog: GnuTLS for its TLS connections
packages+=(rsyslog rsyslog-gnutls gnutls-bin)     # vlsyslog's tests and benchmark: a private rsyslogd over TCP and TLS, certtool for the test certificates
packages+=(libmicrohttpd-dev)                     # vlmetrics: libmicrohttpd for its HTTP server
packages+=(prometheus)                            # vlmetrics' tests: a private prometheus scraping it, promtool for its exposition text
packages+=(systemd)                               # the service units' check: systemd-analyze verify
fi
if [ $list -eq 1 ]; then
  printf '%s\n' "${packages[@]}"
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q ' installed$' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  # No service a package brings (rsyslog's, prometheus') may start: the tests run private daemons of their own.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null && $sudo chmod 755 /usr/sbin/policy-rc.d
    trap '$sudo rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
fi
