// Updates that take the installed build's unchanged entries and fetch only the rest, against the
// loopback server playing the release address, the asset host (as the service's storage treats
// ranges) and the hosting service's API. The builds are zip pairs the tests write; each case
// checks the game file byte for byte afterwards, and the requests and bytes the host served.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/game_builds.h"
#include "tests/support/https_server.h"
#include "tests/support/transfer_fixture.h"
#include "tests/support/zip_writer.h"
#include "updater/transfer.h"

namespace tollivane {
namespace {

using ::tollivane::testing::Answer;
using ::tollivane::testing::BuildChange;
using ::tollivane::testing::Descriptor;
using ::tollivane::testing::gameBuild;
using ::tollivane::testing::listFolder;
using ::tollivane::testing::nextBuild;
using ::tollivane::testing::randomBytes;
using ::tollivane::testing::readFile;
using ::tollivane::testing::RequestRecord;
using ::tollivane::testing::sha256Of;
using ::tollivane::testing::writeFile;
using ::tollivane::testing::writeZip;
using ::tollivane::testing::ZipMember;

const std::string kRecordPath = "/repos/Kestro/Tollivane/releases/tags/v150";
const std::string kReleasePath = "/Kestro/Tollivane/releases/download/v150/Tollivane.jar";
const std::string kAssetPath = "/assets/v150?sig=1";
const std::string kEtag = "\"b150\"";
// What a host may have sent that no connection took: the bytes on their way to connections that
// stopped where another's part began.
constexpr std::size_t kInFlight = 1024 * 1024;

// A build of about 9 MB, large enough for several connections: many small classes, a native, an
// atlas, a few sounds and stored music, each deflated entry followed by `descriptor`.
std::vector<ZipMember> installedMembers(Descriptor descriptor = Descriptor::kSigned,
                                        int level = 6) {
  return gameBuild(2'000'000, 7, descriptor, level);
}

// The API's record of release v150, its build of `size` bytes with `digest` (JSON: a string or
// null).
Answer recordOf(std::uint64_t size, const std::string& digest) {
  Answer answer = Answer::file(R"({"tag_name":"v150","draft":false,"assets":[)"
                               R"({"name":"Tollivane.jar","size":)" +
                               std::to_string(size) + R"(,"digest":)" + digest + "}]}");
  answer.headers.emplace_back("Content-Type", "application/json");
  return answer;
}

// `answer` paced as a link that gives each connection 16 MiB/s: fast enough for the tests, slow
// enough that a connection stopped where another's part begins has little on its way.
Answer paced(Answer answer) {
  answer.bytesPerSecond = 16 * 1024 * 1024;
  return answer;
}

// The asset host as the service's storage is: single ranges with a strong ETag, several ranges
// refused with 501, a suffix range answered with the whole build.
Answer storageServing(const std::string& build) {
  Answer answer = Answer::rangedFile(build, kEtag);
  answer.multiRangeStatus = 501;
  answer.suffixRangesWhole = true;
  return paced(answer);
}

class DeltaUpdateTest : public ::tollivane::testing::TransferFixture {
 protected:
  void SetUp() override {
    TransferFixture::SetUp();
    settings_.retries = &retries_;
    PublisherQuery& publisher = settings_.publisher;
    publisher.recordAddress = server().url(kRecordPath);
    publisher.tag = "v150";
    publisher.assetName = "Tollivane.jar";
    publisher.userAgent = "tollivane-updater/test";
    publisher.limit = std::chrono::milliseconds(1500);
    server().on(kReleasePath, Answer::redirect(302, kAssetPath));
  }

  // Publishes `build`, served as `answer` says, with its size and digest in the release's record
  // unless `withDigest` is false.
  void publish(const std::string& build, Answer answer, bool withDigest = true) {
    answer.body = build;
    server().on(kAssetPath, answer);
    server().on(kRecordPath,
                recordOf(build.size(), withDigest ? "\"sha256:" + sha256Of(build) + "\"" : "null"));
  }

  TransferResult update(const std::string& installed) {
    writeFile(target_, installed);
    server().clearLog();
    retries_.notices.clear();
    return fetch(kReleasePath);
  }

