#!/usr/bin/env bash
# Sets up, builds, and runs the demonstration: a publisher process appends
# log lines, rates and events for a few seconds while vlmon prints them.
# Arguments go to build/bin/vl_demo (e.g. --seconds 10, --json). Only what
# the demonstration builds is installed (the compilers and CMake), and only
# the libraries and the three programs it runs are configured and built: no
# tests, benchmarks or daemons, which need packages of their own. The test
# command installs the rest and builds everything into the same folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh demo
bash scripts/build.sh build -DVL_SANITIZE=OFF -DVL_BUILD_TESTS=OFF -DVL_BUILD_BENCH=OFF -DVL_BUILD_DAEMONS=OFF \
  --target vesperlink brisktick vl_demo vlmon vlpub
exec build/bin/vl_demo "$@"
