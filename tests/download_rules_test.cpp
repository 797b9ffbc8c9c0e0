// The download's rules on their own, with no network: how an answer's head is read and what it
// means for the file, what the end of a connection means, when a failed attempt is tried again,
// and how the file's parts are shared among connections.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "updater/download/range_plan.h"
#include "updater/download/response_head.h"
#include "updater/download/retry_policy.h"
#include "updater/download/share_policy.h"
#include "updater/download/verdicts.h"

namespace tollivane::download {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ResponseHeadTest, ReadsWhatJudgesTheBody) {
  ResponseHead head;
  for (const char* line : {"HTTP/1.1 302 Found\r\n", "Location: /elsewhere\r\n", "\r\n",
                           "HTTP/1.1 206 Partial Content\r\n", "content-length: 100\r\n",
                           "Content-Range: bytes 100-199/5000\r\n", "ETag: \"abc\"\r\n",
                           "Accept-Ranges: none, bytes\r\n", "Retry-After: 7\r\n", "\r\n"}) {
    head.addLine(line);
  }
  EXPECT_TRUE(head.complete);
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.contentLength, 100u);
  EXPECT_TRUE(head.acceptsByteRanges);
  EXPECT_TRUE(head.isFramed());
  EXPECT_EQ(head.validator(), "\"abc\"");
  ASSERT_TRUE(head.contentRange);
  EXPECT_EQ(head.contentRange->first, 100u);
  EXPECT_EQ(head.contentRange->total, 5000u);
  EXPECT_EQ(head.retryAfter, "7");

  ResponseHead weak;
  for (const char* line :
       {"HTTP/1.1 200 OK", "ETag: W/\"abc\"", "Last-Modified: Tue, 15 Dec 2026 06:00:00 GMT",
        "Transfer-Encoding: chunked"}) {
    weak.addLine(line);
  }
  EXPECT_FALSE(weak.complete);
  EXPECT_TRUE(weak.isFramed());
  // A weak tag proves nothing about the bytes; the date is the better validator.
  EXPECT_EQ(weak.validator(), "Tue, 15 Dec 2026 06:00:00 GMT");
}

TEST(ResponseHeadTest, ContentRangesAndRetryAftersThatCannotBeTrustedAreNotRead) {
  const struct {
    const char* value;
    bool readable;
  } ranges[] = {
      {"bytes 0-99/100", true},  {"bytes 5-5/6", true},
      {"bytes 0-99/*", true},    {"bytes 0-100/100", false},
      {"bytes 10-9/100", false}, {"bytes */100", false},
      {"items 0-9/10", false},   {"bytes 0-99/99999999999999999999999", false},
      {"bytes -5-9/100", false},
  };
  for (const auto& c : ranges)
    EXPECT_EQ(parseContentRange(c.value).has_value(), c.readable) << c.value;

  const long long now = 1'800'000'000;  // 2027-01-15 08:00:00 UTC
  EXPECT_EQ(parseRetryAfter("120", now), 120);
  EXPECT_EQ(parseRetryAfter("Fri, 15 Jan 2027 08:00:30 GMT", now), 30);
  EXPECT_EQ(parseRetryAfter("Fri, 15 Jan 2027 07:00:00 GMT", now), 0);
  EXPECT_FALSE(parseRetryAfter("soon", now));
  EXPECT_FALSE(parseRetryAfter("", now));
  EXPECT_FALSE(parseRetryAfter("-3", now));
}

// Where a redirection leads is needed before libcurl follows it, to send the connection on through
// that host's own proxy.
TEST(ResponseHeadTest, ARedirectionLeadsWhereLibcurlWouldFollowIt) {
  const struct {
    const char* status;
    const char* location;
    const char* from;
    const char* leadsTo;
  } cases[] = {
      {"302", "https://objects.example.com/x?sig=1", "https://github.com/a/b",
       "https://objects.example.com/x?sig=1"},
      {"301", "/c/d", "https://github.com/a/b", "https://github.com/c/d"},
      {"307", "d", "https://GitHub.com:8443/a/b", "https://GitHub.com:8443/a/d"},
      {"308", "https://elsewhere.example/", "https://github.com/", "https://elsewhere.example/"},
      {"303", "//cdn.example/x", "https://github.com/a", "https://cdn.example/x"},
      {"300", "/c/d", "https://github.com/a/b", ""},  // libcurl does not follow these
      {"304", "/c/d", "https://github.com/a/b", ""},
      {"302", "", "https://github.com/a/b", ""},
      {"200", "/c/d", "https://github.com/a/b", ""},
  };
  for (const auto& c : cases) {
    ResponseHead head;
    for (const std::string& line : {std::string("HTTP/1.1 ") + c.status + " X",
                                    std::string("Location: ") + c.location, std::string()}) {
      head.addLine(line);
    }
    EXPECT_EQ(head.leadsTo(c.from), c.leadsTo) << c.status << " " << c.location;
  }
}

class RetryBudgetTest : public ::testing::Test {
 protected:
  RetryDecision fail(bool stalled = false, std::uint64_t newBytes = 0,
                     std::optional<long long> retryAfter = std::nullopt) {
    const FailedAttempt attempt{now_, newBytes, stalled, retryAfter};
    now_ += seconds(1);
    const RetryDecision decision = budget_.afterFailure(attempt, now_);
    now_ += decision.wait;
    return decision;
  }

  std::chrono::steady_clock::time_point now_{};
  RetryBudget budget_;
};

TEST_F(RetryBudgetTest, FiveFruitlessRetriesWithDoublingWaitsAndThenNoMore) {
  for (const int expected : {1000, 2000, 4000, 8000, 16000}) {
    const RetryDecision decision = fail();
    ASSERT_TRUE(decision.retry);
    EXPECT_EQ(decision.wait, milliseconds(expected));
    EXPECT_EQ(decision.attempts, 6);
  }
  EXPECT_FALSE(fail().retry);
}

TEST_F(RetryBudgetTest, ProgressStartsTheCountAgainButATrickleDoesNot) {
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(fail().retry);
    const RetryDecision fruitful = fail(false, 2 * 1024 * 1024);  // a link that drops now and then
    ASSERT_TRUE(fruitful.retry);
    EXPECT_EQ(fruitful.attempt, 0);
  }
  for (int retry = 0; retry < 5; ++retry) ASSERT_TRUE(fail(false, 1000).retry);
  EXPECT_FALSE(fail(false, 1000).retry);
}

TEST_F(RetryBudgetTest, AHostSilentThreeTimesRunningIsNotComingBack) {
  EXPECT_TRUE(fail(true).retry);
  EXPECT_TRUE(fail().retry);  // a quick failure between does not excuse the silences
  EXPECT_TRUE(fail(true).retry);
  EXPECT_FALSE(fail(true).retry);
}

