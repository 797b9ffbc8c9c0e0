// Deals the file out to a download's connections: which requests start now and which bytes each
// one fetches, how many connections run at once, whether more than one pays at all, and when the
// part of a silent connection is taken over. A pure decision from the range plan it owns, the
// connections' facts and the clock: it starts and stops nothing itself, and the scheduler carries
// out what it deals. The rules it applies are SharePolicy's and ShareTrial's.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "updater/download/connection_facts.h"
#include "updater/download/range_plan.h"
#include "updater/download/share_policy.h"
#include "updater/download/share_trial.h"
#include "updater/transfer_settings.h"

namespace tollivane::download {

class PartDealer {
 public:
  using Clock = std::chrono::steady_clock;

  // What an answer told of the file.
  struct File {
    std::uint64_t size = RangePlan::kUnknownSize;
    bool rangesServed = false;    // the host serves ranges of it, with a validator to resume by
    Clock::duration roundTrip{};  // to its host, as the first connection measured it
  };
  // The state of things when the dealer is asked what starts.
  struct Moment {
    Clock::time_point now;
    Connections connections;  // the running ones, in the order they started
    int nextId = 0;           // the id of the first request started now; the others follow
    int keptOpen = 0;         // connections kept open for the next requests to the host
    double hashRate = 0;      // bytes a second the file is hashed at for its digest; 0: it is not
  };
  // A request to start.
  struct Start {
    int id = 0;
    bool wholeFile = false;  // it asks for the whole file, not a range
    std::uint64_t from = 0;
    std::uint64_t to = 0;  // the end of the range asked for; 0: the end of the file
    bool joined = false;   // its part was split from a connection's that is receiving the file
  };
  struct Deal {
    std::vector<int> stop;     // connections to stop at once; their parts are dealt again
    std::vector<Start> start;  // requests to start, in this order, with ids from Moment::nextId
  };

  explicit PartDealer(const TransferSettings& settings);

  // Nothing is known of the file: the next request asks for the whole of it, from byte 0. With
  // `oneConnection`, at most one connection runs from now on.
  void restart(bool oneConnection);
  // The first answer, to connection `id`'s request for the whole file, told `file`: `id` fetches
  // it all, and others may join it.
  void told(int id, const File& file);
  // The file is `file`, and only `wanted` of it is to be fetched, every other byte being held:
  // parts already planned, each asked for as a range, with no connection for the whole file.
  void planned(const File& file, const std::vector<Region>& wanted);
  // The held bytes of `region` are wanted after all (see RangePlan::want).
  void want(Region region) { plan_.want(region); }

  // What starts and stops now. Nothing starts before a wait set by holdUntil is over. Unknown,
  // the file is asked for whole, by one connection. Known, each connection that may run takes,
  // in this order: what nobody fetches; the rest of a silent connection's part; half of the part
  // that would keep its owner busy longest, while that is worth a request. The first ones join as
  // soon as the first connection brings bytes, and take the parts SharePolicy::firstParts lays
  // out. Once the trial of the connections against one (ShareTrial) finds that more do not pay,
  // all but the one they were measured against stop, and more are started again when a retrial
  // is due. Those ask for no more than they would bring in two trials at the pace of the one:
  // where the retrial finds that more do not pay either, they run out what they asked for, and
  // nothing of theirs is thrown away.
  Deal deal(const Moment& moment);

  // `connection`, one of `running`, brings its first byte at `now`. When it is the first that
  // joined another, or the first started for a retrial, the connections are measured from here
  // against what one brought alone.
  void onFirstByte(const ConnectionFacts& connection, const Connections& running,
                   Clock::time_point now);
  // Connection `id` received `size` more bytes of its part. Returns how many of them belong to it:
  // fewer when it reached bytes another connection covers, where it must stop.
  std::uint64_t accept(int id, std::uint64_t size) { return plan_.accept(id, size); }
  // Connection `id` ended; what it did not fetch is dealt again.
  void ended(int id) { plan_.release(id); }
  // Connection `id`'s answer ended where the file ends: the size is known now.
  void sizeFound(int id) { plan_.endAt(id); }
  // The host refused connection `id`, which joined the `others` still running: its part goes back
  // to the connection whose answer brings those bytes anyway, and from now on no more connections
  // run than are receiving the file.
  void refused(int id, const Connections& others);
  // No request starts before `time` (a retry's wait); a longer wait set before stays.
  void holdUntil(Clock::time_point time) { notBefore_ = std::max(notBefore_, time); }
  // Whether a wait set by holdUntil is still running at `now`, and how long it has to run.
  bool holding(Clock::time_point now) const { return now < notBefore_; }
  Clock::duration holdLeft(Clock::time_point now) const {
    return holding(now) ? notBefore_ - now : Clock::duration::zero();
  }

  const RangePlan& plan() const { return plan_; }
  // The most connections that may run at once now.
  int maxConnections() const { return trial_.alone() ? 1 : maxConnections_; }

 private:
  // Stops all but one connection of `running` while the trial says that more do not pay, and
  // begins a retrial when one is due.
  void settle(const Moment& moment, Connections& running, std::vector<int>& stopped);
  // The part connection `id` is to fetch, with `running` running and `dealtBefore` parts dealt in
  // this round already, yet to be asked for.
  std::optional<Assignment> nextPart(int id, const Moment& moment, const Connections& running,
                                     int dealtBefore);
  // How much a connection started for a retrial asks for at most.
  std::uint64_t retrialRange() const;
  // The first joiners' parts, when they have not been dealt yet.
  std::optional<Assignment> firstPart(int id, const Moment& moment, const Connections& running,
                                      const RangePlan::SplitShare& share);

  const TransferSettings& settings_;
  RangePlan plan_;
  SharePolicy policy_;
  ShareTrial trial_;
  int maxConnections_;
  bool known_ = false;      // the file is known: its parts are dealt
  bool shareable_ = false;  // it may be shared among connections at all
  // Where the first joiners' parts begin, not yet dealt, once they are laid out.
  std::optional<std::vector<std::uint64_t>> firstStarts_;
  Clock::time_point notBefore_;  // no request starts before this
  int keep_ = -1;                // the connection the trial measures the others against
  // The first connection started for the latest retrial; none started for one yet: past all.
  int retrialFrom_ = std::numeric_limits<int>::max();
};

}  // namespace tollivane::download
