// Deals the file out to a download's connections: how many may run at once, which part the next
// one takes, and whether more than one pays at all. The rules themselves are SharePolicy's; this
// applies them to the range plan and the connections as they are.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "updater/download/connection_pool.h"
#include "updater/download/range_plan.h"
#include "updater/download/share_policy.h"
#include "updater/transfer_settings.h"

namespace tollivane::download {

class PartDealer {
 public:
  using Clock = std::chrono::steady_clock;

  PartDealer(RangePlan& plan, ConnectionPool& pool, const TransferSettings& settings);

  // How many connections may run now; one when the file may not be shared out.
  std::size_t room(bool shareable) const;
  // From now on at most `limit` connections run at once (and at least one).
  void limitTo(int limit);
  int limit() const { return limit_; }

  // The first answer has arrived over `first`, which tells the round trip.
  void onFirstAnswer(const Connection& first) { policy_.setRoundTrip(first.roundTrip()); }
  // `connection` brings its first byte. When it is the first that joined another, the
  // connections are measured from here against what the first one brought alone.
  void onFirstByte(const Connection& connection, Clock::time_point now);
  // Stops all but one connection when the trial showed that more do not pay. Returns whether
  // it did.
  bool settle(Clock::time_point now);

  // The part connection `id` is to fetch: what nobody fetches, then the rest of a silent
  // connection's part, then half of the part that would keep its owner busy longest while that
  // is worth a request. The first ones join as soon as the first connection brings bytes, and
  // take the parts SharePolicy::firstParts lays out. While the file is hashed at `hashRate` bytes
  // a second the parts are a little uneven (see there and SharePolicy::takerShare).
  // `dealtBefore` parts were dealt in this round already, and are yet to be asked for.
  std::optional<Assignment> nextPart(int id, Clock::time_point now, bool shareable, double hashRate,
                                     int dealtBefore);

 private:
  RangePlan& plan_;
  ConnectionPool& pool_;
  const TransferSettings& settings_;
  SharePolicy policy_;
  int limit_;
  bool firstPartsLaid_ = false;
  std::vector<std::uint64_t> firstStarts_;  // where the first joiners' parts begin, not yet dealt
};

}  // namespace tollivane::download
