#!/usr/bin/env bash
# Measures how fast release-updater downloads a build, and how much memory it takes, against
# curl's command-line tool, wget, aria2c and the network limit (curl into /dev/null), all talking
# to an HTTPS stand-in for the release host on loopback: as fast as loopback goes, with every
# connection capped, and from a host that cuts every connection. See docs/benchmark.md for what
# the figures mean and the results on the project's machine.
#
# Usage: scripts/benchmark.sh [--quick] [--sizes "MIB MIB ..."] [--rounds N]
#                             [--updater PATH] [--out DIR] [--http1] [--no-pin]
#
#   --quick         a smoke run for CI of about a minute: loopback 4 and 16 MiB, 3 rounds; capped
#                   8 MiB at 2 MiB/s a connection and flaky 12 MiB cut every 4 MiB, 1 round each
#   --modes LIST    which of "loopback capped flaky" run (default all three)
#   --sizes LIST    loopback: file sizes in MiB (default "64 512")
#   --rounds N      loopback: rounds, each downloading every size with every tool (default 15)
#   --capped-size MIB, --capped-rate RATE, --capped-rounds N
#                   capped: the build's size (default 64), nginx's limit_rate for each connection
#                   (default 2m: 2 MiB/s) and the rounds (default 3)
#   --flaky-size MIB, --flaky-cut MIB, --flaky-rounds N
#                   flaky: the build's size (default 64), the body bytes after which the host
#                   closes every connection (default 16) and the rounds (default 3)
#   --updater PATH  an existing release-updater (or set RELEASE_UPDATER); otherwise it is built
#                   from this checkout into build-bench/
#   --out DIR       where the raw lines, the table and the tools' output go
#                   (default build-bench/results)
#   --http1         serve HTTP/1.1 only (default: HTTP/2 offered, as the real service does)
#   --no-pin        let nginx and the clients run on either CPU
#   --tools LIST    which downloaders run (default "updater curl wget aria2c limit updater-pty
#                   updater-nodigest"; the last is the updater on a release that publishes no
#                   digest, so it skips the SHA-256 check; the capped and flaky modes run updater,
#                   curl, wget and aria2c of them)
#   --disk DIR      also measure the updater and curl writing into DIR on a real file system
#                   (rows updater-disk, curl-disk); informational, as disks are noisy
#   --quiet-wait S  before each download, wait until the machine is idle, at most S seconds in
#                   all (default 120; 20 with --quick); 0 measures at once
#   --also NAME=PATH
#                   also measure another build of release-updater (piped) as tool NAME, to
#                   compare a change; may be given several times
#   --exec CMD      for profiling by hand: run CMD (with bash) inside the namespaces once the
#                   stand-in is up, instead of the rounds. $BENCH_WORKDIR has jre/ and
#                   $BENCH_VERSION_<MiB> is the version that serves each size.
#
# Needs root: it installs what is missing with apt-get and runs the stand-in in private mount,
# network and process namespaces, so nothing outside them sees the fake hosts or certificates.
# Exits 0 when every download was complete and correct, whatever the figures; non-zero when the
# setup failed or a download was wrong. Against the flaky host only the updater must succeed:
# curl, wget and aria2c run as plainly as elsewhere, and whether they cope is recorded.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
sizes="64 512"
rounds=15
updater=${RELEASE_UPDATER:-}
out=""
http2=1
pin=1
tools="updater curl wget aria2c limit updater-pty updater-nodigest"
modes="loopback capped flaky"
capped_mib=64
capped_rate=2m
capped_rounds=3
flaky_mib=64
flaky_cut=16
flaky_rounds=3
exec_cmd=""
also=()
disk=""
quiet_wait=120

