#!/usr/bin/env bash
# Packs files into a zip for publishing, reproducibly, and writes its SHA-256 beside it:
#
#   scripts/windows/make-zip.sh ARCHIVE.zip FILE...
#
# The same files always give the same archive, byte for byte, wherever and whenever it is made:
# the entries keep the order given, without folders, each with fixed permissions and the time in
# SOURCE_DATE_EPOCH (seconds since 1970, required) in place of its own, and no extra fields
# (owners, precise times). Writes ARCHIVE.zip.sha256 in sha256sum's format, with the archive's
# bare name, and prints that line. Fails (non-zero) if any step fails.
set -euo pipefail

archive=$(realpath -m "$1")
shift

# The time stamped on every entry. Zip's times start in 1980 and count in steps of two seconds.
epoch=${SOURCE_DATE_EPOCH:?"set SOURCE_DATE_EPOCH to the time to stamp on the entries"}

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
names=()
for file in "$@"; do
  name=$(basename "$file")
  cp "$file" "$stage/$name"
  if [[ $name == *.exe ]]; then chmod 755 "$stage/$name"; else chmod 644 "$stage/$name"; fi
  touch -d "@$epoch" "$stage/$name"
  names+=("$name")
done
rm -f "$archive" "$archive.sha256"
# Zip stores local times: in UTC the stamp is the same on every machine.
(cd "$stage" && TZ=UTC zip -q -X -D "$archive" "${names[@]}")
(cd "$(dirname "$archive")" && sha256sum "$(basename "$archive")") >"$archive.sha256"
cat "$archive.sha256"
