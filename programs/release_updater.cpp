// release-updater: fetches a numbered release of the game into jre/desktop.jar.
#include "editions/edition_profile.h"
#include "updater/run_program.h"

int main() { return tollivane::runProgram(tollivane::kReleaseEdition); }
