#!/usr/bin/env bash
# Tests the Windows package, without any network:
#
#   scripts/windows/test.sh
#
# Builds the package first (scripts/windows/build.sh, quick when nothing changed), installs Wine
# when it is missing and builds the test helpers. Then it checks the package (imports, archive)
# and the programs' resources (icons, version details, manifest; tests/windows/), and runs the
# program tests (tests/program_test.cpp) on each .exe, copied alone into a folder of its own,
# under Wine with a throwaway prefix in the build tree; they enter a private network namespace
# of their own. Ends with "windows: N passed, N failed" and exits non-zero when a check failed.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$repo/build-windows
dist=$repo/dist/windows
zip=$repo/dist/tollivane-updaters-windows-x64.zip
native=${BUILD_DIR:-$repo/build}
# The helpers, as the builds leave them (see prepare).
check_resources_test=$native/tests/check_resources_test
program_tests=$native/tests/program_tests
hold_open=$build/programs/tests/windows/hold_open.exe
read_installed=$build/programs/tests/windows/read_installed.exe
ends_when_loaded=$build/programs/tests/windows/ends_when_loaded.dll
imports_libcurl=$build/programs/tests/windows/imports-libcurl.exe
stand_in_server=$native/tests/support/stand_in_server
tools=$build/test-tools
triplet=x86_64-w64-mingw32
source "$repo/scripts/windows/programs.sh"
# The project's one version number, which the programs' resources must carry.
version=$(sed -n 's/^project(tollivane_updaters VERSION \([0-9.]*\).*/\1/p' "$repo/CMakeLists.txt")

# The program tests make the prefix inside their namespace: Wine's server makes the programs'
# sockets, and the prefix takes in the test root as the system's trusted certificates.
export WINEPREFIX=$build/wine-prefix
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs .NET or a browser, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="

# --- Build, install, prepare ----------------------------------------------------------------------

