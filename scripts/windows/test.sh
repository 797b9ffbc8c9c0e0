#!/usr/bin/env bash
# Tests the Windows package, without any network:
#
#   scripts/windows/test.sh
#
# Builds the package first (scripts/windows/build.sh, quick when nothing changed) and installs Wine
# when it is missing. Then, inside a private network namespace whose only interface is loopback,
# it checks the package (imports, archive), the programs' resources (icons, version details,
# manifest), and runs each program under Wine with a throwaway prefix in the build tree, each
# .exe copied alone into a folder of its own. Ends with "windows: N passed, N failed" and exits
# non-zero when a check failed.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$repo/build-windows
dist=$repo/dist/windows
zip=$repo/dist/tollivane-updaters-windows-x64.zip
tools=$build/test-tools
triplet=x86_64-w64-mingw32
# The project's one version number, which the programs' resources must carry.
version=$(sed -n 's/^project(tollivane_updaters VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")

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
  if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null ||
    ! command -v ip >/dev/null || ! command -v unzip >/dev/null; then
    apt-get update -q
    # Wine's Schannel is GnuTLS underneath, which Wine only recommends.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends wine wine64 \
      libgnutls30 openssl ca-certificates iproute2 unzip
    echo "Wine installed in $((SECONDS - start)) s"
  fi
  if ! dpkg -s libssl-dev >/dev/null 2>&1; then
    apt-get update -q
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends libssl-dev
  fi
  mkdir -p "$tools"
  local tool
  for tool in check_resources silent_listener; do
    c++ -std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror -o "$tools/$tool" \
      "$repo/tests/windows/$tool.cpp"
  done
  # For Wine: a program that holds a file open as a running game does, and one that imports
  # libcurl.dll through an import library made from a list of its exports.
  "$triplet-g++-win32" -std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror -static \
    -o "$tools/hold_open.exe" "$repo/tests/windows/hold_open.cpp"
  printf 'LIBRARY libcurl.dll\nEXPORTS\ncurl_easy_init\n' >"$tools/libcurl.def"
  "$triplet-dlltool" -d "$tools/libcurl.def" -l "$tools/libcurl.dll.a"
  "$triplet-gcc-win32" -O2 -Wall -Wextra -Werror -o "$tools/imports-libcurl.exe" \
    "$repo/tests/windows/imports_libcurl.c" "$tools/libcurl.dll.a"
  # One that calls bcrypt.dll, importing it at start-up, and again delay-loading it as the programs.
  local bcrypt_built
  for bcrypt_built in "eager:" "delayed:-L$build/programs/delayed-imports"; do
    "$triplet-gcc-win32" -O2 -Wall -Wextra -Werror -o "$tools/bcrypt-${bcrypt_built%%:*}.exe" \
      "$repo/tests/windows/uses_bcrypt.c" ${bcrypt_built#*:} -lbcrypt
  done
  # The same HTTPS server the native tests use, as a program of its own.
  c++ -std=c++17 -O2 -Wall -Wextra -Wpedantic -Werror -o "$tools/stand_in_server" -I "$repo" \
    "$repo/tests/support/stand_in_server.cpp" "$repo/tests/support/https_server.cpp" \
    -lssl -lcrypto -pthread
  # The game's hosts lead to loopback inside the namespace, where a test root is the only
  # certificate authority.
  printf '127.0.0.1 localhost github.com api.github.com objects.githubusercontent.com\n%s\n' \
    '::1 localhost' \
    >"$tools/hosts"
  rm -rf "$tools/certs"
  sh "$repo/tests/support/make-certs.sh" "$tools/certs" >/dev/null
  # A Wine server still running for an old prefix outside the namespace must not serve the tests:
  # in Wine the server makes the programs' sockets.
  if [[ -d $WINEPREFIX ]]; then wineserver -k 2>/dev/null || true; fi
  rm -rf "$WINEPREFIX"
  # The package built again from a copy of the sources in another folder, compared further down.
  # The linker orders some of its input by the path of the library it came from, so the copy lies
  # on the other side of the toolchain's folder (/usr) from this tree. It is kept between runs,
  # for its libcurl, one for each work tree.
  local elsewhere=/tmp
  [[ $repo > /usr ]] || elsewhere=/var/tmp
  elsewhere+=/tollivane-rebuilt-$(sha256sum <<<"$repo" | cut -c1-12)
  "$repo/tests/windows/rebuild_elsewhere.sh" "$elsewhere" >"$build/rebuilt.txt" 2>&1 || true
}

if [[ ${1:-} != --isolated ]]; then
  prepare
  exec unshare --net --mount -- bash "$0" --isolated
fi

# --- Inside the namespace: only loopback from here on, and the game's hosts are on it -----------

ip link set lo up
shopt -s extglob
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
# Waits until Wine is done with every program that ran: its server closes an ended program's
# files (and so removes those marked for deletion) only after the process is gone, where Windows
# has done so before the program counts as ended. The server stops a few seconds after its last
# program.
wait_for_wine() { timeout 60 wineserver -w || true; }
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

# --- The package ----------------------------------------------------------------------------------

# Each program is one file that needs nothing but Windows: every test below runs a copy of it
# alone in a folder of its own, where no DLL of ours could be found.
lone=$scratch/lone
for program in release-updater edge-updater; do
  mkdir -p "$lone/$program"
  cp "$dist/$program.exe" "$lone/$program/"
done
exe_of() { echo "$lone/$1/$1.exe"; }

listing=$(find "$dist" -mindepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' ')
[[ $listing == "README.txt curl-COPYING.txt edge-updater.exe release-updater.exe " ]] &&
  pass "the package holds the two programs, curl's license and README.txt, nothing else" ||
  fail "the package holds: $listing"

# The import check passes the programs and refuses one that imports libcurl.dll.
output=$("$repo/scripts/windows/check-imports.sh" "$(exe_of release-updater)" \
  "$(exe_of edge-updater)" 2>&1) &&
  pass "import check: both programs need only Windows' own DLLs" ||
  fail "import check on the programs: $output"
output=$("$repo/scripts/windows/check-imports.sh" "$tools/imports-libcurl.exe" 2>&1) &&
  status=0 || status=$?
[[ $status == 1 && $output == *"imports-libcurl.exe needs DLLs"*libcurl.dll* ]] &&
  pass "import check refuses a program that imports libcurl.dll" ||
  fail "import check on a program importing libcurl.dll: status $status, said: $output"
# A DLL of Windows' that is not a known one must be delay-loaded.
output=$("$repo/scripts/windows/check-imports.sh" "$tools/bcrypt-eager.exe" 2>&1) &&
  status=0 || status=$?
[[ $status == 1 && $output == *"bcrypt-eager.exe loads DLLs at start-up"*bcrypt.dll* ]] &&
  pass "import check refuses a program that loads bcrypt.dll at start-up" ||
  fail "import check on a program importing bcrypt.dll: status $status, said: $output"
output=$("$repo/scripts/windows/check-imports.sh" "$tools/bcrypt-delayed.exe" 2>&1) &&
  pass "import check accepts bcrypt.dll delay-loaded" ||
  fail "import check on a program delay-loading bcrypt.dll: $output"

# The archive: the package's files in a fixed order, and its SHA-256 beside it.
listing=$(unzip -Z1 "$zip" | tr '\n' ' ')
[[ $listing == "release-updater.exe edge-updater.exe README.txt curl-COPYING.txt " ]] &&
  pass "the archive holds the package's files, in order" ||
  fail "the archive holds: $listing"
differing=
for file in release-updater.exe edge-updater.exe README.txt curl-COPYING.txt; do
  unzip -p "$zip" "$file" | cmp -s - "$dist/$file" || differing+=" $file"
done
[[ -z $differing ]] && pass "the archive's files are the package's, byte for byte" ||
  fail "the archive's files differ from the package's:$differing"
(cd "$(dirname "$zip")" && sha256sum --quiet -c "$(basename "$zip").sha256") &&
  pass "the archive's SHA-256 file matches it" ||
  fail "the archive's SHA-256 file: $(cat "$zip.sha256")"
# The same files give the same archive, whatever their own times and permissions: two copies
# made a minute apart in time stamps, with different permissions, pack to the same bytes.
for copy in 1 2; do
  mkdir -p "$scratch/zip-$copy"
  cp "$dist"/* "$scratch/zip-$copy/"
  touch -d "@$((1700000000 + 60 * copy))" "$scratch/zip-$copy"/*
  chmod "$((copy == 1 ? 600 : 755))" "$scratch/zip-$copy"/*
  (cd "$scratch/zip-$copy" && SOURCE_DATE_EPOCH=1234567890 \
    "$repo/scripts/windows/make-zip.sh" "$scratch/archive-$copy.zip" \
    release-updater.exe edge-updater.exe README.txt curl-COPYING.txt >/dev/null)
done
cmp -s "$scratch/archive-1.zip" "$scratch/archive-2.zip" &&
  pass "the archive is reproducible: the same files give the same bytes" ||
  fail "two archives of the same files differ"

# --- The resources -------------------------------------------------------------------------------

check_resources() { "$tools/check_resources" "$version" "$@"; }
check_resources "$(exe_of release-updater)" "$(exe_of edge-updater)" >/dev/null &&
  pass "both programs carry their own 64x64, 32-bit MAINICON, version $version details and manifest" ||
  fail "resources: $(check_resources "$(exe_of release-updater)" "$(exe_of edge-updater)" 2>&1)"

# The check itself must see the faults it is there for: copies of the release program with one
# field of its icon group or one word of its manifest changed, and other wrong inputs.
group_at=$(LC_ALL=C grep -obUaP '\x00\x00\x01\x00\x01\x00\x40\x40\x00\x00\x01\x00\x20\x00' \
  "$dist/release-updater.exe" | cut -d: -f1)
mkdir -p "$scratch/broken"
copy=$scratch/broken/release-updater.exe
# changed byte (offset in the group, new value)  |  the check's expected complaint
broken_icon_cases=(
  "4 \x02|holds 2 pictures"
  "6 \x20|32x64"
  "12 \x18|at 24 bits per pixel"
)
for case in "${broken_icon_cases[@]}"; do
  read -r offset value <<<"${case%%|*}"
  expected=${case#*|}
  cp "$dist/release-updater.exe" "$copy"
  printf "$value" | dd of="$copy" bs=1 seek=$((group_at + offset)) conv=notrunc status=none
  output=$(check_resources "$copy" 2>&1) && status=0 || status=$?
  [[ $status == 1 && $output == *"$expected"* ]] &&
    pass "resource check rejects a group with '$expected'" ||
    fail "resource check on a group with '$expected': status $status, said: $output"
done
# the manifest's text  |  changed into  |  the check's expected complaint
broken_manifest_cases=(
  'level="asInvoker"|level="asInvokeX"|does not ask to run asInvoker'
  '{35138b9a-|{35138b9b-|does not list Windows 7'
  '{8e0f7a12-|{8e0f7a13-|does not list Windows 10 and 11'
  '>true</longPathAware>|>fals</longPathAware>|is not longPathAware'
)
for case in "${broken_manifest_cases[@]}"; do
  IFS='|' read -r text changed expected <<<"$case"
  cp "$dist/release-updater.exe" "$copy"
  TEXT=$text CHANGED=$changed perl -0777 -pi -e 's/\Q$ENV{TEXT}\E/$ENV{CHANGED}/' "$copy"
  output=$(check_resources "$copy" 2>&1) && status=0 || status=$?
  [[ $status == 1 && $output == *"$expected"* ]] &&
    pass "resource check rejects a manifest that $expected" ||
    fail "resource check on a manifest that $expected: status $status, said: $output"
done
# One program under the other's name carries the wrong description and file name.
mkdir -p "$scratch/renamed"
cp "$dist/release-updater.exe" "$scratch/renamed/edge-updater.exe"
# version, then programs  |  expected complaint
wrong_input_cases=(
  "$version $dist/release-updater.exe $dist/release-updater.exe|same picture"
  "9.8.7 $dist/release-updater.exe|do not say 9.8.7"
  "$version $scratch/renamed/edge-updater.exe|FileDescription"
  "$version $tools/imports-libcurl.exe|no resource table"
)
for case in "${wrong_input_cases[@]}"; do
  read -r -a arguments <<<"${case%%|*}"
  expected=${case#*|}
  output=$("$tools/check_resources" "${arguments[@]}" 2>&1) && status=0 || status=$?
  [[ $status == 1 && $output == *"$expected"* ]] &&
    pass "resource check rejects: $expected" ||
    fail "resource check expected '$expected': status $status, said: $output"
done

# --- The programs under Wine ---------------------------------------------------------------------

# Runs `program` under Wine in `folder` with any further arguments given to it, typing `input`
# (nothing by default; standard input is always a file, so it ends); its output goes to `output`.
# Prints the exit status.
run_program() {
  local program=$1 folder=$2 output=$3 input=${4:-} status=0
  printf '%s' "$input" >"$scratch/input.txt"
  (cd "$folder" && timeout 300 wine "$(exe_of "$program")" "${@:5}" <"$scratch/input.txt" \
    >"$output" 2>/dev/null) || status=$?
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
  "wine '$(exe_of release-updater)' </dev/null" /dev/null </dev/null >"$scratch/console.txt" 2>&1) ||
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
  (cd "$folder" && exec wine "$(exe_of edge-updater)" </dev/null >/dev/null 2>&1) &
  program=$!
  # "accepted": the program has connected, so its file is there.
  read -r -t 300 state <&"${listener[0]}" || state=
  during=$(cd "$folder" && find . -name '*.part-*')
  kill -INT "$program"
  wait "$program" || true
  wait_for_wine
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

# Wine's Schannel accepts any certificate, so that a program refuses a server it must not trust is
# shown by the native tests (tests/transfer_test.cpp) only.
echo "note: certificate rejection is tested on the native build only (Wine's Schannel checks none)"

# Serves the answers in `routes` (see tests/support/stand_in_server.cpp) on 127.0.0.1:443, which is
# github.com and objects.githubusercontent.com here, until stop_stand_in, which leaves a line for
# each request in `log`.
start_stand_in() {
  coproc stand_in {
    exec "$tools/stand_in_server" --log "$2" "$tools/certs/server.pem" "$tools/certs/server.key" \
      443 "$1"
  }
  local state
  read -r -t 60 state <&"${stand_in[0]}" || state=
  [[ $state == listening ]]
}
stop_stand_in() {
  kill "$stand_in_PID" 2>/dev/null || true
  wait "$stand_in_PID" 2>/dev/null || true
}

# The path each program asks github.com for, for `version`.
github_path() {
  case $1 in
    release-updater) echo "/Kestro/Tollivane/releases/download/v$2/Tollivane.jar" ;;
    edge-updater) echo "/Kestro/TollivaneBuilds/releases/download/$2/Tollivane-BE-Desktop-$2.jar" ;;
  esac
}

# The file each program replaces, and the first line it writes.
target_of() { [[ $1 == release-updater ]] && echo jre/desktop.jar || echo TollivaneBE.jar; }
title_of() {
  [[ $1 == release-updater ]] && echo "Tollivane UPDATER" || echo "Tollivane BLEEDING EDGE UPDATER"
}

# Appends `text` to the variable named `name` as the program writes it when redirected:
# Windows-1251, with CRLF line ends.
append_written() {
  local converted
  converted=$(printf '%s' "${2//$'\n'/$'\r\n'}" | iconv -f UTF-8 -t CP1251 && echo .)
  printf -v "$1" '%s%s' "${!1}" "${converted%.}"
}

# Holds `target` in `folder` open from another program, as the running game holds its .jar,
# until release_target. Fails when the holder does not get the file within a minute.
hold_target() {
  rm -f "$scratch/holder-in" "$scratch/holder-out"
  mkfifo "$scratch/holder-in"
  (cd "$1" && exec wine "$tools/hold_open.exe" "$2" <"$scratch/holder-in" >"$scratch/holder-out" \
    2>&1) &
  holder=$!
  # Opened here, the pipe lets the holder start; closed, it tells the holder to let go.
  exec {holder_input}>"$scratch/holder-in"
  local tries
  for ((tries = 0; tries < 600; tries++)); do
    grep -q holding "$scratch/holder-out" && return 0
    kill -0 "$holder" 2>/dev/null || break
    sleep 0.1
  done
  return 1
}
release_target() {
  exec {holder_input}>&-
  wait "$holder" 2>/dev/null || true
}

# Appends to the variable named `name` what `program` writes before anything can go wrong: its
# banner, the prompt (what is typed is not echoed) and the texts that announce the download.
append_opening() {
  append_written "$1" "$(title_of "$2")"
  append_written "$1" $'\nUpdater made by the Tollivane updater team\n'
  append_written "$1" $'Backend provided by github.com\nУкажите номер версии для загузки >'
  append_written "$1" $'Инициализация CURL для скачивания...\nCURL инициализирован!\n'
  append_written "$1" $'Скачивание файла в рабочую директорию... Не закрывайте окно!\n'
}

# Appends to the variable named `name` the notice a program writes, on a line of its own, before
# it tries a download again: what happened, the wait in seconds and which of six tries comes next.
append_retry_notice() {
  append_written "$1" "$2 Повтор через $3 с (попытка $4 из 6)..."$'\n'
}

run_transfer_tests() {
  local build=$scratch/build.jar old=$scratch/old.jar
  local big=$scratch/big.jar large=$scratch/large.jar
  local assets=https://objects.githubusercontent.com/assets
  head -c 300000 /dev/urandom >"$build"
  head -c 4000 /dev/urandom >"$old"
  head -c $((3 * 1024 * 1024)) /dev/urandom >"$big"
  head -c $((12 * 1024 * 1024)) /dev/urandom >"$large"
  # Every case asks for a version of its own, answered at github.com as given in the table. The
  # asset host serves the build whole, or cut short after a third of it on every connection; a
  # 3 MiB build whose first connection is cut after 200 KiB, with ranges served; and a 12 MiB
  # build in ranges at 1 MiB/s per connection, which is worth fetching over several.
  printf '%s\n' "/assets/build 200 body=$build" "/assets/build-cut 200 body=$build send=100000" \
    "/assets/build-resume 200 body=$big ranges etag=\"v1\" cut=204800" \
    "/assets/build-resume 200 body=$big ranges etag=\"v1\"" \
    "/assets/build-parallel 200 body=$large ranges etag=\"v2\" rate=1048576" \
    >"$scratch/routes.txt"
  # program  |  arguments  |  version typed  |  before the run: an old target there (old), with a
  # part file beside it that a run no longer going left behind (stale), held open by another
  # program (held), in a folder mounted read-only (read-only), only the target's folder, or not
  # even that  |  answers at github.com, in turn, the last repeating  |  outcome
  local cases=(
    "edge-updater||7|folder|302 location=$assets/build|downloaded"
    "release-updater||95|old|302 location=$assets/build|downloaded"
    "edge-updater||12|stale|302 location=$assets/build|downloaded"
    "release-updater|--help 89 -x|95|old|302 location=$assets/build|downloaded"
    "release-updater||96|old|404|not-found"
    "edge-updater||8|old|302 location=$assets/build-cut|cut"
    "release-updater||97|nothing|302 location=$assets/build|no-jre"
    "edge-updater||9|held|302 location=$assets/build|in-use"
    "release-updater||98|held|302 location=$assets/build|in-use"
    "release-updater||99|read-only|302 location=$assets/build|no-access"
    "release-updater||100|old|302 location=$assets/build-resume|resumed"
    "edge-updater||10|folder|302 location=$assets/build-parallel|parallel"
    "release-updater||101|old|503 header=Retry-After:1;503 header=Retry-After:1;302 location=$assets/build|busy"
    "release-updater||102|old|302 location=$assets/build|verified"
    "release-updater||103|old|302 location=$assets/build|not-as-published"
  )
  local case program arguments version before answer answers outcome words
  for case in "${cases[@]}"; do
    IFS='|' read -r program arguments version before answer outcome <<<"$case"
    IFS=';' read -r -a answers <<<"$answer"
    for answer in "${answers[@]}"; do
      echo "$(github_path "$program" "$version") $answer" >>"$scratch/routes.txt"
    done
  done
  echo "$(github_path edge-updater 11) 503 header=Retry-After:30" >>"$scratch/routes.txt"
  # The API's record of a release names its build's SHA-256: that of the build served for 102, that
  # of another file for 103. The other versions have no record (404): they go unchecked, as before.
  local published wrong_digest version_digest digest
  published=$(sha256sum <"$build" | cut -d' ' -f1)
  wrong_digest=$(sha256sum <"$old" | cut -d' ' -f1)
  for version_digest in "102 $published" "103 $wrong_digest"; do
    read -r version digest <<<"$version_digest"
    printf '{"tag_name":"v%s","draft":false,"assets":[{"name":"Tollivane.jar","size":%s,%s}]}' \
      "$version" "$(stat -c %s "$build")" "\"digest\":\"sha256:$digest\"" \
      >"$scratch/record-$version.json"
    echo "/repos/Kestro/Tollivane/releases/tags/v$version 200 body=$scratch/record-$version.json" \
      "header=Content-Type:application/json" >>"$scratch/routes.txt"
  done
  local log=$scratch/requests.txt
  start_stand_in "$scratch/routes.txt" "$log" ||
    { fail "the HTTPS stand-in did not start"; return; }

  local unchanged=$'Имеющийся файл не изменён.\n'
  local target folder name status output seen rest listing expected last target_folder served
  for case in "${cases[@]}"; do
    IFS='|' read -r program arguments version before answer outcome <<<"$case"
    target=$(target_of "$program")
    name="$program ${arguments:+$arguments }(version $version, $outcome)"
    folder=$scratch/transfer-$program-$version${arguments:+-arguments}
    mkdir -p "$folder"
    if [[ $before != nothing ]]; then mkdir -p "$(dirname "$folder/$target")"; fi
    if [[ $before == @(old|stale|held|read-only) ]]; then cp "$old" "$folder/$target"; fi
    listing=$(cd "$folder" && find . | sort)
    # Named as a run whose process is over names its file (no process has this id): it goes.
    if [[ $before == stale ]]; then cp "$old" "$folder/$target.part-7ffffff0-1a2b-0"; fi
    output=$scratch/output-$program-$version${arguments:+-arguments}.txt
    read -r -a words <<<"$arguments"
    target_folder=$(dirname "$folder/$target")
    case $before in
      held)
        hold_target "$folder" "$target" ||
          fail "$name: the holder could not open $target: $(cat "$scratch/holder-out")"
        ;;
      read-only) mount --bind -o ro "$target_folder" "$target_folder" ;;
    esac
    status=$(run_program "$program" "$folder" "$output" "$version"$'\n' "${words[@]}")
    case $before in
      held) release_target ;;
      read-only) umount "$target_folder" ;;
    esac

    # The whole output up to our last text, exactly; "pause" then writes its own line. The reason
    # libcurl gives for a cut transfer depends on the TLS library, so only the start of that line
    # is fixed.
    expected='' last=''
    append_opening expected "$program"
    case $outcome in
      downloaded | parallel | verified) append_written expected $'Файл загружен!\n' ;;
      resumed)
        append_retry_notice expected 'Соединение прервалось на 0,2 МБ из 3,0 МБ.' 1 2
        append_written expected $'Файл загружен!\n'
        ;;
      busy)
        local busy='Сервер временно не может отдать файл (HTTP 503).'
        append_retry_notice expected "$busy" 1 2
        append_retry_notice expected "$busy" 1 3
        append_written expected $'Файл загружен!\n'
        ;;
      not-as-published)
        # Fetched once more from byte 0, in case it was spoiled on the way; then refused.
        append_retry_notice expected \
          'Загруженный файл не совпадает с опубликованным, он будет загружен заново.' 1 2
        append_written expected $'Ошибка: загруженный файл не совпадает с опубликованным '
        append_written expected $'(контрольная сумма SHA-256).\n'
        append_written expected "Подробности: expected sha256:$wrong_digest, got sha256:$published"
        append_written expected $'\n'"$unchanged"
        ;;
      not-found)
        append_written expected $'Ошибка: такой версии нет на сервере. Проверьте номер версии.\n'
        append_written expected $'Подробности: HTTP 404\n'"$unchanged"
        ;;
      cut)
        # The host cuts every connection at the same place: the tries run out, each wait twice
        # the one before, and the download fails as it did before it was tried again.
        local try
        for try in 2 3 4 5 6; do
          append_retry_notice expected 'Соединение прервалось на 0,1 МБ из 0,3 МБ.' \
            $((1 << (try - 2))) "$try"
        done
        append_written expected $'Ошибка: соединение оборвалось, файл получен не полностью.\n'
        append_written expected 'Подробности: '
        append_written last "$unchanged"
        ;;
      no-jre)
        append_written expected $'Ошибка: папка "jre" не найдена. Запустите программу из папки '
        append_written expected $'игры.\n'
        ;;
      in-use)
        append_written expected $'Ошибка: файл игры занят другой программой. Закройте игру и '
        append_written expected $'повторите.\nПодробности: file in use by another program\n'
        append_written expected "$unchanged"
        ;;
      no-access)
        append_written expected $'Ошибка: нет доступа к папке игры. Запустите программу от '
        append_written expected $'имени администратора или перенесите игру из Program Files.\n'
        append_written expected $'Подробности: permission denied\n'"$unchanged"
        ;;
    esac
    seen=$(cat "$output" && echo .)
    seen=${seen%.}
    rest=${seen#"$expected"}
    (
      LC_ALL=C
      # After the detail, if any (one line of printable ASCII), and the last text, only the line
      # "pause" writes.
      if [[ -n $last ]]; then
        [[ $rest == +([ -~])$'\r\n'"$last"* ]] && rest=${rest#*$'\r\n'"$last"}
      fi
      [[ $seen == "$expected"* && $rest == *([ -~])?($'\r\n') ]]
    ) && pass "$name: writes exactly the expected texts${last:+ (detail: ${rest%%$'\r'*})}" ||
      fail "$name: wrote:"$'\n'"$(iconv -f CP1251 -t UTF-8 "$output" | sed 's/\r$/\\r/')"

    expected=0
    [[ $outcome == @(downloaded|resumed|parallel|busy|verified) ]] || expected=1
    [[ $status == "$expected" ]] && pass "$name: exits with status $expected" ||
      fail "$name: exit status $status, not $expected"

    if ((expected == 0)); then
      case $outcome in
        resumed) served=$big ;;
        parallel) served=$large ;;
        *) served=$build ;;
      esac
      cmp -s "$served" "$folder/$target" && pass "$name: $target holds the whole build" ||
        fail "$name: $target differs from the build served"
      listing=$(printf '%s\n./%s\n' "$listing" "$target" | sort -u)
    elif [[ $before == @(old|held|read-only) ]]; then
      cmp -s "$old" "$folder/$target" && pass "$name: the old $target is unchanged" ||
        fail "$name: the old $target was changed"
    fi
    # Nothing else: no temporary file, nothing made where the folder was missing.
    [[ $(cd "$folder" && find . | sort) == "$listing" ]] &&
      pass "$name: nothing else in the folder" ||
      fail "$name: folder holds $(cd "$folder" && find . | sort | tr '\n' ' ')"

    # The arguments make no difference: the output is that of the same run without them.
    if [[ -n $arguments ]]; then
      cmp -s "$output" "$scratch/output-$program-$version.txt" &&
        pass "$name: the same output as without arguments" ||
        fail "$name: the output differs from the run without arguments"
    fi
  done

  # Ctrl+C while the program waits to try again removes its unfinished file, as it does during a
  # transfer. The host is busy and asks for 30 s; the program is caught once it says it waits.
  name="edge-updater (interrupted while it waits to try again)"
  folder=$scratch/interrupted-wait
  output=$scratch/output-interrupted-wait.txt
  mkdir -p "$folder"
  printf '11\n' >"$scratch/input-wait.txt"
  (cd "$folder" && exec wine "$(exe_of edge-updater)" <"$scratch/input-wait.txt" >"$output" \
    2>/dev/null) &
  local program_id=$! notice='' tries during
  expected=''
  append_opening expected edge-updater
  append_retry_notice notice 'Сервер временно не может отдать файл (HTTP 503).' 30 2
  expected+=$notice
  for ((tries = 0; tries < 600; tries++)); do
    [[ $(cat "$output" && echo .) == "$expected". ]] && break
    sleep 0.1
  done
  during=$(cd "$folder" && find . -name '*.part-*')
  kill -INT "$program_id"
  wait "$program_id" || true
  wait_for_wine
  [[ -n $during ]] && pass "$name: caught waiting, with its file there ($during)" ||
    fail "$name: not caught waiting; it wrote:"$'\n'"$(iconv -f CP1251 -t UTF-8 "$output")"
  # Nothing after the notice: the program ended there, not after its tries ran out.
  [[ $(cat "$output" && echo .) == "$expected". ]] &&
    pass "$name: ends at once, its last text the notice" ||
    fail "$name: wrote:"$'\n'"$(iconv -f CP1251 -t UTF-8 "$output" | sed 's/\r$/\\r/')"
  [[ -z $(cd "$folder" && find . -mindepth 1) ]] &&
    pass "$name: Ctrl+C leaves the folder as it was" ||
    fail "$name: left $(cd "$folder" && find . -mindepth 1 | tr '\n' ' ')"

  stop_stand_in
  check_requests "$log" "$big" "$large"
  check_digest_requests "$log"
}

# Checks in the stand-in's `log` how the programs fetched the 3 MiB build `big` cut at 200 KiB and
# the 12 MiB build `large` served in ranges.
check_requests() {
  local log=$1 big_size large_size
  big_size=$(stat -c %s "$2")
  large_size=$(stat -c %s "$3")
  # A cut is resumed from where it broke off, through the release address again (the asset host's
  # address may have expired), with If-Range: every byte is fetched once.
  local release expected seen
  release=$(github_path release-updater 100)
  expected=$(printf '%s\n' "$release 302 - - 0" "/assets/build-resume 200 - - 204800" \
    "$release 302 bytes=204800- \"v1\" 0" \
    "/assets/build-resume 206 bytes=204800- \"v1\" $((big_size - 204800))")
  seen=$(grep -E "^($release|/assets/build-resume) " "$log" || true)
  [[ $seen == "$expected" ]] &&
    pass "resumed download: the rest asked for with If-Range, each byte fetched once" ||
    fail "resumed download: the host saw:"$'\n'"$seen"
  # A file served in ranges comes over several connections: after the first answer, ranged
  # requests with If-Range straight to the asset host, each answered with its part.
  release=$(github_path edge-updater 10)
  local first ranged other sent
  first=$(grep -c "^$release " "$log" || true)
  seen=$(grep "^/assets/build-parallel " "$log" || true)
  ranged=$(grep -cE '^\S+ 206 bytes=[0-9]+-[0-9]* "v2" [0-9]+$' <<<"$seen" || true)
  other=$(grep -vcE '^\S+ (206 bytes=[0-9]+-[0-9]* "v2"|200 - -) [0-9]+$' <<<"$seen" || true)
  sent=$(awk '{ sum += $5 } END { print sum }' <<<"$seen")
  [[ $first == 1 && $(head -1 <<<"$seen") == "/assets/build-parallel 200 - - "* && $ranged -ge 1 &&
    $other == 0 ]] &&
    pass "parallel download: the first answer, then $ranged more connections for ranges" ||
    fail "parallel download: the release address asked $first times, the host saw:"$'\n'"$seen"
  # A connection that reaches bytes another one holds stops there: what was sent beyond the file's
  # size is only what was under way, far less than a part (1 MiB at least) fetched twice.
  ((sent < large_size + 1024 * 1024)) &&
    pass "parallel download: $sent bytes sent for a $large_size-byte build" ||
    fail "parallel download: $sent bytes sent for a $large_size-byte build, a part came twice"
}
# Checks in the stand-in's `log` that the programs asked the API for the release's record, once,
# and fetched the build once when it matched the digest there and twice when it did not.
check_digest_requests() {
  local case version fetches builds records
  for case in "102 1" "103 2"; do
    read -r version fetches <<<"$case"
    builds=$(grep -c "^$(github_path release-updater "$version") 302 " "$1" || true)
    records=$(grep -c "^/repos/Kestro/Tollivane/releases/tags/v$version 200 " "$1" || true)
    [[ $builds == "$fetches" && $records == 1 ]] &&
      pass "version $version: the release's record asked once, the build fetched $fetches time(s)" ||
      fail "version $version: the record asked $records time(s), the build $builds time(s)"
  done
}

# A file marked read-only cannot be replaced on Windows either (access denied, as for a folder);
# Wine, run as root here, replaces it all the same, so only the read-only folder is shown.
echo "note: a read-only game file is refused on Windows only (Wine as root replaces it);" \
  "a read-only folder and a file held open are tested here"
run_transfer_tests

# DLLs planted beside each program and in the folder it runs in are never loaded.
"$repo/tests/windows/planted_dlls.sh" "$tools" "$scratch/planted" "$(exe_of release-updater)" \
  "$(exe_of edge-updater)" && pass "planted DLLs: the programs download as usual, none loaded" ||
  fail "planted DLLs: a program loaded one or did not download (see above)"
# The package built in another folder is the same, byte for byte.
cat "$build/rebuilt.txt"
grep -q '^ok' "$build/rebuilt.txt" && ! grep -q '^FAIL' "$build/rebuilt.txt" &&
  pass "the package built in another folder is the same, byte for byte" ||
  fail "the package built in another folder differs (see above)"

echo "windows: $passed passed, $failed failed"
((failed == 0))
