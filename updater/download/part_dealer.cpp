#include "updater/download/part_dealer.h"

#include <algorithm>

namespace tollivane::download {
namespace {

// A connection's rate means something once it spans this long, and a round trip.
constexpr std::chrono::milliseconds kLeastRateSpan{50};
// Enough of the first connection's bytes to tell its rate roughly: the share of a split that
// depends on it (SharePolicy::takerShare) changes little with a rough rate.
constexpr std::chrono::milliseconds kRoughRateSpan{10};

}  // namespace

PartDealer::PartDealer(RangePlan& plan, ConnectionPool& pool, const TransferSettings& settings)
    : plan_(plan),
      pool_(pool),
      settings_(settings),
      policy_(settings.share),
      limit_(std::max(settings.maxConnections, 1)) {}

std::size_t PartDealer::room(bool shareable) const {
  return shareable ? static_cast<std::size_t>(limit_) : 1;
}

void PartDealer::limitTo(int limit) { limit_ = std::max(1, std::min(limit, limit_)); }

void PartDealer::onFirstByte(const Connection& connection, Clock::time_point now) {
  if (!connection.request().joined || policy_.begun()) return;
  // What the first connection brought before this one's first byte: on a distant host a few
  // round trips of it, enough to even out the bursts in which a paced host sends.
  const Connection* first =
      pool_.findIf([](const Connection& other) { return !other.request().ranged; });
  Clock::duration over{};
  policy_.startTrial(now, first != nullptr ? first->bytesPerSecond(now, over) : 0, plan_.held());
}

bool PartDealer::settle(Clock::time_point now) {
  if (policy_.judge(now, plan_.held()) != SharePolicy::Verdict::kOneIsAll || limit_ == 1) {
    return false;
  }
  limit_ = 1;
  // The connection that asked for the whole file goes on; the parts of the others wait for it.
  pool_.stopIf(
      [this](const Connection& connection) {
        return connection.request().ranged && pool_.size() > 1;
      },
      [this](int id) { plan_.release(id); });
  return true;
}

std::optional<Assignment> PartDealer::nextPart(int id, Clock::time_point now, bool shareable,
                                               double hashRate, int dealtBefore) {
  std::optional<Assignment> part = plan_.assign(id, false, 0);
  if (part || !shareable) return part;
  const Connection* silent = pool_.findIf([this, now](const Connection& connection) {
    return policy_.isSilent(connection.quietFor(now), connection.delivered() > 0);
  });
  if (silent != nullptr) {
    part = plan_.takeOver(id, silent->request().id);
    if (part) return part;
  }
  const auto share = [this, now, hashRate](int owner) {
    const Connection* connection = pool_.find(owner);
    // An owner dealt its part in this round has not started: it will go as fast as the others.
    if (connection == nullptr) connection = pool_.findIf([](const Connection&) { return true; });
    return SharePolicy::takerShare(
        connection != nullptr ? pool_.rateOf(*connection, now, kRoughRateSpan) : 0, hashRate);
  };
  if (!policy_.begun()) {
    const Connection* first =
        pool_.findIf([](const Connection& other) { return !other.request().ranged; });
    // The others join as soon as the first has brought bytes for a moment: what it brings alone
    // is measured on until the first of them brings its own, after the round trips of their
    // handshakes and requests.
    Clock::duration over{};
    const double firstRate = first != nullptr ? first->bytesPerSecond(now, over) : 0;
    if (first != nullptr && (firstRate <= 0 || over < kRoughRateSpan)) return std::nullopt;
    if (!firstPartsLaid_ && first != nullptr) {
      firstPartsLaid_ = true;
      firstStarts_ =
          SharePolicy::firstParts(plan_.size(), plan_.held(), limit_, firstRate, hashRate);
    }
    // In the file's order: the connections start one after the other (their handshakes share a
    // thread), so the later parts, which are to end later, also start later.
    while (!firstStarts_.empty()) {
      const std::uint64_t at = firstStarts_.front();
      firstStarts_.erase(firstStarts_.begin());
      if (plan_.size() - at < settings_.smallestSplit) continue;
      if (std::optional<Assignment> laid = plan_.splitAt(id, at)) return laid;
    }
    return plan_.assign(id, true, settings_.smallestSplit, nullptr, share);
  }
  const Clock::duration least = std::max<Clock::duration>(policy_.roundTrip(), kLeastRateSpan);
  // The parts dealt before this one in the same round take the connections kept open first.
  const bool open = pool_.keptOpen() > dealtBefore;
  return plan_.assign(
      id, true, settings_.smallestSplit,
      [this, now, least, open](int owner, std::uint64_t wanted) {
        const Connection* connection = pool_.find(owner);
        return connection != nullptr &&
               policy_.worthSharing(wanted, pool_.rateOf(*connection, now, least), open);
      },
      share);
}

}  // namespace tollivane::download
