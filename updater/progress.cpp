#include "updater/progress.h"

#include <cmath>
#include <cstdio>

#include "updater/texts.h"

namespace tollivane {
namespace {

constexpr double kMegabyte = 1024.0 * 1024.0;
// What the line fits when the window's width cannot be told.
constexpr int kDefaultColumns = 80;
// Between the parts of the line.
constexpr std::string_view kGap = "  ";
// The bar is worth drawing only with this many cells, besides its brackets.
constexpr std::size_t kLeastBarCells = 10;
// The current speed is measured over this much of the recent past: long enough to smooth out
// the bursts in which data arrives, short enough to follow a stall, a retry or a new connection.
constexpr std::chrono::seconds kSpeedWindow{3};
// A speed measured over less than this is too young to tell the time left from.
constexpr std::chrono::seconds kTrustedSpan{1};
// Beyond this the estimate says nothing a player can use.
constexpr double kLongestTimeLeft = 100.0 * 3600.0;

// The columns a drawing may take in a window `columns` wide: all but the last, since a console
// that reaches the last column may wrap.
std::size_t roomIn(int columns) {
  return static_cast<std::size_t>((columns > 0 ? columns : kDefaultColumns) - 1);
}

std::string speedText(double bytesPerSecond) {
  return formatMegabytes(bytesPerSecond) + std::string(texts::kMegabytesPerSecond);
}

// `[=====>    ]`, `width` columns in all, filled in proportion to received / total.
std::string bar(std::uint64_t received, std::uint64_t total, std::size_t width) {
  const std::size_t cells = width - 2;
  const std::size_t filled =
      received >= total
          ? cells
          : static_cast<std::size_t>(static_cast<double>(cells) * static_cast<double>(received) /
                                     static_cast<double>(total));
  std::string text = "[";
  text.append(filled, '=');
  if (filled > 0 && filled < cells) text.back() = '>';
  text.append(cells - filled, ' ');
  text += ']';
  return text;
}

}  // namespace

// One decimal place with a decimal comma, as a Russian reader expects.
std::string formatMegabytes(double bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", bytes / kMegabyte);
  std::string result = text;
  const std::size_t point = result.find('.');
  if (point != std::string::npos) result[point] = ',';
  return result;
}

std::string formatDuration(std::uint64_t seconds) {
  char text[32];
  const auto minutes = seconds / 60;
  if (minutes < 60) {
    std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(minutes),
                  static_cast<unsigned long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                  static_cast<unsigned long long>(minutes / 60),
                  static_cast<unsigned long long>(minutes % 60),
                  static_cast<unsigned long long>(seconds % 60));
  }
  return text;
}

std::string formatProgress(const ProgressFigures& figures, int columns) {
  const std::size_t room = roomIn(columns);
  const bool sized = figures.total > 0;

  // The parts in the order they are drawn; the bar's text is made once its width is known.
  enum Part { kBar, kSizes, kPercent, kSpeed, kLeft, kParts };
  std::string parts[kParts];
  bool shown[kParts] = {};
  parts[kSizes] = formatMegabytes(static_cast<double>(figures.received));
  if (sized) {
    parts[kSizes] += texts::kProgressOf;
    parts[kSizes] += formatMegabytes(static_cast<double>(figures.total));
    const std::uint64_t percent =
        figures.received >= figures.total ? 100 : figures.received * 100 / figures.total;
    parts[kPercent] = std::to_string(percent) + "%";
    shown[kBar] = shown[kPercent] = true;
    if (figures.secondsLeft >= 0) {
      parts[kLeft] = std::string(texts::kTimeLeft) +
                     formatDuration(static_cast<std::uint64_t>(std::ceil(figures.secondsLeft)));
      shown[kLeft] = true;
    }
  }
  parts[kSizes] += texts::kMegabytes;
  shown[kSizes] = true;
  if (figures.bytesPerSecond >= 0) {
    parts[kSpeed] = speedText(figures.bytesPerSecond);
    shown[kSpeed] = true;
  }

  // Columns taken by everything but the bar's own text, gaps included.
  const auto widthOfRest = [&] {
    std::size_t width = 0;
    int count = 0;
    for (int part = 0; part < kParts; ++part) {
      if (!shown[part]) continue;
      width += part == kBar ? 0 : parts[part].size();
      ++count;
    }
    return width + (count > 1 ? static_cast<std::size_t>(count - 1) * kGap.size() : 0);
  };
  const auto leastWidth = [&] { return widthOfRest() + (shown[kBar] ? kLeastBarCells + 2 : 0); };
  // Without a total the received size is the one figure of progress left, so it stays.
  const Part givenUp[] = {kSpeed, sized ? kSizes : kSpeed, kBar, kLeft};
  for (const Part part : givenUp) {
    if (leastWidth() <= room) break;
    shown[part] = false;
  }
  if (shown[kBar]) parts[kBar] = bar(figures.received, figures.total, room - widthOfRest());

  std::string line;
  for (int part = 0; part < kParts; ++part) {
    if (!shown[part]) continue;
    if (!line.empty()) line += kGap;
    line += parts[part];
  }
  // Only a window narrower than the percent itself gets here.
  if (line.size() > room) line.resize(room);
  return line;
}

