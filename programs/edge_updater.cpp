// edge-updater: fetches a bleeding-edge build of the game into TollivaneBE.jar.
#include "editions/edition_profile.h"
#include "updater/run_program.h"

int main() { return tollivane::runProgram(tollivane::kBleedingEdgeEdition); }