  // The requests for the build, through the release address or at the asset host.
  std::vector<RequestRecord> buildRequests() const {
    std::vector<RequestRecord> requests;
    for (const RequestRecord& request : server().requestLog()) {
      if (request.path == kReleasePath || request.path == kAssetPath) requests.push_back(request);
    }
    return requests;
  }
  std::size_t assetBytesSent() const {
    std::size_t sent = 0;
    for (const RequestRecord& request : server().requestsFor(kAssetPath)) {
      sent += request.bodyBytesSent;
    }
    return sent;
  }
  // Every request for the build asked for one bounded or open range or for the whole build,
  // never several ranges and never the last bytes; every range after the first answer named the
  // build's ETag in If-Range.
  void expectOneRangeEach() const {
    const std::vector<RequestRecord> requests = buildRequests();
    bool answered = false;
    for (const RequestRecord& request : requests) {
      const std::string range = request.header("range");
      SCOPED_TRACE(request.path + " " + range);
      EXPECT_EQ(range.find(','), std::string::npos);
      EXPECT_NE(request.status, 501);
      if (!range.empty()) {
        EXPECT_EQ(range.rfind("bytes=", 0), 0u);
        EXPECT_NE(range.rfind("bytes=-", 0), 0u);
        if (answered) {
          EXPECT_EQ(request.header("if-range"), kEtag);
        }
      }
      answered = answered || request.status == 200 || request.status == 206;
    }
  }
  void expectInstalled(const std::string& build) {
    EXPECT_TRUE(readFile(target_) == build) << "the game file is not the published build";
    EXPECT_EQ(listFolder(folder_->path()), std::vector<std::string>{"desktop.jar"});
  }

