#!/usr/bin/env bash
# Measures how fast release-updater downloads a build, and how much memory it takes, against
# curl's command-line tool, wget, aria2c and the network limit (curl into /dev/null), all talking
# to an HTTPS stand-in for the release host on loopback: as fast as loopback goes, with every
# connection capped, from a host that cuts every connection, through a delay line that adds a
# round trip and paces every connection (the matrix), one of them going silent, and updating an
# installed build to the next. See docs/benchmark.md for what the figures mean and the results on
# the project's machine.
#
# Usage: scripts/benchmark.sh [--quick | --matrix] [OPTION...]   (--help lists the options,
#        --list the table of cells that a set of options runs)
#
# This script installs and builds what the benchmark needs and starts it: the options, the table
# of cells and their defaults are scripts/bench/cells.py, the runs scripts/bench/driver.py, the
# tables and the goals' verdicts scripts/bench/report.py (Debian's python3, standard library).
# Needs root: it installs what is missing with apt-get and runs the stand-in in private mount,
# network and process namespaces, so nothing outside them sees the fake hosts or certificates.
# Exits 0 when every download was complete and correct, whatever the figures; non-zero when the
# setup failed or a download was wrong.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bench=$repo/scripts/bench
log() { printf '[bench] %s\n' "$*" >&2; }

# Installs the Debian packages whose commands or files are missing, in one apt-get call.
install_missing() {
  (($#)) || return 0
  [[ $(id -u) == 0 ]] || { echo "benchmark: run as root (apt-get, namespaces, port 443)" >&2; exit 2; }
  log "installing: $*"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "$@" >/dev/null
}

# Debian's own python3, as a fresh machine and CI have it, whatever else is first on the PATH.
python=/usr/bin/python3
[[ -x $python ]] || install_missing python3

plan=$(mktemp)
trap 'rm -f "$plan"' EXIT
"$python" "$bench/driver.py" prepare "$plan" "$@"
out="" targets="" exec=0
while read -r key value; do
  case $key in
    out) out=$value ;;
    build) targets=$value ;;
    exec) exec=$value ;;
  esac
done <"$plan"
# --help and --list print and stop there.
[[ -n $out ]] || exit 0
[[ $(id -u) == 0 ]] || { echo "benchmark: run as root (namespaces, bind mounts, port 443)" >&2; exit 2; }

need=()
want() { command -v "$1" >/dev/null 2>&1 || need+=("$2"); }
want nginx nginx-light
want openssl openssl
want curl curl
want wget wget
want aria2c aria2
want ip iproute2
want pgrep procps
want unshare util-linux
want taskset util-linux
want cmp diffutils
want cc gcc
want c++ g++
# The plot of the matrix.
want gnuplot gnuplot-nox
[[ -f /etc/ssl/certs/ca-certificates.crt ]] || need+=(ca-certificates)
if [[ -n $targets ]]; then
  want cmake cmake
  [[ -f /usr/include/x86_64-linux-gnu/curl/curl.h || -f /usr/include/curl/curl.h ]] ||
    need+=(libcurl4-openssl-dev)
  [[ -f /usr/include/nlohmann/json.hpp ]] || need+=(nlohmann-json3-dev)
  # The flaky host is the tests' stand-in server, the build's target stand_in_server.
  [[ -f /usr/include/openssl/evp.h ]] || need+=(libssl-dev)
fi
install_missing "${need[@]}"

build=$repo/build-bench
mkdir -p "$build"
if [[ -n $targets ]]; then
  log "building $targets (Release) in $build"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF >/dev/null
  # shellcheck disable=SC2086 # one word a target
  cmake --build "$build" --target $targets -j 2 >/dev/null
fi
cc -O2 -Wall -Wextra -o "$build/bench-measure" "$bench/measure.c" -lutil
cc -O2 -Wall -Wextra -Wpedantic -Werror -o "$build/bench-delay-line" "$bench/delay_line.c"

started=$(date +%s)
# --pid with --fork makes the driver the namespace's first process: when it ends, for any reason,
# the kernel ends nginx and everything else started in there; --kill-child ends it when unshare
# itself is interrupted. A raised priority keeps a build or test running beside the benchmark
# from taking the CPUs in the middle of a download.
status=0
nice -n -15 unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
  "$python" "$bench/driver.py" run "$out/run.json" || status=$?
((exec == 0)) || exit "$status"
((status == 0)) || exit "$status"

"$python" "$bench/report.py" --run "$out/run.json" --goals "$bench/goals.json"
log "took $(($(date +%s) - started)) s; every run in $out/results.json, the tables in $out/table.txt"
