// The whole run of an updater: banner and prompt, the version the player types, the download,
// the report, and the wait for a key.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "editions/edition_profile.h"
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

// Whether `result` says that the version asked for does not exist (a 404): the player is then
// shown the versions that do.
bool isMissingVersion(const TransferResult& result);

// The player's account of a failed transfer, for `targetPath`: what went wrong, for a missing
// version the `recentVersions` that exist, a technical detail where there is one, and that the
// existing file was not changed.
std::string describeFailure(const TransferResult& result, const std::string& targetPath,
                            const std::vector<std::string>& recentVersions = {});

// The line that shows `versions` to the player (texts::kRecentVersionsPrefix, the versions joined
// with ", ", a line end), or an empty text when there are none.
std::string formatRecentVersions(const std::vector<std::string>& versions);

// The player's line about a fault the download will get over: what happened, how far the file
// had got, and when the next try comes.
std::string describeRetry(const RetryNotice& notice);

// Runs the dialogue for `profile`. Returns true when the build was downloaded into the profile's
// target path; false when it was not, in which case the target is as it was.
bool runUpdate(const EditionProfile& profile, DialogueSeams& seams);

}  // namespace tollivane
