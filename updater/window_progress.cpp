#include "updater/window_progress.h"

#include <algorithm>
#include <string_view>

#include "updater/progress.h"
#include "updater/texts.h"

namespace tollivane {
namespace {

// How much of the file `received` is, as the progress line says it.
int percentOf(std::uint64_t received, std::uint64_t total) {
  return received >= total ? 100 : static_cast<int>(received * 100 / total);
}

}  // namespace

WindowReach windowReachOf(const ConsoleFacts& facts) {
  WindowReach reach;
  if (!facts.outputIsConsole) return reach;
  reach.title = true;
  // Windows Terminal names its session in WT_SESSION; ConEmu says "ON" in ConEmuANSI where it
  // reads escape sequences. An empty variable is one cleared on purpose, as for the proxies.
  const bool windowsTerminal = facts.wtSession != nullptr && *facts.wtSession != '\0';
  const bool conEmu = facts.conEmuAnsi != nullptr && std::string_view(facts.conEmuAnsi) == "ON";
  // Under Wine those variables may come from the terminal around it (Wine in WSL in Windows
  // Terminal), while its own console would keep the sequence as text and break the progress
  // line's redrawing in place.
  reach.taskbar = (windowsTerminal || conEmu) && !facts.wineConsole;
  return reach;
}

std::string taskbarSequence(TaskbarState state, int percent) {
  return "\033]9;4;" + std::to_string(static_cast<int>(state)) + ";" +
         std::to_string(std::clamp(percent, 0, 100)) + "\033\\";
}

WindowProgress::WindowProgress(const ConsoleWindow& window, std::string fileName, Clock clock,
                               std::chrono::milliseconds interval)
    : window_(window),
      fileName_(std::move(fileName)),
      clock_(std::move(clock)),
      interval_(interval),
      lastShown_(clock_()),
      pausedUntil_(lastShown_) {}

std::string WindowProgress::titleOf(std::string_view what) const {
  std::string title(what);
  title += texts::kTitleBetween;
  title += fileName_;
  return title;
}

void WindowProgress::onProgress(std::uint64_t received, std::uint64_t total) {
  // During the wait for a retry the figures are the ones the notice told.
  if (clock_() < pausedUntil_) return;
  if (total == 0) {
    show({TaskbarState::kIndeterminate, 0,
          titleOf(formatMegabytes(static_cast<double>(received)) + std::string(texts::kMegabytes)),
          true});
    return;
  }
  percent_ = percentOf(received, total);
  show({TaskbarState::kNormal, percent_, titleOf(std::to_string(percent_) + "%"), true});
}

void WindowProgress::onAwaitingDigest() {
  show({TaskbarState::kIndeterminate, 0, titleOf(texts::kTitleChecking)});
}

void WindowProgress::onRetry(const RetryNotice& notice) {
  // A retry that comes at once is shown by the progress that follows.
  if (notice.wait.count() <= 0) return;
  pausedUntil_ = clock_() + notice.wait;
  percent_ = notice.total > 0 ? percentOf(notice.received, notice.total) : -1;
  show({TaskbarState::kPaused, visiblePercent(), titleOf(texts::kTitleRetryWait)});
}

void WindowProgress::finish(bool downloaded) {
  if (downloaded) {
    show({});
    return;
  }
  show({TaskbarState::kError, visiblePercent(), {}});
}

void WindowProgress::end() { show({}); }

int WindowProgress::visiblePercent() const { return percent_ > 0 ? percent_ : 100; }

void WindowProgress::show(const View& view) {
  if (view == shown_) return;
  const auto now = clock_();
  if (view.figures && shown_.figures && view.state == shown_.state &&
      now - lastShown_ < interval_) {
    return;
  }
  WindowSigns& signs = *window_.signs;
  if (window_.reach.title && view.title != shown_.title) {
    if (view.title.empty()) {
      signs.restoreTitle();
    } else {
      signs.showTitle(view.title);
    }
  }
  if (window_.reach.taskbar && (view.state != shown_.state || view.percent != shown_.percent)) {
    signs.showTaskbar(view.state, view.percent);
  }
  shown_ = view;
  lastShown_ = now;
}

}  // namespace tollivane
