// The progress line shown at a terminal while a build downloads: one line, redrawn in place a few
// times a second and erased when the transfer is over, so the dialogue's texts read as before;
// and the one-line summary that may follow them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "updater/transfer_events.h"

namespace tollivane {

// What one drawing of the line shows.
struct ProgressFigures {
  std::uint64_t received = 0;
  std::uint64_t total = 0;    // 0 while the size is not known
  double bytesPerSecond = 0;  // the current speed
  double secondsLeft = -1;    // negative while there is no estimate worth showing
};

// The line's text, without the carriage return and erasing that surround it, at most
// `columns` - 1 columns wide (one byte is one column: the texts are Windows-1251). In full it
// reads "[=====>    ]  <received> of <total> MB  <percent>%  <speed> MB/s  <time> left". When it
// does not fit, the bar narrows to its least width first; then the speed goes, then the sizes,
// then the bar, then the time left; the percent stays. With no total there is no bar, percent or
// time left, and the received size stays in place of the percent.
std::string formatProgress(const ProgressFigures& figures, int columns);

// A size in megabytes for the player: one decimal place, with a decimal comma.
std::string formatMegabytes(double bytes);

// A duration for the player: "m:ss", or "h:mm:ss" from an hour on.
std::string formatDuration(std::uint64_t seconds);

class ProgressLine final : public ProgressListener {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // The width of the window in columns, asked on every redraw; 0 (or no function) when it cannot
  // be told, and then the line fits 80 columns.
  using Columns = std::function<int()>;

  // Redraws on `out` at most once per `interval`. The time of the run counts from here.
  explicit ProgressLine(std::ostream& out, Columns columns = {},
                        Clock clock = &std::chrono::steady_clock::now,
                        std::chrono::milliseconds interval = std::chrono::milliseconds(100));

  // `received` may fall back (the download started over): the speed is then measured afresh.
  void onProgress(std::uint64_t received, std::uint64_t total) override;
  // Shows that the build waits for the publisher's digest, until the next report.
  void onAwaitingDigest() override;
  // Erases the line; the next onProgress draws it again.
  void onFinished() override;

  // "Downloaded <size> MB in <time> (<speed> MB/s)", the time running from construction to the
  // last report. Empty when no byte was reported.
  std::string summary() const;
  // The same for an update that took `reused` bytes from the installed build and `fetched` over
  // the network: the size and speed are the network's, and ", <reused> MB taken from the
  // installed build" follows. Without reused bytes, summary().
  std::string summary(std::uint64_t fetched, std::uint64_t reused) const;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Sample {
    TimePoint time;
    std::uint64_t received;
  };

  // Puts `frame` in place of the line drawn before. Only a carriage return and blanks are used,
  // no escape sequence, and no write reaches the window's last column, so that every console
  // (a dumb terminal, a Windows console with or without escape sequences) redraws in place.
  void draw(std::string frame, int columns);
  int columns() const { return columns_ ? columns_() : 0; }

  // Forgets the speed measured so far and measures from (`time`, `received`) on.
  void restartSpeed(TimePoint time, std::uint64_t received);
  // The current speed, and whether it spans enough time to estimate the time left from.
  double currentSpeed(TimePoint now, std::uint64_t received, bool& trusted) const;

  std::ostream& out_;
  Columns columns_;
  Clock clock_;
  std::chrono::milliseconds interval_;
  TimePoint start_;
  TimePoint lastDraw_;
  TimePoint lastReport_;
  std::uint64_t received_ = 0;
  bool drawn_ = false;
  std::size_t drawnWidth_ = 0;  // columns the line on screen takes
  // A ring of the figures at recent redraws, from which the current speed is measured.
  std::array<Sample, 48> samples_{};
  std::size_t newest_ = 0;  // index of the newest sample
  std::size_t count_ = 0;   // samples held
};

}  // namespace tollivane
