// The whole run of an updater: banner and prompt, the version the player types, the download,
// the report, and the wait for a key. The texts a failure or a retry becomes are failure_texts.h's,
// which comes with this header for whoever tells of a download's end.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>

#include "editions/edition_profile.h"
#include "updater/failure_texts.h"
#include "updater/transfer.h"
#include "updater/window_progress.h"

namespace tollivane {

// What the dialogue talks through. The programs pass the process's console; tests pass string
// streams and their own stand-ins.
struct DialogueSeams {
  DialogueSeams(std::istream& input, std::ostream& output, std::function<void()> keyWait)
      : in(input), out(output), waitForKey(std::move(keyWait)) {}

  std::istream& in;
  std::ostream& out;  // takes Windows-1251 bytes
  std::function<void()> waitForKey;
  std::function<TransferHandle()> makeTransfer = &createTransfer;
  TransferSettings transfer;  // the programs keep the defaults
  bool showProgress = false;  // a progress line and a summary, for a terminal only
  // The terminal's width in columns, 0 when unknown; read on every redraw of the progress line.
  std::function<int()> terminalColumns;
  // The console window's title and taskbar button, for the download's progress; none by default.
  ConsoleWindow window;
};

// The longest version text the updater accepts, in bytes.
inline constexpr std::size_t kMaxVersionLength = 256;

// Reads the version text: the first white-space-delimited word of `in`, judged by the classic
// locale. Reads nothing after the word, and no more of it than kMaxVersionLength + 1 bytes, so
// that a longer word shows as too long without being held whatever `in` holds. Empty at end of
// input.
std::string readVersionText(std::istream& in);

// Runs the dialogue for `profile`. Returns true when the build was downloaded into the profile's
// target path; false when it was not, in which case the target is as it was.
bool runUpdate(const EditionProfile& profile, DialogueSeams& seams);

}  // namespace tollivane
