#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. Run it as root to include the tests of
# the built programs, which need a private network namespace; without root they are skipped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DUPDATER_TESTS=ON
cd "${BUILD_DIR:-$root/build}"
ctest --output-on-failure -j"$(nproc)"
