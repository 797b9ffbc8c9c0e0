// The progress line shown at a terminal while a build downloads: one line, redrawn in place a few
// times a second and erased when the transfer is over, so the dialogue's texts read as before.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "updater/transfer.h"

namespace tollivane {

// The line's text, without the carriage return and erasing that surround it: received and total
// size in megabytes, percent and speed. A `total` of 0 means the size is not known yet.
std::string formatProgress(std::uint64_t received, std::uint64_t total, double bytesPerSecond);

class ProgressLine final : public ProgressListener {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Redraws on `out` at most once per `interval`.
  explicit ProgressLine(std::ostream& out, Clock clock = &std::chrono::steady_clock::now,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(100));

  void onProgress(std::uint64_t received, std::uint64_t total) override;
  void onFinished() override;

 private:
  std::ostream& out_;
  Clock clock_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
  bool drawn_ = false;
};

}  // namespace tollivane
