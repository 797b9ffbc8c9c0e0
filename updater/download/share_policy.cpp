#include "updater/download/share_policy.h"

#include <algorithm>

namespace tollivane::download {

void SharePolicy::startTrial(Clock::time_point now, double singleRate, std::uint64_t held) {
  trying_ = true;
  trialBegan_ = now;
  singleRate_ = singleRate;
  heldAtStart_ = held;
  verdict_ = Verdict::kUndecided;
}

SharePolicy::Verdict SharePolicy::judge(Clock::time_point now, std::uint64_t held) {
  if (!trying_) return verdict_;
  const Clock::duration length = std::max<Clock::duration>(settings_.trial, 4 * roundTrip_);
  if (now - trialBegan_ < length) return Verdict::kUndecided;
  trying_ = false;
  const double seconds = std::chrono::duration<double>(now - trialBegan_).count();
  const double together = static_cast<double>(held - heldAtStart_) / seconds;
  // Where one connection already fills the line (loopback, a near and fast host), more only share
  // it; where each connection is held to its own pace, they add up.
  verdict_ = singleRate_ > 0 && together < settings_.leastGain * singleRate_ ? Verdict::kOneIsAll
                                                                             : Verdict::kShare;
  return verdict_;
}

bool SharePolicy::worthSharing(std::uint64_t wanted, double rate, bool overOpenConnection) const {
  if (rate <= 0) return false;
  const double secondsLeft = static_cast<double>(wanted) / rate;
  const int roundTrips = overOpenConnection ? 1 : 3;
  const double untilFirstByte =
      std::chrono::duration<double>(roundTrips * roundTrip_ + settings_.requestCost).count();
  return secondsLeft > 2 * untilFirstByte;
}

bool SharePolicy::isSilent(Clock::duration quietFor, bool broughtAny) const {
  const Clock::duration allowed = std::max<Clock::duration>(settings_.silence, 4 * roundTrip_);
  return quietFor > (broughtAny ? allowed : allowed + 4 * roundTrip_);
}

}  // namespace tollivane::download