TEST_F(RetryBudgetTest, RetryAfterIsHonouredWithinItsCapAndTheStreaksTime) {
  EXPECT_EQ(fail(false, 0, 3).wait, seconds(3));
  EXPECT_EQ(fail(false, 0, 600).wait, seconds(60));
  EXPECT_EQ(fail(false, 0, 60).wait, seconds(60));
  // Past about two and a half minutes of fruitless trying, no further try starts.
  EXPECT_FALSE(fail(false, 0, 60).retry);
}

// A Retry-After shorter than the back-off, 0 above all, does not hurry the next try.
TEST_F(RetryBudgetTest, RetryAfterNeverShortensTheBackOff) {
  for (const int expected : {1000, 2000, 4000, 8000, 16000}) {
    const RetryDecision decision = fail(false, 0, expected == 8000 ? 3 : 0);
    ASSERT_TRUE(decision.retry);
    EXPECT_EQ(decision.wait, milliseconds(expected));
  }
  EXPECT_FALSE(fail(false, 0, 0).retry);
  // After progress, the server's word is all there is to wait for.
  EXPECT_EQ(fail(false, 2 * 1024 * 1024, 0).wait, milliseconds(0));
}

TEST_F(RetryBudgetTest, OnlyBytesNeverHeldBeforeAreNew) {
  EXPECT_EQ(budget_.newlyHeld(1000), 1000u);
  EXPECT_EQ(budget_.newlyHeld(1500), 500u);
  EXPECT_EQ(budget_.newlyHeld(0), 0u);  // started again from byte 0
  EXPECT_EQ(budget_.newlyHeld(1200), 0u);
  EXPECT_EQ(budget_.newlyHeld(1600), 100u);
}

// A download that takes most of the file from elsewhere wants only some regions; the rest is held
// from the start, and more may be wanted while it runs.
TEST(RangePlanTest, AFileCanBeginWithOnlySomeRegionsWanted) {
  RangePlan plan;
  // Out of order and past the end: cut to what fits.
  plan.reset(1000, {{100, 200}, {150, 350}, {50, 60}, {900, 1200}});
  EXPECT_EQ(plan.held(), 1000u - 100 - 150 - 100);
  EXPECT_EQ(plan.heldPrefix(), 100u);
  EXPECT_FALSE(plan.complete());
  // The regions are given in the file's order, not the largest first: the bytes held grow from
  // the beginning, and the digest follows them.
  const auto first = plan.assign(0, false, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->from, 100u);
  EXPECT_EQ(first->to, 200u);
  const auto cut = plan.assign(1, false, 0);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->from, 200u);  // {150, 350} cut to what follows {100, 200}
  EXPECT_EQ(cut->to, 350u);
  ASSERT_TRUE(plan.assign(2, false, 0));
  EXPECT_FALSE(plan.assign(3, false, 0));  // no more is wanted, and a split was not allowed
  EXPECT_EQ(plan.accept(0, 500), 100u);    // it stops where the held bytes begin
  EXPECT_EQ(plan.accept(1, 500), 150u);
  EXPECT_EQ(plan.accept(2, 100), 100u);
  EXPECT_TRUE(plan.complete());

  // Bytes held are wanted again; an owner whose held bytes they were keeps what it still wants.
  plan.want({980, 1000});
  plan.want({250, 260});
  EXPECT_EQ(plan.held(), 970u);
  EXPECT_EQ(plan.heldPrefix(), 250u);
  EXPECT_EQ(plan.wantedBy(1)->from, 350u);
  EXPECT_EQ(plan.wantedBy(1)->to, 350u);
  const auto again = plan.assign(3, false, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->from, 250u);
  EXPECT_EQ(again->to, 260u);
  const auto last = plan.assign(4, false, 0);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->from, 980u);
  EXPECT_EQ(last->to, 1000u);
  plan.want({255, 258});  // already wanted: nothing changes
  EXPECT_EQ(plan.held(), 970u);

  RangePlan nothing;
  nothing.reset(1000, {});
  EXPECT_TRUE(nothing.complete());
  EXPECT_EQ(nothing.held(), 1000u);
  EXPECT_EQ(nothing.heldPrefix(), 1000u);
}

TEST(RangePlanTest, JoiningConnectionsTakeTheFarHalfOfTheLargestPart) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  RangePlan plan;
  plan.reset(16 * kMiB);
  const auto first = plan.assign(0, false, 0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->to, 16 * kMiB);
  EXPECT_FALSE(first->split);
  EXPECT_EQ(plan.accept(0, 2 * kMiB), 2 * kMiB);

  const auto second = plan.assign(1, true, kMiB);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->split);
  EXPECT_EQ(second->from, 9 * kMiB);  // the far half of the 14 MiB still wanted
  EXPECT_EQ(second->to, 16 * kMiB);
  // Both parts want 7 MiB now: the earlier one is split.
  const auto third = plan.assign(2, true, kMiB);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->from, 5 * kMiB + kMiB / 2);
  EXPECT_EQ(third->to, 9 * kMiB);

  // The first connection stops where the third one's part begins.
  EXPECT_EQ(plan.accept(0, 8 * kMiB), 3 * kMiB + kMiB / 2);
  EXPECT_EQ(plan.heldPrefix(), 5 * kMiB + kMiB / 2);
  // A connection that fails leaves its part to whoever comes next, before any split.
  EXPECT_EQ(plan.accept(1, kMiB), kMiB);
  plan.release(1);
  const auto retry = plan.assign(3, true, kMiB);
  ASSERT_TRUE(retry);
  EXPECT_FALSE(retry->split);
  EXPECT_EQ(retry->from, 10 * kMiB);
  EXPECT_EQ(retry->to, 16 * kMiB);
  EXPECT_EQ(plan.held(), 6 * kMiB + kMiB / 2);
  EXPECT_FALSE(plan.complete());
}

TEST(RangePlanTest, ASplitMayLeaveTheOwnerLessThanHalf) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    double share;
    std::uint64_t from;  // where the joining connection's part begins, of 16 MiB
  };
  const Case cases[] = {
      {0.5, 8 * kMiB},
      {0.75, 4 * kMiB},
      {0.25, 8 * kMiB},          // never less than half
      {1.0, 1},                  // never the whole: the owner keeps a byte
      {std::nan(""), 8 * kMiB},  // nothing to go by: half
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share);
    RangePlan plan;
    plan.reset(16 * kMiB);
    ASSERT_TRUE(plan.assign(0, false, 0));
    int asked = -1;
    const auto part = plan.assign(1, true, kMiB, nullptr, [&](int owner) {
      asked = owner;
      return c.share;
    });
    ASSERT_TRUE(part);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(part->from, c.from);
    EXPECT_EQ(part->to, 16 * kMiB);
  }
}

