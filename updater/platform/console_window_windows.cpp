// The console window's title and taskbar button on Windows: SetConsoleTitleW for the title, in
// UTF-16 so that it reads right whatever the console's code page, and OSC 9;4 written to the
// console for the taskbar of Windows Terminal and ConEmu.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "updater/platform/console_window.h"

namespace tollivane::platform {
namespace {

// The code page of the dialogue's texts, the title's among them.
constexpr UINT kTextCodePage = 1251;
// Room for the window's title, in characters: far more than a window shows. A longer title would
// be given back cut to this.
constexpr DWORD kTitleCapacity = 8192;

std::wstring widened(const std::string& text, UINT codePage) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  std::wstring wide(text.size(), L'\0');
  wide.resize(static_cast<std::size_t>(
      MultiByteToWideChar(codePage, 0, text.data(), size, wide.data(), size)));
  return wide;
}

// Whether the program runs under Wine, whose ntdll alone has wine_get_version.
bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The console window's signs and what they changed. The lock keeps the signs shown by the
// download apart from the put-back that the control handler makes on a thread of its own.
class ConsoleWindowSigns final : public WindowSigns {
 public:
  // Keeps the window's title to give back, and says which signs the window of standard output,
  // a console, gets. None once the control handler has put back.
  WindowReach open() {
    Guard guard(lock_);
    if (closed_) return {};
    ConsoleFacts facts;
    facts.outputIsConsole = true;
    facts.wtSession = std::getenv("WT_SESSION");
    facts.conEmuAnsi = std::getenv("ConEmuANSI");
    facts.wineConsole = underWine();
    WindowReach reach = windowReachOf(facts);
    output_ = GetStdHandle(STD_OUTPUT_HANDLE);
    if (reach.title) {
      savedTitle_.assign(kTitleCapacity, L'\0');
      SetLastError(ERROR_SUCCESS);
      const DWORD length = GetConsoleTitleW(savedTitle_.data(), kTitleCapacity);
      // An empty title (Wine's consoles start with one) is given back empty; a title that cannot
      // be read is never replaced, since it could not be given back.
      if (length == 0 && GetLastError() != ERROR_SUCCESS) reach.title = false;
      savedTitle_.resize(std::min<DWORD>(length, kTitleCapacity - 1));
    }
    if (reach.taskbar) reach.taskbar = readsEscapeSequences();
    cleared_ = widened(taskbarSequence(TaskbarState::kCleared, 0), CP_ACP);
    return reach;
  }

  void showTitle(const std::string& title) override {
    Guard guard(lock_);
    if (closed_) return;
    if (SetConsoleTitleW(widened(title, kTextCodePage).c_str())) titleChanged_ = true;
  }

  void restoreTitle() override {
    Guard guard(lock_);
    if (closed_ || !titleChanged_) return;
    SetConsoleTitleW(savedTitle_.c_str());
    titleChanged_ = false;
  }

  void showTaskbar(TaskbarState state, int percent) override {
    Guard guard(lock_);
    if (closed_) return;
    write(widened(taskbarSequence(state, percent), CP_ACP));
    taskbarShown_ = state != TaskbarState::kCleared;
  }

  // Clears the taskbar and gives the title back. What fails is left: the program is ending and
  // nothing else could be done.
  void putBack() {
    Guard guard(lock_);
    if (closed_) return;
    closed_ = true;
    if (taskbarShown_) write(cleared_);
    if (titleChanged_) SetConsoleTitleW(savedTitle_.c_str());
  }

 private:
  class Guard {
   public:
    explicit Guard(SRWLOCK& lock) : lock_(lock) { AcquireSRWLockExclusive(&lock_); }
    ~Guard() { ReleaseSRWLockExclusive(&lock_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    SRWLOCK& lock_;
  };

  // Whether the console can be made to read escape sequences: it already does, or it takes the
  // mode that makes it (and is given its own mode back at once).
  bool readsEscapeSequences() {
    DWORD mode = 0;
    if (!GetConsoleMode(output_, &mode)) return false;
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    if (!SetConsoleMode(output_, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return false;
    SetConsoleMode(output_, mode);
    return true;
  }

  // Writes `sequence` to the console in one call, so that the console takes it whole, with the
  // console reading escape sequences for this write alone: the dialogue never sends one, and the
  // console's mode is its own again as soon as the sign is written, whatever ends the program
  // after. A sign that cannot be written so is dropped, never printed as text.
  void write(const std::wstring& sequence) {
    DWORD mode = 0;
    if (!GetConsoleMode(output_, &mode)) return;
    const bool reading = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    if (!reading && !SetConsoleMode(output_, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) return;
    DWORD written = 0;
    WriteConsoleW(output_, sequence.data(), static_cast<DWORD>(sequence.size()), &written, nullptr);
    if (!reading) SetConsoleMode(output_, mode);
  }

  SRWLOCK lock_ = SRWLOCK_INIT;
  bool closed_ = false;
  HANDLE output_ = INVALID_HANDLE_VALUE;
  std::wstring savedTitle_;
  bool titleChanged_ = false;
  std::wstring cleared_;
  bool taskbarShown_ = false;
};

// Made once and never destroyed, so that the control handler may put back while the program
// ends; null until the window is opened, when there is nothing to put back.
std::atomic<ConsoleWindowSigns*> gSigns{nullptr};

}  // namespace

ConsoleWindow openConsoleWindow(bool outputIsConsole) {
  if (!outputIsConsole) return {};
  auto* signs = new ConsoleWindowSigns;
  // Known to the control handler before anything changes, so that whatever open changes is put
  // back if the program is ended meanwhile.
  gSigns.store(signs);
  return {signs, signs->open()};
}

void closeConsoleWindow() {
  if (ConsoleWindowSigns* signs = gSigns.load()) signs->putBack();
}

}  // namespace tollivane::platform
