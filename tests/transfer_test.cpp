#include "updater/transfer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <memory>

#include "tests/support/fixtures.h"
#include "tests/support/https_server.h"

namespace tollivane {
namespace {

using ::tollivane::testing::Answer;
using ::tollivane::testing::certificates;
using ::tollivane::testing::HttpsServer;
using ::tollivane::testing::listFolder;
using ::tollivane::testing::randomBytes;
using ::tollivane::testing::readFile;
using ::tollivane::testing::ScratchFolder;
using ::tollivane::testing::writeFile;

const std::string kOldGame = "the old game file that works, and is longer than any new body\n";

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.caBundle = certificates().caBundle;
    settings_.stallSeconds = 2;
    // Retries keep their rules, only with waits short enough for a test.
    settings_.retry.backoffUnit = std::chrono::milliseconds(10);
    folder_ = std::make_unique<ScratchFolder>();
    target_ = *folder_ / "desktop.jar";
    writeFile(target_, kOldGame);
  }

  TransferResult fetch(const std::string& path) {
    return runTransfer(createTransfer(), server_.url(path), target_, settings_);
  }

  // After a failure the old file is there, byte for byte, and nothing else is.
  void expectTargetUntouched() {
    EXPECT_EQ(readFile(target_), kOldGame);
    EXPECT_EQ(listFolder(folder_->path()), std::vector<std::string>{"desktop.jar"});
  }

  static HttpsServer server_;
  TransferSettings settings_;
  std::unique_ptr<ScratchFolder> folder_;
  std::string target_;
};

HttpsServer TransferTest::server_(certificates().serverChain, certificates().serverKey);

TEST_F(TransferTest, FollowsARedirectionChainToTheFile) {
  const std::string body = randomBytes(300 * 1024, 1);
  server_.on("/chain/start", Answer::redirect(301, "/chain/second"));
  server_.on("/chain/second", Answer::redirect(302, server_.url("/chain/third")));
  server_.on("/chain/third",
             Answer::redirect(
                 307, "https://localhost:" + std::to_string(server_.port()) + "/asset?id=7&sig=x"));
  server_.on("/asset?id=7&sig=x", Answer::file(body));

  const TransferResult result = fetch("/chain/start");

  EXPECT_EQ(result.status, TransferStatus::kDownloaded) << result.detail;
  EXPECT_EQ(result.httpStatus, 200);
  EXPECT_EQ(readFile(target_), body);
  EXPECT_EQ(listFolder(folder_->path()), std::vector<std::string>{"desktop.jar"});
}

