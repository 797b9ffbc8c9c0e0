#include "updater/progress.h"

#include <cstdio>

#include "updater/texts.h"

namespace tollivane {
namespace {

constexpr double kMegabyte = 1024.0 * 1024.0;

// One decimal place with a decimal comma, as a Russian reader expects.
std::string megabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", bytes / kMegabyte);
  std::string result = text;
  const std::size_t point = result.find('.');
  if (point != std::string::npos) result[point] = ',';
  return result;
}

}  // namespace

std::string formatProgress(std::uint64_t received, std::uint64_t total, double bytesPerSecond) {
  std::string line = megabytes(static_cast<double>(received));
  if (total > 0) {
    line += texts::kProgressOf;
    line += megabytes(static_cast<double>(total));
  }
  line += texts::kMegabytes;
  if (total > 0) {
    const std::uint64_t percent = received >= total ? 100 : received * 100 / total;
    line += "  " + std::to_string(percent) + "%";
  }
  line += "  " + megabytes(bytesPerSecond) + std::string(texts::kMegabytesPerSecond);
  return line;
}

ProgressLine::ProgressLine(std::ostream& out, Clock clock, std::chrono::milliseconds interval)
    : out_(out), clock_(std::move(clock)), interval_(interval), start_(clock_()) {}

void ProgressLine::onProgress(std::uint64_t received, std::uint64_t total) {
  const auto now = clock_();
  if (drawn_ && now - lastDraw_ < interval_) return;
  if (!drawn_ && received == 0) return;  // nothing to show before the body starts
  lastDraw_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double speed = seconds > 0 ? static_cast<double>(received) / seconds : 0.0;
  // "\033[K" erases what a longer earlier line left to the right.
  out_ << '\r' << formatProgress(received, total, speed) << "\033[K" << std::flush;
}

void ProgressLine::onFinished() {
  if (!drawn_) return;
  out_ << "\r\033[K" << std::flush;
  drawn_ = false;
}

}  // namespace tollivane
