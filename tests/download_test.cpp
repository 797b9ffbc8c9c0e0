// Downloads over a bad network, against the loopback server playing a misbehaving asset host:
// cuts resumed without splicing, statuses that ask to come back, expired asset addresses, and a
// large file fetched over several connections.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/https_server.h"
#include "tests/support/transfer_fixture.h"
#include "updater/transfer.h"

namespace tollivane {
namespace {

using ::tollivane::testing::Answer;
using ::tollivane::testing::randomBytes;
using ::tollivane::testing::readFile;
using ::tollivane::testing::RecordingRetries;
using ::tollivane::testing::RequestRecord;
using ::tollivane::testing::writeFile;

constexpr std::size_t kMiB = 1024 * 1024;

class DownloadTest : public ::tollivane::testing::TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    settings_.retries = &retries_;
  }

  // The paths asked for, in order, with the range each asked for.
  std::vector<std::string> askedFor() const {
    std::vector<std::string> asked;
    for (const RequestRecord& request : server().requestLog()) {
      const std::string range = request.header("range");
      asked.push_back(request.path + (range.empty() ? "" : " " + range));
    }
    return asked;
  }

  // Every request after the first that reached the asset asked for a range with If-Range.
  void expectRangesCarry(const std::string& validator) {
    for (const RequestRecord& request : server().requestLog()) {
      if (request.header("range").empty()) continue;
      EXPECT_EQ(request.header("if-range"), validator) << request.path;
    }
  }

  RecordingRetries retries_;
};

// The most of `requests` that were sending their bodies at once in the second half of the time
// between the first one's arrival and the last one's last byte.
std::size_t mostAtOnceInTheSecondHalf(const std::vector<RequestRecord>& requests) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  // A body whose end is not written down yet was still going out a moment ago.
  const auto endOf = [now](const RequestRecord& request) {
    return request.bodyEnded == Clock::time_point() ? now : request.bodyEnded;
  };
  Clock::time_point first = now;
  Clock::time_point last{};
  for (const RequestRecord& request : requests) {
    first = std::min(first, request.arrived);
    last = std::max(last, endOf(request));
  }
  std::size_t most = 0;
  for (int step = 0; step < 100; ++step) {
    const Clock::time_point at = first + (last - first) / 2 + (last - first) * step / 200;
    most = std::max<std::size_t>(
        most, std::count_if(requests.begin(), requests.end(), [&](const RequestRecord& request) {
          return request.arrived <= at && at < endOf(request);
        }));
  }
  return most;
}

// A cut is resumed where it broke off, starting again at the release address, and the bytes
// fetched are about the file's size.
TEST_F(DownloadTest, ACutIsResumedThroughTheReleaseAddress) {
  const std::string build = randomBytes(3 * kMiB, 31);
  Answer cut = Answer::rangedFile(build, "\"v31\"");
  cut.cutAfter = 200 * 1024;
  server().on("/rel/31", Answer::redirect(302, "/asset/31?sig=x"));
  server().script("/asset/31?sig=x", {cut, Answer::rangedFile(build, "\"v31\"")});

  const TransferResult result = fetch("/rel/31");

  ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
  EXPECT_EQ(readFile(target_), build);
  EXPECT_EQ(askedFor(),
            (std::vector<std::string>{"/rel/31", "/asset/31?sig=x", "/rel/31 bytes=204800-",
                                      "/asset/31?sig=x bytes=204800-"}));
  expectRangesCarry("\"v31\"");
  EXPECT_EQ(server().bodyBytesSent(), build.size());
  ASSERT_EQ(retries_.notices.size(), 1u);
  EXPECT_EQ(retries_.notices[0].cause, RetryCause::kCut);
  EXPECT_EQ(retries_.notices[0].received, 200u * 1024);
  EXPECT_EQ(retries_.notices[0].total, build.size());
  EXPECT_EQ(retries_.notices[0].attempt, 2);
  EXPECT_EQ(retries_.notices[0].attempts, 6);
}

