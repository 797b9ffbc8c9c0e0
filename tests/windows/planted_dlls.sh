#!/usr/bin/env bash
# Shows that the Windows programs never load a DLL planted beside them or in the folder they run
# in, under Wine:
#
#   tests/windows/planted_dlls.sh TOOLS SCRATCH PROGRAM.exe...
#
# For each program (any of programs/programs.txt), a copy of it goes into a folder of its own with
# DLLs built from tests/windows/planted_dll.c under the names of Windows' own DLLs that are not
# known DLLs: bcrypt.dll and crypt32.dll, which the programs use, and secur32.dll and iphlpapi.dll,
# which libcurl loads as it starts. The same DLLs go into the game's folder, where it runs. Wine is
# told to prefer a DLL file found along the search path to its own for those names, as Windows does
# for a DLL that is not a known one. The program must then download as usual: exit status 0, the
# build in the one file it wrote in the game's folder, and no DLL loaded (each would leave a
# ".loaded" file and end the program with its own status: 66 bcrypt, 67 crypt32, 68 secur32, 69
# iphlpapi).
#
# Runs inside the Windows tests' namespace (scripts/windows/test.sh), where the game's hosts lead
# to loopback, with their Wine prefix; TOOLS holds the HTTPS stand-in (stand_in_server) and its
# certificates (certs/), and 127.0.0.1:443 must be free. SCRATCH is made if missing. Prints a line
# for each check ("ok   ..." or "FAIL ..."); exits 1 when one failed.
set -euo pipefail

tools=$1
scratch=$2
shift 2
repo=$(cd "$(dirname "$0")/../.." && pwd)
triplet=x86_64-w64-mingw32
# DLL name  |  the status it ends a program with
planted_cases=("bcrypt 66" "crypt32 67" "secur32 68" "iphlpapi 69")

# Prints "ok   `name`" when the shell condition `test` holds, else "FAIL `name`" and what the
# condition wrote.
failed=0
check() {
  local said
  if said=$(eval "$2"); then
    echo "ok   $1"
    return
  fi
  echo "FAIL $1${said:+: $said}"
  failed=1
}

mkdir -p "$scratch/dlls"
overrides=mscoree,mshtml=
for case in "${planted_cases[@]}"; do
  read -r dll status <<<"$case"
  "$triplet-gcc-win32" -shared -O2 -Wall -Wextra -Wpedantic -Werror \
    -DPLANTED_EXIT_STATUS="$status" -o "$scratch/dlls/$dll.dll" "$repo/tests/windows/planted_dll.c"
  overrides+=";$dll=n,b"
done

# The build every program downloads, whatever its edition's address: every address leads to the
# asset host (the API's too, where it is not what the API would say, so nothing is checked).
head -c 200000 /dev/urandom >"$scratch/build.jar"
printf '%s\n' "* 302 location=https://objects.githubusercontent.com/assets/planted" \
  "/assets/planted 200 body=$scratch/build.jar" >"$scratch/routes.txt"
coproc stand_in {
  exec "$tools/stand_in_server" "$tools/certs/server.pem" "$tools/certs/server.key" 443 \
    "$scratch/routes.txt"
}
trap 'kill "$stand_in_PID" 2>/dev/null || true' EXIT
read -r -t 60 state <&"${stand_in[0]}" || state=
if [[ $state != listening ]]; then
  echo "FAIL the HTTPS stand-in did not start"
  exit 1
fi

for program in "$@"; do
  name=$(basename "$program" .exe)
  home=$scratch/$name/program
  game=$scratch/$name/game
  # The release edition writes into the game's folder jre, which must be there.
  mkdir -p "$home" "$game/jre"
  cp "$program" "$home/"
  cp "$scratch"/dlls/*.dll "$home/"
  cp "$scratch"/dlls/*.dll "$game/"
  status=0
  (cd "$game" && printf '104\n' | WINEDLLOVERRIDES=$overrides timeout 300 \
    wine "$home/$name.exe" >"$scratch/$name/output.txt" 2>/dev/null) || status=$?
  timeout 60 wineserver -w || true
  loaded=$(cd "$scratch/$name" && find . -name '*.loaded' | sort | tr '\n' ' ')
  written=$(cd "$game" && find . -type f ! -name '*.dll' ! -name '*.loaded' | paste -sd ' ')
  check "$name with DLLs planted beside it and in the game's folder: exits with status 0" \
    '[[ $status == 0 ]] || { echo "exit status $status"; false; }'
  check "$name with planted DLLs: none of them loaded" \
    '[[ -z $loaded ]] || { echo "loaded $loaded"; false; }'
  check "$name with planted DLLs: the one file it wrote (${written:-none}) holds the build" \
    '[[ -n $written && $written != *" "* ]] && cmp -s "$scratch/build.jar" "$game/$written"'
done
exit $failed