TEST(RangePlanTest, AJoiningConnectionCanBeGivenThePartFromAnOffset) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  RangePlan plan;
  plan.reset(16 * kMiB);
  ASSERT_TRUE(plan.assign(0, false, 0));
  EXPECT_EQ(plan.accept(0, kMiB), kMiB);
  const auto last = plan.splitAt(1, 12 * kMiB);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->from, 12 * kMiB);
  EXPECT_EQ(last->to, 16 * kMiB);
  EXPECT_TRUE(last->split);
  const auto middle = plan.splitAt(2, 8 * kMiB);  // the first connection's part is split again
  ASSERT_TRUE(middle);
  EXPECT_EQ(middle->from, 8 * kMiB);
  EXPECT_EQ(middle->to, 12 * kMiB);
  EXPECT_FALSE(plan.splitAt(3, kMiB / 2));   // already held
  EXPECT_FALSE(plan.splitAt(3, kMiB));       // the very next byte: the owner would keep nothing
  EXPECT_FALSE(plan.splitAt(3, 16 * kMiB));  // past the end
  EXPECT_FALSE(plan.splitAt(3, 12 * kMiB));  // where a part begins already
  EXPECT_EQ(plan.accept(0, 16 * kMiB), 7 * kMiB);  // the first stops where the middle begins
}

TEST(RangePlanTest, PartsSmallerThanTheLeastHalfAreNotSplit) {
  RangePlan plan;
  plan.reset(3 * 1024 * 1024 - 1);
  ASSERT_TRUE(plan.assign(0, false, 0));
  EXPECT_TRUE(plan.assign(1, true, 1024 * 1024));
  EXPECT_FALSE(plan.assign(2, true, 1024 * 1024));

  // A part its owner is about to finish is not worth a new connection.
  RangePlan fast;
  fast.reset(64 * 1024 * 1024);
  ASSERT_TRUE(fast.assign(0, false, 0));
  EXPECT_FALSE(fast.assign(1, true, 1024 * 1024, [](int, std::uint64_t) { return false; }));
  EXPECT_TRUE(fast.assign(1, true, 1024 * 1024, [](int owner, std::uint64_t wanted) {
    return owner == 0 && wanted == 64u * 1024 * 1024;
  }));

  RangePlan empty;
  empty.reset(0);
  EXPECT_TRUE(empty.complete());
  EXPECT_FALSE(empty.assign(0, true, 1));

  RangePlan unknown;
  unknown.reset(RangePlan::kUnknownSize);
  ASSERT_TRUE(unknown.assign(0, true, 1));
  EXPECT_FALSE(unknown.assign(1, true, 1));  // a size not known cannot be shared
  EXPECT_EQ(unknown.accept(0, 500), 500u);
  unknown.endAt(0);
  EXPECT_EQ(unknown.size(), 500u);
  EXPECT_TRUE(unknown.complete());
}

TEST(RangePlanTest, PartsRefusedToAJoiningConnectionGoBackToTheConnectionBringingThem) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  RangePlan plan;
  plan.reset(16 * kMiB);
  ASSERT_TRUE(plan.assign(0, false, 0));
  EXPECT_EQ(plan.accept(0, kMiB), kMiB);
  ASSERT_TRUE(plan.assign(1, true, kMiB));  // 8.5 to 16 MiB
  ASSERT_TRUE(plan.assign(2, true, kMiB));  // the far half of the larger: 12.25 to 16 MiB
  const auto reachesTheEnd = [](int owner, std::uint64_t) { return owner == 0; };

  // Refused while its neighbour before it is itself only starting: nobody brings it yet.
  plan.giveBack(2, reachesTheEnd);
  // Refused in turn: both parts go back to connection 0, whose answer runs to the end.
  plan.giveBack(1, reachesTheEnd);
  EXPECT_EQ(plan.wantedBy(0)->to, 16 * kMiB);
  EXPECT_FALSE(plan.assign(3, false, 0));  // nothing is left to anyone else
  EXPECT_EQ(plan.accept(0, 15 * kMiB), 15 * kMiB);
  EXPECT_TRUE(plan.complete());

  // An owner whose request ends earlier keeps only its own part.
  RangePlan bounded;
  bounded.reset(16 * kMiB);
  ASSERT_TRUE(bounded.assign(0, false, 0));
  ASSERT_TRUE(bounded.assign(1, true, kMiB));
  bounded.giveBack(1, [](int, std::uint64_t end) { return end <= 8 * kMiB; });
  EXPECT_EQ(bounded.wantedBy(0)->to, 8 * kMiB);
  const auto left = bounded.assign(2, false, 0);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->from, 8 * kMiB);
}

// Builds a head from its lines, as libcurl hands them over.
ResponseHead headOf(std::initializer_list<std::string> lines) {
  ResponseHead head;
  for (const std::string& line : lines) head.addLine(line + "\r\n");
  head.addLine("\r\n");
  return head;
}

TEST(VerdictsTest, OnlyAFramed200IsTheWholeFile) {
  EXPECT_EQ(judgeWholeHead(headOf({"HTTP/1.1 200 OK", "Content-Length: 9"})), HeadVerdict::kAccept);
  EXPECT_EQ(judgeWholeHead(headOf({"HTTP/1.1 200 OK", "Transfer-Encoding: chunked"})),
            HeadVerdict::kAccept);
  EXPECT_EQ(judgeWholeHead(headOf({"HTTP/1.1 200 OK"})), HeadVerdict::kRefuse);
  EXPECT_EQ(judgeWholeHead(headOf({"HTTP/1.1 204 No Content"})), HeadVerdict::kRefuse);
  EXPECT_EQ(judgeWholeHead(headOf(
                {"HTTP/1.1 206 Partial", "Content-Length: 9", "Content-Range: bytes 0-8/9"})),
            HeadVerdict::kRefuse);
}