// What is held is kept only when the host proves that the rest comes from the same file;
// otherwise the download starts again from byte 0 and the result is one file whole.
TEST_F(DownloadTest, WhatCannotBeResumedStartsAgainAndIsNeverSpliced) {
  const std::string oldBuild = randomBytes(2 * kMiB, 32);
  const std::string newBuild = randomBytes(2 * kMiB, 33);
  const auto cutAt300k = [](Answer answer) {
    answer.cutAfter = 300 * 1024;
    return answer;
  };
  Answer ignoresRanges = Answer::file(oldBuild);
  ignoresRanges.etag = "\"v32\"";
  Answer lies = Answer::rangedFile(oldBuild, "\"v32\"");
  lies.contentRangeShift = 1024;
  Answer wrongTotal = Answer::rangedFile(oldBuild, "\"v32\"");
  wrongTotal.contentRange = "bytes 307200-2097150/2097151";
  const struct {
    const char* name;
    std::vector<Answer> answers;
    const std::string& expected;
  } cases[] = {
      {"host ignores ranges", {cutAt300k(ignoresRanges), ignoresRanges}, oldBuild},
      {"asset replaced",
       {cutAt300k(Answer::rangedFile(oldBuild, "\"v32\"")),
        Answer::rangedFile(newBuild, "\"v33\"")},
       newBuild},
      {"wrong start", {cutAt300k(Answer::rangedFile(oldBuild, "\"v32\"")), lies}, oldBuild},
      {"wrong total", {cutAt300k(Answer::rangedFile(oldBuild, "\"v32\"")), wrongTotal}, oldBuild},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clearLog();
    retries_.notices.clear();
    server().script("/changing", c.answers);

    const TransferResult result = fetch("/changing");

    ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
    EXPECT_EQ(readFile(target_), c.expected);
    ASSERT_GE(retries_.notices.size(), 2u);
    EXPECT_EQ(retries_.notices.back().cause, RetryCause::kStartingAgain);
    // The last request asked for the whole file again.
    EXPECT_EQ(server().requestLog().back().header("range"), "");
  }
}

TEST_F(DownloadTest, StatusesThatAskToComeBackAreWaitedForAndOthersAreFinal) {
  const std::string build = randomBytes(100 * 1024, 34);
  server().script("/busy", {Answer::busy(503, "1"), Answer::busy(503, "1"), Answer::file(build)});

  const auto began = std::chrono::steady_clock::now();
  const TransferResult result = fetch("/busy");
  const auto took = std::chrono::steady_clock::now() - began;

  ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
  EXPECT_EQ(readFile(target_), build);
  EXPECT_GE(took, std::chrono::seconds(2));  // Retry-After, not the short back-off
  EXPECT_EQ(server().requestsFor("/busy").size(), 3u);
  ASSERT_EQ(retries_.notices.size(), 2u);
  EXPECT_EQ(retries_.notices[0].cause, RetryCause::kServerBusy);
  EXPECT_EQ(retries_.notices[0].httpStatus, 503);
  EXPECT_EQ(retries_.notices[0].wait, std::chrono::seconds(1));

  // A version that does not exist is asked for once, and said at once.
  writeFile(target_, ::tollivane::testing::kOldGame);
  retries_.notices.clear();
  server().clearLog();
  const TransferResult missing = fetch("/no/such/build");
  EXPECT_EQ(missing.status, TransferStatus::kHttpError);
  EXPECT_EQ(missing.httpStatus, 404);
  EXPECT_EQ(server().requestsFor("/no/such/build").size(), 1u);
  EXPECT_TRUE(retries_.notices.empty());
  expectTargetUntouched();
}

// A host that keeps failing gets the budget's tries and no more; the game stays as it was.
TEST_F(DownloadTest, EndlessFaultsEndWithinTheBudget) {
  Answer trickle = Answer::rangedFile(randomBytes(2 * kMiB, 35), "\"v35\"");
  trickle.cutAfter = 100 * 1024;  // some bytes each time, never enough to count as progress
  server().on("/trickle", trickle);
  const struct {
    const char* path;
    TransferStatus status;
    std::size_t requests;
  } cases[] = {
      {"/trickle", TransferStatus::kCut, 6},  // 5 fruitless retries
      {"/always-busy", TransferStatus::kHttpError, 6},
  };
  server().on("/always-busy", Answer::error(502));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);

    const TransferResult result = fetch(c.path);

    EXPECT_EQ(result.status, c.status) << result.detail;
    EXPECT_EQ(server().requestsFor(c.path).size(), c.requests);
    expectTargetUntouched();
  }
}

