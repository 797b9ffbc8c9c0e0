// When a download that met a fault is tried again, and after how long. Pure bookkeeping with the
// clock passed in, apart from the transfer, so that the rules can be read and tested on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tollivane::download {

struct RetrySettings {
  // Fruitless retries in a row before the download is given up.
  int maxFruitlessRetries = 5;
  // Retries after an attempt that stalled (nothing arrived for the stall limit), in a row.
  int maxStallRetries = 2;
  // The first back-off; each fruitless retry in a row waits twice as long as the one before.
  std::chrono::milliseconds backoffUnit{1000};
  // The longest wait a server's Retry-After can ask for; it never shortens the back-off.
  std::chrono::milliseconds longestRetryAfter{60 * 1000};
  // No retry starts later than this after the first attempt of a fruitless streak began, so that
  // a run that meets nothing but faults ends within a few minutes, stalls included.
  std::chrono::milliseconds longestStreak{150 * 1000};
  // An attempt that brought at least this many new bytes, or the rest of its part, was fruitful.
  std::uint64_t fruitfulBytes = 1024 * 1024;
};

// How one failed attempt ended, as far as retrying is concerned.
struct FailedAttempt {
  std::chrono::steady_clock::time_point began;
  std::uint64_t newBytes = 0;                  // bytes it added to the download
  bool finishedItsPart = false;                // it brought everything it was asked for
  bool stalled = false;                        // nothing arrived for the stall limit
  std::optional<long long> retryAfterSeconds;  // what the server asked for, if it did
};

struct RetryDecision {
  bool retry = false;
  std::chrono::milliseconds wait{0};
  // Which try the next one is, counting the fruitless streak, of how many the budget allows;
  // 0 when the attempt was fruitful and the count started again.
  int attempt = 0;
  int attempts = 0;
};

class RetryBudget {
 public:
  explicit RetryBudget(const RetrySettings& settings = {}) : settings_(settings) {}

  // Decides whether to try again after `failed`, which ended at `now`, and after how long.
  RetryDecision afterFailure(const FailedAttempt& failed,
                             std::chrono::steady_clock::time_point now);
  // An attempt brought what counts as progress: the count of fruitless ones starts again.
  void onFruitful();
  bool isFruitful(std::uint64_t newBytes, bool finishedItsPart) const {
    return finishedItsPart || newBytes >= settings_.fruitfulBytes;
  }

 private:
  RetrySettings settings_;
  int fruitless_ = 0;
  int stalls_ = 0;
  std::optional<std::chrono::steady_clock::time_point> streakBegan_;
};

}  // namespace tollivane::download
