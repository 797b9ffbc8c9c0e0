// What the part dealer knows of a running connection: plain values copied from it, so that the
// decisions about parts can be made, and tested, with no connection and no libcurl in sight.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace tollivane::download {

// What a connection has brought of the file, and when: its pace.
struct Brought {
  using Clock = std::chrono::steady_clock;

  std::uint64_t delivered = 0;  // bytes of the file it delivered
  std::uint64_t newBytes = 0;   // of those, the bytes the download never held before
  Clock::time_point began;      // when its request was made
  Clock::time_point firstByte;  // meaningful once it delivered any
  Clock::time_point lastByte;

  // `count` more bytes arrived at `now`.
  void add(std::uint64_t count, Clock::time_point now) {
    if (count == 0) return;
    if (delivered == 0) firstByte = now;
    lastByte = now;
    delivered += count;
  }
  // How long it has brought nothing: since its last byte, or since it began.
  Clock::duration quietFor(Clock::time_point now) const {
    return now - (delivered > 0 ? lastByte : began);
  }
  // Its rate since its first byte, in bytes per second, and how long that was measured over.
  double bytesPerSecond(Clock::time_point now, Clock::duration& over) const {
    over = delivered == 0 ? Clock::duration::zero() : now - firstByte;
    const double seconds = std::chrono::duration<double>(over).count();
    return seconds > 0 ? static_cast<double>(delivered) / seconds : 0;
  }
};

// One running connection of a download, as the dealer sees it.
struct ConnectionFacts {
  int id = 0;
  bool wholeFile = false;     // it asked for the whole file, not a range: the download's first
  bool joined = false;        // it took its part from a connection that was receiving the file
  bool receiving = false;     // its answer was accepted and nothing has ended it yet
  std::uint64_t askedTo = 0;  // the end of the range it asked for; 0: the end of the file
  Brought brought;
};

// The running connections, in the order they started.
using Connections = std::vector<ConnectionFacts>;

}  // namespace tollivane::download
