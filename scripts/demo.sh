#!/usr/bin/env bash
# Sets up, builds, and runs the demonstration: a publisher process appends
# log lines, rates and events for a few seconds while vlmon prints them.
# Arguments go to build/bin/vl_demo (e.g. --seconds 10, --json). Only the
# libraries and the three programs the demonstration runs are built; the test
# command builds the rest into the same folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DVL_SANITIZE=OFF --target vesperlink brisktick vl_demo vlmon vlpub
exec build/bin/vl_demo "$@"
