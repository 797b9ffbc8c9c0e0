// The download's progress where a player looks while the console window is out of sight: the
// window's title, and the taskbar button of the consoles known to show progress there (Windows
// Terminal, ConEmu). Which console gets what, and what follows from each event of the download,
// are decided here, with no system call; updater/platform/console_window.h does the showing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "updater/transfer_events.h"

namespace tollivane {

// The states of a taskbar button's progress, numbered as the OSC 9;4 sequence numbers them.
enum class TaskbarState : int {
  kCleared = 0,        // no progress shown
  kNormal = 1,         // a bar of the percent received
  kError = 2,          // red: the run failed
  kIndeterminate = 3,  // moving: the size is unknown, or the digest is awaited
  kPaused = 4,         // yellow: a retry is waited out
};

// What a console window is asked to show besides its text.
struct WindowReach {
  bool title = false;    // the download in the window's title
  bool taskbar = false;  // the download on the taskbar button, by OSC 9;4
  bool operator==(const WindowReach& other) const {
    return title == other.title && taskbar == other.taskbar;
  }
};

// What is known of the console before anything is shown.
struct ConsoleFacts {
  bool outputIsConsole = false;      // standard output is a console window, not a file or pipe
  const char* wtSession = nullptr;   // WT_SESSION, which Windows Terminal sets; null when unset
  const char* conEmuAnsi = nullptr;  // ConEmuANSI, "ON" where ConEmu reads escape sequences
  // The console is Wine's, which reads CSI sequences only and keeps any other escape sequence in
  // the window as text, moving the cursor by its length, whichever terminal shows the window.
  bool wineConsole = false;
};

// Which signs the console gets: none unless standard output is a console window; there the
// title, and the taskbar only where the console is known to take OSC 9;4 (Windows Terminal, or
// ConEmu reading escape sequences), and never in Wine's console. Elsewhere the sequence would
// show as text. The caller still drops the taskbar when the console refuses escape sequences.
WindowReach windowReachOf(const ConsoleFacts& facts);

// The OSC 9;4 sequence that shows `state` with `percent` (0 to 100) on the taskbar button,
// ended by ST (ESC \), which every console that takes it accepts.
std::string taskbarSequence(TaskbarState state, int percent);

// Where the signs go: the console window (updater/platform/console_window.h), or a test's record.
class WindowSigns {
 public:
  virtual ~WindowSigns() = default;
  // Shows `title` (Windows-1251) as the window's title.
  virtual void showTitle(const std::string& title) = 0;
  // Gives the window back the title it had before the first showTitle.
  virtual void restoreTitle() = 0;
  // Shows `state` with `percent` (0 to 100) on the taskbar button.
  virtual void showTaskbar(TaskbarState state, int percent) = 0;
};

// A console window's signs and what it is asked to show; no signs where there is no window.
struct ConsoleWindow {
  WindowSigns* signs = nullptr;
  WindowReach reach;
};

// Turns the download's events into the window's title and taskbar state. The title reads
// "<what> — <file>": the percent, the megabytes received while the size is unknown, or what is
// waited for. What is waited for, and the end, are shown at once; new figures of the download in
// the same state at most once per `interval`, so that the title does not flicker and the console
// is not kept busy.
class WindowProgress final : public ProgressListener, public RetryListener {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Shows on `window` what its reach allows, naming `fileName` (Windows-1251) in the title.
  WindowProgress(const ConsoleWindow& window, std::string fileName,
                 Clock clock = &std::chrono::steady_clock::now,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(500));

  void onProgress(std::uint64_t received, std::uint64_t total) override;
  void onAwaitingDigest() override;
  // Nothing: a retry comes with its notice, and the end of the download with finish.
  void onFinished() override {}
  // Shows the wait for a retry until it is over; the next progress after that is shown again.
  void onRetry(const RetryNotice& notice) override;

  // The download is over: the title goes back to the window's own, and the taskbar is cleared
  // after a download, or shows the error until `end` after a failure.
  void finish(bool downloaded);
  // The run is over: nothing is left shown.
  void end();

 private:
  struct View {
    TaskbarState state = TaskbarState::kCleared;
    int percent = 0;
    std::string title;     // empty: the window's own
    bool figures = false;  // the download's figures, which change often
    bool operator==(const View& other) const {
      return state == other.state && percent == other.percent && title == other.title;
    }
  };

  // Puts `view` on the window, unless it is what is shown, or new figures in the state shown
  // that come within `interval` of the last change.
  void show(const View& view);
  std::string titleOf(std::string_view what) const;
  // The percent for a red or yellow bar: the last one received, or a full bar where none is
  // known, so that the colour is seen at all.
  int visiblePercent() const;

  ConsoleWindow window_;
  std::string fileName_;
  Clock clock_;
  std::chrono::milliseconds interval_;
  View shown_;
  std::chrono::steady_clock::time_point lastShown_;
  std::chrono::steady_clock::time_point pausedUntil_;
  int percent_ = -1;  // the last percent received, -1 while none is known
};

}  // namespace tollivane
