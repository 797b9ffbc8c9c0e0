// The console on Windows: the dialogue's texts through WriteConsoleW or as their own bytes, the
// command interpreter's "pause", and what Ctrl+C or a closed window puts right.
#include <windows.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>

#include "updater/output_buffer.h"
#include "updater/platform/console.h"
#include "updater/platform/console_window.h"
#include "updater/platform/pending_removals.h"

namespace tollivane::platform {
namespace {

// The code page of the dialogue's texts.
constexpr UINT kTextCodePage = 1251;

// Standard output for the dialogue. "\n" becomes CRLF, as everywhere on Windows. At a console the
// Windows-1251 texts are converted to UTF-16 and written with WriteConsoleW, so they read right
// whatever the console's code page; anywhere else the bytes are written unchanged. Output that
// cannot be written is dropped: the console is the only place a failure could be reported.
class ConsoleOutputBuffer final : public PieceOutputBuffer {
 public:
  // Decides, once, how standard output is written. Returns whether it is a console.
  bool open() {
    handle_ = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    isConsole_ = GetConsoleMode(handle_, &mode) != 0;
    // The classic console prints escape sequences as text, and the dialogue needs none: at a
    // console they are left out, and the console's mode is not changed for them. Only the
    // taskbar's progress (console_window_windows.cpp) writes one, where the console reads it.
    keepEscapes_ = !isConsole_;
    return isConsole_;
  }

 protected:
  void writePiece(const char* data, std::size_t size) override {
    std::string text;
    text.reserve(size + 16);
    for (const char* p = data; p < data + size; ++p) {
      if (*p == '\n') text += '\r';
      text += *p;
    }
    if (!keepEscapes_) text = withoutEscapes(text);
    if (isConsole_) {
      writeToConsole(text);
    } else {
      writeBytes(text);
    }
  }

 private:
  // `text` without its "ESC [ ... letter" control sequences. A sequence split between two
  // drains loses only its tail, which is harmless plain text.
  static std::string withoutEscapes(const std::string& text) {
    std::string plain;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\033') {
        plain += text[i];
        continue;
      }
      if (i + 1 < text.size() && text[i + 1] == '[') ++i;
      while (i + 1 < text.size() && !std::isalpha(static_cast<unsigned char>(text[i + 1]))) ++i;
      ++i;  // the final letter
    }
    return plain;
  }

  void writeToConsole(const std::string& text) {
    if (text.empty()) return;
    const int size = static_cast<int>(text.size());
    std::wstring wide(text.size(), L'\0');
    const int length = MultiByteToWideChar(kTextCodePage, 0, text.data(), size, wide.data(), size);
    for (int done = 0; done < length;) {
      DWORD written = 0;
      if (!WriteConsoleW(handle_, wide.data() + done, static_cast<DWORD>(length - done), &written,
                         nullptr) ||
          written == 0) {
        return;
      }
      done += static_cast<int>(written);
    }
  }

  void writeBytes(const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      DWORD written = 0;
      if (!WriteFile(handle_, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                     nullptr) ||
          written == 0) {
        return;
      }
      done += written;
    }
  }

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool isConsole_ = false;
  bool keepEscapes_ = true;
};

ConsoleOutputBuffer gOutputBuffer;

// Ctrl+C, Ctrl+Break or the window being closed in the middle of a download: the unfinished
// files of pending_removals.h go before the system's own handler ends the program. This runs on
// a thread of its own while the download goes on.
BOOL WINAPI tidyUpAndEnd(DWORD) {
  // The part file is open with FILE_SHARE_DELETE: it goes as soon as the program's handle
  // closes.
  removePendingFiles([](const char* path) { DeleteFileA(path); });
  // The window's title as it was, and the taskbar's progress cleared: a terminal keeps it after
  // the program has gone.
  closeConsoleWindow();
  return FALSE;  // the system's own handler then ends the program as usual
}

}  // namespace

Console& openConsole() {
  std::setlocale(LC_ALL, "");
  const bool isConsole = gOutputBuffer.open();
  static std::istream in(std::cin.rdbuf());
  static std::ostream out(&gOutputBuffer);
  static Console console{in, out, isConsole};
  in.tie(&out);
  SetConsoleCtrlHandler(&tidyUpAndEnd, TRUE);
  return console;
}

int terminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  // The visible window, not the buffer behind it, which is often far wider.
  return info.srWindow.Right - info.srWindow.Left + 1;
}

void waitForKeyPress(Console& console) {
  console.out << std::flush;
  // What was typed while the download ran must not count as the key.
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  if (GetConsoleMode(input, &mode)) FlushConsoleInputBuffer(input);
  // The command interpreter's own request, in the language of the player's Windows. Whether it
  // could run makes no difference: the program ends either way.
  static_cast<void>(std::system("pause"));
}

}  // namespace tollivane::platform
