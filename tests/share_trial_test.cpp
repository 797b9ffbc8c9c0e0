// Whether more connections pay, tried out on paced connections simulated with a fake clock and no
// server: hosts that pace each connection, with and without a burst of first bytes, and lines
// that all connections share.
#include "updater/download/share_trial.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace tollivane::download {
namespace {

using std::chrono::milliseconds;
using Clock = ShareTrial::Clock;

constexpr std::uint64_t kKiB = 1024;
constexpr double kMiBps = 1024 * 1024;

// Whether more connections pay is judged by what they bring together against what one brought
// alone, over a trial as long as the line's round trips ask for.
TEST(ShareTrialTest, MoreConnectionsStayOnlyWhereTheyAddUp) {
  constexpr double kMiB = 1024 * 1024;
  const struct {
    const char* name;
    double single;    // what one brought alone, MiB/s
    double together;  // what all brought during the trial, MiB/s
    milliseconds roundTrip;
    ShareTrial::Verdict verdict;
  } cases[] = {
      {"capped per connection", 2, 7.8, milliseconds(0), ShareTrial::Verdict::kShare},
      {"loopback, the CPU the limit", 900, 880, milliseconds(0), ShareTrial::Verdict::kOneIsAll},
      {"a line one connection fills", 10, 11, milliseconds(50), ShareTrial::Verdict::kOneIsAll},
      {"loopback, the first still gathering speed alone", 120, 170, milliseconds(0),
       ShareTrial::Verdict::kOneIsAll},
      {"a distant host, still in slow start alone", 0.5, 3, milliseconds(150),
       ShareTrial::Verdict::kShare},
      {"nothing measured alone", 0, 1, milliseconds(0), ShareTrial::Verdict::kShare},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShareTrial policy;
    policy.setRoundTrip(c.roundTrip);
    const Clock::time_point start{};
    EXPECT_FALSE(policy.begun());
    policy.start(start, c.single * kMiB, 1000);
    EXPECT_TRUE(policy.begun());
    // The trial lasts 150 ms, or four round trips where those are longer.
    const auto length = std::max<Clock::duration>(milliseconds(150), 4 * c.roundTrip);
    const auto heldAt = [&](Clock::duration after) {
      return 1000 + static_cast<std::uint64_t>(c.together * kMiB *
                                               std::chrono::duration<double>(after).count());
    };
    EXPECT_EQ(policy.judge(start + length / 2, heldAt(length / 2)),
              ShareTrial::Verdict::kUndecided);
    EXPECT_EQ(policy.judge(start + length, heldAt(length)), c.verdict);
    EXPECT_EQ(policy.judge(start + 10 * length, 0), c.verdict);  // decided once
  }
}

// How the bytes of a download's connections arrive, millisecond by millisecond: each connection
// held to its own pace (`rate`, after `burst` bytes at once, sent in pieces of a fiftieth of a
// second as shapers send them), or all sharing one bottleneck of `line` bytes a second.
struct Line {
  double rate = 0;
  std::uint64_t burst = 0;
  double line = 0;  // 0: each connection has its own pace
  milliseconds roundTrip{0};
};

class SimulatedLine {
 public:
  SimulatedLine(const Line& line, Clock::time_point t0) : line_(line), t0_(t0) {}

  // A connection whose first byte comes at `at`.
  void add(Clock::time_point at) {
    Brought brought;
    brought.began = at - 3 * line_.roundTrip;
    brought.firstByte = at;
    brought.lastByte = at;
    all_.push_back(brought);
  }
  // Moves the line on to `now`, one millisecond at a time.
  void runTo(Clock::time_point now) {
    for (; clock_ < now - t0_; clock_ += milliseconds(1)) step(t0_ + clock_ + milliseconds(1));
  }
  const Brought& operator[](std::size_t k) const { return all_[k]; }
  std::uint64_t held() const {
    std::uint64_t total = 0;
    for (const Brought& brought : all_) total += brought.delivered;
    return total;
  }