// A range is written beside what is held only when the answer is of the same file: never splice.
TEST(VerdictsTest, ARangeAnswerIsTakenOnlyWhenItNamesTheHeldFile) {
  FileIdentity tagged;
  tagged.size = 5000;
  tagged.etag = "\"a\"";
  tagged.lastModified = "Mon, 14 Dec 2026 10:00:00 GMT";
  FileIdentity dated = tagged;
  dated.etag.clear();
  FileIdentity weak = tagged;
  weak.etag = "W/\"a\"";
  const std::string range = "Content-Range: bytes 100-4999/5000";
  const struct {
    const char* name;
    ResponseHead head;
    const FileIdentity& held;
    HeadVerdict expected;
  } cases[] = {
      {"same ETag", headOf({"HTTP/1.1 206 P", range, "ETag: \"a\""}), tagged, HeadVerdict::kAccept},
      {"a shorter piece", headOf({"HTTP/1.1 206 P", "Content-Range: bytes 100-199/5000"}), tagged,
       HeadVerdict::kAccept},
      {"no validator at all", headOf({"HTTP/1.1 206 P", range}), tagged, HeadVerdict::kAccept},
      {"another ETag: a rebuild", headOf({"HTTP/1.1 206 P", range, "ETag: \"b\""}), tagged,
       HeadVerdict::kStartAgain},
      {"a weak form of it", headOf({"HTTP/1.1 206 P", range, "ETag: W/\"a\""}), tagged,
       HeadVerdict::kStartAgain},
      {"ETag held, date differs", headOf({"HTTP/1.1 206 P", range, "Last-Modified: Tue"}), tagged,
       HeadVerdict::kAccept},
      {"same date", headOf({"HTTP/1.1 206 P", range, "Last-Modified: " + dated.lastModified}),
       dated, HeadVerdict::kAccept},
      {"another date", headOf({"HTTP/1.1 206 P", range, "Last-Modified: Tue"}), dated,
       HeadVerdict::kStartAgain},
      {"an ETag where the file had none", headOf({"HTTP/1.1 206 P", range, "ETag: \"a\""}), dated,
       HeadVerdict::kStartAgain},
      {"the same weak ETag", headOf({"HTTP/1.1 206 P", range, "ETag: W/\"a\""}), weak,
       HeadVerdict::kAccept},
      {"starts elsewhere", headOf({"HTTP/1.1 206 P", "Content-Range: bytes 101-4999/5000"}), tagged,
       HeadVerdict::kStartAgain},
      {"another size", headOf({"HTTP/1.1 206 P", "Content-Range: bytes 100-4998/4999"}), tagged,
       HeadVerdict::kStartAgain},
      {"size not told", headOf({"HTTP/1.1 206 P", "Content-Range: bytes 100-4999/*"}), tagged,
       HeadVerdict::kStartAgain},
      {"no range", headOf({"HTTP/1.1 206 P", "ETag: \"a\""}), tagged, HeadVerdict::kStartAgain},
      {"the whole file", headOf({"HTTP/1.1 200 OK", "Content-Length: 5000"}), tagged,
       HeadVerdict::kStartAgain},
      {"no content", headOf({"HTTP/1.1 204 No"}), tagged, HeadVerdict::kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judgeRangeHead(c.head, c.held, 100), c.expected) << c.name;
  }
}

// An update's first request holds nothing yet: its answer is the tail of the published build
// only with a validator every later range can be held to; the whole build goes on as a whole
// download; anything else leaves the build to be downloaded whole.
TEST(VerdictsTest, AnUpdatesFirstAnswerMustNameTheBuildItsRecordDescribes) {
  const std::string range = "Content-Range: bytes 4000-4999/5000";
  const struct {
    const char* name;
    ResponseHead head;
    TailVerdict expected;
  } cases[] = {
      {"ETag", headOf({"HTTP/1.1 206 P", range, "ETag: \"a\""}), TailVerdict::kTail},
      {"date", headOf({"HTTP/1.1 206 P", range, "Last-Modified: Tue"}), TailVerdict::kTail},
      {"a shorter piece",
       headOf({"HTTP/1.1 206 P", "Content-Range: bytes 4000-4499/5000", "ETag: \"a\""}),
       TailVerdict::kTail},
      {"no validator", headOf({"HTTP/1.1 206 P", range}), TailVerdict::kNoUpdate},
      {"a weak ETag alone", headOf({"HTTP/1.1 206 P", range, "ETag: W/\"a\""}),
       TailVerdict::kNoUpdate},
      {"another size than published",
       headOf({"HTTP/1.1 206 P", "Content-Range: bytes 4000-5999/6000", "ETag: \"a\""}),
       TailVerdict::kNoUpdate},
      {"size not told",
       headOf({"HTTP/1.1 206 P", "Content-Range: bytes 4000-4999/*", "ETag: \"a\""}),
       TailVerdict::kNoUpdate},
      {"starts elsewhere",
       headOf({"HTTP/1.1 206 P", "Content-Range: bytes 0-4999/5000", "ETag: \"a\""}),
       TailVerdict::kNoUpdate},
      {"the whole build", headOf({"HTTP/1.1 200 OK", "Content-Length: 5000"}), TailVerdict::kWhole},
      {"an unframed 200", headOf({"HTTP/1.1 200 OK"}), TailVerdict::kRefuse},
      {"no content", headOf({"HTTP/1.1 204 No"}), TailVerdict::kRefuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judgeTailHead(c.head, 4000, 5000), c.expected) << c.name;
  }
}

