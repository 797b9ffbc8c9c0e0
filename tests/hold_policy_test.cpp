// The rules by which the final replace waits for a game file that another program holds open:
// which refusals are holds, and how long and how quietly a hold is waited out, on a fake clock.
#include "updater/platform/hold_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tollivane::platform {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

TEST(HoldPolicyTest, OnlyARefusalOfAHeldFileIsAHold) {
  const struct {
    std::uint32_t code;
    bool heldOpen;
    bool hold;
  } cases[] = {
      {kWindowsSharingViolation, false, true},
      {kWindowsSharingViolation, true, true},
      {kWindowsLockViolation, false, true},
      // Access denied is a hold only while another program holds a file open: without one, a
      // folder or file the player has no right to, or a read-only file, stays so.
      {kWindowsAccessDenied, true, true},
      {kWindowsAccessDenied, false, false},
      {2, true, false},    // ERROR_FILE_NOT_FOUND
      {19, true, false},   // ERROR_WRITE_PROTECT
      {112, true, false},  // ERROR_DISK_FULL
      {17, false, false},  // ERROR_NOT_SAME_DEVICE
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHold(c.code, c.heldOpen), c.hold) << c.code << (c.heldOpen ? " held" : "");
  }
}

// A replace tried against a file held for `heldFor` from the first try, each try taking 5 ms, as
// HoldWait directs it.
struct Replace {
  bool replaced = false;
  milliseconds endedAt{0};  // from the first try
  int tells = 0;
  milliseconds toldAt{-1};
  std::vector<milliseconds> waits;
};

Replace replaceHeldFor(milliseconds heldFor, bool watched) {
  HoldSettings settings;
  settings.watched = watched;
  HoldWait wait(settings);
  const std::chrono::steady_clock::time_point start{};
  Replace replace;
  for (milliseconds now{0}; now < hours(2); now += milliseconds(5)) {
    if (now >= heldFor) {
      replace.replaced = true;
      replace.endedAt = now;
      return replace;
    }
    const HoldDecision next = wait.afterRefusal(start + now);
    if (next.step == HoldDecision::kGiveUp) {
      replace.endedAt = now;
      return replace;
    }
    if (next.step == HoldDecision::kTellAndWait) {
      ++replace.tells;
      replace.toldAt = now;
    }
    replace.waits.push_back(next.wait);
    now += next.wait;
  }
  return replace;
}

TEST(HoldPolicyTest, AShortHoldIsWaitedOutInSilenceWithGrowingWaits) {
  const std::vector<milliseconds> growing = {milliseconds(50),  milliseconds(100),
                                             milliseconds(200), milliseconds(400),
                                             milliseconds(800), milliseconds(1000)};
  for (const bool watched : {false, true}) {
    for (const milliseconds heldFor : std::vector<milliseconds>{milliseconds(40), milliseconds(700),
                                                                seconds(3), milliseconds(4500)}) {
      SCOPED_TRACE(std::to_string(heldFor.count()) + " ms" + (watched ? ", watched" : ""));
      const Replace replace = replaceHeldFor(heldFor, watched);

      EXPECT_TRUE(replace.replaced);
      EXPECT_EQ(replace.tells, 0);
      // Tried again soon after the holder let go: within the wait that had grown by then.
      EXPECT_LE(replace.endedAt, heldFor + std::max(heldFor, milliseconds(50)) + milliseconds(10));
      EXPECT_LE(replace.endedAt, heldFor + seconds(1) + milliseconds(10));
      for (std::size_t i = 0; i < replace.waits.size() && i < growing.size(); ++i) {
        EXPECT_EQ(replace.waits[i], growing[i]) << "wait " << i;
      }
    }
  }
}

TEST(HoldPolicyTest, ALongerHoldIsToldOnceAtAConsoleAndWaitedOutThere) {
  for (const milliseconds heldFor :
       std::vector<milliseconds>{seconds(8), seconds(50), seconds(90), minutes(30)}) {
    SCOPED_TRACE(std::to_string(heldFor.count()) + " ms");
    const Replace replace = replaceHeldFor(heldFor, true);

    EXPECT_TRUE(replace.replaced);
    EXPECT_EQ(replace.tells, 1);
    EXPECT_GE(replace.toldAt, seconds(5));
    EXPECT_LT(replace.toldAt, seconds(7));
    // Tried every second once the player has been told.
    EXPECT_GT(replace.endedAt, heldFor - milliseconds(1));
    EXPECT_LE(replace.endedAt, heldFor + seconds(1) + milliseconds(5));
    EXPECT_EQ(replace.waits.back(), seconds(1));
  }
}

TEST(HoldPolicyTest, WithNoOneWatchingAHoldIsGivenUpAfterAboutAMinute) {
  const struct {
    milliseconds heldFor;
    bool replaced;
  } cases[] = {
      {seconds(8), true},
      {seconds(55), true},
      {seconds(62), false},
      {hours(1), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.heldFor.count()) + " ms");
    const Replace replace = replaceHeldFor(c.heldFor, false);

    EXPECT_EQ(replace.replaced, c.replaced);
    EXPECT_EQ(replace.tells, 0);
    if (!c.replaced) {
      EXPECT_GE(replace.endedAt, seconds(58));
      EXPECT_LE(replace.endedAt, seconds(61));
    }
  }
}

}  // namespace
}  // namespace tollivane::platform
