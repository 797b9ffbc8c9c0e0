#!/usr/bin/env bash
# Checks that Windows programs need nothing but Windows' own DLLs, and take them from Windows:
#
#   scripts/windows/check-imports.sh PROGRAM.exe...
#
# A player gets one .exe and nothing beside it, so every DLL a program imports must come with
# Windows itself. A DLL of our own (libcurl.dll above all) would be looked for along PATH when it
# is missing beside the program, and another program's copy there would be taken silently.
# Windows' own DLLs are no safer when the program loads them at start-up: the loader looks for one
# in the program's folder and the current folder first, unless it is one of Windows' "known
# DLLs", so a bcrypt.dll left in the Downloads folder would run before main. Every DLL that is not
# a known one must therefore be delay-loaded (cmake/windows-delayed-imports.cmake), so that the
# program loads it itself, from System32.
# Prints nothing when all is well; exits 1 naming each program and the DLLs it must not import,
# or must not import at start-up.
set -euo pipefail

triplet=x86_64-w64-mingw32
# The DLLs that come with every Windows the programs support; bcrypt, crypt32 and secur32 are
# Schannel's, ws2_32 and iphlpapi libcurl's sockets.
windows_dlls='kernel32|user32|advapi32|shell32|msvcrt|ws2_32|iphlpapi|bcrypt|crypt32|secur32'
# Those of them that are known DLLs (the KnownDLLs list of the registry's Session Manager key) on
# every Windows from 7 to 11: the loader takes these from System32 only.
known_dlls='kernel32|user32|advapi32|shell32|msvcrt|ws2_32'

# Writes the names, one a line, of the DLLs `program` loads at start-up (its import table).
eager_imports() { "$triplet-objdump" -p "$1" | sed -n 's/^\s*DLL Name: //p'; }
# Writes the names, one a line, of every DLL `program` imports, at start-up or delay-loaded. The
# linker leaves the PE header's delay-import entry empty, but it puts the names of delay-loaded
# DLLs among the other import data, in .idata.
all_imports() {
  "$triplet-objcopy" -O binary --only-section=.idata "$1" /dev/stdout | strings -n 5 |
    grep -i '\.dll$' | sort -fu
}

status=0
for program in "$@"; do
  name=$(basename "$program")
  if ! eager=$(eager_imports "$program") || ! all=$(all_imports "$program"); then
    echo "error: $program cannot be read" >&2
    status=1
    continue
  fi
  foreign=$(grep -viE "^($windows_dlls)\.dll$" <<<"$all"$'\n'"$eager" | sort -fu || true)
  if [[ -n $foreign ]]; then
    echo "error: $name needs DLLs that do not come with Windows:" $foreign >&2
    status=1
  fi
  unknown=$(grep -iE "^($windows_dlls)\.dll$" <<<"$eager" | grep -viE "^($known_dlls)\.dll$" ||
    true)
  if [[ -n $unknown ]]; then
    echo "error: $name loads DLLs at start-up that Windows may take from the program's or the" \
      "current folder (they must be delay-loaded):" $unknown >&2
    status=1
  fi
done
exit $status