// Large files from a host that serves ranges come over several connections, assembled byte for
// byte whatever the size around the thresholds.
TEST_F(DownloadTest, RangesAreAssembledExactlyAroundTheThresholds) {
  const std::size_t sizes[] = {0, 1, 8 * kMiB - 1, 8 * kMiB, 8 * kMiB + 1, 13 * kMiB + 7};
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(size);
    server().clearLog();
    const std::string build = randomBytes(size, static_cast<unsigned>(size % 1000));
    Answer capped = Answer::rangedFile(build, "\"s" + std::to_string(size) + "\"");
    capped.bytesPerSecond = 24 * kMiB;  // slow enough that the others join
    server().on("/sized", capped);

    const TransferResult result = fetch("/sized");

    ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
    EXPECT_EQ(readFile(target_), build);
    const std::size_t requests = server().requestsFor("/sized").size();
    if (size >= 8 * kMiB) {
      EXPECT_GE(requests, 3u);
      EXPECT_LE(requests, 4u + 3u);  // the first, three joining, and a few that take halves
    } else {
      EXPECT_EQ(requests, 1u);
    }
    // A connection that reaches bytes another one holds stops there; what was already in flight
    // towards it is the only waste.
    EXPECT_LE(server().bodyBytesSent(), build.size() + build.size() / 20);
    expectRangesCarry("\"s" + std::to_string(size) + "\"");
  }
}

// Every connection of a parallel download is cut now and then: each part resumes on its own,
// within the one budget, and the file is whole.
TEST_F(DownloadTest, PartsThatAreCutResumeOnTheirOwn) {
  const std::string build = randomBytes(12 * kMiB, 37);
  Answer flaky = Answer::rangedFile(build, "\"v37\"");
  flaky.bytesPerSecond = 24 * kMiB;
  flaky.cutAfter = 2 * kMiB;
  server().on("/flaky", flaky);

  const TransferResult result = fetch("/flaky");

  ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
  EXPECT_EQ(readFile(target_), build);
  EXPECT_LE(server().bodyBytesSent(), build.size() + build.size() / 50);
  EXPECT_FALSE(retries_.notices.empty());
}

// Hosts that pace each connection often let its first bytes through at once, as a token bucket or
// nginx's limit_rate_after does. The first connection then looks several times faster alone than
// it is, yet the file is the same four connections' work to its end.
TEST_F(DownloadTest, FirstBytesLetThroughAtOnceDoNotLeaveTheFileToOneConnection) {
  const struct {
    std::size_t burst;
    std::size_t bytesPerSecond;
  } hosts[] = {{64 * 1024, 1 * kMiB}, {256 * 1024, 4 * kMiB}};
  const std::string build = randomBytes(8 * kMiB + 1, 39);
  for (const auto& host : hosts) {
    SCOPED_TRACE(host.burst);
    server().clearLog();
    Answer paced = Answer::rangedFile(build, "\"v39\"");
    paced.bytesPerSecond = host.bytesPerSecond;
    paced.burstBytes = host.burst;
    server().on("/paced", paced);

    const TransferResult result = fetch("/paced");

    ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
    EXPECT_TRUE(readFile(target_) == build) << "not the build, byte for byte";
    EXPECT_EQ(mostAtOnceInTheSecondHalf(server().requestsFor("/paced")), 4u);
  }
}

// The asset host's signed address expires: connections that went straight to it get a 403 and
// come back through the release address for a fresh one.
TEST_F(DownloadTest, AnExpiredAssetAddressIsRenewedThroughTheReleaseAddress) {
  const std::string build = randomBytes(12 * kMiB, 38);
  Answer capped = Answer::rangedFile(build, "\"v38\"");
  capped.bytesPerSecond = 24 * kMiB;
  Answer expired = Answer::error(403);
  server().script("/rel/38", {Answer::redirect(302, "/asset/38?sig=old"),
                              Answer::redirect(302, "/asset/38?sig=new")});
  server().script("/asset/38?sig=old", {capped, expired});
  server().on("/asset/38?sig=new", capped);

  const TransferResult result = fetch("/rel/38");

  ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
  EXPECT_EQ(readFile(target_), build);
  EXPECT_GE(server().requestsFor("/asset/38?sig=new").size(), 1u);
  EXPECT_TRUE(retries_.notices.empty());
}

