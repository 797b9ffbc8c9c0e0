#!/usr/bin/env bash
# Measures how fast release-updater downloads a build, and how much memory it takes, against
# curl's command-line tool, wget, aria2c and the network limit (curl into /dev/null), all talking
# to an HTTPS stand-in for the release host on loopback: as fast as loopback goes, with every
# connection capped, from a host that cuts every connection, and through a delay line that adds a
# round trip and paces every connection (the matrix), one of them going silent. See
# docs/benchmark.md for what the figures mean and the results on the project's machine.
#
# Usage: scripts/benchmark.sh [--quick | --matrix] [OPTION...]
#
#   --quick         a smoke run for CI of about a minute: loopback 4 and 16 MiB, 3 rounds; capped
#                   8 MiB at 2 MiB/s a connection, flaky 12 MiB cut every 4 MiB and one matrix
#                   cell (8 MiB at 4 MiB/s a connection, 50 ms round trip), 1 round each
#   --matrix        the runs that judge the download's scheduler: the matrix (every rate by every
#                   size by every round trip) and the silent connection; writes results.json, the
#                   tables and matrix.svg (about 40 minutes)
#   --modes LIST    which of "loopback capped flaky matrix silent" run (default the first three)
#   --rtt MS        the round trip the delay line adds in front of the loopback and capped hosts
#                   (default 0: no relay)
#   --sizes LIST    loopback: file sizes in MiB (default "64 512")
#   --rounds N      loopback: rounds, each downloading every size with every tool (default 15)
#   --capped-size MIB, --capped-rate RATE, --capped-rounds N
#                   capped: the build's size (default 64), nginx's limit_rate for each connection
#                   (default 2m: 2 MiB/s) and the rounds (default 3)
#   --flaky-size MIB, --flaky-cut MIB, --flaky-rounds N
#                   flaky: the build's size (default 64), the body bytes after which the host
#                   closes every connection (default 16) and the rounds (default 3)
#   --matrix-rates LIST, --matrix-sizes LIST, --matrix-rtts LIST, --matrix-rounds N
#                   matrix: rates per connection (default "1m 2m 4m 8m"), sizes in MiB ("16 64"),
#                   round trips in ms ("0 50 150") and rounds (3)
#   --matrix-tools LIST
#                   matrix: which downloaders run (default "updater aria2c curl")
#   --silent-size MIB, --silent-rate RATE, --silent-after KIB, --silent-rtt MS, --silent-rounds N
#                   silent: the build (12), the rate per connection (1m), the answer bytes after
#                   which one connection goes silent (200), its round trip (0) and rounds (3)
#   --updater PATH  an existing release-updater (or set RELEASE_UPDATER); otherwise it is built
#                   from this checkout into build-bench/
#   --out DIR       where the raw lines, results.json, the tables, the plot and the tools' output
#                   go (default build-bench/results)
#   --http1         serve HTTP/1.1 only (default: HTTP/2 offered, as the real service does)
#   --no-pin        let nginx and the clients run on either CPU
#   --tools LIST    which downloaders run (default "updater curl wget aria2c limit updater-pty
#                   updater-nodigest"; the last is the updater on a release that publishes no
#                   digest, so it skips the SHA-256 check; the capped and flaky modes run updater,
#                   curl, wget and aria2c of them; the matrix runs updater, aria2c and curl, the
#                   silent mode updater and aria2c)
#   --disk DIR      also measure the updater and curl writing into DIR on a real file system
#                   (rows updater-disk, curl-disk); informational, as disks are noisy
#   --quiet-wait S  before each download, wait until the machine is idle, at most S seconds in
#                   all (default 120; 20 with --quick); 0 measures at once
#   --also NAME=PATH
#                   also measure another build of release-updater (piped) as tool NAME, to
#                   compare a change; may be given several times. A NAME ending in -nodigest
#                   downloads the loopback builds that have no published digest
#   --exec CMD      for profiling by hand: run CMD (with bash) inside the namespaces once the
#                   stand-in is up, instead of the rounds. $BENCH_WORKDIR has jre/ and
#                   $BENCH_VERSION_<MiB> is the version that serves each size.
#
# The defaults live in scripts/bench/settings.sh; options after --quick or --matrix override it.
# Needs root: it installs what is missing with apt-get and runs the stand-in in private mount,
# network and process namespaces, so nothing outside them sees the fake hosts or certificates.
# Exits 0 when every download was complete and correct, whatever the figures; non-zero when the
# setup failed or a download was wrong. Against the flaky host only the updater must succeed:
# curl, wget and aria2c run as plainly as elsewhere, and whether they cope is recorded.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=bench/settings.sh
source "$repo/scripts/bench/settings.sh"
updater=${RELEASE_UPDATER:-}
out=""
BENCH_EXEC=""
also=()
disk=""

