// Builds checked against the digest their publisher published, asked of a stand-in for the
// hosting service's API on the loopback server; and the versions offered for one that does not
// exist. Whatever goes wrong with the API, the download goes on as if nothing were known.
#include <gtest/gtest.h>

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
using ::tollivane::testing::RequestRecord;
using ::tollivane::testing::sha256Of;
using ::tollivane::testing::writeFile;

const std::string kRecordPath = "/repos/Kestro/Tollivane/releases/tags/v150";
const std::string kRecentPath = "/repos/Kestro/Tollivane/releases?per_page=5";
const std::string kAssetPath = "/Kestro/Tollivane/releases/download/v150/Tollivane.jar";

// The API's record of release v150, with one other file beside the build.
std::string recordWith(const std::string& size, const std::string& digest) {
  return R"({"tag_name":"v150","draft":false,"assets":[)"
         R"({"name":"Tollivane.jar.sig","size":12,"digest":"sha256:)" +
         std::string(64, '0') + R"("},{"name":"Tollivane.jar","size":)" + size + R"(,"digest":)" +
         digest + "}]}";
}

Answer json(std::string body) {
  Answer answer = Answer::file(std::move(body));
  answer.headers.emplace_back("Content-Type", "application/json");
  return answer;
}

class PublishedDigestTest : public ::tollivane::testing::TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    settings_.retries = &retries_;
    PublisherQuery& publisher = settings_.publisher;
    publisher.recordAddress = server().url(kRecordPath);
    publisher.tag = "v150";
    publisher.assetName = "Tollivane.jar";
    publisher.recentAddress = server().url(kRecentPath);
    publisher.tagPrefix = "v";
    publisher.userAgent = "tollivane-updater/test";
    publisher.limit = std::chrono::milliseconds(1500);
    server().on(kRecordPath, Answer::error(404));
    server().on(kRecentPath, Answer::error(404));
    server().on(kAssetPath, Answer::error(404));
  }

  // The requests that reached the API.
  std::vector<RequestRecord> apiRequests() const {
    std::vector<RequestRecord> api;
    for (const RequestRecord& request : server().requestLog()) {
      if (request.path.rfind("/repos/", 0) == 0) api.push_back(request);
    }
    return api;
  }

  class Notices final : public RetryListener {
   public:
    void onRetry(const RetryNotice& notice) override { causes.push_back(notice.cause); }
    std::vector<RetryCause> causes;
  } retries_;
};

TEST_F(PublishedDigestTest, AMatchingBuildIsVerifiedAndTheApiIsAskedProperly) {
  // Large enough to come over several connections, whose bytes are hashed as they line up.
  const std::string build = randomBytes(9 * 1024 * 1024 + 5, 51);
  Answer capped = Answer::rangedFile(build, "\"v51\"");
  capped.bytesPerSecond = 24 * 1024 * 1024;
  server().on(kAssetPath, capped);
  server().on(kRecordPath,
              json(recordWith(std::to_string(build.size()), "\"sha256:" + sha256Of(build) + "\"")));

  const TransferResult result = fetch(kAssetPath);

  ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
  EXPECT_TRUE(result.verified);
  EXPECT_EQ(readFile(target_), build);
  EXPECT_GT(server().requestsFor(kAssetPath).size(), 1u);
  const std::vector<RequestRecord> api = apiRequests();
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api[0].header("accept"), "application/vnd.github+json");
  EXPECT_EQ(api[0].header("x-github-api-version"), "2022-11-28");
  EXPECT_EQ(api[0].header("user-agent"), "tollivane-updater/test");
}

// A build that is not the published one is fetched once more from byte 0; a second mismatch
// fails with both digests and leaves the game as it was.
TEST_F(PublishedDigestTest, AMismatchIsFetchedOnceMoreAndThenFails) {
  const std::string build = randomBytes(600 * 1024, 52);
  std::string spoiled = build;
  spoiled[300 * 1024] ^= 0x20;
  const std::string digest = sha256Of(build);
  server().on(kRecordPath,
              json(recordWith(std::to_string(build.size()), "\"sha256:" + digest + "\"")));

  server().script(kAssetPath, {Answer::file(spoiled), Answer::file(build)});
  const TransferResult healed = fetch(kAssetPath);
  ASSERT_EQ(healed.status, TransferStatus::kDownloaded) << healed.detail;
  EXPECT_TRUE(healed.verified);
  EXPECT_EQ(readFile(target_), build);
  EXPECT_EQ(retries_.causes, std::vector<RetryCause>{RetryCause::kNotAsPublished});

  writeFile(target_, ::tollivane::testing::kOldGame);
  retries_.causes.clear();
  server().clearLog();
  server().on(kAssetPath, Answer::file(spoiled));
  const TransferResult failed = fetch(kAssetPath);
  EXPECT_EQ(failed.status, TransferStatus::kDigestMismatch);
  EXPECT_EQ(failed.detail, "expected sha256:" + digest + ", got sha256:" + sha256Of(spoiled));
  EXPECT_EQ(server().requestsFor(kAssetPath).size(), 2u);
  EXPECT_EQ(apiRequests().size(), 1u);
  expectTargetUntouched();

  // When the size is what differs, the detail says so rather than show two equal digests.
  server().on(kRecordPath,
              json(recordWith(std::to_string(build.size() + 1), "\"sha256:" + digest + "\"")));
  server().on(kAssetPath, Answer::file(build));
  const TransferResult shorter = fetch(kAssetPath);
  EXPECT_EQ(shorter.status, TransferStatus::kDigestMismatch);
  EXPECT_EQ(shorter.detail, "expected " + std::to_string(build.size() + 1) + " bytes, got " +
                                std::to_string(build.size()) + " bytes");
  expectTargetUntouched();
}

