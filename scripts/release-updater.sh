#!/usr/bin/env bash
# Installs what is missing, builds, and starts the release updater in the current folder (the
# game's folder, the one that holds "jre").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" >&2
"$root/scripts/build.sh" -DUPDATER_TESTS=OFF >/dev/null
exec "${BUILD_DIR:-$root/build}/release-updater"
