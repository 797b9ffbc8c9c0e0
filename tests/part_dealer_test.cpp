// The part dealer on its own, with a fake clock and no server: the connections are the facts it
// is given, and what it deals is compared with what a download must start and stop.
#include "updater/download/part_dealer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

namespace tollivane::download {
namespace {

using std::chrono::milliseconds;
using Clock = PartDealer::Clock;

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = 1024 * 1024;

// A running connection that asked for `from` to `to` (0: the end) and has brought `delivered`
// bytes since `firstByte`, the last of them at `lastByte`.
ConnectionFacts running(int id, bool wholeFile, std::uint64_t to, std::uint64_t delivered,
                        Clock::time_point firstByte, Clock::time_point lastByte) {
  ConnectionFacts facts;
  facts.id = id;
  facts.wholeFile = wholeFile;
  facts.joined = !wholeFile;
  facts.receiving = true;
  facts.askedTo = to;
  facts.brought.began = firstByte - milliseconds(1);
  facts.brought.delivered = delivered;
  facts.brought.firstByte = firstByte;
  facts.brought.lastByte = lastByte;
  return facts;
}

PartDealer::Moment at(Clock::time_point now, Connections connections, int nextId,
                      int keptOpen = 0) {
  PartDealer::Moment moment;
  moment.now = now;
  moment.connections = std::move(connections);
  moment.nextId = nextId;
  moment.keptOpen = keptOpen;
  return moment;
}

PartDealer::File shareable(std::uint64_t size, milliseconds roundTrip = milliseconds(0)) {
  PartDealer::File file;
  file.size = size;
  file.rangesServed = true;
  file.roundTrip = roundTrip;
  return file;
}

class PartDealerTest : public ::testing::Test {
 protected:
  // The first connection (id 0) asked for the whole 16 MiB file at t0 and holds `held` bytes
  // of it, brought from t0 + 5 ms on.
  void firstConnectionHolds(std::uint64_t held) {
    dealer_.told(0, shareable(16 * kMiB));
    EXPECT_EQ(dealer_.accept(0, held), held);
  }
  ConnectionFacts first(Clock::time_point now, std::uint64_t held) const {
    return running(0, true, 0, held, t0_ + milliseconds(5), now);
  }
  // Tells `dealer` of a 64 MiB file whose first connection (id 0) brought `alone` bytes in its
  // first 25 ms, deals the others their first parts at t0 + 30 ms and starts the trial with the
  // first byte of the first of them at once. Returns their parts.
  std::vector<PartDealer::Start> startTrial(PartDealer& dealer, std::uint64_t alone) {
    dealer.told(0, shareable(64 * kMiB));
    EXPECT_EQ(dealer.accept(0, alone), alone);
    const Clock::time_point now = t0_ + milliseconds(30);
    const ConnectionFacts first = running(0, true, 0, alone, t0_ + milliseconds(5), now);
    std::vector<PartDealer::Start> parts = dealer.deal(at(now, {first}, 1)).start;
    EXPECT_EQ(parts.size(), 3u);
    if (!parts.empty()) {
      dealer.onFirstByte(running(1, false, parts[0].to, 0, now, now), {first}, now);
    }
    return parts;
  }
  // Deals the first parts at t0 + 20 ms, the first connection holding 1 MiB.
  std::vector<PartDealer::Start> dealFirstParts() {
    firstConnectionHolds(kMiB);
    const Clock::time_point now = t0_ + milliseconds(20);
    return dealer_.deal(at(now, {first(now, kMiB)}, 1)).start;
  }