TEST_F(TransferTest, ReplacesALongerTargetWholeAndKeepsItsPermissions) {
  chmod(target_.c_str(), 0640);
  server_.on("/short", Answer::file("tiny"));

  ASSERT_EQ(fetch("/short").status, TransferStatus::kDownloaded);

  EXPECT_EQ(readFile(target_), "tiny");
  struct stat info;
  ASSERT_EQ(stat(target_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(TransferTest, AnEmptyBodyLeavesAnEmptyTarget) {
  server_.on("/empty", Answer::file(""));

  ASSERT_EQ(fetch("/empty").status, TransferStatus::kDownloaded);

  EXPECT_TRUE(::tollivane::testing::exists(target_));
  EXPECT_EQ(readFile(target_), "");
}

TEST_F(TransferTest, CreatesAMissingTargetInAnExistingFolder) {
  std::remove(target_.c_str());
  server_.on("/new", Answer::file("fresh build"));

  ASSERT_EQ(fetch("/new").status, TransferStatus::kDownloaded);

  EXPECT_EQ(readFile(target_), "fresh build");
}

TEST_F(TransferTest, ErrorAnswersAreFailuresThatChangeNothing) {
  server_.on("/gone", Answer::redirect(302, "/nowhere"));  // the 404 is the default answer
  server_.on("/busy", Answer::error(503));
  server_.on("/broken", Answer::error(500));
  Answer noLocation;  // a redirection that names no place to go
  noLocation.status = 302;
  server_.on("/no-location", noLocation);
  const struct {
    const char* path;
    TransferStatus status;
    long httpStatus;
  } cases[] = {
      {"/no/such/version", TransferStatus::kHttpError, 404},
      {"/gone", TransferStatus::kHttpError, 404},
      {"/busy", TransferStatus::kHttpError, 503},
      {"/broken", TransferStatus::kHttpError, 500},
      {"/no-location", TransferStatus::kUnexpectedAnswer, 302},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const TransferResult result = fetch(c.path);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.httpStatus, c.httpStatus);
    expectTargetUntouched();
  }
}

// Only a 200 is the whole file: a piece of it or an empty answer must never replace the game.
TEST_F(TransferTest, AnswersThatAreNotTheWholeFileAreRefused) {
  Answer piece = Answer::file(randomBytes(100, 21));
  piece.status = 206;
  piece.headers.emplace_back("Content-Range", "bytes 0-99/100000");
  server_.on("/piece", piece);
  Answer nothing;
  nothing.status = 204;
  server_.on("/nothing", nothing);
  Answer accepted = Answer::file("queued");
  accepted.status = 202;
  server_.on("/accepted", accepted);
  const struct {
    const char* path;
    long httpStatus;
  } cases[] = {{"/piece", 206}, {"/nothing", 204}, {"/accepted", 202}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const TransferResult result = fetch(c.path);
    EXPECT_EQ(result.status, TransferStatus::kUnexpectedAnswer);
    EXPECT_EQ(result.httpStatus, c.httpStatus);
    expectTargetUntouched();
  }
}

TEST_F(TransferTest, ABodyCutShortIsAFailure) {
  Answer cut = Answer::file(randomBytes(200 * 1024, 2));
  cut.sendBytes = 120 * 1024;
  server_.on("/cut", cut);

  const TransferResult result = fetch("/cut");

  EXPECT_EQ(result.status, TransferStatus::kCut) << result.detail;
  EXPECT_FALSE(result.detail.empty());
  expectTargetUntouched();
}

TEST_F(TransferTest, ATransferThatStopsSendingIsAbandoned) {
  Answer stall = Answer::file(randomBytes(100 * 1024, 3));
  stall.sendBytes = 10 * 1024;
  stall.stallAfterSend = true;
  server_.on("/stall", stall);

  const TransferResult result = fetch("/stall");

  EXPECT_EQ(result.status, TransferStatus::kStalled) << result.detail;
  expectTargetUntouched();
}

TEST_F(TransferTest, ARedirectionToPlainHttpIsRefused) {
  server_.on(
      "/downgrade",
      Answer::redirect(302, "http://127.0.0.1:" + std::to_string(server_.port()) + "/short"));
  const int before = server_.requests();

  const TransferResult result = fetch("/downgrade");

  EXPECT_EQ(result.status, TransferStatus::kInsecureRedirect) << result.detail;
  EXPECT_EQ(server_.requests(), before + 1);  // the http address was never asked
  expectTargetUntouched();
}

TEST_F(TransferTest, APlainHttpAddressIsRefused) {
  const TransferResult result =
      runTransfer(createTransfer(), "http://127.0.0.1:" + std::to_string(server_.port()) + "/x",
                  target_, settings_);

  EXPECT_NE(result.status, TransferStatus::kDownloaded);
  expectTargetUntouched();
}

TEST_F(TransferTest, AnUntrustedCertificateIsRefused) {
  HttpsServer stranger(certificates().untrustedChain, certificates().untrustedKey);
  stranger.on("/file", Answer::file("must not arrive"));

  const TransferResult result =
      runTransfer(createTransfer(), stranger.url("/file"), target_, settings_);

  EXPECT_EQ(result.status, TransferStatus::kSecureChannelFailed) << result.detail;
  EXPECT_EQ(stranger.requests(), 0);
  expectTargetUntouched();
}

TEST_F(TransferTest, ANameTheCertificateDoesNotCoverIsRefused) {
  server_.on("/file", Answer::file("must not arrive"));
  // 127.0.0.2 reaches the same server, but the certificate does not name it.
  HttpsServer other(certificates().serverChain, certificates().serverKey, "127.0.0.2");
  other.on("/file", Answer::file("must not arrive"));

  const TransferResult result =
      runTransfer(createTransfer(), other.url("/file"), target_, settings_);

  EXPECT_EQ(result.status, TransferStatus::kSecureChannelFailed) << result.detail;
  expectTargetUntouched();
}

TEST_F(TransferTest, ARefusedConnectionIsAFailure) {
  // A port that was free a moment ago and has no listener now.
  const std::uint16_t port = [] {
    HttpsServer gone(certificates().serverChain, certificates().serverKey);
    return gone.port();
  }();

  const TransferResult result = runTransfer(
      createTransfer(), "https://127.0.0.1:" + std::to_string(port) + "/x", target_, settings_);

  EXPECT_EQ(result.status, TransferStatus::kConnectionFailed) << result.detail;
  expectTargetUntouched();
}

TEST_F(TransferTest, AMissingFolderIsReportedBeforeAnythingIsSent) {
  server_.on("/file", Answer::file("must not arrive"));
  const int before = server_.requests();
  const std::string inMissingFolder = *folder_ / "jre/desktop.jar";

  const TransferResult result =
      runTransfer(createTransfer(), server_.url("/file"), inMissingFolder, settings_);

  EXPECT_EQ(result.status, TransferStatus::kFolderMissing);
  EXPECT_EQ(server_.requests(), before);
  expectTargetUntouched();  // and no "jre" folder was made
}

// The player's own setup in the way of the target is reported before anything is fetched.
TEST_F(TransferTest, AFolderOrADanglingLinkInPlaceOfTheTargetIsReportedFirst) {
  server_.on("/file", Answer::file("must not arrive"));
  const std::string folderTarget = *folder_ / "TollivaneBE.jar";
  ASSERT_EQ(mkdir(folderTarget.c_str(), 0755), 0);
  const std::string danglingTarget = *folder_ / "linked.jar";
  ASSERT_EQ(symlink("nowhere/desktop.jar", danglingTarget.c_str()), 0);
  const struct {
    std::string target;
    TransferStatus status;
  } cases[] = {{folderTarget, TransferStatus::kTargetIsFolder},
               {danglingTarget, TransferStatus::kDanglingLink}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const int before = server_.requests();

    const TransferResult result =
        runTransfer(createTransfer(), server_.url("/file"), c.target, settings_);

    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(server_.requests(), before);
  }
  EXPECT_TRUE(listFolder(folderTarget).empty());
  EXPECT_EQ(listFolder(folder_->path()),
            (std::vector<std::string>{"TollivaneBE.jar", "desktop.jar", "linked.jar"}));
}

// A player who keeps the game elsewhere and links to it gets the file behind the link updated.
TEST_F(TransferTest, ALinkedTargetUpdatesTheFileBehindTheLinkAndKeepsTheLink) {
  ScratchFolder elsewhere;
  const std::string real = elsewhere / "shared.jar";
  writeFile(real, kOldGame);
  chmod(real.c_str(), 0640);
  std::remove(target_.c_str());
  ASSERT_EQ(symlink(real.c_str(), target_.c_str()), 0);
  const std::string body = randomBytes(200 * 1024, 22);
  server_.on("/linked", Answer::file(body));

  ASSERT_EQ(fetch("/linked").status, TransferStatus::kDownloaded);

  struct stat info;
  ASSERT_EQ(lstat(target_.c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(readFile(real), body);
  ASSERT_EQ(stat(real.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(listFolder(elsewhere.path()), std::vector<std::string>{"shared.jar"});
  EXPECT_EQ(listFolder(folder_->path()), std::vector<std::string>{"desktop.jar"});
}

// Part files left by runs that are over go; the file of a run still going stays.
TEST_F(TransferTest, PartFilesOfEndedRunsAreRemovedAndOthersKept) {
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  const std::string ofEnded = "desktop.jar.part-" + std::to_string(ended) + "-a1B2c3";
  const std::string ofRunning = "desktop.jar.part-" + std::to_string(getpid()) + "-d4E5f6";
  const std::string oldStyle = "desktop.jar.part-Q7w8E9";
  const std::string recentOldStyle = "desktop.jar.part-R1t2Y3";
  const std::string ofAnotherFile = "other.jar.part-" + std::to_string(ended) + "-g7H8i9";
  for (const std::string& name : {ofEnded, ofRunning, oldStyle, recentOldStyle, ofAnotherFile}) {
    writeFile(*folder_ / name, "unfinished");
  }
  const timeval anHourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimes((*folder_ / oldStyle).c_str(), anHourAgo), 0);
  server_.on("/good", Answer::file("good build"));

  ASSERT_EQ(fetch("/good").status, TransferStatus::kDownloaded);

  std::vector<std::string> expected{"desktop.jar", ofRunning, recentOldStyle, ofAnotherFile};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listFolder(folder_->path()), expected);
}

TEST_F(TransferTest, AFolderThatCannotBeWrittenIsAWriteFailure) {
  server_.on("/file", Answer::file("must not arrive"));
  chmod(folder_->path().c_str(), 0555);
  // Root may write into any folder, so root runs the transfer as nobody.
  const uid_t user = geteuid();
  constexpr uid_t kNobody = 65534;
  if (user == 0) {
    ASSERT_EQ(seteuid(kNobody), 0);
  }

  const TransferResult result = fetch("/file");
  if (user == 0) {
    ASSERT_EQ(seteuid(0), 0);
  }
  chmod(folder_->path().c_str(), 0700);

  EXPECT_EQ(result.status, TransferStatus::kWriteFailed);
  EXPECT_EQ(result.systemError, EACCES);
  expectTargetUntouched();
}

// The file system refusing more bytes (a full disk, a size limit) fails the transfer midway.
TEST_F(TransferTest, AWriteFailureMidwayIsAFailure) {
  server_.on("/big", Answer::file(randomBytes(1024 * 1024, 4)));
  rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limited = saved;
  limited.rlim_cur = 256 * 1024;
  const auto previous = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &limited);

  const TransferResult result = fetch("/big");

  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_EQ(result.status, TransferStatus::kWriteFailed) << result.detail;
  EXPECT_EQ(result.systemError, EFBIG);
  expectTargetUntouched();
}

class RecordingListener final : public ProgressListener {
 public:
  void onProgress(std::uint64_t received, std::uint64_t total) override {
    last = received;
    totals.push_back(total);
  }
  void onFinished() override { ++finished; }
  std::uint64_t last = 0;
  std::vector<std::uint64_t> totals;
  int finished = 0;
};

TEST_F(TransferTest, TellsTheListenerHowFarTheFileGotButNotTheRedirection) {
  Answer moved = Answer::redirect(302, "/progress");
  moved.body = "<html><body>Moved to the asset host</body></html>";
  server_.on("/moved", moved);
  server_.on("/progress", Answer::file(randomBytes(500 * 1024, 5)));
  RecordingListener listener;
  settings_.progress = &listener;

  ASSERT_EQ(fetch("/moved").status, TransferStatus::kDownloaded);

  EXPECT_EQ(listener.last, 500u * 1024);
  for (const std::uint64_t total : listener.totals) {
    EXPECT_TRUE(total == 0 || total == 500u * 1024) << "told of a body of " << total;
  }
  EXPECT_EQ(listener.finished, 1);
}

}  // namespace
}  // namespace tollivane
