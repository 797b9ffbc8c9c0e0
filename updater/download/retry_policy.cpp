#include "updater/download/retry_policy.h"

#include <algorithm>

namespace tollivane::download {

RetryDecision RetryBudget::afterFailure(const FailedAttempt& failed,
                                        std::chrono::steady_clock::time_point now) {
  RetryDecision decision;
  decision.attempts = settings_.maxFruitlessRetries + 1;
  const auto asked = [&]() -> std::optional<std::chrono::milliseconds> {
    if (!failed.retryAfterSeconds) return std::nullopt;
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(*failed.retryAfterSeconds),
                                               settings_.longestRetryAfter);
  }();
  if (failed.newBytes >= settings_.fruitfulBytes) {
    // Progress was made: the link works, only not for long. Go on at once.
    onFruitful();
    decision.retry = true;
    decision.wait = asked.value_or(std::chrono::milliseconds(0));
    return decision;
  }
  if (!streakBegan_) streakBegan_ = failed.began;
  ++fruitless_;
  if (failed.stalled) ++stalls_;
  if (fruitless_ > settings_.maxFruitlessRetries || stalls_ > settings_.maxStallRetries) {
    return decision;
  }
  // A server's Retry-After may lengthen the back-off, never shorten it: one that says 0 on every
  // answer must not spend the whole budget at once.
  decision.wait = std::max(asked.value_or(std::chrono::milliseconds(0)),
                           settings_.backoffUnit * (1 << (fruitless_ - 1)));
  if (now + decision.wait - *streakBegan_ > settings_.longestStreak) return decision;
  decision.retry = true;
  decision.attempt = fruitless_ + 1;
  return decision;
}

void RetryBudget::onFruitful() {
  fruitless_ = 0;
  stalls_ = 0;
  streakBegan_.reset();
}

std::uint64_t RetryBudget::newlyHeld(std::uint64_t held) {
  if (held <= mostHeld_) return 0;
  const std::uint64_t added = held - mostHeld_;
  mostHeld_ = held;
  return added;
}

}  // namespace tollivane::download