  TransferSettings settings_;
  PartDealer dealer_{settings_};
  const Clock::time_point t0_ = Clock::time_point() + std::chrono::hours(1);
};

TEST_F(PartDealerTest, AFileNotKnownYetIsAskedForWholeByOneConnection) {
  const PartDealer::Deal deal = dealer_.deal(at(t0_, {}, 7));
  ASSERT_EQ(deal.start.size(), 1u);
  EXPECT_EQ(deal.start[0].id, 7);
  EXPECT_TRUE(deal.start[0].wholeFile);
  EXPECT_EQ(deal.start[0].from, 0u);
  EXPECT_EQ(deal.start[0].to, 0u);
  // While it runs, nothing else starts, whatever the time.
  EXPECT_TRUE(dealer_.deal(at(t0_ + std::chrono::seconds(5), {running(7, true, 0, 0, t0_, t0_)}, 8))
                  .start.empty());
}

// The others join once the first has brought bytes for a moment, each taking a part of what is
// left, in the file's order, each request asking exactly for its part.
TEST_F(PartDealerTest, TheFirstPartsAreLaidOutOnceTheFirstConnectionBringsBytes) {
  firstConnectionHolds(kMiB);
  const Clock::time_point early = t0_ + milliseconds(10);  // 5 ms of its bytes: too soon
  EXPECT_TRUE(dealer_.deal(at(early, {first(early, kMiB)}, 1)).start.empty());

  const Clock::time_point now = t0_ + milliseconds(20);
  const PartDealer::Deal deal = dealer_.deal(at(now, {first(now, kMiB)}, 1));
  // Nothing is hashed: even parts of the 15 MiB left, the first keeping the beginning.
  const std::uint64_t quarter = 15 * kMiB / 4;
  ASSERT_EQ(deal.start.size(), 3u);
  for (std::size_t k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(deal.start[k].id, static_cast<int>(k) + 1);
    EXPECT_FALSE(deal.start[k].wholeFile);
    EXPECT_TRUE(deal.start[k].joined);
    EXPECT_EQ(deal.start[k].from, kMiB + (k + 1) * quarter);
    EXPECT_EQ(deal.start[k].to, k < 2 ? kMiB + (k + 2) * quarter : 0u);
  }
  EXPECT_EQ(dealer_.plan().wantedBy(0)->to, kMiB + quarter);
  EXPECT_TRUE(deal.stop.empty());
}

// A part is shared with an idle connection only when its owner would take longer than twice what
// the request costs: a round trip and a little over a connection kept open, three over a new one.
TEST_F(PartDealerTest, APartIsSplitWhenItOutlastsTheRequest) {
  const std::vector<PartDealer::Start> firsts = dealFirstParts();
  ASSERT_EQ(firsts.size(), 3u);
  const std::uint64_t quarter = firsts[0].to - firsts[0].from;
  // The trial begins against a first connection that brought 100 KiB a second alone, and finds
  // that more connections pay.
  Clock::time_point now = t0_ + milliseconds(30);
  const ConnectionFacts slowAlone =
      running(0, true, 0, 100 * kKiB, now - std::chrono::seconds(1), now);
  dealer_.onFirstByte(running(1, false, firsts[0].to, 0, now, now), {slowAlone}, now);
  // The first finishes its part; connection 1 has 200 KiB left at 10 MiB a second, connections
  // 2 and 3 bring 100 KiB a second, and the last part is the larger one left.
  EXPECT_EQ(dealer_.accept(0, quarter), quarter);
  dealer_.ended(0);
  const std::uint64_t leftOf1 = 200 * kKiB;
  EXPECT_EQ(dealer_.accept(1, quarter - leftOf1), quarter - leftOf1);
  EXPECT_EQ(dealer_.accept(2, 100 * kKiB), 100 * kKiB);
  now += milliseconds(200);
  const auto paced = [&](int id, const PartDealer::Start& part, double bytesPerSecond) {
    return running(id, false, part.to, static_cast<std::uint64_t>(bytesPerSecond / 2),
                   now - milliseconds(500), now);
  };
  const Connections others{paced(1, firsts[0], 10.0 * kMiB), paced(2, firsts[1], 100.0 * kKiB),
                           paced(3, firsts[2], 100.0 * kKiB)};
  const PartDealer::Deal deal = dealer_.deal(at(now, others, 4));
  ASSERT_EQ(deal.start.size(), 1u);
  EXPECT_TRUE(deal.start[0].joined);
  EXPECT_EQ(deal.start[0].from, 16 * kMiB - quarter / 2);  // the far half of the last part
  EXPECT_EQ(deal.start[0].to, 0u);
  EXPECT_EQ(dealer_.plan().wantedBy(3)->to, 16 * kMiB - quarter / 2);

  // Where only 200 KiB are left at about 10 MiB a second, 20 ms: worth a request over a
  // connection kept open, not a new one.
  PartDealer fast{settings_};
  fast.told(0, shareable(16 * kMiB));
  fast.onFirstByte(running(1, false, 0, 0, now, now), {}, now - milliseconds(200));
  ASSERT_EQ(fast.accept(0, 16 * kMiB - leftOf1), 16 * kMiB - leftOf1);
  const Connections one{running(0, true, 0, 16 * kMiB - leftOf1, now - milliseconds(1500), now)};
  EXPECT_TRUE(fast.deal(at(now, one, 5, 0)).start.empty());
  const PartDealer::Deal overOpen = fast.deal(at(now, one, 5, 1));
  ASSERT_EQ(overOpen.start.size(), 1u);
  EXPECT_EQ(overOpen.start[0].from, 16 * kMiB - leftOf1 / 2);
}

// A connection that brought nothing for a second has the rest of its part taken over from where
// it stopped; one that has been quiet for less keeps it.
TEST_F(PartDealerTest, ASilentConnectionsPartIsTakenOverWhereItStopped) {
  for (const int quietMs : {900, 1100}) {
    SCOPED_TRACE(quietMs);
    PartDealer dealer{settings_};
    dealer.told(0, shareable(16 * kMiB));
    ASSERT_EQ(dealer.accept(0, kMiB), kMiB);
    Clock::time_point now = t0_ + milliseconds(20);
    const std::vector<PartDealer::Start> firsts =
        dealer.deal(at(now, {running(0, true, 0, kMiB, t0_ + milliseconds(5), now)}, 1)).start;
    ASSERT_EQ(firsts.size(), 3u);
    dealer.onFirstByte(running(1, false, firsts[0].to, 0, now, now), {}, now);
    // Connection 3 finished its part; connection 2 brought 512 KiB, then went quiet.
    ASSERT_EQ(dealer.accept(3, 16 * kMiB - firsts[2].from), 16 * kMiB - firsts[2].from);
    dealer.ended(3);
    ASSERT_EQ(dealer.accept(2, 512 * kKiB), 512 * kKiB);
    now += milliseconds(2000);
    const Connections connections{
        running(0, true, 0, 2 * kMiB, t0_ + milliseconds(5), now),
        running(1, false, firsts[0].to, kMiB, now - milliseconds(1900), now),
        running(2, false, firsts[1].to, 512 * kKiB, now - milliseconds(1900),
                now - milliseconds(quietMs))};
    const PartDealer::Deal deal = dealer.deal(at(now, connections, 4));
    ASSERT_EQ(deal.start.size(), 1u);
    const std::uint64_t stopped = firsts[1].from + 512 * kKiB;
    if (quietMs > 1000) {
      EXPECT_EQ(deal.start[0].from, stopped);
      EXPECT_EQ(deal.start[0].to, firsts[1].to);
      EXPECT_EQ(dealer.plan().wantedBy(2)->to, stopped);  // it keeps what it brought
    } else {
      EXPECT_NE(deal.start[0].from, stopped);  // a split of the largest part instead
      EXPECT_EQ(dealer.plan().wantedBy(2)->to, firsts[1].to);
    }
  }
}

// A host that serves one connection at a time refuses the others: their parts go back to the
// connection whose answer brings them anyway, and no more are started.
TEST_F(PartDealerTest, AHostThatRefusesExtraConnectionsIsLeftToThoseItServes) {
  const std::vector<PartDealer::Start> firsts = dealFirstParts();
  ASSERT_EQ(firsts.size(), 3u);
  const Clock::time_point now = t0_ + milliseconds(60);
  const auto joiner = [&](int id, const PartDealer::Start& part) {
    ConnectionFacts facts = running(id, false, part.to, 0, now, now);
    facts.receiving = false;  // its answer has not come
    return facts;
  };
  // The last joiner is refused while the one before it has no answer either: nobody brings its
  // part yet. Then the others: every part goes back to the first, whose answer runs to the end.
  dealer_.refused(3, {first(now, kMiB), joiner(1, firsts[0]), joiner(2, firsts[1])});
  EXPECT_EQ(dealer_.maxConnections(), 1);
  dealer_.refused(2, {first(now, kMiB), joiner(1, firsts[0])});
  dealer_.refused(1, {first(now, kMiB)});
  EXPECT_EQ(dealer_.plan().wantedBy(0)->to, 16 * kMiB);
  EXPECT_TRUE(dealer_.deal(at(now + milliseconds(500), {first(now, kMiB)}, 4)).start.empty());

  // Two of four working: two stay, and what a refused one leaves and nobody brings is dealt to
  // the next that may run.
  PartDealer two{settings_};
  two.told(0, shareable(16 * kMiB));
  ASSERT_EQ(two.accept(0, kMiB), kMiB);
  const std::vector<PartDealer::Start> parts =
      two.deal(at(t0_ + milliseconds(20), {first(t0_ + milliseconds(20), kMiB)}, 1)).start;
  ASSERT_EQ(parts.size(), 3u);
  ConnectionFacts second = running(1, false, parts[0].to, 10 * kKiB, now, now);
  two.refused(3, {first(now, kMiB), second, joiner(2, parts[1])});
  EXPECT_EQ(two.maxConnections(), 2);
}

// After a file that missed its published digest, it comes again from byte 0 over one connection,
// however large it is and however well the host serves ranges.
TEST_F(PartDealerTest, AfterAMismatchOneConnectionFetchesTheWholeFile) {
  ASSERT_EQ(dealFirstParts().size(), 3u);
  dealer_.restart(true);
  EXPECT_EQ(dealer_.plan().held(), 0u);
  const PartDealer::Deal again = dealer_.deal(at(t0_ + milliseconds(100), {}, 4));
  ASSERT_EQ(again.start.size(), 1u);
  EXPECT_TRUE(again.start[0].wholeFile);
  dealer_.told(4, shareable(64 * kMiB));
  const Clock::time_point later = t0_ + std::chrono::seconds(2);
  EXPECT_TRUE(
      dealer_
          .deal(
              at(later, {running(4, true, 0, 8 * kMiB, later - std::chrono::seconds(1), later)}, 5))
          .start.empty());
  EXPECT_EQ(dealer_.maxConnections(), 1);
}

// The trial of the connections against the first one alone: where together they do not bring
// twice what it brought, the others stop and their parts wait for it.
TEST_F(PartDealerTest, WhereMoreConnectionsDoNotPayAllButTheFirstStop) {
  for (const bool pays : {false, true}) {
    SCOPED_TRACE(pays);
    PartDealer dealer{settings_};
    // 100 KiB in 25 ms: 4 MiB a second alone.
    const std::vector<PartDealer::Start> parts = startTrial(dealer, 100 * kKiB);
    ASSERT_EQ(parts.size(), 3u);
    Clock::time_point now = t0_ + milliseconds(30);
    // In the 150 ms of the trial: 6 MiB a second together, or 12; each of the others brings in its
    // first 25 ms a sixth of it, less than the first alone, or about as much.
    const std::uint64_t each = pays ? 450 * kKiB : 225 * kKiB;
    Connections early{running(0, true, 0, 100 * kKiB, t0_ + milliseconds(5), now)};
    for (int id = 1; id < 4; ++id) {
      early.push_back(running(id, false, parts[id - 1].to, each / 6, now, now + milliseconds(25)));
    }
    EXPECT_TRUE(dealer.deal(at(now + milliseconds(25), early, 4)).stop.empty());
    for (int id = 0; id < 4; ++id) ASSERT_EQ(dealer.accept(id, each), each);
    now += milliseconds(150);
    Connections all{running(0, true, 0, 100 * kKiB + each, t0_ + milliseconds(5), now)};
    for (int id = 1; id < 4; ++id) {
      all.push_back(running(id, false, parts[id - 1].to, each, now - milliseconds(150), now));
    }
    const PartDealer::Deal deal = dealer.deal(at(now, all, 4));
    EXPECT_TRUE(deal.start.empty());
    if (pays) {
      EXPECT_TRUE(deal.stop.empty());
      EXPECT_EQ(dealer.maxConnections(), 4);
      continue;
    }
    EXPECT_EQ(deal.stop, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(dealer.maxConnections(), 1);
    EXPECT_FALSE(dealer.plan().wantedBy(1));
    // The stopped parts are the first connection's to bring; no other is started for them.
    EXPECT_TRUE(dealer.deal(at(now + milliseconds(10), {all[0]}, 4)).start.empty());
  }
}

// One connection gone on alone is tried against more again a second and a half later: the others
// take the parts stopped at the first trial, each asking for no more than two trials' worth at the
// pace of the one. Whatever the retrial finds, the one that was alone goes on; where more do not
// pay, the others run out what they asked for, and no more start.
TEST_F(PartDealerTest, OneConnectionAloneIsTriedAgainstMoreLater) {
  for (const bool pays : {true, false}) {
    SCOPED_TRACE(pays);
    PartDealer dealer{settings_};
    // 600 KiB in 25 ms alone, and the others bring little: one is all.
    const std::vector<PartDealer::Start> firsts = startTrial(dealer, 600 * kKiB);
    ASSERT_EQ(firsts.size(), 3u);
    Clock::time_point now = t0_ + milliseconds(180);
    Connections all{running(0, true, 0, 700 * kKiB, t0_ + milliseconds(5), now)};
    for (int id = 1; id < 4; ++id) {
      all.push_back(running(id, false, firsts[id - 1].to, 10 * kKiB, now - milliseconds(150), now));
    }
    ASSERT_EQ(dealer.accept(0, 100 * kKiB), 100 * kKiB);
    ASSERT_EQ(dealer.deal(at(now, all, 4)).stop, (std::vector<int>{1, 2, 3}));

    // A second and a half alone at 1 MiB/s, 62 MiB to go: three more start, on the parts stopped.
    ASSERT_EQ(dealer.accept(0, 1536 * kKiB), 1536 * kKiB);
    now += milliseconds(1500);
    const ConnectionFacts lone = running(0, true, 0, 2236 * kKiB, t0_ + milliseconds(5), now);
    EXPECT_TRUE(dealer.deal(at(now - milliseconds(100), {lone}, 4)).start.empty());
    const std::vector<PartDealer::Start> again = dealer.deal(at(now, {lone}, 4)).start;
    ASSERT_EQ(again.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(again[k].from, firsts[k].from);
      EXPECT_NEAR(static_cast<double>(again[k].to - again[k].from), 0.3 * kMiB, 1.0);
    }
    // Measured from the first byte of the first of them, against the 1 MiB/s of the one alone.
    now += milliseconds(20);
    dealer.onFirstByte(running(4, false, again[0].to, 0, now, now), {lone}, now);
    const std::uint64_t each = pays ? 256 * kKiB : 20 * kKiB;
    for (int id = 4; id < 7; ++id) ASSERT_EQ(dealer.accept(id, each), each);
    now += milliseconds(150);
    Connections four{running(0, true, 0, 2300 * kKiB, t0_ + milliseconds(5), now)};
    for (int id = 4; id < 7; ++id) {
      four.push_back(running(id, false, again[id - 4].to, each, now - milliseconds(150), now));
    }
    const PartDealer::Deal deal = dealer.deal(at(now, four, 7));
    EXPECT_TRUE(deal.stop.empty());
    EXPECT_TRUE(deal.start.empty());
    EXPECT_EQ(dealer.maxConnections(), pays ? 4 : 1);
    // The first of them has brought what it asked for: it asks for the rest of its part when more
    // pay, and nothing starts when they do not.
    ASSERT_EQ(dealer.accept(4, again[0].to - again[0].from - each),
              again[0].to - again[0].from - each);
    dealer.ended(4);
    four.erase(four.begin() + 1);
    const std::vector<PartDealer::Start> rest = dealer.deal(at(now, four, 7)).start;
    if (!pays) {
      EXPECT_TRUE(rest.empty());
      continue;
    }
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].from, again[0].to);
    EXPECT_EQ(rest[0].to, firsts[0].to);
  }
}

TEST_F(PartDealerTest, NothingStartsWhileARetryWaits) {
  dealer_.holdUntil(t0_ + std::chrono::seconds(2));
  dealer_.holdUntil(t0_ + std::chrono::seconds(1));  // a shorter wait does not cut it short
  EXPECT_TRUE(dealer_.holding(t0_ + std::chrono::seconds(1)));
  EXPECT_EQ(dealer_.holdLeft(t0_ + milliseconds(1500)), milliseconds(500));
  EXPECT_TRUE(dealer_.deal(at(t0_ + milliseconds(1999), {}, 0)).start.empty());
  EXPECT_EQ(dealer_.deal(at(t0_ + std::chrono::seconds(2), {}, 0)).start.size(), 1u);
  EXPECT_EQ(dealer_.holdLeft(t0_ + std::chrono::seconds(3)), Clock::duration::zero());
}

// A download that takes most of the file from elsewhere starts from the regions it wants, each a
// range request, and may want more while it runs.
TEST_F(PartDealerTest, PartsAlreadyPlannedAreDealtWithoutAWholeFileRequest) {
  const std::vector<Region> wanted{
      {0, kMiB}, {10 * kMiB, 14 * kMiB}, {50 * kMiB, 52 * kMiB}, {90 * kMiB, 100 * kMiB}};
  dealer_.planned(shareable(100 * kMiB), wanted);
  EXPECT_EQ(dealer_.plan().held(), 83 * kMiB);
  EXPECT_EQ(dealer_.plan().heldPrefix(), 0u);
  const PartDealer::Deal deal = dealer_.deal(at(t0_, {}, 0));
  // In the file's order, each asked for exactly.
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected{
      {0, kMiB}, {10 * kMiB, 14 * kMiB}, {50 * kMiB, 52 * kMiB}, {90 * kMiB, 0}};
  ASSERT_EQ(deal.start.size(), expected.size());
  Connections connections;
  for (std::size_t k = 0; k < expected.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_FALSE(deal.start[k].wholeFile);
    EXPECT_FALSE(deal.start[k].joined);
    EXPECT_EQ(deal.start[k].from, expected[k].first);
    EXPECT_EQ(deal.start[k].to, expected[k].second);
    connections.push_back(running(deal.start[k].id, false, deal.start[k].to, 0, t0_, t0_));
  }
  // A region found to be needed on the way is dealt to the next connection free.
  dealer_.want(Region{20 * kMiB, 21 * kMiB});
  EXPECT_EQ(dealer_.plan().held(), 82 * kMiB);
  const int smallest = deal.start[0].id;
  ASSERT_EQ(dealer_.accept(smallest, kMiB), kMiB);
  dealer_.ended(smallest);
  connections.erase(connections.begin());
  const PartDealer::Deal next = dealer_.deal(at(t0_ + milliseconds(50), connections, 4));
  ASSERT_EQ(next.start.size(), 1u);
  EXPECT_EQ(next.start[0].from, 20 * kMiB);
  EXPECT_EQ(next.start[0].to, 21 * kMiB);
}

}  // namespace
}  // namespace tollivane::download
