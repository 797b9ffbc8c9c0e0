#include "updater/run_program.h"

#include "updater/dialogue.h"
#include "updater/platform/console.h"
#include "updater/platform/console_window.h"
#include "updater/platform/system_libraries.h"

namespace tollivane {

int runProgram(const EditionProfile& profile) {
  platform::restrictLibrarySearch();
  platform::Console& console = platform::openConsole();
  DialogueSeams seams(console.in, console.out, [&console] { platform::waitForKeyPress(console); });
  seams.showProgress = console.outputIsTerminal;
  seams.terminalColumns = &platform::terminalColumns;
  seams.window = platform::openConsoleWindow(console.outputIsTerminal);
  const int status = runUpdate(profile, seams) ? 0 : 1;
  platform::closeConsoleWindow();
  return status;
}

}  // namespace tollivane
