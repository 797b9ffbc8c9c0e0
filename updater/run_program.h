// The body of each program's main: the dialogue on the process's console.
#pragma once

#include "editions/edition_profile.h"

namespace tollivane {

// Adopts the user's locale, runs the dialogue for `profile` on the console and returns the exit
// status: 0 when the build was downloaded, 1 when it was not. Command-line arguments play no part.
int runProgram(const EditionProfile& profile);

}  // namespace tollivane
