// Whether more connections than one pay, tried out on the connections themselves: for a while (at
// least ShareSettings::trial, and four round trips) what all of them bring is compared with what
// the first brought alone. Where each connection is held to its own pace they add up; where they
// share one bottleneck (loopback, a line one connection fills) they do not, and one connection
// goes on alone.
//
// Hosts that pace each connection often let its first bytes through at once (a token bucket's
// burst, a shaper's limit_rate_after, an edge that sends its first window from cache). The first
// connection's rate alone, measured over its first few dozen milliseconds, is then mostly its
// burst, while what it brought is of the order of a burst. So the trial then also compares like
// with like: what each of the others brought in as long from its own first byte as the first had
// been alone, against what the first brought in that time. Held to their own pace, they bring
// about as much (burst and all); sharing one bottleneck with the first, a fraction. And a decision
// for one connection is tried again while one goes on alone: after ShareSettings::retrialAfter,
// then after twice as long each time, while the rest of the file would take longer than
// ShareSettings::retrialWorth at its pace; the others are then measured against what the one
// brought alone since the decision, seconds of it.
//
// Pure bookkeeping with the clock and the measurements passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "updater/download/connection_facts.h"
#include "updater/transfer_settings.h"

namespace tollivane::download {

class ShareTrial {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ShareTrial(const ShareSettings& settings = {}) : settings_(settings) {}

  // A round trip to the asset host, as the first connection's handshake measured it.
  void setRoundTrip(Clock::duration roundTrip) { roundTrip_ = roundTrip; }

  // The other connections started at `now` beside one that had brought `first` alone, with `held`
  // bytes of the file held. The trial runs from here, against its rate since its first byte.
  void start(Clock::time_point now, const Brought& first, std::uint64_t held);
  // The same against one that brings `singleRate` bytes a second alone, with nothing to compare
  // the others' first bytes with.
  void start(Clock::time_point now, double singleRate, std::uint64_t held);
  // One of the others, `id`, had brought `brought` by `now`, while the trial runs.
  void watch(int id, const Brought& brought, Clock::time_point now);
  // A trial has started, or a retrial has begun, and may have ended.
  bool begun() const { return trying_ || verdict_ != Verdict::kUndecided || retrial_; }
  enum class Verdict {
    kUndecided,  // the trial is still running, or none started
    kShare,      // the connections together bring clearly more than one: they stay
    kOneIsAll,   // they do not: one connection is all the line takes
  };
  // Judges the trial once it has run long enough, with `held` bytes held at `now`; afterwards
  // returns the verdict it came to, until a retrial begins.
  Verdict judge(Clock::time_point now, std::uint64_t held);
  // One connection goes on alone: the last trial found that more do not pay.
  bool alone() const { return verdict_ == Verdict::kOneIsAll; }

  // Whether more connections are to be tried again at `now`, one having gone on alone while
  // `held` of the file's `size` bytes are held.
  bool retrialDue(Clock::time_point now, std::uint64_t held, std::uint64_t size) const;
  // More connections are tried again from `now`, with `held` bytes held: they are measured against
  // what one connection brought alone since the decision (start with retrialRate()), from the
  // first byte of the first of them.
  void beginRetrial(Clock::time_point now, std::uint64_t held);
  // A retrial has begun and waits for the first byte of its first connection.
  bool retrialWaiting() const { return retrial_ && !trying_; }
  // A retrial has begun and is not judged yet.
  bool retrying() const { return retrial_; }
  // How long a trial runs: ShareSettings::trial, and four round trips.
  Clock::duration length() const;
  // What one connection brought alone before the retrial began, in bytes a second.
  double retrialRate() const { return retrialRate_; }

 private:
  // What had arrived at a point in time.
  struct Mark {
    Clock::time_point at;
    std::uint64_t bytes = 0;
  };
  // What connections brought in their first moments: the first alone, the others from their own
  // first bytes for as long.
  struct FirstBytes {
    Clock::duration span{};  // how long the first had been alone; zero: nothing to compare
    std::uint64_t first = 0;
    std::vector<std::pair<int, double>> others;  // by connection, each counted once
  };

  // Bytes a second from `from` to `to`; 0 when no time passed or fewer bytes are held.
  static double rateBetween(const Mark& from, const Mark& to);
  // Whether one of the others, from its own first byte, brought about as much as the first alone.
  // Any one: the others start one after the other, and those held back by the handshakes of the
  // rest (or by the one thread that serves them all) bring less in their first moments.
  bool atItsOwnPace() const;

  ShareSettings settings_;
  Clock::duration roundTrip_{};
  bool trying_ = false;
  Mark trialFrom_;  // when the trial began, and the bytes of the file held then
  double singleRate_ = 0;
  FirstBytes firstBytes_;
  Verdict verdict_ = Verdict::kUndecided;
  Mark oneSince_;                 // when one connection went on alone, and the bytes held then
  Clock::duration retrialGap_{};  // the time alone before the next retrial
  bool retrial_ = false;          // a retrial has begun and has not been judged
  double retrialRate_ = 0;
};

}  // namespace tollivane::download
