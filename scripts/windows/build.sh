#!/usr/bin/env bash
# Builds the Windows programs and the player's package in one go:
#
#   scripts/windows/build.sh
#
# Installs what is missing (mingw-w64 and the build tools), builds the libcurl DLL once
# (build-windows/curl, reused afterwards), cross-builds both programs into build-windows/programs
# and leaves the package in dist/windows: the two programs, libcurl.dll, curl's license and the
# players' README in Windows-1251 with CRLF line ends. Fails (non-zero) if any step fails, or if a
# program would need a DLL that neither Windows nor the package provides.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$repo/build-windows
curl_prefix=$build/curl
dist=$repo/dist/windows
triplet=x86_64-w64-mingw32

# Installs the Debian packages among "$@" (given as package:command, or package:file for a package
# of headers) whose command or file is missing.
# The package lists are refreshed first: the libcurl build reads them too.
install_missing() {
  local wanted=() entry
  for entry in "$@"; do
    command -v "${entry#*:}" >/dev/null || [[ -f ${entry#*:} ]] || wanted+=("${entry%%:*}")
  done
  if ((${#wanted[@]} > 0)) || [[ ! -f $curl_prefix/bin/libcurl.dll ]]; then
    apt-get update -q
  fi
  if ((${#wanted[@]} > 0)); then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${wanted[@]}"
  fi
}

# Fails when `program` imports a DLL that is neither part of Windows nor in the package.
check_imports() {
  local program=$1 foreign
  foreign=$("$triplet-objdump" -p "$program" | sed -n 's/^\s*DLL Name: //p' |
    grep -viE '^(kernel32|msvcrt|user32|advapi32|shell32|ws2_32|bcrypt|libcurl)\.dll$' || true)
  if [[ -n $foreign ]]; then
    echo "error: $(basename "$program") needs DLLs that are not in the package:" $foreign >&2
    return 1
  fi
}

start=$SECONDS
install_missing mingw-w64:$triplet-g++-win32 cmake:cmake ninja-build:ninja g++:c++ \
  dpkg-dev:dpkg-source nlohmann-json3-dev:/usr/include/nlohmann/json.hpp
"$repo/scripts/windows/build-curl.sh" "$curl_prefix"

cmake -G Ninja -S "$repo" -B "$build/programs" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$curl_prefix" \
  -DCMAKE_BUILD_TYPE=Release
cmake --build "$build/programs"

rm -rf "$dist"
mkdir -p "$dist"
for program in release-updater edge-updater; do
  "$triplet-strip" -o "$dist/$program.exe" "$build/programs/$program.exe"
  check_imports "$dist/$program.exe"
done
"$triplet-strip" -o "$dist/libcurl.dll" "$curl_prefix/bin/libcurl.dll"
# Windows' Notepad of old reads neither UTF-8 nor bare line feeds.
sed 's/$/\r/' "$curl_prefix/share/curl/COPYING" >"$dist/curl-COPYING.txt"
iconv -f UTF-8 -t CP1251 "$repo/scripts/windows/README.ru.txt" | sed 's/$/\r/' >"$dist/README.txt"

echo "Windows package in $dist ($((SECONDS - start)) s):"
ls -l "$dist"
