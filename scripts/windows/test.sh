#!/usr/bin/env bash
# Tests the Windows package, without any network:
#
#   scripts/windows/test.sh
#
# Builds the package first (scripts/windows/build.sh, quick when nothing changed) and installs Wine
# when it is missing. Then, inside a private network namespace whose only interface is loopback,
# it checks the programs' icons and runs each program under Wine with a throwaway prefix in the
# build tree. Ends with "windows: N passed, N failed" and exits non-zero when a check failed.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$repo/build-windows
dist=$repo/dist/windows
tools=$build/test-tools

export WINEPREFIX=$build/wine-prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs .NET or a browser, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="

# --- Before the network goes: build, install, prepare --------------------------------------------

prepare() {
  mkdir -p "$build"
  "$repo/scripts/windows/build.sh" >"$build/build.log" 2>&1 ||
    { cat "$build/build.log" >&2; return 1; }
  local start=$SECONDS
  if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null; then
    apt-get update -q
    # Wine's Schannel is GnuTLS underneath, which Wine only recommends.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends wine wine64 \
      libgnutls30 openssl ca-certificates
    echo "Wine installed in $((SECONDS - start)) s"
  fi
  mkdir -p "$tools"
  local tool
  for tool in check_icons silent_listener; do
    c++ -std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror -o "$tools/$tool" \
      "$repo/tests/windows/$tool.cpp"
  done
  # The game's hosts lead to loopback inside the namespace, where a test root is the only
  # certificate authority.
  printf '127.0.0.1 localhost github.com objects.githubusercontent.com\n::1 localhost\n' \
    >"$tools/hosts"
  rm -rf "$tools/certs"
  sh "$repo/tests/support/make-certs.sh" "$tools/certs" >/dev/null
  # A Wine server still running for an old prefix outside the namespace must not serve the tests:
  # in Wine the server makes the programs' sockets.
  if [[ -d $WINEPREFIX ]]; then wineserver -k 2>/dev/null || true; fi
  rm -rf "$WINEPREFIX"
}

if [[ ${1:-} != --isolated ]]; then
  prepare
  exec unshare --net --mount -- bash "$0" --isolated
fi

# --- Inside the namespace: only loopback from here on, and the game's hosts are on it -----------

ip link set lo up
mount --make-rprivate /
mount --bind "$tools/hosts" /etc/hosts
# Wine reads the system's CA bundle into its root store when the prefix is made, just below.
mount --bind "$tools/certs/ca.pem" /etc/ssl/certs/ca-certificates.crt
trap 'wineserver -k 2>/dev/null || true' EXIT
start=$SECONDS
wineboot --init </dev/null >/dev/null 2>&1
echo "Wine prefix ready in $((SECONDS - start)) s"

passed=0
failed=0
pass() {
  echo "ok   $1"
  passed=$((passed + 1))
}
fail() {
  echo "FAIL $1" >&2
  failed=$((failed + 1))
}

scratch=$(mktemp -d "$build/test-XXXXXX")
trap 'wineserver -k 2>/dev/null || true; rm -rf "$scratch"' EXIT

# Texts the programs write, in the program's own bytes (Windows-1251).
cp1251() { printf '%s' "$1" | iconv -f UTF-8 -t CP1251; }

# --- The icons -----------------------------------------------------------------------------------

"$tools/check_icons" "$dist/release-updater.exe" "$dist/edge-updater.exe" >/dev/null &&
  pass "both programs carry their own 64x64, 32-bit MAINICON" ||
  fail "icons: $("$tools/check_icons" "$dist/release-updater.exe" "$dist/edge-updater.exe" 2>&1)"

# The check itself must see the faults it is there for: copies of the release program with one
# field of its icon group changed, and other wrong inputs.
group_at=$(LC_ALL=C grep -obUaP '\x00\x00\x01\x00\x01\x00\x40\x40\x00\x00\x01\x00\x20\x00' \
  "$dist/release-updater.exe" | cut -d: -f1)