// Two edges hold different bytes under one ETag: the first fetch splices them and is refused,
// so the fetch after the mismatch takes the whole file over one connection.
TEST_F(PublishedDigestTest, AfterAMismatchTheFileComesOverOneConnection) {
  const std::string build = randomBytes(9 * 1024 * 1024, 54);
  std::string otherEdge = build;
  otherEdge[100] ^= 0x20;
  Answer spoiled = Answer::rangedFile(otherEdge, "\"v54\"");
  spoiled.bytesPerSecond = 24 * 1024 * 1024;
  Answer good = Answer::rangedFile(build, "\"v54\"");
  good.bytesPerSecond = 24 * 1024 * 1024;
  server().on(kRecordPath,
              json(recordWith(std::to_string(build.size()), "\"sha256:" + sha256Of(build) + "\"")));
  server().script(kAssetPath, {spoiled, good});

  const TransferResult result = fetch(kAssetPath);

  ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
  EXPECT_TRUE(result.verified);
  EXPECT_EQ(readFile(target_), build);
  EXPECT_EQ(retries_.causes, std::vector<RetryCause>{RetryCause::kNotAsPublished});
  const std::vector<RequestRecord> asset = server().requestsFor(kAssetPath);
  ASSERT_GE(asset.size(), 3u);                  // the first fetch came over several connections...
  EXPECT_EQ(asset.back().header("range"), "");  // ...the second over one, for the whole file
  EXPECT_NE(asset[asset.size() - 2].header("range"), "");
}

// Without a digest to check against, the download ends exactly as it would without the API.
TEST_F(PublishedDigestTest, WhenNothingIsKnownTheDownloadGoesOnUnchecked) {
  const std::string build = randomBytes(200 * 1024, 53);
  server().on(kAssetPath, Answer::file(build));
  const std::string size = std::to_string(build.size());
  Answer rateLimited = Answer::error(403);
  rateLimited.headers.emplace_back("x-ratelimit-remaining", "0");
  Answer silent = json(recordWith(size, "\"sha256:" + std::string(64, 'a') + "\""));
  silent.delayBeforeHead = std::chrono::seconds(30);
  const struct {
    const char* name;
    Answer record;
  } cases[] = {
      {"null digest", json(recordWith(size, "null"))},
      {"no such asset", json(R"({"tag_name":"v150","assets":[]})")},
      {"another release's record",
       json(R"({"tag_name":"v999","assets":[{"name":"Tollivane.jar","size":)" + size +
            R"(,"digest":"sha256:)" + std::string(64, 'b') + R"("}]})")},
      {"rate limited", rateLimited},
      {"server error", Answer::error(500)},
      {"malformed", json(R"({"assets":[{"name":"Tollivane.jar","size":)")},
      {"never answers", silent},
  };
  // Whether the player was told that the build waits for the digest.
  class Told final : public ProgressListener {
   public:
    void onProgress(std::uint64_t, std::uint64_t) override {}
    void onAwaitingDigest() override { ++awaiting; }
    void onFinished() override {}
    int awaiting = 0;
  } told;
  settings_.progress = &told;
  settings_.digestWaitTold = std::chrono::milliseconds(800);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(target_, ::tollivane::testing::kOldGame);
    server().on(kRecordPath, c.record);
    told.awaiting = 0;
    const auto began = std::chrono::steady_clock::now();

    const TransferResult result = fetch(kAssetPath);

    EXPECT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
    EXPECT_FALSE(result.verified);
    EXPECT_EQ(readFile(target_), build);
    EXPECT_TRUE(retries_.causes.empty());
    // The API's own limit bounds the wait for it, and a wait that long is told, once.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(told.awaiting, std::string(c.name) == "never answers" ? 1 : 0);
  }
}

TEST_F(PublishedDigestTest, AMissingVersionIsAnsweredWithTheNewestThatExist) {
  const std::string releases =
      R"([{"tag_name":"v146","draft":false},{"tag_name":"v145.1"},)"
      R"({"tag_name":"v999","draft":true},{"tag_name":"v145\u001b[2J"},)"
      R"({"tag_name":"v145"},{"tag_name":"v144.2"},{"tag_name":"v144"},{"tag_name":"v143"}])";
  server().on(kRecentPath, json(releases));

  const TransferResult result = fetch(kAssetPath);
  const std::vector<std::string> versions = askRecentVersions(createTransfer(), settings_);

  EXPECT_EQ(result.status, TransferStatus::kHttpError);
  EXPECT_EQ(result.httpStatus, 404);
  EXPECT_EQ(versions, (std::vector<std::string>{"146", "145.1", "145", "144.2", "144"}));
  // The release's record may not even have gone out before the 404 came; never more than two.
  EXPECT_LE(apiRequests().size(), 2u);
  EXPECT_EQ(server().requestsFor(kRecentPath).size(), 1u);
  EXPECT_EQ(server().requestsFor(kAssetPath).size(), 1u);
  expectTargetUntouched();

  server().clearLog();
  server().on(kRecentPath, Answer::error(503));
  const TransferResult apiDown = fetch(kAssetPath);
  EXPECT_EQ(apiDown.status, TransferStatus::kHttpError);
  EXPECT_TRUE(askRecentVersions(createTransfer(), settings_).empty());
  EXPECT_LE(apiRequests().size(), 2u);
}

}  // namespace
}  // namespace tollivane
