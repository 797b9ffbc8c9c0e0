#include "updater/platform/hold_policy.h"

#include <algorithm>

namespace tollivane::platform {

bool isHold(std::uint32_t code, bool heldOpen) {
  switch (code) {
    case kWindowsSharingViolation:
    case kWindowsLockViolation:
      return true;
    case kWindowsAccessDenied:
      return heldOpen;
    default:
      return false;
  }
}

HoldDecision HoldWait::afterRefusal(std::chrono::steady_clock::time_point now) {
  if (!firstRefusal_) {
    firstRefusal_ = now;
    nextWait_ = settings_.firstWait;
  }
  const auto held = std::chrono::duration_cast<std::chrono::milliseconds>(now - *firstRefusal_);
  HoldDecision decision;
  if (held < settings_.quietFor) {
    // A scanner lets go within moments: try again soon, then less and less often.
    decision.step = HoldDecision::kWait;
    decision.wait = std::min(nextWait_, settings_.interval);
    nextWait_ = std::min(nextWait_ * 2, settings_.interval);
    return decision;
  }
  decision.wait = settings_.interval;
  if (settings_.watched) {
    // The player can act: the game is closed, or the wait ended, when they choose.
    decision.step = told_ ? HoldDecision::kWait : HoldDecision::kTellAndWait;
    told_ = true;
    return decision;
  }
  // No one to close the game: a run that is not watched must end.
  if (held + decision.wait > settings_.unwatchedLimit) return {};
  decision.step = HoldDecision::kWait;
  return decision;
}

}  // namespace tollivane::platform
