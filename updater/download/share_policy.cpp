#include "updater/download/share_policy.h"

#include <algorithm>

namespace tollivane::download {
namespace {

// How uneven parts are made at most for the digest's sake, as the line's rate over the hashing's.
// A line nearly as fast as the hashing makes the hashing the limit whatever the parts; one that is
// faster is left to a single connection by the trial.
constexpr double kMostUneven = 0.05;

// The line's rate over the hashing's, as far as parts are made uneven for it; 0 when either is
// not known (nothing hashed: even parts).
double unevenness(double rate, double hashRate) {
  return rate > 0 && hashRate > 0 ? std::min(rate / hashRate, kMostUneven) : 0;
}

}  // namespace

bool SharePolicy::worthSharing(std::uint64_t wanted, double rate, bool overOpenConnection) const {
  if (rate <= 0) return false;
  const double secondsLeft = static_cast<double>(wanted) / rate;
  const Clock::duration untilFirstByte = overOpenConnection
                                             ? roundTrip_ + settings_.reuseCost
                                             : 3 * roundTrip_ + settings_.requestCost;
  return secondsLeft > 2 * std::chrono::duration<double>(untilFirstByte).count();
}

double SharePolicy::takerShare(double rate, double hashRate) {
  // The owner keeps a, the taker b: b / rate - a / rate = b / hashRate.
  return 1 / (2 - unevenness(rate, hashRate));
}

std::vector<std::uint64_t> SharePolicy::firstParts(std::uint64_t size, std::uint64_t held,
                                                   int connections, double rate, double hashRate) {
  std::vector<std::uint64_t> starts;
  if (connections < 2 || held >= size) return starts;
  // Every connection brings `rate` from now on, and part k ends later than part k - 1 by the time
  // its own bytes take to hash: part k is A + g * (parts 1..k) with g = rate / hashRate, where A
  // is what each brings until the first part ends. Part 0 is what the first holds, and A.
  const double g = unevenness(rate, hashRate);
  std::vector<double> weights;  // part k, for k >= 1, in units of A
  double before = 0;            // the weights of parts 1..k-1
  for (int k = 1; k < connections; ++k) {
    weights.push_back((1 + g * before) / (1 - g));
    before += weights.back();
  }
  const double unit = static_cast<double>(size - held) / (1 + before);
  double start = static_cast<double>(held) + unit;
  for (const double weight : weights) {
    const auto at = static_cast<std::uint64_t>(start);
    if (at <= held || at >= size || (!starts.empty() && at <= starts.back())) break;
    starts.push_back(at);
    start += weight * unit;
  }
  return starts;
}

bool SharePolicy::isSilent(Clock::duration quietFor, bool broughtAny) const {
  const Clock::duration allowed = std::max<Clock::duration>(settings_.silence, 4 * roundTrip_);
  return quietFor > (broughtAny ? allowed : allowed + 4 * roundTrip_);
}

}  // namespace tollivane::download
