// Tells a download's listeners how it gets on: its progress, the wait for the publisher's
// digest and the faults it gets over, each thing once.
#pragma once

#include <cstdint>

#include "updater/download/range_plan.h"
#include "updater/transfer_events.h"
#include "updater/transfer_settings.h"

namespace tollivane::download {

class Reporter {
 public:
  explicit Reporter(const TransferSettings& settings) : settings_(settings) {}

  void progress(std::uint64_t held, std::uint64_t total) {
    if (settings_.progress == nullptr || held == lastHeld_) return;
    lastHeld_ = held;
    settings_.progress->onProgress(held, total);
  }
  void awaitingDigest() {
    if (settings_.progress == nullptr || toldAwaiting_) return;
    toldAwaiting_ = true;
    settings_.progress->onAwaitingDigest();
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
};

}  // namespace tollivane::download