TEST(VerdictsTest, TheEndOfAConnectionDecidesWhatFollows) {
  const auto facts = [](CURLcode code, long status = 0) {
    EndFacts made;
    made.code = code;
    made.httpStatus = status;
    made.wanted = 1000;  // its part is not done
    return made;
  };
  const auto with = [](EndFacts made, auto change) {
    change(made);
    return made;
  };
  const EndFacts bodyDone = with(facts(CURLE_OK, 206), [](EndFacts& f) { f.accepted = true; });
  const EndFacts httpError = facts(CURLE_HTTP_RETURNED_ERROR);
  const auto status = [&](long code, bool others = false, bool viaRelease = true) {
    return with(httpError, [&](EndFacts& f) {
      f.httpStatus = code;
      f.othersReceiving = others;
      f.viaRelease = viaRelease;
    });
  };
  const struct {
    const char* name;
    EndFacts facts;
    EndAction action;
    TransferStatus status;
  } cases[] = {
      {"its part done", with(bodyDone, [](EndFacts& f) { f.wanted = 0; }), EndAction::kPartDone,
       TransferStatus::kFailed},
      {"a truthful short piece", with(bodyDone, [](EndFacts& f) { f.endedWhereDeclared = true; }),
       EndAction::kNextPiece, TransferStatus::kFailed},
      {"ended before what it declared", bodyDone, EndAction::kRetry, TransferStatus::kCut},
      {"ran past its range",
       with(facts(CURLE_WRITE_ERROR, 206), [](EndFacts& f) { f.stop = Stop::kOverran; }),
       EndAction::kRetry, TransferStatus::kCut},
      {"another file",
       with(facts(CURLE_WRITE_ERROR, 206), [](EndFacts& f) { f.stop = Stop::kStartAgain; }),
       EndAction::kStartAgain, TransferStatus::kFailed},
      {"range not satisfiable", status(416), EndAction::kStartAgain, TransferStatus::kHttpError},
      {"expired asset address", status(403, false, false), EndAction::kRenewAddress,
       TransferStatus::kHttpError},
      {"refused at the release address", status(403), EndAction::kFail, TransferStatus::kHttpError},
      {"busy beside a working connection", status(429, true), EndAction::kFewerConnections,
       TransferStatus::kHttpError},
      {"unavailable beside a working one", status(503, true), EndAction::kFewerConnections,
       TransferStatus::kHttpError},
      {"busy alone", status(429), EndAction::kRetry, TransferStatus::kHttpError},
      {"busy to one that joined a connection since finished",
       with(status(429), [](EndFacts& f) { f.joined = true; }), EndAction::kFewerConnections,
       TransferStatus::kHttpError},
      {"server error beside a working one", status(500, true), EndAction::kRetry,
       TransferStatus::kHttpError},
      {"not found", status(404, true), EndAction::kFail, TransferStatus::kHttpError},
      {"not the file",
       with(facts(CURLE_WRITE_ERROR, 204),
            [](EndFacts& f) {
              f.stop = Stop::kRefused;
              f.refusedStatus = 204;
            }),
       EndAction::kFail, TransferStatus::kUnexpectedAnswer},
      {"disk full",
       with(facts(CURLE_WRITE_ERROR, 200),
            [](EndFacts& f) {
              f.stop = Stop::kWriteFailed;
              f.writeError = 28;
            }),
       EndAction::kFail, TransferStatus::kWriteFailed},
      {"no connection", facts(CURLE_COULDNT_CONNECT), EndAction::kRetry,
       TransferStatus::kConnectionFailed},
      {"stalled", facts(CURLE_OPERATION_TIMEDOUT), EndAction::kRetry, TransferStatus::kStalled},
      {"cut", facts(CURLE_PARTIAL_FILE), EndAction::kRetry, TransferStatus::kCut},
      {"untrusted certificate", facts(CURLE_PEER_FAILED_VERIFICATION), EndAction::kFail,
       TransferStatus::kSecureChannelFailed},
      {"redirected to http", facts(CURLE_UNSUPPORTED_PROTOCOL), EndAction::kFail,
       TransferStatus::kInsecureRedirect},
      {"a redirection to nowhere", facts(CURLE_OK, 302), EndAction::kFail,
       TransferStatus::kUnexpectedAnswer},
      {"a redirection to another proxy's host",
       with(facts(CURLE_WRITE_ERROR, 302), [](EndFacts& f) { f.stop = Stop::kProxyHop; }),
       EndAction::kGoOnElsewhere, TransferStatus::kFailed},
      {"sent on from proxy to proxy too often",
       with(facts(CURLE_WRITE_ERROR, 302),
            [](EndFacts& f) {
              f.stop = Stop::kProxyHop;
              f.hopsLeft = false;
            }),
       EndAction::kFail, TransferStatus::kFailed},
      {"a part taken over before its redirection",
       with(facts(CURLE_WRITE_ERROR, 302),
            [](EndFacts& f) {
              f.stop = Stop::kProxyHop;
              f.wanted = 0;
            }),
       EndAction::kPartDone, TransferStatus::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EndVerdict verdict = judgeEnd(c.facts);
    EXPECT_EQ(verdict.action, c.action);
    if (c.action == EndAction::kRetry || c.action == EndAction::kFail) {
      EXPECT_EQ(verdict.result.status, c.status);
    }
  }
  const EndVerdict refused = judgeEnd(cases[14].facts);
  EXPECT_EQ(refused.result.httpStatus, 204);
  const EndVerdict full = judgeEnd(cases[15].facts);
  EXPECT_EQ(full.result.systemError, 28);
}

// What the end of a connection leaves for the rest of the download, decided with the verdict:
// whether it made progress, what the retry budget weighs, and whether what is held is kept.
TEST(VerdictsTest, TheEndOfAConnectionSaysHowTheDownloadGoesOn) {
  const auto began = std::chrono::steady_clock::time_point() + seconds(7);
  const auto facts = [&began](CURLcode code, auto change) {
    EndFacts made;
    made.code = code;
    made.wanted = 1000;
    made.began = began;
    made.newBytes = 300;
    change(made);
    return made;
  };
  const auto keep = [](EndFacts&) {};
  const struct {
    const char* name;
    EndFacts facts;
    EndAction action;
    bool fruitful, sizeFound, keptOpen;
  } ends[] = {
      {"brought its part",
       facts(CURLE_OK,
             [](EndFacts& f) {
               f.accepted = true;
               f.wanted = 0;
             }),
       EndAction::kPartDone, true, false, true},
      {"stopped where others' bytes begin",
       facts(CURLE_WRITE_ERROR,
             [](EndFacts& f) {
               f.accepted = true;
               f.stop = Stop::kReachedOthers;
               f.wanted = 0;
             }),
       EndAction::kPartDone, true, false, false},
      {"cut after others took its part over",
       facts(CURLE_PARTIAL_FILE,
             [](EndFacts& f) {
               f.accepted = true;
               f.wanted = 0;
             }),
       EndAction::kPartDone, false, false, false},
      {"the whole of a file of no told size",
       facts(CURLE_OK,
             [](EndFacts& f) {
               f.accepted = true;
               f.sizeKnown = false;
               f.wanted = 5000;
             }),
       EndAction::kPartDone, true, true, true},
      {"a file of no told size cut",
       facts(CURLE_PARTIAL_FILE,
             [](EndFacts& f) {
               f.accepted = true;
               f.sizeKnown = false;
             }),
       EndAction::kRetry, false, false, false},
      {"a short piece",
       facts(CURLE_OK,
             [](EndFacts& f) {
               f.accepted = true;
               f.endedWhereDeclared = true;
             }),
       EndAction::kNextPiece, true, false, true},
      {"refused before owning a part",
       facts(CURLE_HTTP_RETURNED_ERROR,
             [](EndFacts& f) {
               f.httpStatus = 503;
               f.wanted.reset();
             }),
       EndAction::kRetry, false, false, false},
      {"stalled", facts(CURLE_OPERATION_TIMEDOUT, keep), EndAction::kRetry, false, false, false},
  };
  for (const auto& c : ends) {
    SCOPED_TRACE(c.name);
    const EndVerdict verdict = judgeEnd(c.facts);
    EXPECT_EQ(verdict.action, c.action);
    EXPECT_EQ(verdict.fruitful, c.fruitful);
    EXPECT_EQ(verdict.sizeFound, c.sizeFound);
    EXPECT_EQ(verdict.keptOpen, c.keptOpen);
  }

  // A fault that may pass costs a try: the budget weighs when the attempt began, what it brought
  // and whether it stalled, and waits as long as the host asked.
  const EndVerdict stalled = judgeEnd(facts(CURLE_OPERATION_TIMEDOUT, [](EndFacts& f) {
    f.retryAfterSeconds = 9;
    f.resumable = false;
  }));
  EXPECT_TRUE(stalled.retry.costsATry);
  EXPECT_EQ(stalled.retry.attempt.began, began);
  EXPECT_EQ(stalled.retry.attempt.newBytes, 300u);
  EXPECT_TRUE(stalled.retry.attempt.stalled);
  EXPECT_EQ(stalled.retry.attempt.retryAfterSeconds, 9);
  EXPECT_EQ(stalled.retry.cause, RetryCause::kStalled);
  // What cannot be resumed comes again from byte 0, over as many connections as before.
  EXPECT_TRUE(stalled.retry.fromByteZero);
  EXPECT_FALSE(stalled.retry.oneConnection);
  const EndVerdict busy =
      judgeEnd(facts(CURLE_HTTP_RETURNED_ERROR, [](EndFacts& f) { f.httpStatus = 503; }));
  EXPECT_FALSE(busy.retry.attempt.stalled);
  EXPECT_FALSE(busy.retry.fromByteZero);
  EXPECT_EQ(busy.retry.cause, RetryCause::kServerBusy);
  EXPECT_EQ(busy.retry.httpStatus, 503);
  // Another file behind the same address: from byte 0 over one connection, at no try's cost.
  const EndVerdict another =
      judgeEnd(facts(CURLE_WRITE_ERROR, [](EndFacts& f) { f.stop = Stop::kStartAgain; }));
  EXPECT_EQ(another.action, EndAction::kStartAgain);
  EXPECT_FALSE(another.retry.costsATry);
  EXPECT_EQ(another.retry.cause, RetryCause::kStartingAgain);
  EXPECT_TRUE(another.retry.fromByteZero);
  EXPECT_TRUE(another.retry.oneConnection);
}

// A whole file against the publisher's digest: checked, matched, or fetched once more from byte 0
// over one connection, and the second mismatch fails with both digests or sizes.
TEST(VerdictsTest, AFileMissingItsPublishedDigestIsFetchedOnceMore) {
  const std::string digest(64, 'a');
  const std::string other(64, 'b');
  const std::optional<PublishedAsset> published = PublishedAsset{1000, digest};
  const auto now = std::chrono::steady_clock::time_point() + seconds(3);
  const struct {
    const char* name;
    std::optional<PublishedAsset> published;
    std::uint64_t size;
    std::string actual;
    bool mismatchedBefore;
    DigestOutcome outcome;
    std::string detail;
  } cases[] = {
      {"nothing published", std::nullopt, 1000, other, false, DigestOutcome::kUnchecked, ""},
      {"not hashed", published, 1000, "", false, DigestOutcome::kUnchecked, ""},
      {"matched", published, 1000, digest, false, DigestOutcome::kMatched, ""},
      {"matched after a mismatch", published, 1000, digest, true, DigestOutcome::kMatched, ""},
      {"another digest", published, 1000, other, false, DigestOutcome::kFetchAgain,
       "expected sha256:" + digest + ", got sha256:" + other},
      {"another size", published, 999, digest, false, DigestOutcome::kFetchAgain,
       "expected 1000 bytes, got 999 bytes"},
      {"another digest again", published, 1000, other, true, DigestOutcome::kMismatch,
       "expected sha256:" + digest + ", got sha256:" + other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DigestVerdict verdict =
        judgeDigest(c.published, c.size, c.actual, c.mismatchedBefore, now);
    EXPECT_EQ(verdict.outcome, c.outcome);
    EXPECT_EQ(verdict.result.detail, c.detail);
    if (c.outcome == DigestOutcome::kFetchAgain || c.outcome == DigestOutcome::kMismatch) {
      EXPECT_EQ(verdict.result.status, TransferStatus::kDigestMismatch);
    }
    if (c.outcome != DigestOutcome::kFetchAgain) continue;
    EXPECT_TRUE(verdict.retry.costsATry);
    EXPECT_EQ(verdict.retry.attempt.began, now);
    EXPECT_EQ(verdict.retry.attempt.newBytes, 0u);
    EXPECT_EQ(verdict.retry.cause, RetryCause::kNotAsPublished);
    EXPECT_TRUE(verdict.retry.fromByteZero);
    EXPECT_TRUE(verdict.retry.oneConnection);
  }
  // A build assembled from the installed one is fetched whole at once, told as such.
  const DigestVerdict assembled = judgeDigest(published, 1000, other, false, now, true);
  EXPECT_EQ(assembled.outcome, DigestOutcome::kFetchAgain);
  EXPECT_FALSE(assembled.retry.costsATry);
  EXPECT_EQ(assembled.retry.cause, RetryCause::kAssemblyNotAsPublished);
  EXPECT_TRUE(assembled.retry.fromByteZero);
  EXPECT_TRUE(assembled.retry.oneConnection);
  EXPECT_EQ(judgeDigest(published, 1000, other, true, now, true).outcome, DigestOutcome::kMismatch);
}

// A failure of the proxy is the proxy's, named as the player may read it; only a proxy that
// could not be reached may come back. Through a working tunnel, the host's answers stay the host's.
TEST(VerdictsTest, TheProxysFailuresAreItsOwn) {
  ProxyRoute proxy;
  proxy.proxy = "http://player:s3cret@proxy.corp:3128";
  proxy.use = ProxyUse{ProxySource::kEnvironment, "proxy.corp:3128", "https_proxy"};
  proxy.secrets = {"s3cret"};
  const auto facts = [&proxy](CURLcode code, long tunnelStatus, long status = 0,
                              bool viaProxy = true) {
    EndFacts made;
    made.code = code;
    made.tunnelStatus = tunnelStatus;
    made.httpStatus = status;
    if (!viaProxy) return made;
    made.proxy = proxy;
    made.errorText = "Failed to connect to http://player:s3cret@proxy.corp:3128";
    return made;
  };
  const struct {
    const char* name;
    EndFacts facts;
    EndAction action;
    TransferStatus status;
    long httpStatus;
    bool named;  // the result names the proxy
  } cases[] = {
      {"wants a login", facts(CURLE_COULDNT_CONNECT, 407), EndAction::kFail,
       TransferStatus::kProxyWantsLogin, 407, true},
      {"refuses the tunnel", facts(CURLE_COULDNT_CONNECT, 403), EndAction::kFail,
       TransferStatus::kProxyFailed, 403, true},
      {"a tunnel refused with a bad gateway", facts(CURLE_RECV_ERROR, 502), EndAction::kFail,
       TransferStatus::kProxyFailed, 502, true},
      {"cannot be reached", facts(CURLE_COULDNT_CONNECT, 0), EndAction::kRetry,
       TransferStatus::kProxyFailed, 0, true},
      {"its name is unknown", facts(CURLE_COULDNT_RESOLVE_PROXY, 0), EndAction::kRetry,
       TransferStatus::kProxyFailed, 0, true},
      {"the host refuses through the tunnel", facts(CURLE_HTTP_RETURNED_ERROR, 200, 404),
       EndAction::kFail, TransferStatus::kHttpError, 404, false},
      {"the host is busy through the tunnel", facts(CURLE_HTTP_RETURNED_ERROR, 200, 503),
       EndAction::kRetry, TransferStatus::kHttpError, 503, false},
      {"cut inside the tunnel", facts(CURLE_PARTIAL_FILE, 200, 200), EndAction::kRetry,
       TransferStatus::kCut, 200, false},
      {"no connection, direct", facts(CURLE_COULDNT_CONNECT, 0, 0, false), EndAction::kRetry,
       TransferStatus::kConnectionFailed, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EndVerdict verdict = judgeEnd(c.facts);
    EXPECT_EQ(verdict.action, c.action);
    EXPECT_EQ(verdict.result.status, c.status);
    EXPECT_EQ(verdict.result.httpStatus, c.httpStatus);
    EXPECT_EQ(isTransient(verdict.result), c.action == EndAction::kRetry);
    EXPECT_EQ(verdict.result.detail.find("s3cret"), std::string::npos) << verdict.result.detail;
    if (!c.named) {
      EXPECT_EQ(verdict.result.proxy.source, ProxySource::kNone);
      continue;
    }
    EXPECT_EQ(verdict.result.proxy.source, ProxySource::kEnvironment);
    EXPECT_EQ(verdict.result.proxy.address, "proxy.corp:3128");
    EXPECT_EQ(verdict.result.proxy.variable, "https_proxy");
    if (c.action == EndAction::kRetry) {
      EXPECT_EQ(causeOf(verdict.result), RetryCause::kNoProxy);
    }
  }
}

// Whatever fails before the tunnel is up is the proxy's, by what the proxy speaks: TLS to an
// https:// proxy, SOCKS failures (only those that may pass tried again), a CONNECT never answered,
// a proxy that broke off. Once the tunnel is up, or the request was sent over a tunnel kept open,
// the host's failures stay the host's. A certificate outside its validity period is told apart,
// the proxy's or the host's. No form of the password survives in the words.
TEST(VerdictsTest, EveryFailureBeforeTheTunnelIsTheProxys) {
  const auto through = [](ProxyKind kind, CURLcode code, long tunnelStatus,
                          void (*more)(EndFacts&) = nullptr) {
    EndFacts made;
    made.code = code;
    made.tunnelStatus = tunnelStatus;
    made.proxy.host = "github.com";
    made.proxy.proxy = "http://proxy.corp:3128/";
    made.proxy.kind = kind;
    made.proxy.use = ProxyUse{ProxySource::kWindowsSettings, "proxy.corp:3128", ""};
    made.proxy.secrets = {"p%40ss", "p@ss"};
    made.errorText = "failed near p%40ss and p@ss";
    if (more != nullptr) more(made);
    return made;
  };
  const struct {
    const char* name;
    EndFacts facts;
    EndAction action;
    TransferStatus status;
    bool named;
  } cases[] = {
      {"TLS to an https proxy", through(ProxyKind::kHttps, CURLE_SSL_CONNECT_ERROR, 0),
       EndAction::kFail, TransferStatus::kProxySecureChannelFailed, true},
      {"an https proxy's certificate out of date",
       through(ProxyKind::kHttps, CURLE_PEER_FAILED_VERIFICATION, 0,
               [](EndFacts& f) { f.channel.proxyVerifyResult = 10; }),
       EndAction::kFail, TransferStatus::kCertificateOutOfDate, true},
      {"the host's certificate out of date through the tunnel",
       through(ProxyKind::kHttps, CURLE_PEER_FAILED_VERIFICATION, 200,
               [](EndFacts& f) { f.channel.verifyResult = 9; }),
       EndAction::kFail, TransferStatus::kCertificateOutOfDate, false},
      {"the host's TLS through the tunnel", through(ProxyKind::kHttp, CURLE_SSL_CONNECT_ERROR, 200),
       EndAction::kFail, TransferStatus::kSecureChannelFailed, false},
      {"a SOCKS refusal",
       through(ProxyKind::kSocks, CURLE_PROXY, 0,
               [](EndFacts& f) { f.channel.proxyError = CURLPX_REPLY_NOT_ALLOWED; }),
       EndAction::kFail, TransferStatus::kProxyFailed, true},
      {"a SOCKS answer that is no SOCKS",
       through(ProxyKind::kSocks, CURLE_PROXY, 0,
               [](EndFacts& f) { f.channel.proxyError = CURLPX_BAD_VERSION; }),
       EndAction::kFail, TransferStatus::kProxyFailed, true},
      {"a SOCKS proxy that cannot reach the host",
       through(ProxyKind::kSocks, CURLE_PROXY, 0,
               [](EndFacts& f) { f.channel.proxyError = CURLPX_REPLY_HOST_UNREACHABLE; }),
       EndAction::kRetry, TransferStatus::kProxyFailed, true},
      {"TLS past a SOCKS proxy", through(ProxyKind::kSocks, CURLE_PEER_FAILED_VERIFICATION, 0),
       EndAction::kFail, TransferStatus::kSecureChannelFailed, false},
      {"a CONNECT never answered", through(ProxyKind::kHttp, CURLE_OPERATION_TIMEDOUT, 0),
       EndAction::kRetry, TransferStatus::kProxyFailed, true},
      {"a proxy that closed before answering", through(ProxyKind::kHttp, CURLE_RECV_ERROR, 0),
       EndAction::kRetry, TransferStatus::kProxyFailed, true},
      {"a stall over a tunnel kept open",
       through(ProxyKind::kHttp, CURLE_OPERATION_TIMEDOUT, 0,
               [](EndFacts& f) { f.channel.requestSent = true; }),
       EndAction::kRetry, TransferStatus::kStalled, false},
      {"a cut over a tunnel kept open",
       through(ProxyKind::kHttp, CURLE_PARTIAL_FILE, 0,
               [](EndFacts& f) { f.channel.requestSent = true; }),
       EndAction::kRetry, TransferStatus::kCut, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const EndVerdict verdict = judgeEnd(c.facts);
    EXPECT_EQ(verdict.action, c.action);
    EXPECT_EQ(verdict.result.status, c.status);
    EXPECT_EQ(verdict.result.proxy.source,
              c.named ? ProxySource::kWindowsSettings : ProxySource::kNone);
    EXPECT_EQ(verdict.result.detail, "failed near *** and ***");
    // Any proxy's failure but a request for a login may send the host to the next proxy.
    EXPECT_EQ(proxyCouldNotCarry(verdict.result),
              c.named && c.status != TransferStatus::kCertificateOutOfDate);
    if (c.named && c.action == EndAction::kRetry) {
      EXPECT_EQ(causeOf(verdict.result), RetryCause::kNoProxy);
    }
  }
}

TEST(SharePolicyTest, APartIsSharedWhenItOutlastsWhatTheRequestCosts) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr double kMiBps = 1024 * 1024;
  SharePolicy near;
  EXPECT_TRUE(near.worthSharing(1024 * kKiB, kMiBps, false));  // a second's work
  EXPECT_FALSE(near.worthSharing(8 * kKiB, kMiBps, true));     // 8 ms: not worth a request
  // 40 ms is worth a request over a connection kept open, not a handshake.
  EXPECT_TRUE(near.worthSharing(40 * kKiB, kMiBps, true));
  EXPECT_FALSE(near.worthSharing(40 * kKiB, kMiBps, false));
  EXPECT_FALSE(near.worthSharing(1024 * kKiB, 0, true));  // nothing known of its pace
  SharePolicy far;
  far.setRoundTrip(milliseconds(150));
  // Over a connection kept open the taker's first byte comes a round trip after its request...
  EXPECT_FALSE(far.worthSharing(300 * kKiB, kMiBps, true));  // 0.3 s: under twice that
  EXPECT_TRUE(far.worthSharing(400 * kKiB, kMiBps, true));
  // ...over a new one three: TCP, TLS and the request.
  EXPECT_FALSE(far.worthSharing(900 * kKiB, kMiBps, false));
  EXPECT_TRUE(far.worthSharing(1000 * kKiB, kMiBps, false));

  // The owner of a split, nearer the file's beginning, is left less than half by as much as its
  // rate is of the hashing's: it finishes first, by about the time the taker's half takes to hash.
  EXPECT_DOUBLE_EQ(SharePolicy::takerShare(kMiBps, 0), 0.5);  // nothing hashed
  EXPECT_DOUBLE_EQ(SharePolicy::takerShare(0, 100 * kMiBps), 0.5);
  const double taker = SharePolicy::takerShare(8 * kMiBps, 256 * kMiBps);
  EXPECT_NEAR(taker / 8 - (1 - taker) / 8, taker / 256, 1e-12);
  EXPECT_GT(taker, 0.5);
  EXPECT_LT(taker, 0.51);
  // A line nearly as fast as the hashing, or faster, leaves the owner no less than it does at a
  // twentieth of the hashing's rate.
  EXPECT_DOUBLE_EQ(SharePolicy::takerShare(500 * kMiBps, 250 * kMiBps), 1 / 1.95);
  EXPECT_DOUBLE_EQ(SharePolicy::takerShare(100 * kMiBps, 250 * kMiBps), 1 / 1.95);

  // Silence long enough on a near host, or four round trips on a far one, gives the part away.
  EXPECT_FALSE(near.isSilent(milliseconds(900), true));
  EXPECT_TRUE(near.isSilent(milliseconds(1100), true));
  SharePolicy veryFar;
  veryFar.setRoundTrip(milliseconds(400));
  EXPECT_FALSE(veryFar.isSilent(milliseconds(1500), true));
  EXPECT_TRUE(veryFar.isSilent(milliseconds(1700), true));
  // A connection still shaking hands and asking is allowed those round trips too.
  EXPECT_FALSE(veryFar.isSilent(milliseconds(3000), false));
  EXPECT_TRUE(veryFar.isSilent(milliseconds(3300), false));
}

TEST(SharePolicyTest, TheFirstPartsEndOneAfterTheOtherByTheTimeEachTakesToHash) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::uint64_t size, held;
    int connections;
    double rate, hashRate;  // MiB a second
  };
  const Case cases[] = {
      {16 * kMiB, kMiB, 4, 1, 0},  // nothing hashed: even parts of what is left
      {64 * kMiB, 0, 4, 8, 256},   // a line far slower than the hashing
      {64 * kMiB, 3 * kMiB, 4, 2, 128},
      {16 * kMiB, 0, 2, 32, 256},   // an eighth of the hashing's rate: held to a twentieth
      {64 * kMiB, 0, 4, 500, 250},  // faster than the hashing: likewise
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.size << " " << c.held << " " << c.rate << " " << c.hashRate);
    const auto starts =
        SharePolicy::firstParts(c.size, c.held, c.connections, c.rate * kMiB, c.hashRate * kMiB);
    ASSERT_EQ(starts.size(), static_cast<std::size_t>(c.connections - 1));
    std::vector<std::uint64_t> bounds{0};
    bounds.insert(bounds.end(), starts.begin(), starts.end());
    bounds.push_back(c.size);
    // When each part ends, every connection bringing `rate` from now on.
    const double g = c.hashRate > 0 ? std::min(c.rate / c.hashRate, 0.05) : 0;
    const auto length = [&](std::size_t k) {
      return static_cast<double>(bounds[k + 1] - bounds[k]);
    };
    const auto ends = [&](std::size_t k) { return k == 0 ? length(0) - c.held : length(k); };
    for (std::size_t k = 1; k + 1 < bounds.size(); ++k) {
      // Later by the time part k takes to hash (in bytes at `rate`): g times its length.
      EXPECT_NEAR(ends(k) - ends(k - 1), g * length(k), 2.0) << "part " << k;
    }
  }
  EXPECT_TRUE(SharePolicy::firstParts(16 * kMiB, 0, 1, kMiB, 0).empty());
  EXPECT_TRUE(SharePolicy::firstParts(16 * kMiB, 16 * kMiB, 4, kMiB, 0).empty());
}

TEST(RangePlanTest, ASilentConnectionsPartIsTakenOverFromWhereItStopped) {
  RangePlan plan;
  plan.reset(1000);
  ASSERT_TRUE(plan.assign(0, false, 0));
  ASSERT_TRUE(plan.assign(1, true, 1));  // 500 to 1000
  EXPECT_EQ(plan.accept(1, 200), 200u);
  const auto taken = plan.takeOver(2, 1);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->from, 700u);
  EXPECT_EQ(taken->to, 1000u);
  // Should the silent one wake up, it brings nothing more.
  EXPECT_EQ(plan.accept(1, 50), 0u);
  EXPECT_EQ(plan.accept(2, 300), 300u);
  EXPECT_FALSE(plan.takeOver(3, 2));  // nothing left to take
  EXPECT_EQ(plan.accept(0, 500), 500u);
  EXPECT_TRUE(plan.complete());
}

}  // namespace
}  // namespace tollivane::download
