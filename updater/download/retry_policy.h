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
  // The download holds `held` bytes of the file now. Returns how many of them it never held
  // before: bytes fetched again after a start from the beginning are no progress.
  std::uint64_t newlyHeld(std::uint64_t held);

 private:
  RetrySettings settings_;
  int fruitless_ = 0;
  int stalls_ = 0;
  std::optional<std::chrono::steady_clock::time_point> streakBegan_;
  std::uint64_t mostHeld_ = 0;  // the most bytes the download ever held
};

}  // namespace tollivane::download
