// How the final replace meets a game file that another program holds open for a while: on Windows
// a virus scanner that looks at a file just written, or the game and its launcher, refuse the
// replace until they let go. Pure rules with the clock passed in, apart from the system calls of
// part_file_windows.cpp, so that they can be read and tested on their own. Elsewhere a file held
// open is replaced all the same and none of this is asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tollivane::platform {

// Windows' codes for a refused replace, as winerror.h numbers them.
inline constexpr std::uint32_t kWindowsAccessDenied = 5;       // ERROR_ACCESS_DENIED
inline constexpr std::uint32_t kWindowsSharingViolation = 32;  // ERROR_SHARING_VIOLATION
inline constexpr std::uint32_t kWindowsLockViolation = 33;     // ERROR_LOCK_VIOLATION

// Whether a replace that Windows refused with `code` met a hold, which passes when the holder lets
// go: a sharing or lock violation, or access denied while `heldOpen` (another program holds the
// game file or the new one open without sharing deletion). Access denied without a hold is a right
// the player lacks or a read-only file, and any other code a fault of its own: waiting would not
// change them.
bool isHold(std::uint32_t code, bool heldOpen);

// How long the replace waits for a held file.
struct HoldSettings {
  // A hold this short is waited out without a word, with waits that grow from firstWait...
  std::chrono::milliseconds quietFor{5000};
  std::chrono::milliseconds firstWait{50};
  // ...to this, which is also how often a longer hold is tried.
  std::chrono::milliseconds interval{1000};
  // A player watches at a console: told of a longer hold, they can close the game or end the wait
  // (Ctrl+C, closing the window), so it lasts until the file is free. With no one watching, the
  // replace is given up once it has waited this long.
  bool watched = false;
  std::chrono::milliseconds unwatchedLimit{60 * 1000};
};

struct HoldDecision {
  enum Step {
    kGiveUp,       // the target stays as it was; the build is discarded
    kWait,         // wait, then try again
    kTellAndWait,  // tell the player once that the game file is held, then wait
  };
  Step step = kGiveUp;
  std::chrono::milliseconds wait{0};
};

// The waits of one replace, refusal after refusal.
class HoldWait {
 public:
  explicit HoldWait(const HoldSettings& settings) : settings_(settings) {}

  // Decides what follows a try that a hold refused at `now`.
  HoldDecision afterRefusal(std::chrono::steady_clock::time_point now);

 private:
  HoldSettings settings_;
  std::optional<std::chrono::steady_clock::time_point> firstRefusal_;
  std::chrono::milliseconds nextWait_{0};
  bool told_ = false;
};

}  // namespace tollivane::platform
