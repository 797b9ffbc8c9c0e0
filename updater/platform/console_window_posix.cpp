// POSIX terminals show the dialogue alone: a terminal's title belongs to the shell that set it,
// and no escape sequence is sent that a terminal might print as text.
#include "updater/platform/console_window.h"

namespace tollivane::platform {

ConsoleWindow openConsoleWindow(bool) { return {}; }

void closeConsoleWindow() {}

}  // namespace tollivane::platform
