#!/usr/bin/env bash
# Checks that Windows programs need nothing but Windows' own DLLs:
#
#   scripts/windows/check-imports.sh PROGRAM.exe...
#
# A player gets one .exe and nothing beside it, so every DLL a program imports must come with
# Windows itself. A DLL of our own (libcurl.dll above all) would be looked for along PATH when it
# is missing beside the program, and another program's copy there would be taken silently.
# Prints nothing when all is well; exits 1 naming each program and the DLLs it must not import.
set -euo pipefail

objdump=x86_64-w64-mingw32-objdump
# The DLLs that come with every Windows the programs support; bcrypt, crypt32 and secur32 are
# Schannel's, ws2_32 and iphlpapi libcurl's sockets.
windows_dlls='kernel32|user32|advapi32|shell32|msvcrt|ws2_32|iphlpapi|bcrypt|crypt32|secur32'

status=0
for program in "$@"; do
  imports=$("$objdump" -p "$program" | sed -n 's/^\s*DLL Name: //p') || {
    echo "error: $program cannot be read" >&2
    status=1
    continue
  }
  foreign=$(grep -viE "^($windows_dlls)\.dll$" <<<"$imports" || true)
  if [[ -n $foreign ]]; then
    echo "error: $(basename "$program") needs DLLs that do not come with Windows:" $foreign >&2
    status=1
  fi
done
exit $status
