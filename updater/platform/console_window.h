// The console window's title and taskbar button, on which updater/window_progress.h shows a
// download. console_window_windows.cpp and console_window_posix.cpp are the two implementations;
// exactly one is linked.
#pragma once

#include "updater/window_progress.h"

namespace tollivane::platform {

// Takes the console window for the signs of a download when `outputIsConsole`: keeps its title
// to give back, and gives the taskbar signs only where the console takes the mode in which it
// reads escape sequences, which OSC 9;4 needs. That mode is on only while a sign is written. No
// signs at all where standard output is not a console, and on POSIX systems, whose terminals show
// the dialogue alone. Call once, after openConsole.
ConsoleWindow openConsoleWindow(bool outputIsConsole);

// Puts back what the signs changed: the taskbar's progress cleared and the window's title as it
// was. Only the first call does anything, and no sign is shown after it. The console's control
// handler calls it on its own thread when Ctrl+C or a closed window ends the program; a sign
// being shown at that moment is finished first.
void closeConsoleWindow();

}  // namespace tollivane::platform
