// The process's console as the dialogue sees it: its streams, its width and the final key press.
// console_posix.cpp and console_windows.cpp are the two implementations; exactly one is linked.
#pragma once

#include <iosfwd>

namespace tollivane::platform {

// The process's console, as the dialogue sees it. `out` takes the dialogue's Windows-1251 texts
// exactly as they stand: when standard output is a terminal they are shown in the terminal's own
// encoding, otherwise the bytes are written unchanged. `in` reads standard input and is tied to
// `out`, so a pending prompt is flushed before the program waits for the player.
struct Console {
  std::istream& in;
  std::ostream& out;
  bool outputIsTerminal;
};

// Adopts the user's locale for the C runtime and returns the process's console. Call once, before
// any text is written.
Console& openConsole();

// The width in columns of the window that shows standard output, read afresh on every call (the
// player may resize the window at any time). 0 when standard output is not a terminal or the
// system cannot tell.
int terminalColumns();

// Holds the run after its last text until the player presses a key, then returns. Where the
// system has a command for this (Windows' "pause"), that command asks for the key in its own
// words. Elsewhere a short Russian request is written to `console.out`; at a terminal whatever
// was typed before the request is forgotten, one key is read without Enter or echo, and the
// terminal's settings are restored before returning or when the program is interrupted. When
// standard input is not a terminal one byte of `console.in` is consumed; end of input ends the
// wait at once.
void waitForKeyPress(Console& console);

}  // namespace tollivane::platform