// Asset hosts behave like misconfigured or careful CDN edges. Whatever they do, the download ends
// with one build whole, byte for byte: never two spliced, never bytes a range did not declare.
TEST_F(DownloadTest, RangeAnswersOfOddEdgesEndInOneWholeBuild) {
  const std::string oldBuild = randomBytes(3 * kMiB, 41);
  const std::string rebuild = randomBytes(3 * kMiB, 42);
  const std::string large = randomBytes(12 * kMiB, 43);
  const std::string largeRebuild = randomBytes(12 * kMiB, 44);
  const auto cutAt = [](Answer answer, std::size_t at) {
    answer.cutAfter = at;
    return answer;
  };
  const auto capped = [](Answer answer) {
    answer.bytesPerSecond = 24 * kMiB;
    return answer;
  };
  // The asset was replaced by a rebuild of the same size, and the edge ignores If-Range.
  Answer ignoresIfRange = Answer::rangedFile(rebuild, "\"new\"");
  ignoresIfRange.ignoresIfRange = true;
  Answer largeIgnoresIfRange = capped(Answer::rangedFile(largeRebuild, "\"new\""));
  largeIgnoresIfRange.ignoresIfRange = true;
  // Content-Range declares 100000 bytes; Content-Length and the zeros sent run to the end.
  Answer overruns = Answer::rangedFile(oldBuild, "\"old\"");
  overruns.declaredRange = 100000;
  Answer pieces = Answer::rangedFile(oldBuild, "\"old\"");
  pieces.longestRange = 512 * 1024;
  Answer largePieces = capped(Answer::rangedFile(large, "\"old\""));
  largePieces.longestRange = 512 * 1024;
  const struct {
    const char* name;
    std::vector<Answer> answers;
    const std::string& expected;
    bool startsAgain;  // the download had to start again from byte 0
    std::size_t mostNotices;
  } cases[] = {
      {"rebuild behind an edge ignoring If-Range",
       {cutAt(Answer::rangedFile(oldBuild, "\"old\""), 1180 * 1024), ignoresIfRange},
       rebuild,
       true,
       2},
      {"the same over four connections",
       {capped(Answer::rangedFile(large, "\"old\"")), largeIgnoresIfRange},
       largeRebuild,
       true,
       1},
      {"a range that runs past what it declares",
       {cutAt(Answer::rangedFile(oldBuild, "\"old\""), 300 * 1024), overruns,
        Answer::rangedFile(oldBuild, "\"old\"")},
       oldBuild,
       false,
       2},
      {"ranges served in pieces",
       {cutAt(Answer::rangedFile(oldBuild, "\"old\""), 100 * 1024), pieces},
       oldBuild,
       false,
       1},
      {"pieces over four connections", {largePieces}, large, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server().clearLog();
    retries_.notices.clear();
    writeFile(target_, ::tollivane::testing::kOldGame);
    server().script("/edge", c.answers);

    const TransferResult result = fetch("/edge");

    EXPECT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
    EXPECT_TRUE(readFile(target_) == c.expected) << "not the build, byte for byte";
    const bool startedAgain =
        std::any_of(retries_.notices.begin(), retries_.notices.end(),
                    [](const RetryNotice& n) { return n.cause == RetryCause::kStartingAgain; });
    EXPECT_EQ(startedAgain, c.startsAgain);
    EXPECT_LE(retries_.notices.size(), c.mostNotices);
  }
}

// A host that serves one connection at a time refuses the others with 429 or 503: that costs no
// retry and no notice, the refused parts go to the connection that works, and the host sends the
// build about once.
TEST_F(DownloadTest, AHostThatRefusesExtraConnectionsIsServedByOne) {
  const std::string build = randomBytes(12 * kMiB, 45);
  for (const int status : {429, 503}) {
    for (const char* retryAfter : {"", "5"}) {
      SCOPED_TRACE(std::to_string(status) + " Retry-After: " + retryAfter);
      server().clearLog();
      retries_.notices.clear();
      Answer careful = Answer::rangedFile(build, "\"v45\"");
      careful.bytesPerSecond = 24 * kMiB;
      careful.busyWhileServing = status;
      careful.busyRetryAfter = retryAfter;
      server().on("/careful", careful);

      const auto began = std::chrono::steady_clock::now();
      const TransferResult result = fetch("/careful");
      const auto took = std::chrono::steady_clock::now() - began;

      EXPECT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
      EXPECT_TRUE(readFile(target_) == build) << "not the build, byte for byte";
      EXPECT_TRUE(retries_.notices.empty());
      // What was on its way to the working connection past a part given away is the only waste.
      EXPECT_LE(server().bodyBytesSent(), build.size() + build.size() / 20);
      // Nobody waited out a Retry-After.
      EXPECT_LT(took, std::chrono::seconds(4));
    }
  }
}

}  // namespace
}  // namespace tollivane
