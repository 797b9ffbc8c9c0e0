// Stored as UTF-8 and compiled with -fexec-charset=CP1251, like the program's own texts: every
// expected title below is the Windows-1251 bytes the window is given.
#include "updater/window_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/recorded_window.h"

namespace tollivane {
namespace {

using ::tollivane::testing::RecordedWindow;

using std::chrono::milliseconds;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr std::uint64_t kMegabyte = 1024 * 1024;

TEST(WindowReachTest, OnlyAConsoleGetsSignsAndOnlyKnownConsolesTheTaskbar) {
  const struct {
    const char* console;
    bool outputIsConsole;
    const char* wtSession;
    const char* conEmuAnsi;
    WindowReach reach;
    bool wineConsole = false;
  } cases[] = {
      {"piped, inside Windows Terminal",
       false,
       "0b5e7f3c-1d2a-4e6b-9c8d-7a6f5e4d3c2b",
       nullptr,
       {}},
      {"piped, inside ConEmu", false, nullptr, "ON", {}},
      {"the classic console", true, nullptr, nullptr, {true, false}},
      {"Windows Terminal", true, "0b5e7f3c-1d2a-4e6b-9c8d-7a6f5e4d3c2b", nullptr, {true, true}},
      {"WT_SESSION cleared", true, "", nullptr, {true, false}},
      {"ConEmu reading escape sequences", true, nullptr, "ON", {true, true}},
      {"ConEmu not reading them", true, nullptr, "OFF", {true, false}},
      {"ConEmuANSI not as ConEmu spells it", true, nullptr, "on", {true, false}},
      {"ConEmu inside Windows Terminal", true, "1", "OFF", {true, true}},
      {"Wine's console in Windows Terminal (WSL)", true, "0b5e7f3c", nullptr, {true, false}, true},
      {"Wine's console in ConEmu", true, nullptr, "ON", {true, false}, true},
      {"Wine's console, piped", false, "0b5e7f3c", nullptr, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.console);
    ConsoleFacts facts;
    facts.outputIsConsole = c.outputIsConsole;
    facts.wtSession = c.wtSession;
    facts.conEmuAnsi = c.conEmuAnsi;
    facts.wineConsole = c.wineConsole;
    const WindowReach reach = windowReachOf(facts);
    EXPECT_EQ(reach.title, c.reach.title);
    EXPECT_EQ(reach.taskbar, c.reach.taskbar);
  }
}

TEST(TaskbarSequenceTest, IsOsc9Semicolon4EndedByStWithThePercentInBounds) {
  const struct {
    TaskbarState state;
    int percent;
    const char* sequence;
  } cases[] = {
      {TaskbarState::kCleared, 0, "\033]9;4;0;0\033\\"},
      {TaskbarState::kNormal, 45, "\033]9;4;1;45\033\\"},
      {TaskbarState::kError, 100, "\033]9;4;2;100\033\\"},
      {TaskbarState::kIndeterminate, 0, "\033]9;4;3;0\033\\"},
      {TaskbarState::kPaused, 7, "\033]9;4;4;7\033\\"},
      {TaskbarState::kNormal, 150, "\033]9;4;1;100\033\\"},
      {TaskbarState::kNormal, -3, "\033]9;4;1;0\033\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(taskbarSequence(c.state, c.percent), c.sequence);
}

// One event of a run, `at` milliseconds after it began.
struct Step {
  int at;
  enum Kind { kProgress, kDigest, kRetry, kFinished, kFailed, kEnd } kind;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  int waitMs = 0;  // for kRetry
};

Step progress(int at, std::uint64_t received, std::uint64_t total) {
  return {at, Step::kProgress, received, total};
}
Step retry(int at, std::uint64_t received, std::uint64_t total, int waitMs) {
  return {at, Step::kRetry, received, total, waitMs};
}

// Plays `steps` on a window that gets what `reach` allows, with a clock of their own.
std::vector<std::string> play(const std::vector<Step>& steps, WindowReach reach) {
  RecordedWindow window;
  TimePoint now{};
  WindowProgress signs({&window, reach}, "TollivaneBE.jar", [&now] { return now; });
  for (const Step& step : steps) {
    now = TimePoint{} + milliseconds(step.at);
    switch (step.kind) {
      case Step::kProgress:
        signs.onProgress(step.received, step.total);
        break;
      case Step::kDigest:
        signs.onAwaitingDigest();
        break;
      case Step::kRetry: {
        // The transfer clears the progress line for the notice, which changes nothing here.
        signs.onFinished();
        RetryNotice notice;
        notice.received = step.received;
        notice.total = step.total;
        notice.wait = milliseconds(step.waitMs);
        signs.onRetry(notice);
        break;
      }
      case Step::kFinished:
        signs.onFinished();
        signs.finish(true);
        break;
      case Step::kFailed:
        signs.onFinished();
        signs.finish(false);
        break;
      case Step::kEnd:
        signs.end();
        break;
    }
  }
  return window.signs;
}

// `signs` without those of the kind (title or taskbar) a window does not get.
std::vector<std::string> only(const std::vector<std::string>& signs, WindowReach reach) {
  std::vector<std::string> kept;
  for (const std::string& sign : signs) {
    const bool title = sign.rfind("title ", 0) == 0;
    if (title ? reach.title : reach.taskbar) kept.push_back(sign);
  }
  return kept;
}

// Whole runs, as the dialogue tells them, in the order the window shows them; the classic
// console gets the same titles and no taskbar, a window out of reach nothing.
TEST(WindowProgressTest, ShowsEachRunInOrderAndOnlyWhatTheConsoleGets) {
  const std::uint64_t size = 10 * kMegabyte;
  const struct {
    const char* run;
    std::vector<Step> steps;
    std::vector<std::string> signs;
  } runs[] = {
      {"succeeds, the digest awaited at the end",
       {progress(0, 0, 0),
        progress(150, kMegabyte, size),
        progress(300, 2 * kMegabyte, size),
        progress(650, 3 * kMegabyte, size),
        progress(700, size, size),
        {1000, Step::kDigest},
        {1400, Step::kFinished},
        {3000, Step::kEnd}},
       {"title 0,0 МБ — TollivaneBE.jar", "taskbar 3;0",  // before the size is known
        "title 10% — TollivaneBE.jar", "taskbar 1;10",    // a new state: at once
        // 20% came within half a second of 10% and is left out
        "title 30% — TollivaneBE.jar", "taskbar 1;30",  // 100% comes too soon after
        "title Проверка — TollivaneBE.jar", "taskbar 3;0", "title back", "taskbar 0;0"}},
      {"succeeds from a host that does not say the size",
       {progress(0, 0, 0),
        progress(100, kMegabyte, 0),
        progress(600, 3 * kMegabyte / 2, 0),
        progress(700, 2 * kMegabyte, 0),
        {800, Step::kFinished},
        {900, Step::kEnd}},
       {"title 0,0 МБ — TollivaneBE.jar", "taskbar 3;0", "title 1,5 МБ — TollivaneBE.jar",
        "title back", "taskbar 0;0"}},
      {"retries twice and resumes",
       {progress(0, 0, 0),
        progress(100, 4 * kMegabyte, size),
        retry(200, 4 * kMegabyte, size, 2000),
        progress(210, 4 * kMegabyte, size),  // told again at once, while the wait runs
        retry(2300, 4 * kMegabyte, size, 4000),
        progress(6400, 5 * kMegabyte, size),
        progress(6450, size, size),
        {6500, Step::kFinished},
        {7000, Step::kEnd}},
       {"title 0,0 МБ — TollivaneBE.jar", "taskbar 3;0", "title 40% — TollivaneBE.jar",
        "taskbar 1;40", "title Ожидание повтора — TollivaneBE.jar", "taskbar 4;40",
        // the second wait shows as the first did: nothing to change
        "title 50% — TollivaneBE.jar", "taskbar 1;50", "title back", "taskbar 0;0"}},
      {"retries before any byte arrived, then starts again from byte 0",
       {progress(0, 0, 0),
        retry(50, 0, 0, 1000),
        progress(1100, 0, size),
        retry(1600, 0, size, 0),  // the file changed: from byte 0 at once
        progress(1700, kMegabyte, size),
        {1800, Step::kFinished},
        {1900, Step::kEnd}},
       {"title 0,0 МБ — TollivaneBE.jar", "taskbar 3;0", "title Ожидание повтора — TollivaneBE.jar",
        "taskbar 4;100",  // a yellow bar to be seen
        "title 0% — TollivaneBE.jar", "taskbar 1;0", "title 10% — TollivaneBE.jar", "taskbar 1;10",
        "title back", "taskbar 0;0"}},
      {"fails half way: the error stays until the run ends",
       {progress(0, 0, 0),
        progress(100, 9 * kMegabyte / 2, size),
        {200, Step::kFailed},
        {5000, Step::kEnd}},
       {"title 0,0 МБ — TollivaneBE.jar", "taskbar 3;0", "title 45% — TollivaneBE.jar",
        "taskbar 1;45", "title back", "taskbar 2;45", "taskbar 0;0"}},
      {"fails before the first byte (a version that does not exist)",
       {progress(0, 0, 0), {300, Step::kFailed}, {5000, Step::kEnd}},
       {"title 0,0 МБ — TollivaneBE.jar", "taskbar 3;0", "title back", "taskbar 2;100",
        "taskbar 0;0"}},
      {"fails before the download began (no jre folder)",
       {{0, Step::kFailed}, {5000, Step::kEnd}},
       {"taskbar 2;100", "taskbar 0;0"}},
      // Ctrl+C ends a run anywhere in the middle: the console's control handler then puts back
      // whatever is shown (WindowsProgramTest shows it under Wine).
      {"interrupted while a retry is waited out",
       {progress(0, 0, 0), progress(100, 4 * kMegabyte, size),
        retry(200, 4 * kMegabyte, size, 30000)},
       {"title 0,0 МБ — TollivaneBE.jar", "taskbar 3;0", "title 40% — TollivaneBE.jar",
        "taskbar 1;40", "title Ожидание повтора — TollivaneBE.jar", "taskbar 4;40"}},
  };
  const WindowReach reaches[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& run : runs) {
    SCOPED_TRACE(run.run);
    for (const WindowReach reach : reaches) {
      SCOPED_TRACE(std::string(reach.title ? "title" : "no title") +
                   (reach.taskbar ? ", taskbar" : ", no taskbar"));
      EXPECT_EQ(play(run.steps, reach), only(run.signs, reach));
    }
  }
}

// However fast the figures come, the title changes at most about twice a second; what is
// waited for and the end are never held back.
TEST(WindowProgressTest, NewFiguresComeAtMostTwiceASecond) {
  const std::uint64_t size = 1000 * kMegabyte;
  std::vector<Step> steps = {progress(0, 0, 0)};
  // A percent every 10 ms for ten seconds.
  for (int at = 10, received = 1; at <= 10000; at += 10, ++received) {
    steps.push_back(progress(at, static_cast<std::uint64_t>(received) * size / 1000, size));
  }
  steps.push_back({10005, Step::kDigest});
  const std::vector<std::string> signs = play(steps, {true, false});

  // The size unknown at first, the first percent (a new state) at 10 ms, then one every 500 ms up
  // to 9510 ms, and the wait for the digest.
  EXPECT_EQ(signs.size(), 1u + 1u + 19u + 1u);
  EXPECT_EQ(signs.back(), "title Проверка — TollivaneBE.jar");
}

}  // namespace
}  // namespace tollivane