ProgressLine::ProgressLine(std::ostream& out, Columns columns, Clock clock,
                           std::chrono::milliseconds interval)
    : out_(out),
      columns_(std::move(columns)),
      clock_(std::move(clock)),
      interval_(interval),
      start_(clock_()),
      lastReport_(start_) {
  restartSpeed(start_, 0);
}

void ProgressLine::restartSpeed(TimePoint time, std::uint64_t received) {
  samples_[0] = {time, received};
  newest_ = 0;
  count_ = 1;
}

double ProgressLine::currentSpeed(TimePoint now, std::uint64_t received, bool& trusted) const {
  // The oldest sample still inside the window; when a stall left none there, the newest.
  const Sample* from = &samples_[newest_];
  for (std::size_t age = count_; age-- > 0;) {
    const Sample& sample = samples_[(newest_ + samples_.size() - age) % samples_.size()];
    if (now - sample.time <= kSpeedWindow) {
      from = &sample;
      break;
    }
  }
  const auto span = now - from->time;
  trusted = span >= kTrustedSpan;
  if (span < interval_ || span.count() <= 0) return -1;  // too short to say anything
  return static_cast<double>(received - from->received) /
         std::chrono::duration<double>(span).count();
}

void ProgressLine::onProgress(std::uint64_t received, std::uint64_t total) {
  const auto now = clock_();
  lastReport_ = now;
  if (received < received_) restartSpeed(now, received);
  received_ = received;
  if (drawn_ && now - lastDraw_ < interval_) return;
  if (!drawn_ && received == 0) return;  // nothing to show before the body starts
  lastDraw_ = now;
  drawn_ = true;

  ProgressFigures figures;
  figures.received = received;
  figures.total = total;
  bool trusted = false;
  figures.bytesPerSecond = currentSpeed(now, received, trusted);
  if (trusted && total > received && figures.bytesPerSecond > 0) {
    const double left = static_cast<double>(total - received) / figures.bytesPerSecond;
    if (left <= kLongestTimeLeft) figures.secondsLeft = left;
  }
  newest_ = (newest_ + 1) % samples_.size();
  samples_[newest_] = {now, received};
  if (count_ < samples_.size()) ++count_;

  const int width = columns();
  draw(formatProgress(figures, width), width);
}

void ProgressLine::onAwaitingDigest() {
  const int width = columns();
  std::string frame(texts::kAwaitingDigest);
  if (frame.size() > roomIn(width)) frame.resize(roomIn(width));
  draw(std::move(frame), width);
  lastDraw_ = clock_();
  drawn_ = true;
}

void ProgressLine::draw(std::string frame, int columns) {
  const std::size_t room = roomIn(columns);
  // Blanks over what a longer earlier line left to the right, as far as the window reaches.
  const std::size_t covered = std::min(std::max(drawnWidth_, frame.size()), room);
  drawnWidth_ = frame.size();
  frame.resize(std::max(covered, frame.size()), ' ');
  out_ << '\r' << frame << std::flush;
}

void ProgressLine::onFinished() {
  lastReport_ = clock_();
  if (!drawn_) return;
  out_ << '\r' << std::string(std::min(drawnWidth_, roomIn(columns())), ' ') << '\r' << std::flush;
  drawn_ = false;
  drawnWidth_ = 0;
}

std::string ProgressLine::summary() const { return summary(received_, 0); }

std::string ProgressLine::summary(std::uint64_t fetched, std::uint64_t reused) const {
  if (received_ == 0) return {};
  const double seconds = std::chrono::duration<double>(lastReport_ - start_).count();
  std::string text(texts::kSummaryDownloaded);
  text += formatMegabytes(static_cast<double>(fetched));
  text += texts::kMegabytes;
  text += texts::kSummaryDuration;
  text += formatDuration(static_cast<std::uint64_t>(std::llround(seconds)));
  if (seconds > 0) {
    text += " (" + speedText(static_cast<double>(fetched) / seconds) + ")";
  }
  if (reused == 0) return text;
  text += texts::kSummaryReused;
  text += formatMegabytes(static_cast<double>(reused));
  text += texts::kMegabytes;
  return text;
}

}  // namespace tollivane
