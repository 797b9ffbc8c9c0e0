#!/usr/bin/env bash
# Shows that the Windows package does not depend on the folder it is built in: builds it a second
# time from a copy of the sources in another folder and compares the two, byte for byte:
#
#   tests/windows/rebuild_elsewhere.sh FOLDER
#
# The first package is the one scripts/windows/build.sh left in this work tree's dist/. The copy
# in FOLDER holds the work tree's files as they stand (what git tracks, uncommitted changes
# included, and new files it does not ignore) and is built with the same SOURCE_DATE_EPOCH.
# Everything of ours is compiled again there, libcurl included, whose objects would carry the
# folder's path if anything did; only the copy's own libcurl (FOLDER/build-windows/curl, built in
# FOLDER) is kept from one run to the next. Needs what build.sh needs, the network for Debian's
# curl source included.
# Prints a line for each file compared; exits 1 when the build fails or any file differs.
set -euo pipefail

repo=$(cd "$(dirname "$0")/../.." && pwd)
copy=$(realpath -m "$1")
# The package, and the libraries linked into the programs that the build makes: a path left in
# one of those may move the programs' bytes only in some folders (the linker orders import data
# by symbol name), so they are compared too.
source "$repo/scripts/windows/programs.sh"
compared_files=("${package_files[@]/#/dist/windows/}" dist/tollivane-updaters-windows-x64.zip
  dist/tollivane-updaters-windows-x64.zip.sha256 build-windows/curl/lib/libcurl.a
  build-windows/programs/delayed-imports/libbcrypt.a
  build-windows/programs/delayed-imports/libcrypt32.a)

# The copy's sources, laid anew beside its libcurl.
mkdir -p "$copy"
find "$copy" -mindepth 1 -maxdepth 1 ! -name build-windows -exec rm -rf {} +
if [[ -d $copy/build-windows ]]; then
  find "$copy/build-windows" -mindepth 1 -maxdepth 1 ! -name curl -exec rm -rf {} +
fi
git -C "$repo" ls-files -z --cached --others --exclude-standard |
  tar -C "$repo" --null -T - -cf - | tar -xf - -C "$copy"

SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct)}
export SOURCE_DATE_EPOCH
start=$SECONDS
if ! "$copy/scripts/windows/build.sh" >"$copy.log" 2>&1; then
  tail -20 "$copy.log"
  echo "FAIL the package could not be built in $copy (log: $copy.log)"
  exit 1
fi
echo "built again in $copy in $((SECONDS - start)) s"

failed=0
for file in "${compared_files[@]}"; do
  first=$repo/$file
  second=$copy/$file
  if cmp -s "$first" "$second"; then
    echo "ok   $file is the same, byte for byte"
    continue
  fi
  failed=1
  echo "FAIL $file differs: $(cmp -l "$first" "$second" 2>&1 | wc -l) bytes"
  # Text that only one of them holds, such as a path, tells where the difference comes from.
  diff <(strings -n 8 "$first") <(strings -n 8 "$second") | grep '^[<>]' | head -10 || true
done
exit $failed