while (($#)); do
  case $1 in
    --quick) bench_quick_settings ;;
    --matrix) bench_matrix_settings ;;
    --modes) BENCH_MODES=$2; shift ;;
    --rtt) BENCH_RTT=$2; shift ;;
    --capped-size) BENCH_CAPPED_MIB=$2; shift ;;
    --capped-rate) BENCH_CAPPED_RATE=$2; shift ;;
    --capped-rounds) BENCH_CAPPED_ROUNDS=$2; shift ;;
    --flaky-size) BENCH_FLAKY_MIB=$2; shift ;;
    --flaky-cut) BENCH_FLAKY_CUT_MIB=$2; shift ;;
    --flaky-rounds) BENCH_FLAKY_ROUNDS=$2; shift ;;
    --matrix-rates) BENCH_MATRIX_RATES=$2; shift ;;
    --matrix-sizes) BENCH_MATRIX_SIZES=$2; shift ;;
    --matrix-rtts) BENCH_MATRIX_RTTS=$2; shift ;;
    --matrix-rounds) BENCH_MATRIX_ROUNDS=$2; shift ;;
    --matrix-tools) BENCH_MATRIX_TOOLS=$2; shift ;;
    --silent-size) BENCH_SILENT_MIB=$2; shift ;;
    --silent-rate) BENCH_SILENT_RATE=$2; shift ;;
    --silent-after) BENCH_SILENT_AFTER_KB=$2; shift ;;
    --silent-rtt) BENCH_SILENT_RTT=$2; shift ;;
    --silent-rounds) BENCH_SILENT_ROUNDS=$2; shift ;;
    --sizes) BENCH_SIZES=$2; shift ;;
    --rounds) BENCH_ROUNDS=$2; shift ;;
    --updater) updater=$2; shift ;;
    --out) out=$2; shift ;;
    --http1) BENCH_HTTP2=0 ;;
    --no-pin) BENCH_PIN=0 ;;
    --tools) BENCH_TOOLS=$2; shift ;;
    --exec) BENCH_EXEC=$2; shift ;;
    --disk) disk=$(cd "$2" && pwd); shift ;;
    --quiet-wait) BENCH_QUIET_BUDGET=$2; shift ;;
    --also)
      [[ $2 == [A-Za-z]*=* && -x ${2#*=} ]] || { echo "benchmark: --also NAME=PATH to a program" >&2; exit 2; }
      also+=("${2%%=*}=$(cd "$(dirname "${2#*=}")" && pwd)/$(basename "${2#*=}")"); shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "benchmark: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
for n in "$BENCH_ROUNDS" "$BENCH_CAPPED_ROUNDS" "$BENCH_FLAKY_ROUNDS" "$BENCH_MATRIX_ROUNDS" \
  "$BENCH_SILENT_ROUNDS"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "benchmark: rounds are positive numbers, not '$n'" >&2; exit 2; }
done
for s in $BENCH_SIZES $BENCH_CAPPED_MIB $BENCH_FLAKY_MIB $BENCH_FLAKY_CUT_MIB $BENCH_MATRIX_SIZES \
  $BENCH_SILENT_MIB $BENCH_SILENT_AFTER_KB; do
  [[ $s =~ ^[1-9][0-9]*$ ]] || { echo "benchmark: sizes are whole MiB (KiB), not '$s'" >&2; exit 2; }
done
for r in $BENCH_CAPPED_RATE $BENCH_MATRIX_RATES $BENCH_SILENT_RATE; do
  [[ $r =~ ^[1-9][0-9]*[km]?$ ]] ||
    { echo "benchmark: a rate is a number of bytes with k or m, not '$r'" >&2; exit 2; }
done
for t in $BENCH_RTT $BENCH_MATRIX_RTTS $BENCH_SILENT_RTT; do
  [[ $t =~ ^[0-9]+$ ]] || { echo "benchmark: a round trip is whole ms, not '$t'" >&2; exit 2; }
done
for m in $BENCH_MODES; do
  [[ " loopback capped flaky matrix silent " == *" $m "* ]] ||
    { echo "benchmark: modes are loopback, capped, flaky, matrix and silent, not '$m'" >&2; exit 2; }
done
[[ $(id -u) == 0 ]] || { echo "benchmark: run as root (namespaces, bind mounts, port 443)" >&2; exit 2; }

log() { printf '[bench] %s\n' "$*" >&2; }

# Installs the Debian packages whose commands are missing, in one apt-get call.
need=()
want() { command -v "$1" >/dev/null 2>&1 || need+=("$2"); }
want nginx nginx-light
want openssl openssl
want curl curl
want wget wget
want aria2c aria2
want ip iproute2
want unshare util-linux
want taskset util-linux
want cmp diffutils
want python3 python3
want cc gcc
want c++ g++
# The plot of the matrix.
[[ " $BENCH_MODES " != *" matrix "* ]] || want gnuplot gnuplot-nox
[[ -f /etc/ssl/certs/ca-certificates.crt ]] || need+=(ca-certificates)
if [[ -z $updater ]]; then
  want cmake cmake
  [[ -f /usr/include/x86_64-linux-gnu/curl/curl.h || -f /usr/include/curl/curl.h ]] ||
    need+=(libcurl4-openssl-dev)
  [[ -f /usr/include/nlohmann/json.hpp ]] || need+=(nlohmann-json3-dev)
fi
# The flaky host is the tests' stand-in server, built here as the build's target stand_in_server.
[[ -f /usr/include/openssl/evp.h ]] || need+=(libssl-dev)
if ((${#need[@]})); then
  log "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

build=$repo/build-bench
mkdir -p "$build"
# The checkout measured, as it is when the updater is built: the report names it.
commit=$(git -C "$repo" rev-parse --short HEAD 2>/dev/null || echo unknown)
[[ -z $(git -C "$repo" status --porcelain --untracked-files=no 2>/dev/null) ]] || commit+="+changes"
if [[ -z $updater ]]; then
  log "building release-updater (Release) in $build"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF >/dev/null
  cmake --build "$build" --target release-updater -j 2 >/dev/null
  updater=$build/release-updater
fi
[[ -x $updater ]] || { echo "benchmark: no program at $updater" >&2; exit 2; }
updater=$(cd "$(dirname "$updater")" && pwd)/$(basename "$updater")

BENCH_MEASURE=$build/bench-measure
cc -O2 -Wall -Wextra -o "$BENCH_MEASURE" "$repo/scripts/bench/measure.c" -lutil
BENCH_DELAY_LINE=$build/bench-delay-line
cc -O2 -Wall -Wextra -Wpedantic -Werror -o "$BENCH_DELAY_LINE" "$repo/scripts/bench/delay_line.c"
BENCH_STAND_IN=""
if [[ " $BENCH_MODES " == *" flaky "* ]]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF >/dev/null
  cmake --build "$build" --target stand_in_server -j 2 >/dev/null
  BENCH_STAND_IN=$build/tests/support/stand_in_server
fi

out=${out:-$build/results}
mkdir -p "$out/logs"
out=$(cd "$out" && pwd)
BENCH_RESULTS=$out/results.tsv
: >"$BENCH_RESULTS"
BENCH_LOGS=$out/logs
BENCH_UPDATER=$updater
BENCH_ALSO="${also[*]}"

log "modes: $BENCH_MODES"
log "updater: $updater"
log "curl: $(curl --version | head -n 1 | cut -d' ' -f1-5)"
log "wget: $(wget --version | head -n 1)"
log "aria2c: $(aria2c --version | head -n 1)"
# The tmpfs is mounted here inside the namespaces, so outside it stays an empty folder; it and the
# folder on disk go when this script ends, however the namespaces ended.
mount_point=$(mktemp -d /run/tollivane-bench.XXXXXX)
disk_dir=""
[[ -z $disk ]] || disk_dir=$(mktemp -d "$disk/tollivane-bench.XXXXXX")
trap 'rmdir "$mount_point" 2>/dev/null; [[ -z $disk_dir ]] || rm -rf "$disk_dir"' EXIT
started=$(date +%s)
BENCH_DISK=$disk_dir
BENCH_MOUNT=$mount_point
# Every setting goes to inner.sh and report.py under its one name.
export "${!BENCH_@}"
# --pid with --fork makes the inner script the namespace's first process: when it ends, for any
# reason, the kernel ends nginx and everything else started in there; --kill-child ends it when
# unshare itself is interrupted. A raised priority keeps a
# build or test running beside the benchmark from taking the CPUs in the middle of a download.
nice -n -15 unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
  bash "$repo/scripts/bench/inner.sh"
[[ -z $BENCH_EXEC ]] || exit 0

python3 "$repo/scripts/bench/report.py" --results "$BENCH_RESULTS" --out "$out" \
  --goals "$repo/scripts/bench/goals.json" --commit "$commit" \
  --tool-version "curl=$(curl --version | head -n 1 | cut -d' ' -f1-5)" \
  --tool-version "wget=$(wget --version | head -n 1)" \
  --tool-version "aria2c=$(aria2c --version | head -n 1)"
log "took $(($(date +%s) - started)) s; every run in $out/results.json, the tables in $out/table.txt"