prepare() {
  mkdir -p "$build"
  "$repo/scripts/windows/build.sh" >"$build/build.log" 2>&1 ||
    { cat "$build/build.log" >&2; return 1; }
  local start=$SECONDS
  if ! command -v wine >/dev/null || ! command -v wineserver >/dev/null ||
    ! command -v unzip >/dev/null || ! command -v ip >/dev/null || ! command -v tmux >/dev/null; then
    apt-get update -q
    # Wine's Schannel is GnuTLS underneath, which Wine only recommends. tmux shows the console
    # window's screen and title as a terminal does.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends wine wine64 \
      libgnutls30 openssl ca-certificates unzip iproute2 tmux
    echo "Wine installed in $((SECONDS - start)) s"
  fi
  # The helpers: natively the resource check's test and the program tests (the native build,
  # which the native tests use too), and for Wine a program that holds a file open as a running
  # game does, one that reads the installed build as an update does, and one that imports
  # libcurl.dll.
  "$repo/scripts/install-deps.sh"
  {
    cmake -S "$repo" -B "$native" -DUPDATER_TESTS=ON &&
      cmake --build "$native" -j2 --target check_resources_test program_tests stand_in_server &&
      cmake --build "$build/programs" --target hold_open read_installed imports-libcurl \
        ends_when_loaded secure_channel_rules_test
  } >"$build/helpers.log" 2>&1 || { cat "$build/helpers.log" >&2; return 1; }
  # One that calls bcrypt.dll, importing it at start-up, and again delay-loading it as the
  # programs do; and the certificates of the stand-in that the planted-DLL runs download from.
  mkdir -p "$tools"
  local bcrypt_built
  for bcrypt_built in "eager:" "delayed:-L$build/programs/delayed-imports"; do
    "$triplet-gcc-win32" -O2 -Wall -Wextra -Werror -o "$tools/bcrypt-${bcrypt_built%%:*}.exe" \
      "$repo/tests/windows/uses_bcrypt.c" ${bcrypt_built#*:} -lbcrypt
  done
  cp "$stand_in_server" "$tools/"
  rm -rf "$tools/certs"
  sh "$repo/tests/support/make-certs.sh" "$tools/certs" >/dev/null
  # A Wine server still running for an old prefix must not serve the tests.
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

prepare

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
trap 'rm -rf "$scratch"' EXIT

# --- The package ----------------------------------------------------------------------------------

# Each program is one file that needs nothing but Windows: every test below runs a copy of it
# alone in a folder of its own, where no DLL of ours could be found.
lone=$scratch/lone
lone_programs=()
for program in "${programs[@]}"; do
  mkdir -p "$lone/$program"
  cp "$dist/$program.exe" "$lone/$program/"
  lone_programs+=("$lone/$program/$program.exe")
done

listing=$(find "$dist" -mindepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' ')
expected=$(printf '%s\n' "${package_files[@]}" | LC_ALL=C sort | tr '\n' ' ')
[[ $listing == "$expected" ]] &&
  pass "the package holds the programs, curl's license and README.txt, nothing else" ||
  fail "the package holds: $listing"

# The import check passes the programs and refuses one that imports libcurl.dll.
output=$("$repo/scripts/windows/check-imports.sh" "${lone_programs[@]}" 2>&1) &&
  pass "import check: every program needs only Windows' own DLLs" ||
  fail "import check on the programs: $output"
output=$("$repo/scripts/windows/check-imports.sh" "$imports_libcurl" 2>&1) &&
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
[[ $listing == "${package_files[*]} " ]] &&
  pass "the archive holds the package's files, in order" ||
  fail "the archive holds: $listing"
differing=
for file in "${package_files[@]}"; do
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
    "$repo/scripts/windows/make-zip.sh" "$scratch/archive-$copy.zip" "${package_files[@]}" \
    >/dev/null)
done
cmp -s "$scratch/archive-1.zip" "$scratch/archive-2.zip" &&
  pass "the archive is reproducible: the same files give the same bytes" ||
  fail "two archives of the same files differ"

# --- The resources -------------------------------------------------------------------------------

# Each program's icon, version details and manifest, and the check's refusal of copies with one
# of them broken, or of wrong inputs: the GoogleTest of the resource check, run on the package.
TOLLIVANE_WINDOWS_PACKAGE=$dist "$check_resources_test" >"$scratch/resources.txt" 2>&1 &&
  pass "every program carries its own MAINICON, version $version details and manifest; broken copies are refused" ||
  fail "resources: $(cat "$scratch/resources.txt")"

# --- The programs under Wine ---------------------------------------------------------------------

# The native program tests (tests/program_test.cpp), run on the lone .exe files under Wine. Cases
# that only Windows shows are written there too, in the WindowsProgramTest suite; what Wine cannot
# show is skipped with the reason.
UPDATER_WINE_PROGRAMS=$lone HOLD_OPEN=$hold_open READ_INSTALLED=$read_installed ENDS_WHEN_LOADED=$ends_when_loaded "$program_tests" >"$scratch/program-tests.txt" 2>&1 &&
  pass "the program tests under Wine: $(grep -c '^\[       OK \]' "$scratch/program-tests.txt") passed, $(grep -cE '^\[  SKIPPED \] .* ms\)$' "$scratch/program-tests.txt") skipped where Wine cannot show them" ||
  fail "the program tests under Wine:"$'\n'"$(grep -av '^\[       OK \]' "$scratch/program-tests.txt")"
grep -aA1 ': Skipped$' "$scratch/program-tests.txt" | grep -av ': Skipped$\|^--$' | sort -u |
  sed 's/^/note: skipped under Wine: /' || true

# The options the Windows programs set on every secure channel (revocation checked as browsers
# check it, certificates always verified) and Schannel's codes for a certificate outside its
# validity period, from Windows' own headers: tables (tests/secure_channel_rules_test.cpp), run
# under Wine with a prefix of their own, whose server is stopped before anything else runs.
rules_prefix=$scratch/rules-prefix
output=$(WINEPREFIX=$rules_prefix wine "$build/programs/tests/windows/secure_channel_rules_test.exe" \
  </dev/null 2>&1) &&
  pass "secure channel rules as the Windows programs have them: revocation best effort, certificates verified, Schannel's out-of-date codes" ||
  fail "secure channel rules under Wine:"$'\n'"$output"
WINEPREFIX=$rules_prefix wineserver -k 2>/dev/null || true

# What Wine cannot show. Wine's Schannel accepts any certificate, so that a program refuses a
# server it must not trust is shown by the native tests (tests/transfer_test.cpp) only. A file
# marked read-only cannot be replaced on Windows either (access denied, as for a folder); Wine, run
# as root here, replaces it all the same, so only the read-only folder is shown.
echo "note: certificate rejection, a certificate out of date included, is tested on the native build only (Wine's Schannel checks none)"
echo "note: a read-only game file is refused on Windows only (Wine as root replaces it);" \
  "a read-only folder and a file held open are tested here"

# DLLs planted beside each program and in the folder it runs in are never loaded: run in a
# private network and mount namespace of their own, where the game's hosts lead to the stand-in
# on loopback, with a Wine prefix of their own.
planted_prefix=$scratch/planted-prefix
unshare --net --mount -- bash -c '
  set -e
  ip link set lo up
  mount --make-rprivate /
  sh "$1/tests/support/stand-in-hosts.sh" "$2/certs/ca.pem" "$3/planted-hosts"
  export WINEPREFIX=$4
  wineboot --init </dev/null >/dev/null 2>&1
  status=0
  "$1/tests/windows/planted_dlls.sh" "$2" "$3/planted" "${@:5}" || status=$?
  wineserver -k 2>/dev/null || true
  exit $status
' planted "$repo" "$tools" "$scratch" "$planted_prefix" "${lone_programs[@]}" &&
  pass "planted DLLs: the programs download as usual, none loaded" ||
  fail "planted DLLs: a program loaded one or did not download (see above)"
# The package built in another folder is the same, byte for byte.
cat "$build/rebuilt.txt"
grep -q '^ok' "$build/rebuilt.txt" && ! grep -q '^FAIL' "$build/rebuilt.txt" &&
  pass "the package built in another folder is the same, byte for byte" ||
  fail "the package built in another folder differs (see above)"

echo "windows: $passed passed, $failed failed"
((failed == 0))
