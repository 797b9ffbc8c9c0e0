// When a download that met a fault is tried again, and after how long. Pure bookkeeping with the
// clock passed in, apart from the transfer, so that the rules can be read and tested on their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "updater/transfer_settings.h"

namespace tollivane::download {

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
