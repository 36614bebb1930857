#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine, only when
# something is missing. Run as root (or with sudo available).
set -euo pipefail
packages=(cmake g++ g++-multilib make ninja-build pkg-config googletest libgtest-dev libgmock-dev libbenchmark-dev python3)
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

# vlmetrics serves HTTP through libmicrohttpd; its tests scrape it with a
# private prometheus, whose package would start the system's own instance:
# a policy-rc.d that refuses every start keeps it stopped during the install.
if ! dpkg -s libmicrohttpd-dev prometheus >/dev/null 2>&1; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: libmicrohttpd-dev prometheus"
  $sudo apt-get update -q
  policy=/usr/sbin/policy-rc.d
  $sudo sh -c "[ ! -e $policy ] || mv $policy $policy.vl-saved; printf '#!/bin/sh\nexit 101\n' > $policy; chmod 755 $policy"
  restore_policy() { $sudo sh -c "rm -f $policy; [ ! -e $policy.vl-saved ] || mv $policy.vl-saved $policy"; }
  trap restore_policy EXIT
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends libmicrohttpd-dev prometheus
  restore_policy
  trap - EXIT
fi
