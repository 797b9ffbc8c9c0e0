#include "updater/download/share_trial.h"

#include <algorithm>

namespace tollivane::download {
namespace {

// The others, from their own first bytes, bring at least this share of what the first brought
// alone in as long when each is held to its own pace (about all of it, a piece of the pace more or
// less), and less when they share one bottleneck with it (a quarter for four, up to a half where
// the bottleneck gives a little more to more connections, as a machine's cores do on loopback).
constexpr double kOwnPaceShare = 0.7;
// Bytes let through at once make up much of what the first brought alone only while that is of
// the order of such a burst: hosts let through up to 256 KiB, and four times that is far past it.
// Beyond it, what the first brought alone is its pace, as on loopback or a fast line, and the
// others are not compared with it.
constexpr std::uint64_t kBurstScale = 4 * 256 * 1024;

}  // namespace

double ShareTrial::rateBetween(const Mark& from, const Mark& to) {
  const double seconds = std::chrono::duration<double>(to.at - from.at).count();
  return seconds > 0 && to.bytes >= from.bytes
             ? static_cast<double>(to.bytes - from.bytes) / seconds
             : 0;
}

void ShareTrial::start(Clock::time_point now, const Brought& first, std::uint64_t held) {
  Clock::duration over{};
  start(now, first.bytesPerSecond(now, over), held);
  if (first.delivered > kBurstScale) return;
  firstBytes_.span = over;
  firstBytes_.first = first.delivered;
}

void ShareTrial::start(Clock::time_point now, double singleRate, std::uint64_t held) {
  trying_ = true;
  trialFrom_ = Mark{now, held};
  singleRate_ = singleRate;
  firstBytes_ = FirstBytes();
  verdict_ = Verdict::kUndecided;
}

void ShareTrial::watch(int id, const Brought& brought, Clock::time_point now) {
  const Clock::duration span = firstBytes_.span;
  if (!trying_ || span == Clock::duration::zero() || brought.delivered == 0) return;
  if (now - brought.firstByte < span) return;
  auto& others = firstBytes_.others;
  const auto counted = [id](const auto& other) { return other.first == id; };
  if (std::find_if(others.begin(), others.end(), counted) != others.end()) return;
  // Seen as soon as its span is over, which may be a little later: bytes that a busy loop read
  // late, or a paced host sent late, count as in the span, as they did for the first.
  others.emplace_back(id, static_cast<double>(brought.delivered));
}

bool ShareTrial::atItsOwnPace() const {
  double most = 0;
  for (const auto& other : firstBytes_.others) most = std::max(most, other.second);
  return firstBytes_.first > 0 && most >= kOwnPaceShare * static_cast<double>(firstBytes_.first);
}

ShareTrial::Clock::duration ShareTrial::length() const {
  return std::max<Clock::duration>(settings_.trial, 4 * roundTrip_);
}

ShareTrial::Verdict ShareTrial::judge(Clock::time_point now, std::uint64_t held) {
  if (!trying_) return verdict_;
  if (now - trialFrom_.at < length()) return Verdict::kUndecided;
  trying_ = false;
  retrial_ = false;
  // Where one connection already fills the line (loopback, a near and fast host), more only share
  // it; where each connection is held to its own pace, they add up. A download that started again
  // from byte 0 meanwhile tells nothing against sharing.
  const bool startedAgain = held < trialFrom_.bytes;
  const double together = rateBetween(trialFrom_, Mark{now, held});
  const bool addUp = startedAgain || singleRate_ <= 0 ||
                     together >= settings_.leastGain * singleRate_ || atItsOwnPace();
  verdict_ = addUp ? Verdict::kShare : Verdict::kOneIsAll;
  if (verdict_ == Verdict::kOneIsAll) {
    oneSince_ = Mark{now, held};
    retrialGap_ = retrialGap_ == Clock::duration::zero() ? Clock::duration(settings_.retrialAfter)
                                                         : 2 * retrialGap_;
  }
  return verdict_;
}

bool ShareTrial::retrialDue(Clock::time_point now, std::uint64_t held, std::uint64_t size) const {
  if (!alone() || now - oneSince_.at < retrialGap_ || held >= size) return false;
  const double rate = rateBetween(oneSince_, Mark{now, held});
  if (rate <= 0) return false;
  return static_cast<double>(size - held) / rate >
         std::chrono::duration<double>(settings_.retrialWorth).count();
}

void ShareTrial::beginRetrial(Clock::time_point now, std::uint64_t held) {
  retrialRate_ = rateBetween(oneSince_, Mark{now, held});
  verdict_ = Verdict::kUndecided;
  retrial_ = true;
}

}  // namespace tollivane::download
