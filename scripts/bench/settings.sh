# Every setting of the benchmark, with its default, defined here and nowhere else: sourced by
# scripts/benchmark.sh, which lets its options override them and hands them to inner.sh (which
# requires each one) and to report.py (which records them in the JSON file of the run).

BENCH_MODES="loopback capped flaky"
BENCH_TOOLS="updater curl wget aria2c limit updater-pty updater-nodigest"
# Before each download, at most this many seconds in all waiting for an idle machine.
BENCH_QUIET_BUDGET=120
BENCH_HTTP2=1
BENCH_PIN=1
# The round trip that the delay line adds in front of the loopback and capped hosts, in ms; 0
# serves them directly, with no relay in the path.
BENCH_RTT=0

# loopback: the asset host as fast as loopback goes.
BENCH_SIZES="64 512"
BENCH_ROUNDS=15
# capped: every connection paced at one rate by nginx's limit_rate.
BENCH_CAPPED_MIB=64
BENCH_CAPPED_RATE=2m
BENCH_CAPPED_ROUNDS=3
# flaky: the tests' stand-in server cuts every connection after so many MiB of body.
BENCH_FLAKY_MIB=64
BENCH_FLAKY_CUT_MIB=16
BENCH_FLAKY_ROUNDS=3
# matrix: every rate (per connection) by every size by every round trip, all through the delay
# line (a round trip of 0 is the relay alone).
BENCH_MATRIX_RATES="1m 2m 4m 8m"
BENCH_MATRIX_SIZES="16 64"
BENCH_MATRIX_RTTS="0 50 150"
BENCH_MATRIX_ROUNDS=3
BENCH_MATRIX_TOOLS="updater aria2c curl"
# silent: the second connection whose answers pass SILENT_AFTER_KB KiB goes silent there (for a
# client with four connections, one of them); capped like the matrix.
BENCH_SILENT_MIB=12
BENCH_SILENT_RATE=1m
BENCH_SILENT_AFTER_KB=200
BENCH_SILENT_NTH=2
BENCH_SILENT_RTT=0
BENCH_SILENT_ROUNDS=3
BENCH_SILENT_TOOLS="updater aria2c"

# --quick: every direct mode briefly and one cell of the matrix, for CI (about a minute and a
# half with the build). The silent mode is left out: until a silent connection is taken over, the
# updater waits out its 60 s stall limit there.
bench_quick_settings() {
  BENCH_SIZES="4 16"
  BENCH_ROUNDS=3
  BENCH_QUIET_BUDGET=20
  BENCH_CAPPED_MIB=8
  BENCH_CAPPED_RATE=2m
  BENCH_CAPPED_ROUNDS=1
  BENCH_FLAKY_MIB=12
  BENCH_FLAKY_CUT_MIB=4
  BENCH_FLAKY_ROUNDS=1
  BENCH_MATRIX_RATES="4m"
  BENCH_MATRIX_SIZES="8"
  BENCH_MATRIX_RTTS="50"
  BENCH_MATRIX_ROUNDS=1
  [[ " $BENCH_MODES " == *" matrix "* ]] || BENCH_MODES+=" matrix"
}

# --matrix: the matrix and the silent connection, the runs that judge the download's scheduler.
bench_matrix_settings() {
  BENCH_MODES="matrix silent"
}
