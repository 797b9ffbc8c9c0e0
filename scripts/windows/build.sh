#!/usr/bin/env bash
# Builds the Windows programs and the player's package in one go:
#
#   scripts/windows/build.sh
#
# Installs what is missing (mingw-w64 and the build tools), builds libcurl as a static library
# once (build-windows/curl, reused afterwards), cross-builds the programs of programs/programs.txt
# with it linked in into build-windows/programs and leaves the package in dist/windows: the
# programs, curl's license and the players' README in Windows-1251 with CRLF line ends. Each
# program is a single .exe that needs only Windows' own DLLs. The same files, packed reproducibly,
# go into dist/tollivane-updaters-windows-x64.zip, with its SHA-256 beside it. Fails (non-zero) if
# any step fails, or if a program would need a DLL that does not come with Windows.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$repo/build-windows
curl_prefix=$build/curl
dist=$repo/dist/windows
zip=$repo/dist/tollivane-updaters-windows-x64.zip
triplet=x86_64-w64-mingw32
source "$repo/scripts/windows/programs.sh"
# The time stamped on what is published (the programs' headers, the archive's entries): that of
# the last commit, so the same sources give the same files, byte for byte.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct 2>/dev/null ||
  echo 946684800)}
export SOURCE_DATE_EPOCH

# Installs the Debian packages among "$@" (given as package:command, or package:file for a package
# of headers) whose command or file is missing.
# The package lists are refreshed first: the libcurl build reads them too.
install_missing() {
  local wanted=() entry
  for entry in "$@"; do
    command -v "${entry#*:}" >/dev/null || [[ -f ${entry#*:} ]] || wanted+=("${entry%%:*}")
  done
  if ((${#wanted[@]} > 0)) || [[ ! -f $curl_prefix/lib/libcurl.a ]]; then
    apt-get update -q
  fi
  if ((${#wanted[@]} > 0)); then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${wanted[@]}"
  fi
}

start=$SECONDS
install_missing mingw-w64:$triplet-g++-win32 cmake:cmake ninja-build:ninja g++:c++ \
  dpkg-dev:dpkg-source nlohmann-json3-dev:/usr/include/nlohmann/json.hpp zip:zip
"$repo/scripts/windows/build-curl.sh" "$curl_prefix"

cmake -G Ninja -S "$repo" -B "$build/programs" \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$curl_prefix" \
  -DCMAKE_BUILD_TYPE=Release
cmake --build "$build/programs"

rm -rf "$dist" "$zip" "$zip.sha256"
mkdir -p "$dist"
for program in "${programs[@]}"; do
  # strip writes SOURCE_DATE_EPOCH as the link time.
  "$triplet-strip" -o "$dist/$program.exe" "$build/programs/$program.exe"
done
"$repo/scripts/windows/check-imports.sh" "$dist"/*.exe
# Windows' Notepad of old reads neither UTF-8 nor bare line feeds.
sed 's/$/\r/' "$curl_prefix/share/curl/COPYING" >"$dist/curl-COPYING.txt"
iconv -f UTF-8 -t CP1251 "$repo/scripts/windows/README.ru.txt" | sed 's/$/\r/' >"$dist/README.txt"

# Whoever checks the package against the source needs the same compilers, libraries, zip and
# libcurl source.
echo "Built with $(dpkg-query -W -f '${Package} ${Version}, ' gcc-mingw-w64-x86-64-win32 \
  g++-mingw-w64-x86-64-win32 binutils-mingw-w64-x86-64 mingw-w64-x86-64-dev nlohmann-json3-dev \
  zip)Debian's curl source $(cat "$curl_prefix/share/curl/debian-version")"
echo "Windows package in $dist ($((SECONDS - start)) s):"
ls -l "$dist"
"$repo/scripts/windows/make-zip.sh" "$zip" "${package_files[@]/#/$dist/}"
ls -l "$zip"