 private:
  void step(Clock::time_point now) {
    std::size_t running = 0;
    for (const Brought& brought : all_) running += brought.firstByte <= now ? 1 : 0;
    for (Brought& brought : all_) {
      if (brought.firstByte > now) continue;
      std::uint64_t due = 0;
      if (line_.line > 0) {
        // The bottleneck shared evenly, a millisecond's worth a step.
        shares_.resize(all_.size());
        double& share = shares_[static_cast<std::size_t>(&brought - all_.data())];
        share += line_.line / 1000 / static_cast<double>(running);
        due = static_cast<std::uint64_t>(share);
      } else {
        const auto pieces = 1 + (now - brought.firstByte) / milliseconds(20);
        due = line_.burst + static_cast<std::uint64_t>(pieces * line_.rate / 50);
      }
      if (due > brought.delivered) brought.add(due - brought.delivered, now);
    }
  }

  Line line_;
  Clock::time_point t0_;
  Clock::duration clock_{};
  std::vector<Brought> all_;
  std::vector<double> shares_;
};

// Runs a first trial as a download runs it: the first connection alone from t0, three others
// dealt 10 ms later that bring their first bytes after their handshakes, each seen every 5 ms.
ShareTrial::Verdict firstTrial(const Line& line) {
  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  ShareTrial trial;
  trial.setRoundTrip(line.roundTrip);
  SimulatedLine connections(line, t0);
  connections.add(t0);
  const Clock::time_point joined = t0 + milliseconds(10) + 3 * line.roundTrip;
  for (int k = 0; k < 3; ++k) connections.add(joined + milliseconds(2 + 3 * k));
  Clock::time_point now = joined + milliseconds(2);
  connections.runTo(now);
  trial.start(now, connections[0], connections.held());
  for (int round = 0; round < 400; ++round) {
    now += milliseconds(5);
    connections.runTo(now);
    for (int k = 1; k < 4; ++k) trial.watch(k, connections[static_cast<std::size_t>(k)], now);
    const ShareTrial::Verdict verdict = trial.judge(now, connections.held());
    if (verdict != ShareTrial::Verdict::kUndecided) return verdict;
  }
  return ShareTrial::Verdict::kUndecided;
}

// A host that lets each connection's first bytes through at once makes the first look several
// times faster alone than it is; the others, each with a burst of its own, still bring about as
// much. Where all share one line, they bring a fraction, burst or not.
TEST(ShareTrialTest, ABurstOfFirstBytesDoesNotDecideTheTrial) {
  using Verdict = ShareTrial::Verdict;
  const struct {
    const char* name;
    Line line;
    Verdict verdict;
  } cases[] = {
      {"1 MiB/s a connection", {1 * kMiBps, 0, 0, milliseconds(0)}, Verdict::kShare},
      {"1 MiB/s after 64 KiB at once",
       {1 * kMiBps, 64 * kKiB, 0, milliseconds(0)},
       Verdict::kShare},
      {"2 MiB/s after 128 KiB", {2 * kMiBps, 128 * kKiB, 0, milliseconds(0)}, Verdict::kShare},
      {"4 MiB/s after 256 KiB", {4 * kMiBps, 256 * kKiB, 0, milliseconds(0)}, Verdict::kShare},
      {"1 MiB/s after 256 KiB, 50 ms away",
       {1 * kMiBps, 256 * kKiB, 0, milliseconds(50)},
       Verdict::kShare},
      {"8 MiB/s after 256 KiB, 150 ms away",
       {8 * kMiBps, 256 * kKiB, 0, milliseconds(150)},
       Verdict::kShare},
      {"a 4 MiB/s line all share", {0, 0, 4 * kMiBps, milliseconds(0)}, Verdict::kOneIsAll},
      {"a 10 MiB/s line all share", {0, 0, 10 * kMiBps, milliseconds(0)}, Verdict::kOneIsAll},
      {"the same, 50 ms away", {0, 0, 10 * kMiBps, milliseconds(50)}, Verdict::kOneIsAll},
      {"loopback", {0, 0, 300 * kMiBps, milliseconds(0)}, Verdict::kOneIsAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(firstTrial(c.line), c.verdict);
  }
}

// One connection alone is tried against more again while the rest of the file would take more
// than a few seconds: once after a second and a half, then after twice as long each time. The
// others are measured against what the one brought in all that time, which no burst decides.
TEST(ShareTrialTest, ADecisionForOneConnectionIsTriedAgainWhileItWouldLast) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const Clock::time_point t0 = Clock::time_point() + std::chrono::hours(1);
  for (const bool ownPace : {true, false}) {
    SCOPED_TRACE(ownPace ? "held to its own pace" : "a line all share");
    ShareTrial trial;
    const std::uint64_t size = 128 * kMiB;
    // Decided for one: together no more than the first alone.
    trial.start(t0, 10 * kMiBps, 0);
    ASSERT_EQ(trial.judge(t0 + milliseconds(150), 1500 * kKiB), ShareTrial::Verdict::kOneIsAll);
    EXPECT_TRUE(trial.alone());
    // One alone brings 1 MiB/s (the first's pace was all burst), or fills a 10 MiB/s line.
    const double alone = ownPace ? 1 * kMiBps : 10 * kMiBps;
    const auto heldAfter = [&](milliseconds since) {
      return 1500 * kKiB + static_cast<std::uint64_t>(alone * since.count() / 1000);
    };
    Clock::time_point decided = t0 + milliseconds(150);
    EXPECT_FALSE(
        trial.retrialDue(decided + milliseconds(1400), heldAfter(milliseconds(1400)), size));
    ASSERT_TRUE(
        trial.retrialDue(decided + milliseconds(1500), heldAfter(milliseconds(1500)), size));
    trial.beginRetrial(decided + milliseconds(1500), heldAfter(milliseconds(1500)));
    EXPECT_FALSE(trial.alone());
    EXPECT_TRUE(trial.retrialWaiting());
    EXPECT_NEAR(trial.retrialRate(), alone, alone / 100);
    // The others' first bytes a moment later: each brings its burst of 256 KiB at once and 1 MiB/s
    // afterwards, or they share the line.
    const Clock::time_point start = decided + milliseconds(1520);
    const std::uint64_t heldAtStart = heldAfter(milliseconds(1520));
    trial.start(start, trial.retrialRate(), heldAtStart);
    EXPECT_FALSE(trial.retrialWaiting());
    const std::uint64_t brought = ownPace ? 3 * 256 * kKiB + 4 * 150 * kKiB : 1500 * kKiB;
    const ShareTrial::Verdict verdict =
        trial.judge(start + milliseconds(150), heldAtStart + brought);
    if (ownPace) {
      EXPECT_EQ(verdict, ShareTrial::Verdict::kShare);
      EXPECT_FALSE(trial.retrialDue(start + std::chrono::seconds(10), size / 2, size));
      continue;
    }
    // The same answer again: tried next after twice as long, and no more once the rest is short.
    ASSERT_EQ(verdict, ShareTrial::Verdict::kOneIsAll);
    decided = start + milliseconds(150);
    const std::uint64_t heldThen = heldAtStart + brought;
    const auto heldLater = [&](milliseconds since) {
      return heldThen + static_cast<std::uint64_t>(alone * since.count() / 1000);
    };
    EXPECT_FALSE(
        trial.retrialDue(decided + milliseconds(2900), heldLater(milliseconds(2900)), size));
    EXPECT_TRUE(
        trial.retrialDue(decided + milliseconds(3000), heldLater(milliseconds(3000)), size));
    // With 20 MiB left at 10 MiB/s, two seconds: not worth a trial.
    EXPECT_FALSE(trial.retrialDue(decided + milliseconds(3000), heldLater(milliseconds(3000)),
                                  heldLater(milliseconds(3000)) + 20 * kMiB));
  }
}

}  // namespace
}  // namespace tollivane::download