# changed byte (offset in the group, new value)  |  the check's expected complaint
broken_icon_cases=(
  "4 \x02|holds 2 pictures"
  "6 \x20|32x64"
  "12 \x18|at 24 bits per pixel"
)
for case in "${broken_icon_cases[@]}"; do
  read -r offset value <<<"${case%%|*}"
  expected=${case#*|}
  copy=$scratch/broken.exe
  cp "$dist/release-updater.exe" "$copy"
  printf "$value" | dd of="$copy" bs=1 seek=$((group_at + offset)) conv=notrunc status=none
  output=$("$tools/check_icons" "$copy" 2>&1) && status=0 || status=$?
  [[ $status == 1 && $output == *"$expected"* ]] &&
    pass "icon check rejects a group with '$expected'" ||
    fail "icon check on a group with '$expected': status $status, said: $output"
done
# arguments  |  expected complaint
wrong_input_cases=(
  "$dist/release-updater.exe $dist/release-updater.exe|same picture"
  "$dist/libcurl.dll|no icon group MAINICON"
)
for case in "${wrong_input_cases[@]}"; do
  read -r -a arguments <<<"${case%%|*}"
  expected=${case#*|}
  output=$("$tools/check_icons" "${arguments[@]}" 2>&1) && status=0 || status=$?
  [[ $status == 1 && $output == *"$expected"* ]] &&
    pass "icon check rejects: $expected" ||
    fail "icon check expected '$expected': status $status, said: $output"
done

# --- The programs under Wine ---------------------------------------------------------------------

# Runs `program` under Wine in `folder`, typing `input` (nothing by default; standard input is
# always a file, so it ends); its output goes to `output`. Prints the exit status.
run_program() {
  local program=$1 folder=$2 output=$3 input=${4:-} status=0
  printf '%s' "$input" >"$scratch/input.txt"
  (cd "$folder" && timeout 300 wine "$dist/$program.exe" <"$scratch/input.txt" >"$output" \
    2>/dev/null) || status=$?
  echo "$status"
}

# Every run below ends in a failure (no "jre" folder, or nothing listening), and each must leave its
# folder exactly as it found it: no partial download, no temporary file.
# program  |  folder set-up  |  first line of output
smoke_cases=(
  "release-updater|-|Tollivane UPDATER"
  "release-updater|jre|Tollivane UPDATER"
  "edge-updater|-|Tollivane BLEEDING EDGE UPDATER"
)
for case in "${smoke_cases[@]}"; do
  IFS='|' read -r program setup banner <<<"$case"
  name="$program (folder: $setup)"
  folder=$scratch/$program-$setup
  mkdir -p "$folder"
  if [[ $setup != - ]]; then mkdir "$folder/$setup"; fi
  before=$(cd "$folder" && find . | sort)
  output=$scratch/output.txt
  status=$(run_program "$program" "$folder" "$output")
  expected_start=$(printf '%s\r\nUpdater made by' "$banner")
  [[ $(head -c ${#expected_start} "$output") == "$expected_start" ]] &&
    pass "$name: starts with its banner" ||
    fail "$name: output starts: $(head -c 80 "$output" | od -c | head -3)"
  [[ $status == 1 ]] && pass "$name: exits with status 1" || fail "$name: exit status $status"
  [[ $(cd "$folder" && find . | sort) == "$before" ]] &&
    pass "$name: leaves its folder as it was" ||
    fail "$name: folder now holds: $(cd "$folder" && find . | sort | tr '\n' ' ')"
  # Redirected output is the texts' own bytes, with Windows line ends only.
  grep -qF "$(cp1251 'Инициализация CURL')" "$output" &&
    ! head -n -1 "$output" | LC_ALL=C grep -qv $'\r$' &&
    pass "$name: redirected output is Windows-1251 with CRLF" ||
    fail "$name: redirected output: $(head -c 200 "$output" | od -c | head -8)"
done

# At a console the texts go through WriteConsoleW, so they must reach a UTF-8 terminal as UTF-8,
# not as the program's Windows-1251 bytes.
folder=$scratch/console
mkdir -p "$folder"
(cd "$folder" && LANG=C.UTF-8 timeout 300 script -qec \
  "wine '$dist/release-updater.exe' </dev/null" /dev/null </dev/null >"$scratch/console.txt" 2>&1) ||
  true
grep -qF 'Инициализация CURL' "$scratch/console.txt" &&
  pass "at a console the texts read right in a UTF-8 terminal" ||
  fail "console output: $(head -c 300 "$scratch/console.txt" | od -c | head -10)"

# A download ended from the console (Ctrl+C here; a closed window takes the same way out) removes
# its unfinished file. The server takes the connection and stays silent, so the program is caught
# with its file open; Wine turns SIGINT into the console's Ctrl+C.
folder=$scratch/interrupted
mkdir -p "$folder"
coproc listener { exec "$tools/silent_listener" 443; }
read -r -t 60 state <&"${listener[0]}" || state=
if [[ $state == listening ]]; then
  (cd "$folder" && exec wine "$dist/edge-updater.exe" </dev/null >/dev/null 2>&1) &
  program=$!
  # "accepted": the program has connected, so its file is there.
  read -r -t 300 state <&"${listener[0]}" || state=
  during=$(cd "$folder" && find . -name '*.part-*')
  kill -INT "$program"
  wait "$program" || true
  [[ $state == accepted && -n $during ]] &&
    pass "interrupted download: caught with its file open ($during)" ||
    fail "interrupted download: not caught in the middle (server: '$state', files: '$during')"
  [[ -z $(cd "$folder" && find . -mindepth 1) ]] &&
    pass "interrupted download: Ctrl+C leaves the folder as it was" ||
    fail "interrupted download: left $(cd "$folder" && find . -mindepth 1 | tr '\n' ' ')"
else
  fail "interrupted download: the silent listener did not start"
fi
kill "$listener_PID" 2>/dev/null || true

# --- Downloads against a local stand-in ----------------------------------------------------------

# Tests of real transfers under Wine go here. In this namespace loopback is up, github.com and
# objects.githubusercontent.com lead to 127.0.0.1, the test root made by tests/support/make-certs.sh
# is the only trusted authority (Wine's Schannel included), and nothing else can be reached.
# start_stand_in serves a folder on 127.0.0.1:443; run_program runs a program in a folder with
# what the player types; pass and fail record the outcome.

# Serves `folder` over HTTPS with the test certificates until stop_stand_in: each path is answered
# with the file of that path, which holds the whole HTTP answer (see put_answer).
start_stand_in() {
  coproc stand_in {
    cd "$1" && exec openssl s_server -accept 443 -HTTP -cert "$tools/certs/server.pem" \
      -key "$tools/certs/server.key" -cert_chain "$tools/certs/intermediate.pem" 2>&1
  }
  local line
  while read -r -t 60 line <&"${stand_in[0]}" && [[ $line != ACCEPT ]]; do :; done
}
stop_stand_in() { kill "$stand_in_PID" 2>/dev/null || true; }

# Makes `folder`/`path` answer 200 with the contents of `body`.
put_answer() {
  local file=$1/$2 body=$3
  mkdir -p "$(dirname "$file")"
  { printf 'HTTP/1.1 200 OK\r\nContent-Length: %s\r\n\r\n' "$(stat -c %s "$body")"; cat "$body"; } \
    >"$file"
}

run_transfer_tests() {
  local www=$scratch/www body=$scratch/build.jar
  head -c 300000 /dev/urandom >"$body"
  put_answer "$www" Kestro/TollivaneBuilds/releases/download/7/Tollivane-BE-Desktop-7.jar "$body"
  put_answer "$www" Kestro/Tollivane/releases/download/v95/Tollivane.jar "$body"
  start_stand_in "$www"
  # program  |  version typed  |  target  |  an older target already there
  local cases=(
    "edge-updater|7|TollivaneBE.jar|no"
    "release-updater|95|jre/desktop.jar|yes"
  )
  local case program version target older folder name status
  for case in "${cases[@]}"; do
    IFS='|' read -r program version target older <<<"$case"
    name="$program downloads version $version"
    folder=$scratch/download-$program
    mkdir -p "$(dirname "$folder/$target")"
    if [[ $older == yes ]]; then echo "an older build" >"$folder/$target"; fi
    status=$(run_program "$program" "$folder" "$scratch/output.txt" "$version"$'\n')
    [[ $status == 0 ]] && pass "$name: exits with status 0" || fail "$name: exit status $status"
    cmp -s "$body" "$folder/$target" &&
      pass "$name: $target holds the whole build (older one there: $older)" ||
      fail "$name: $target differs from the build served"
    [[ -z $(cd "$folder" && find . -name '*.part-*') ]] &&
      pass "$name: no temporary file left" ||
      fail "$name: left $(cd "$folder" && find . -name '*.part-*' | tr '\n' ' ')"
  done
  stop_stand_in
}
run_transfer_tests

echo "windows: $passed passed, $failed failed"
((failed == 0))
