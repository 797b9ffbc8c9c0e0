// A console window that records the signs it is given, for the tests of what the window shows.
#pragma once

#include <string>
#include <vector>

#include "updater/window_progress.h"

namespace tollivane::testing {

// One line a sign: "title <text>", "title back" or "taskbar <state>;<percent>".
class RecordedWindow final : public WindowSigns {
 public:
  void showTitle(const std::string& title) override { signs.push_back("title " + title); }
  void restoreTitle() override { signs.push_back("title back"); }
  void showTaskbar(TaskbarState state, int percent) override {
    signs.push_back("taskbar " + std::to_string(static_cast<int>(state)) + ";" +
                    std::to_string(percent));
  }

  std::vector<std::string> signs;
};

}  // namespace tollivane::testing
