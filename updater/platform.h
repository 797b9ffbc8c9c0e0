// The few things the updater needs from the operating system, each behind a small interface of
// its own so that the dialogue and the transfer read the same on every platform: the console
// (console.h), the part file and the target's place (part_file.h), SHA-256 (sha256.h) and where
// libraries are loaded from (system_libraries.h). This
// header only gathers them, for code that uses several.
#pragma once

#include "updater/console.h"
#include "updater/part_file.h"
#include "updater/sha256.h"
#include "updater/system_libraries.h"