while (($#)); do
  case $1 in
    --quick)
      sizes="4 16"; rounds=3; quiet_wait=20
      capped_mib=8; capped_rate=2m; capped_rounds=1
      flaky_mib=12; flaky_cut=4; flaky_rounds=1 ;;
    --modes) modes=$2; shift ;;
    --capped-size) capped_mib=$2; shift ;;
    --capped-rate) capped_rate=$2; shift ;;
    --capped-rounds) capped_rounds=$2; shift ;;
    --flaky-size) flaky_mib=$2; shift ;;
    --flaky-cut) flaky_cut=$2; shift ;;
    --flaky-rounds) flaky_rounds=$2; shift ;;
    --sizes) sizes=$2; shift ;;
    --rounds) rounds=$2; shift ;;
    --updater) updater=$2; shift ;;
    --out) out=$2; shift ;;
    --http1) http2=0 ;;
    --no-pin) pin=0 ;;
    --tools) tools=$2; shift ;;
    --exec) exec_cmd=$2; shift ;;
    --disk) disk=$(cd "$2" && pwd); shift ;;
    --quiet-wait) quiet_wait=$2; shift ;;
    --also)
      [[ $2 == [A-Za-z]*=* && -x ${2#*=} ]] || { echo "benchmark: --also NAME=PATH to a program" >&2; exit 2; }
      also+=("${2%%=*}=$(cd "$(dirname "${2#*=}")" && pwd)/$(basename "${2#*=}")"); shift ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "benchmark: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
  shift
done
for n in "$rounds" "$capped_rounds" "$flaky_rounds"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "benchmark: rounds are positive numbers, not '$n'" >&2; exit 2; }
done
for s in $sizes $capped_mib $flaky_mib $flaky_cut; do
  [[ $s =~ ^[1-9][0-9]*$ ]] || { echo "benchmark: sizes are whole MiB, not '$s'" >&2; exit 2; }
done
[[ $capped_rate =~ ^[1-9][0-9]*[km]?$ ]] ||
  { echo "benchmark: --capped-rate is a number of bytes with k or m, not '$capped_rate'" >&2; exit 2; }
for m in $modes; do
  [[ $m == loopback || $m == capped || $m == flaky ]] ||
    { echo "benchmark: modes are loopback, capped and flaky, not '$m'" >&2; exit 2; }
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
want cc gcc
want c++ g++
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
if [[ -z $updater ]]; then
  log "building release-updater (Release) in $build"
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF >/dev/null
  cmake --build "$build" --target release-updater -j 2 >/dev/null
  updater=$build/release-updater
fi
[[ -x $updater ]] || { echo "benchmark: no program at $updater" >&2; exit 2; }
updater=$(cd "$(dirname "$updater")" && pwd)/$(basename "$updater")

measure=$build/bench-measure
cc -O2 -Wall -Wextra -o "$measure" "$repo/scripts/bench/measure.c" -lutil
stand_in=""
if [[ " $modes " == *" flaky "* ]]; then
  cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DUPDATER_TESTS=OFF >/dev/null
  cmake --build "$build" --target stand_in_server -j 2 >/dev/null
  stand_in=$build/tests/support/stand_in_server
fi

out=${out:-$build/results}
mkdir -p "$out/logs"
out=$(cd "$out" && pwd)
results=$out/results.tsv
: >"$results"

log "modes: $modes; loopback: $sizes MiB, $rounds rounds; capped: $capped_mib MiB at $capped_rate/s," \
  "$capped_rounds rounds; flaky: $flaky_mib MiB cut every $flaky_cut MiB, $flaky_rounds rounds"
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
# --pid with --fork makes the inner script the namespace's first process: when it ends, for any
# reason, the kernel ends nginx and everything else started in there; --kill-child ends it when
# unshare itself is interrupted. A raised priority keeps a
# build or test running beside the benchmark from taking the CPUs in the middle of a download.
BENCH_SIZES=$sizes BENCH_ROUNDS=$rounds BENCH_UPDATER=$updater BENCH_MEASURE=$measure \
  BENCH_RESULTS=$results BENCH_LOGS=$out/logs BENCH_HTTP2=$http2 BENCH_PIN=$pin BENCH_TOOLS=$tools \
  BENCH_EXEC=$exec_cmd BENCH_ALSO="${also[*]}" BENCH_DISK=$disk_dir BENCH_MOUNT=$mount_point \
  BENCH_QUIET_BUDGET=$quiet_wait BENCH_MODES=$modes BENCH_CAPPED_MIB=$capped_mib \
  BENCH_CAPPED_RATE=$capped_rate BENCH_CAPPED_ROUNDS=$capped_rounds BENCH_FLAKY_MIB=$flaky_mib \
  BENCH_FLAKY_CUT_MIB=$flaky_cut BENCH_FLAKY_ROUNDS=$flaky_rounds BENCH_STAND_IN=$stand_in \
  nice -n -15 unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
  bash "$repo/scripts/bench/inner.sh"
[[ -z $exec_cmd ]] || exit 0

{
  printf 'Tollivane updater benchmark, %s, %s, %s, %s\n' "$(date -u '+%Y-%m-%d %H:%M UTC')" \
    "$modes" "$( ((http2)) && echo 'HTTP/2 offered' || echo 'HTTP/1.1')" \
    "$( ((pin)) && echo 'servers on CPU 0, clients on CPU 1' || echo 'not pinned')"
  printf '%s; %s; %s\n\n' "$(curl --version | head -n 1 | cut -d' ' -f1-5)" \
    "$(wget --version | head -n 1)" "$(aria2c --version | head -n 1)"
  awk -v capped_rate="$capped_rate" -v flaky_cut="$flaky_cut" \
    -f "$repo/scripts/bench/report.awk" "$results"
} >"$out/table.txt"
cat "$out/table.txt"
log "took $(($(date +%s) - started)) s; raw figures in $results"
