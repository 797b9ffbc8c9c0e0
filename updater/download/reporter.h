// Tells a download's listeners how it gets on: its progress, the wait for the publisher's
// digest and the faults it gets over, each thing once.
#pragma once

#include <chrono>
#include <cstdint>

#include "updater/download/range_plan.h"
#include "updater/transfer_events.h"
#include "updater/transfer_settings.h"

namespace tollivane::download {

class Reporter {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Reporter(const TransferSettings& settings) : settings_(settings) {}

  void progress(std::uint64_t held, std::uint64_t total) {
    if (settings_.progress == nullptr || held == lastHeld_) return;
    lastHeld_ = held;
    settings_.progress->onProgress(held, total);
  }
  // Every byte arrived at `now`; the digest to check them by may still be awaited.
  void allHeld(Clock::time_point now) { allHeldAt_ = now; }
  // The digest is still awaited at `now`: said once it has been awaited for the settings' while.
  void stillAwaitingDigest(Clock::time_point now) {
    if (now - allHeldAt_ < settings_.digestWaitTold) return;
    if (settings_.progress == nullptr || toldAwaiting_) return;
    toldAwaiting_ = true;
    settings_.progress->onAwaitingDigest();
  }
  // How long after `now`, while every byte is held, the wait for the digest is to be told.
  Clock::duration untilAwaitingTold(Clock::time_point now) const {
    const Clock::time_point told = allHeldAt_ + settings_.digestWaitTold;
    return told > now ? told - now : Clock::duration::zero();
  }
  void retry(RetryNotice notice) {
    if (settings_.retries == nullptr) return;
    if (settings_.progress != nullptr) {
      settings_.progress->onFinished();
      lastHeld_ = kNothingTold;  // draw the line again afterwards
      toldAwaiting_ = false;
    }
    settings_.retries->onRetry(notice);
  }

 private:
  static constexpr std::uint64_t kNothingTold = RangePlan::kUnknownSize;
  const TransferSettings& settings_;
  std::uint64_t lastHeld_ = kNothingTold;
  bool toldAwaiting_ = false;
  Clock::time_point allHeldAt_;  // when the last byte arrived
};

}  // namespace tollivane::download