  ::tollivane::testing::RecordingRetries retries_;
};

// The next build is assembled from the installed one and a few ranges: every timestamp changed,
// entries changed and added so that all later offsets shift, with and without data descriptors.
TEST_F(DeltaUpdateTest, TheNextBuildComesAsRangesAndCopies) {
  const struct {
    const char* name;
    Descriptor descriptor;
    BuildChange change;
  } cases[] = {
      {"every timestamp changed", Descriptor::kSigned, {0, 0, 0, 0, 0x5A420000}},
      {"entries changed and added", Descriptor::kSigned, {0.2, 0.1, 0.3, 1, 0x5A420000}},
      {"descriptors without signature", Descriptor::kUnsigned, {0.1, 0.05, 0, 1, 0x5A420000}},
      {"no descriptors", Descriptor::kNone, {0.1, 0.05, 0, 1, 0x5A420000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<ZipMember> installedBuild = installedMembers(c.descriptor);
    const std::string installed = writeZip(installedBuild);
    const std::string build = writeZip(nextBuild(installedBuild, c.change, 11));
    ASSERT_NE(installed, build);
    publish(build, storageServing(build));

    const TransferResult result = update(installed);

    ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
    EXPECT_TRUE(result.verified);
    EXPECT_FALSE(result.alreadyInstalled);
    expectInstalled(build);
    EXPECT_TRUE(retries_.notices.empty());
    // Most of the build was copied, and what was not came over the network once.
    EXPECT_GT(result.reusedBytes, build.size() / 2);
    EXPECT_GE(result.reusedBytes + result.fetchedBytes, build.size());
    EXPECT_LE(assetBytesSent(), build.size() - result.reusedBytes + kInFlight);
    expectOneRangeEach();
    // The release address is asked where the build is while the record comes: its redirection,
    // and not a byte of the build. The tail then goes straight to the asset host: a bounded range
    // from the published size, with nothing held to name in If-Range.
    const std::vector<RequestRecord> requests = buildRequests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, kReleasePath);
    EXPECT_EQ(requests[0].status, 302);
    EXPECT_EQ(requests[0].header("range"), "");
    EXPECT_EQ(requests[1].path, kAssetPath);
    EXPECT_NE(requests[1].header("range"), "");
    EXPECT_EQ(requests[1].header("if-range"), "");
    for (std::size_t k = 1; k < requests.size(); ++k) EXPECT_EQ(requests[k].status, 206);
  }
}

// What cannot be an update is downloaded whole, at the cost of one small request at most.
TEST_F(DeltaUpdateTest, WhatCannotBeReusedIsDownloadedWhole) {
  const std::vector<ZipMember> installedBuild = installedMembers();
  const std::string build =
      writeZip(nextBuild(installedBuild, ::tollivane::testing::kNextEdgeBuild, 12));
  const std::string other = writeZip(gameBuild(2'000'000, 99));
  const std::string zip = writeZip(installedBuild);
  const struct {
    const char* name;
    std::string installed;
    bool tailAsked;  // an update was tried: its tail came before the whole build
  } cases[] = {
      {"not a zip", randomBytes(3'000'000, 13), false},
      {"truncated", zip.substr(0, zip.size() / 2), false},
      {"empty", "", false},
      {"the other edition's build", other, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(build, storageServing(build));

    const TransferResult result = update(c.installed);

    ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(result.reusedBytes, 0u);
    expectInstalled(build);
    EXPECT_TRUE(retries_.notices.empty());
    expectOneRangeEach();
    // Each starts with the release address's redirection. Without an update the build then
    // comes whole as today; an update that was tried fetched the tail first, and the whole build
    // after it, both straight from the asset host.
    const std::vector<RequestRecord> requests = buildRequests();
    const std::size_t whole = c.tailAsked ? 2 : 1;
    ASSERT_GT(requests.size(), whole);
    EXPECT_EQ(requests[0].path, kReleasePath);
    EXPECT_EQ(requests[0].header("range"), "");
    if (c.tailAsked) {
      EXPECT_NE(requests[1].header("range"), "");
    }
    EXPECT_EQ(requests[whole].header("range"), "");
    EXPECT_EQ(requests[whole].path, kAssetPath);
    EXPECT_EQ(requests[whole].status, 200);
    const std::size_t tail = c.tailAsked ? requests[1].bodyBytesSent : 0;
    EXPECT_LE(assetBytesSent(), build.size() + tail + kInFlight);
    EXPECT_LE(tail, 1024 * 1024u);
    EXPECT_EQ(server().requestsFor(kRecordPath).size(), 1u);
  }
}

// Deflated at another level, entries keep their names, CRC-32s and sizes where their data does
// not compress, but not their bytes: none of those is copied, and the build is exact.
TEST_F(DeltaUpdateTest, AnotherCompressionLevelCopiesNothingDeflated) {
  const std::string installed = writeZip(installedMembers(Descriptor::kSigned, 1));
  const std::string build = writeZip(installedMembers(Descriptor::kSigned, 9));
  publish(build, storageServing(build));

  const TransferResult result = update(installed);

  ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
  EXPECT_TRUE(result.verified);
  expectInstalled(build);
  EXPECT_TRUE(retries_.notices.empty());
  EXPECT_LE(assetBytesSent(), build.size() + build.size() / 20);
  expectOneRangeEach();
}

// A reusable entry damaged on the disk spoils the assembled build: its digest is refused, and
// the build comes whole over one connection, once.
TEST_F(DeltaUpdateTest, ADamagedInstalledBuildIsFetchedWholeAfterItsDigestIsRefused) {
  const std::vector<ZipMember> installedBuild = installedMembers();
  std::vector<std::uint64_t> dataOffsets;
  std::string installed = writeZip(installedBuild, {}, &dataOffsets);
  const std::string build = writeZip(nextBuild(installedBuild, {0, 0, 0, 0, 0x5A420000}, 14));
  // The middle of the largest entry's data, past the bytes a copy is checked by.
  std::size_t largest = 0;
  for (std::size_t i = 0; i < installedBuild.size(); ++i) {
    if (installedBuild[i].data.size() > installedBuild[largest].data.size()) largest = i;
  }
  const std::size_t spoiled = dataOffsets[largest] + installedBuild[largest].data.size() / 2;
  installed[spoiled] = static_cast<char>(installed[spoiled] ^ 0x5A);
  publish(build, storageServing(build));

  const TransferResult result = update(installed);

  ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
  EXPECT_TRUE(result.verified);
  expectInstalled(build);
  ASSERT_EQ(retries_.notices.size(), 1u);
  EXPECT_EQ(retries_.notices[0].cause, RetryCause::kAssemblyNotAsPublished);
  EXPECT_EQ(retries_.notices[0].wait.count(), 0);
  EXPECT_EQ(retries_.notices[0].attempt, 0);
  // The whole build came once, after the update's ranges, over one connection: the last request
  // asked for all of it and nothing followed.
  const std::vector<RequestRecord> requests = buildRequests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests.back().header("range"), "");
  EXPECT_EQ(requests.back().bodyBytesSent, build.size());
  EXPECT_LE(assetBytesSent(), build.size() + (build.size() - installed.size() / 2));
  expectOneRangeEach();
}

// Without the publisher's digest nothing assembled could be checked: no update is tried, and the
// build comes as it would without an installed build.
TEST_F(DeltaUpdateTest, WithoutAPublishedDigestNothingIsReused) {
  const std::vector<ZipMember> installedBuild = installedMembers();
  const std::string installed = writeZip(installedBuild);
  const std::string build = writeZip(nextBuild(installedBuild, {0, 0, 0, 0, 0x5A420000}, 15));
  publish(build, storageServing(build), false);

  const TransferResult result = update(installed);

  ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
  EXPECT_FALSE(result.verified);
  EXPECT_EQ(result.reusedBytes, 0u);
  expectInstalled(build);
  // The release address's redirection, and then the whole build from where it leads, as without
  // an installed build.
  const std::vector<RequestRecord> requests = buildRequests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, kReleasePath);
  EXPECT_EQ(requests[0].header("range"), "");
  EXPECT_EQ(requests[1].path, kAssetPath);
  EXPECT_EQ(requests[1].header("range"), "");
  EXPECT_EQ(requests[1].status, 200);
  EXPECT_EQ(server().requestsFor(kRecordPath).size(), 1u);
}

// Hosts that will not carry an update: one that ignores ranges gives the whole build for the tail,
// which is kept as the whole download's first answer; one without a validator cannot prove that
// two ranges are of one build, and the build comes whole after its tail.
TEST_F(DeltaUpdateTest, AHostThatCannotCarryAnUpdateGivesTheBuildWhole) {
  const std::vector<ZipMember> installedBuild = installedMembers();
  const std::string installed = writeZip(installedBuild);
  const std::string build = writeZip(nextBuild(installedBuild, {0, 0, 0, 0, 0x5A420000}, 16));
  Answer noValidator = Answer::file(build);
  noValidator.servesRanges = true;
  const struct {
    const char* name;
    Answer answer;
    std::size_t requests;  // for the build, the release address's included
  } cases[] = {
      {"ranges ignored", paced(Answer::file(build)), 2},
      {"no validator", paced(noValidator), 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(build, c.answer);

    const TransferResult result = update(installed);

    ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
    EXPECT_TRUE(result.verified);
    EXPECT_EQ(result.reusedBytes, 0u);
    expectInstalled(build);
    EXPECT_TRUE(retries_.notices.empty());
    const std::vector<RequestRecord> requests = buildRequests();
    ASSERT_EQ(requests.size(), c.requests);
    EXPECT_NE(requests[1].header("range"), "");
    EXPECT_EQ(requests.back().status, 200);
    EXPECT_EQ(requests.back().bodyBytesSent, build.size());
  }
}

// A cut in the middle of an update is resumed with the build's validator, and only the bytes
// missing are asked for again; a host that names another ETag after the cut has another build,
// and the update gives way to the whole of it, never spliced.
TEST_F(DeltaUpdateTest, ACutUpdateResumesWithTheBuildsValidator) {
  const std::vector<ZipMember> installedBuild = installedMembers();
  const std::string installed = writeZip(installedBuild);
  const std::string build = writeZip(nextBuild(installedBuild, {0.2, 0.1, 0.3, 1, 0x5A420000}, 17));
  server().on(kRecordPath, recordOf(build.size(), "\"sha256:" + sha256Of(build) + "\""));
  // The tail comes whole; the two requests after it break after 32 KiB, and then the host is
  // well again, with the same build or another ETag.
  Answer good = storageServing(build);
  Answer cut = good;
  cut.cutAfter = 32 * 1024;
  Answer changed = good;
  changed.etag = "\"b151\"";
  const struct {
    const char* name;
    Answer after;
    RetryCause cause;
  } cases[] = {
      {"the same build", good, RetryCause::kCut},
      {"another ETag", changed, RetryCause::kStartingAgain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(target_, installed);
    server().clearLog();
    retries_.notices.clear();
    server().script(kAssetPath, {good, cut, cut, c.after});

    const TransferResult result = fetch(kReleasePath);

    ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
    EXPECT_TRUE(result.verified);
    expectInstalled(build);
    const auto told =
        std::count_if(retries_.notices.begin(), retries_.notices.end(),
                      [&c](const RetryNotice& notice) { return notice.cause == c.cause; });
    EXPECT_GE(told, 1);
    if (c.cause == RetryCause::kCut) {
      // Resumed with If-Range, nothing fetched twice but what was on its way.
      EXPECT_GT(result.reusedBytes, 0u);
      expectOneRangeEach();
      EXPECT_LE(assetBytesSent(), build.size() - result.reusedBytes + kInFlight);
    } else {
      // The other build came whole from its first byte.
      EXPECT_EQ(result.reusedBytes, 0u);
      EXPECT_GE(assetBytesSent(), build.size());
    }
  }
}

// An installed build of the published size may be another build all the same (every timestamp
// changed): it is hashed while the tail comes, and the update goes on once the digest differs.
TEST_F(DeltaUpdateTest, AnInstalledBuildOfThePublishedSizeIsUpdatedOnceItsDigestDiffers) {
  // Large enough that hashing it takes longer than the tail takes to come.
  std::vector<ZipMember> installedBuild;
  for (int k = 0; k < 6; ++k) {
    installedBuild.push_back(testing::zipMember("music/track" + std::to_string(k) + ".ogg",
                                                randomBytes(8 * 1024 * 1024, 20 + k), 0));
  }
  const std::string installed = writeZip(installedBuild);
  const std::string build = writeZip(nextBuild(installedBuild, {0, 0, 0, 0, 0x5A420000}, 19));
  ASSERT_EQ(installed.size(), build.size());
  publish(build, storageServing(build));

  const TransferResult result = update(installed);

  ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
  EXPECT_TRUE(result.verified);
  EXPECT_FALSE(result.alreadyInstalled);
  EXPECT_GT(result.reusedBytes, build.size() * 9 / 10);
  expectInstalled(build);
}

// An installed build that already is the published one stays, and nothing of the build but its
// tail is fetched.
TEST_F(DeltaUpdateTest, TheBuildAlreadyInstalledIsKept) {
  const std::string build = writeZip(installedMembers());
  publish(build, storageServing(build));
  writeFile(target_, build);
  struct stat before = {};
  ASSERT_EQ(stat(target_.c_str(), &before), 0);
  server().clearLog();

  const TransferResult result = fetch(kReleasePath);

  ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
  EXPECT_TRUE(result.alreadyInstalled);
  EXPECT_TRUE(result.verified);
  EXPECT_EQ(result.reusedBytes, 0u);
  expectInstalled(build);
  struct stat after = {};
  ASSERT_EQ(stat(target_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // not replaced, not even by its own bytes
  EXPECT_LE(assetBytesSent(), build.size() / 20);
  for (const RequestRecord& request : server().requestsFor(kAssetPath)) {
    EXPECT_NE(request.header("range"), "");
  }
}

// Where the game file is missing, the other edition's build seeds the update: it is only read, and
// even when it is the very build published, the game file is made from it rather than skipped.
TEST_F(DeltaUpdateTest, TheOtherEditionsBuildSeedsAMissingGameFile) {
  const std::vector<ZipMember> otherEdition = installedMembers();
  const std::string seed = writeZip(otherEdition);
  const std::string seedPath = *folder_ / "TollivaneBE.jar";
  settings_.seedPath = seedPath;
  const struct {
    const char* name;
    std::string build;
  } cases[] = {
      {"a build that shares most entries",
       writeZip(nextBuild(otherEdition, {0.1, 0.05, 0, 1, 0x5A420000}, 18))},
      {"the same build", seed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    publish(c.build, storageServing(c.build));
    std::remove(target_.c_str());
    writeFile(seedPath, seed);
    server().clearLog();

    const TransferResult result = fetch(kReleasePath);

    ASSERT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
    EXPECT_TRUE(result.verified);
    EXPECT_FALSE(result.alreadyInstalled);
    EXPECT_GT(result.reusedBytes, c.build.size() / 2);
    EXPECT_TRUE(readFile(target_) == c.build);
    EXPECT_TRUE(readFile(seedPath) == seed);
    EXPECT_EQ(listFolder(folder_->path()),
              (std::vector<std::string>{"TollivaneBE.jar", "desktop.jar"}));
    EXPECT_LE(assetBytesSent(), c.build.size() - result.reusedBytes + kInFlight);
    expectOneRangeEach();
  }
  // With the game file there, the other edition's build is not looked at.
  writeFile(target_, "not a zip");
  writeFile(seedPath, seed);
  server().clearLog();
  const TransferResult whole = fetch(kReleasePath);
  ASSERT_EQ(whole.status, TransferStatus::kDownloaded) << whole.detail;
  EXPECT_EQ(whole.reusedBytes, 0u);
  EXPECT_EQ(buildRequests().front().header("range"), "");
}

}  // namespace
}  // namespace tollivane
