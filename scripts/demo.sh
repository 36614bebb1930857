#!/usr/bin/env bash
# Sets up, builds, and runs the demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DVL_SANITIZE=OFF
exec build/bin/vl_meet
