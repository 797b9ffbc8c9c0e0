#include "updater/download/part_dealer.h"

namespace tollivane::download {
namespace {

using Clock = PartDealer::Clock;

// A connection's rate means something once it spans this long, and a round trip.
constexpr std::chrono::milliseconds kLeastRateSpan{50};
// Enough of the first connection's bytes to tell its rate roughly: the share of a split that
// depends on it (SharePolicy::takerShare) changes little with a rough rate.
constexpr std::chrono::milliseconds kRoughRateSpan{10};

const ConnectionFacts* find(const Connections& connections, int id) {
  for (const ConnectionFacts& connection : connections) {
    if (connection.id == id) return &connection;
  }
  return nullptr;
}

// The connection that asked for the whole file, the download's first; null when it is over.
const ConnectionFacts* wholeFile(const Connections& connections) {
  for (const ConnectionFacts& connection : connections) {
    if (connection.wholeFile) return &connection;
  }
  return nullptr;
}

// What `connection` brings in bytes a second, once it has a rate over `least` or more; while it
// is younger, what the fastest of the others brings.
double rateOf(const ConnectionFacts& connection, const Connections& running, Clock::time_point now,
              Clock::duration least) {
  Clock::duration over{};
  const double own = connection.brought.bytesPerSecond(now, over);
  if (own > 0 && over >= least) return own;
  double others = 0;
  for (const ConnectionFacts& other : running) {
    if (other.id != connection.id)
      others = std::max(others, other.brought.bytesPerSecond(now, over));
  }
  return others;
}

}  // namespace

PartDealer::PartDealer(const TransferSettings& settings)
    : settings_(settings),
      policy_(settings.share),
      maxConnections_(std::max(settings.maxConnections, 1)) {}

void PartDealer::restart(bool oneConnection) {
  plan_.reset(RangePlan::kUnknownSize);
  known_ = false;
  if (oneConnection) maxConnections_ = 1;
}

void PartDealer::told(int id, const File& file) {
  planned(file, {Region{0, file.size}});
  plan_.assign(id, false, 0);
}

void PartDealer::planned(const File& file, const std::vector<Region>& wanted) {
  policy_.setRoundTrip(file.roundTrip);
  trial_.setRoundTrip(file.roundTrip);
  plan_.reset(file.size, wanted);
  known_ = true;
  shareable_ = file.rangesServed && file.size != RangePlan::kUnknownSize &&
               file.size >= settings_.parallelMinimum;
}

PartDealer::Deal PartDealer::deal(const Moment& moment) {
  Deal deal;
  if (holding(moment.now)) return deal;
  if (!known_) {
    if (moment.connections.empty()) deal.start.push_back(Start{moment.nextId, true, 0, 0, false});
    return deal;
  }
  Connections running = moment.connections;
  settle(moment, running, deal.stop);
  const std::size_t room =
      shareable_ && maxConnections_ > 1 && !trial_.alone() ? maxConnections_ : 1;
  // The parts are dealt first and asked for afterwards, so that no request asks for more than
  // its part once the others have taken theirs: a request that runs past its part has to be cut
  // off, and what is already on its way is lost.
  std::vector<Assignment> dealt;
  while (running.size() + dealt.size() < room) {
    const int id = moment.nextId + static_cast<int>(dealt.size());
    const std::optional<Assignment> part =
        nextPart(id, moment, running, static_cast<int>(dealt.size()));
    if (!part) break;
    dealt.push_back(*part);
  }
  for (std::size_t k = 0; k < dealt.size(); ++k) {
    const int id = moment.nextId + static_cast<int>(k);
    std::uint64_t to = plan_.wantedBy(id).value_or(dealt[k]).to;
    if (trial_.retrying()) to = std::min(to, dealt[k].from + retrialRange());
    deal.start.push_back(
        Start{id, false, dealt[k].from, to != plan_.size() ? to : 0, dealt[k].split});
  }
  return deal;
}

void PartDealer::onFirstByte(const ConnectionFacts& connection, const Connections& running,
                             Clock::time_point now) {
  if (trial_.retrialWaiting()) {
    if (connection.id >= retrialFrom_) trial_.start(now, trial_.retrialRate(), plan_.held());
    return;
  }
  if (!connection.joined || trial_.begun()) return;
  // What the first connection brought alone before this one's first byte: on a distant host a
  // few round trips of it, enough to even out the bursts in which a paced host sends.
  const ConnectionFacts* first = wholeFile(running);
  keep_ = first != nullptr ? first->id : -1;
  if (first != nullptr) {
    trial_.start(now, first->brought, plan_.held());
  } else {
    trial_.start(now, 0.0, plan_.held());
  }
}

void PartDealer::refused(int id, const Connections& others) {
  // The part goes back to the connection it was taken from, which is already bringing it.
  plan_.giveBack(id, [&others](int owner, std::uint64_t end) {
    const ConnectionFacts* other = find(others, owner);
    if (other == nullptr || !other->receiving) return false;
    return other->askedTo == 0 || other->askedTo >= end;
  });
  const auto receiving = std::count_if(
      others.begin(), others.end(), [](const ConnectionFacts& other) { return other.receiving; });
  maxConnections_ = std::max(1, std::min(static_cast<int>(receiving), maxConnections_));
}

void PartDealer::settle(const Moment& moment, Connections& running, std::vector<int>& stopped) {
  const Clock::time_point now = moment.now;
  for (const ConnectionFacts& connection : running) {
    if (connection.id != keep_) trial_.watch(connection.id, connection.brought, now);
  }
  if (trial_.judge(now, plan_.held()) != ShareTrial::Verdict::kOneIsAll || maxConnections_ == 1) {
    return;
  }
  if (shareable_ && trial_.retrialDue(now, plan_.held(), plan_.size())) {
    trial_.beginRetrial(now, plan_.held());
    retrialFrom_ = moment.nextId;
    keep_ = running.empty() ? -1 : running.front().id;
    return;
  }
  // The connection the others were measured against goes on (while there is none, the last);
  // the parts of the others wait for it. Those started for a retrial run out what they asked for.
  const bool keeping = find(running, keep_) != nullptr;
  for (auto it = running.begin(); it != running.end();) {
    if ((keeping && it->id == keep_) || running.size() <= 1 || it->id >= retrialFrom_) {
      ++it;
      continue;
    }
    plan_.release(it->id);
    stopped.push_back(it->id);
    it = running.erase(it);
  }
}

std::uint64_t PartDealer::retrialRange() const {
  const double seconds = std::chrono::duration<double>(trial_.length()).count();
  return std::max(settings_.smallestSplit,
                  static_cast<std::uint64_t>(2 * trial_.retrialRate() * seconds));
}

std::optional<Assignment> PartDealer::nextPart(int id, const Moment& moment,
                                               const Connections& running, int dealtBefore) {
  std::optional<Assignment> part = plan_.assign(id, false, 0);
  if (part || !shareable_ || maxConnections_ <= 1) return part;
  const Clock::time_point now = moment.now;
  for (const ConnectionFacts& connection : running) {
    if (!policy_.isSilent(connection.brought.quietFor(now), connection.brought.delivered > 0))
      continue;
    // Only the first silent connection's part is taken over in one go.
    part = plan_.takeOver(id, connection.id);
    if (part) return part;
    break;
  }
  const double hashRate = moment.hashRate;
  const auto share = [&running, now, hashRate](int owner) {
    const ConnectionFacts* connection = find(running, owner);
    // An owner dealt its part in this round has not started: it will go as fast as the others.
    if (connection == nullptr && !running.empty()) connection = &running.front();
    return SharePolicy::takerShare(
        connection != nullptr ? rateOf(*connection, running, now, kRoughRateSpan) : 0, hashRate);
  };
  if (!trial_.begun()) return firstPart(id, moment, running, share);
  const Clock::duration least = std::max<Clock::duration>(policy_.roundTrip(), kLeastRateSpan);
  // The parts dealt before this one in the same round take the connections kept open first.
  const bool open = moment.keptOpen > dealtBefore;
  return plan_.assign(
      id, true, settings_.smallestSplit,
      [this, &running, now, least, open](int owner, std::uint64_t wanted) {
        const ConnectionFacts* connection = find(running, owner);
        return connection != nullptr &&
               policy_.worthSharing(wanted, rateOf(*connection, running, now, least), open);
      },
      share);
}

std::optional<Assignment> PartDealer::firstPart(int id, const Moment& moment,
                                                const Connections& running,
                                                const RangePlan::SplitShare& share) {
  const ConnectionFacts* first = wholeFile(running);
  // The others join as soon as the first has brought bytes for a moment: what it brings alone
  // is measured on until the first of them brings its own, after the round trips of their
  // handshakes and requests.
  Clock::duration over{};
  const double firstRate = first != nullptr ? first->brought.bytesPerSecond(moment.now, over) : 0;
  if (first != nullptr && (firstRate <= 0 || over < kRoughRateSpan)) return std::nullopt;
  if (!firstStarts_ && first != nullptr) {
    firstStarts_ = SharePolicy::firstParts(plan_.size(), plan_.held(), maxConnections_, firstRate,
                                           moment.hashRate);
  }
  // In the file's order: the connections start one after the other (their handshakes share a
  // thread), so the later parts, which are to end later, also start later.
  while (firstStarts_ && !firstStarts_->empty()) {
    const std::uint64_t at = firstStarts_->front();
    firstStarts_->erase(firstStarts_->begin());
    if (plan_.size() - at < settings_.smallestSplit) continue;
    if (std::optional<Assignment> laid = plan_.splitAt(id, at)) return laid;
  }
  return plan_.assign(id, true, settings_.smallestSplit, nullptr, share);
}

}  // namespace tollivane::download
