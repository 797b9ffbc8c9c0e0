// Downloads that meet faults on the way, as a player runs them: each notice of a retry and the
// outcome byte for byte, the game file, the folder, and how the host was asked.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/program_runner.h"

namespace tollivane {
namespace {

using ::tollivane::testing::Answer;
using ::tollivane::testing::listFolder;
using ::tollivane::testing::randomBytes;
using ::tollivane::testing::readFile;
using ::tollivane::testing::RequestRecord;
using ::tollivane::testing::sha256Of;
using ::tollivane::testing::writeFile;

// The release updater in a game folder whose jre/desktop.jar holds an old build, against a host
// that misbehaves on cue: each notice of a retry and the outcome byte for byte, the game file, the
// folder, and how the host was asked.
class FaultyDownloadTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped()) return;
    gServer->clearLog();
    mkdir((folder_ / "jre").c_str(), 0755);
    writeFile(folder_ / "jre/desktop.jar", kOld);
  }

  ProgramRun run(const std::string& version) {
    return runPiped(RELEASE_UPDATER, folder_.path(), version + "\n");
  }
  static std::string releasePath(const std::string& version) {
    return "/Kestro/Tollivane/releases/download/v" + version + "/Tollivane.jar";
  }
  static Answer toAsset(const std::string& name) {
    return Answer::redirect(302, "https://objects.githubusercontent.com/assets/" + name);
  }
  // The texts of a run that ends with `outcome`.
  static std::string texts(const std::string& outcome) {
    return banner("Tollivane UPDATER") + kPleaseWait + outcome;
  }
  // Whether the run ended as `status` with only jre/desktop.jar in the folder, holding `content`.
  void expectGame(const ProgramRun& run, int status, const std::string& content) {
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == status) << run.status;
    EXPECT_TRUE(readFile(folder_ / "jre/desktop.jar") == content);
    EXPECT_EQ(listFolder(folder_ / "jre"), std::vector<std::string>{"desktop.jar"});
    EXPECT_EQ(listFolder(folder_.path()), std::vector<std::string>{"jre"});
  }

  const std::string kOld = "the build that works";
  const std::string kUnchanged = "Имеющийся файл не изменён.\n";
};

// A cut is resumed from where it broke off, through the release address again (the asset host's
// address may have expired), with If-Range: every byte is fetched once.
TEST_F(FaultyDownloadTest, ACutIsResumedWithIfRangeAndEachByteComesOnce) {
  const std::string build = randomBytes(3 * 1024 * 1024, 21);
  gServer->on(releasePath("100"), toAsset("build-resume"));
  Answer cut = Answer::rangedFile(build, "\"v1\"");
  cut.cutAfter = 204800;
  gServer->script("/assets/build-resume", {cut, Answer::rangedFile(build, "\"v1\"")});

  const ProgramRun result = run("100");

  EXPECT_TRUE(writesExactly(
      result.output,
      texts(retryNotice("Соединение прервалось на 0,2 МБ из 3,0 МБ.", 1, 2) + "Файл загружен!\n")));
  expectGame(result, 0, build);
  struct Seen {
    std::string path;
    int status;
    std::string range, ifRange;
    std::size_t sent;
    bool operator==(const Seen& other) const {
      return std::tie(path, status, range, ifRange, sent) ==
             std::tie(other.path, other.status, other.range, other.ifRange, other.sent);
    }
  };
  std::vector<Seen> seen;
  for (const auto& request : gServer->requestLog()) {
    if (request.path.rfind("/repos/", 0) == 0) continue;  // the API, asked beside the download
    seen.push_back({request.path, request.status, request.header("range"),
                    request.header("if-range"), request.bodyBytesSent});
  }
  const std::vector<Seen> expected = {
      {releasePath("100"), 302, "", "", 0},
      {"/assets/build-resume", 200, "", "", 204800},
      {releasePath("100"), 302, "bytes=204800-", "\"v1\"", 0},
      {"/assets/build-resume", 206, "bytes=204800-", "\"v1\"", build.size() - 204800},
  };
  EXPECT_TRUE(seen == expected) << seen.size() << " requests";
}

TEST_F(FaultyDownloadTest, BusyAnswersAreWaitedOut) {
  const std::string build = randomBytes(300000, 22);
  gServer->script(releasePath("101"),
                  {Answer::busy(503, "1"), Answer::busy(503, "1"), toAsset("build-101")});
  gServer->on("/assets/build-101", Answer::file(build));

  const ProgramRun result = run("101");

  // Retry-After asks for a second each time; the second wait is the back-off's two, which the
  // server's word may lengthen but never shorten.
  const std::string busy = "Сервер временно не может отдать файл (HTTP 503).";
  EXPECT_TRUE(writesExactly(result.output, texts(retryNotice(busy, 1, 2) + retryNotice(busy, 2, 3) +
                                                 "Файл загружен!\n")));
  expectGame(result, 0, build);
}

// The host cuts every connection at the same place: the tries run out, each wait twice the one
// before, and the download fails as it did before it was tried again.
TEST_F(FaultyDownloadTest, AHostThatAlwaysCutsSpendsTheTriesAndLeavesTheGame) {
  Answer cut = Answer::file(randomBytes(300000, 23));
  cut.sendBytes = 100000;
  gServer->on(releasePath("102"), toAsset("build-cut"));
  gServer->on("/assets/build-cut", cut);

  const ProgramRun result = run("102");

  std::string notices;
  for (int attempt = 2; attempt <= 6; ++attempt) {
    notices +=
        retryNotice("Соединение прервалось на 0,1 МБ из 0,3 МБ.", 1 << (attempt - 2), attempt);
  }
  EXPECT_TRUE(writesExactly(result.output,
                            texts(notices +
                                  "Ошибка: соединение оборвалось, файл получен не полностью.\n"
                                  "Подробности: " +
                                  kAnyDetail + "\n" + kUnchanged)));
  expectGame(result, 1, kOld);
}

// A file served in ranges comes over several connections: after the first answer, ranged
// requests with If-Range straight to the asset host, each answered with its part. A connection
// that reaches bytes another one holds stops there, so little more than the file is sent.
TEST_F(FaultyDownloadTest, ALargeBuildComesOverSeveralConnections) {
  const std::string build = randomBytes(12 * 1024 * 1024, 24);
  Answer ranged = Answer::rangedFile(build, "\"v2\"");
  ranged.bytesPerSecond = 1024 * 1024;
  gServer->on(releasePath("103"), toAsset("build-parallel"));
  gServer->on("/assets/build-parallel", ranged);

  const ProgramRun result = run("103");

  EXPECT_TRUE(writesExactly(result.output, texts("Файл загружен!\n")));
  expectGame(result, 0, build);
  EXPECT_EQ(gServer->requestsFor(releasePath("103")).size(), 1u);
  const std::vector<RequestRecord> parts = gServer->requestsFor("/assets/build-parallel");
  ASSERT_GE(parts.size(), 2u);
  EXPECT_TRUE(parts[0].status == 200 && parts[0].header("range").empty());
  std::size_t sent = 0;
  for (const RequestRecord& part : parts) {
    sent += part.bodyBytesSent;
    if (&part == &parts[0]) continue;
    EXPECT_TRUE(part.status == 206 && part.header("if-range") == "\"v2\"" &&
                part.header("range").rfind("bytes=", 0) == 0)
        << part.status << " " << part.header("range") << " " << part.header("if-range");
  }
  EXPECT_LT(sent, build.size() + 1024 * 1024);
}

// The API's record of a release names its build's SHA-256: a build that matches it is fetched
// once; one that does not is fetched once more from its first byte, in case it was spoiled on
// the way, and then refused with both digests.
TEST_F(FaultyDownloadTest, TheBuildIsCheckedAgainstThePublishedDigest) {
  const std::string build = randomBytes(300000, 25);
  const std::string other = sha256Of("another file");
  const struct {
    const char* version;
    std::string published;
    std::string outcome;
    int status;
    std::size_t fetches;
  } cases[] = {
      {"104", sha256Of(build), "Файл загружен!\n", 0, 1},
      {"105", other,
       retryNotice("Загруженный файл не совпадает с опубликованным, он будет загружен заново.", 1,
                   2) +
           "Ошибка: загруженный файл не совпадает с опубликованным (контрольная сумма SHA-256).\n"
           "Подробности: expected sha256:" +
           other + ", got sha256:" + sha256Of(build) + "\n" + kUnchanged,
       1, 2},
  };
  for (const auto& check : cases) {
    SCOPED_TRACE(check.version);
    const std::string record =
        "/repos/Kestro/Tollivane/releases/tags/v" + std::string(check.version);
    gServer->on(releasePath(check.version), toAsset("build-checked"));
    gServer->on("/assets/build-checked", Answer::file(build));
    Answer json = Answer::file(
        std::string("{\"tag_name\":\"v") + check.version +
        "\",\"draft\":false,\"assets\":[{\"name\":\"Tollivane.jar\",\"size\":" +
        std::to_string(build.size()) + ",\"digest\":\"sha256:" + check.published + "\"}]}");
    json.headers.emplace_back("Content-Type", "application/json");
    gServer->on(record, json);

    const ProgramRun result = run(check.version);

    EXPECT_TRUE(writesExactly(result.output, texts(check.outcome)));
    expectGame(result, check.status, check.status == 0 ? build : kOld);
    EXPECT_EQ(gServer->requestsFor(releasePath(check.version)).size(), check.fetches);
    EXPECT_EQ(gServer->requestsFor(record).size(), 1u);
    writeFile(folder_ / "jre/desktop.jar", kOld);
  }
}

// A part file left by a run that is over goes before the next download; a game folder without
// the right to write is named, and the game stays as it was.
TEST_F(FaultyDownloadTest, AStalePartFileGoesAndAReadOnlyFolderIsNamed) {
  const std::string build = randomBytes(300000, 26);
  gServer->on(releasePath("106"), toAsset("build-106"));
  gServer->on("/assets/build-106", Answer::file(build));
  // Named as a run whose process is over names its file: no process has this id, which the
  // programs write in decimal on POSIX systems and in hex on Windows.
  writeFile(folder_ / (underWine() ? "jre/desktop.jar.part-7ffffff0-1a2b-0"
                                   : "jre/desktop.jar.part-2147483600-a1b2c3"),
            kOld);

  const ProgramRun stale = run("106");

  EXPECT_TRUE(writesExactly(stale.output, texts("Файл загружен!\n")));
  expectGame(stale, 0, build);

  writeFile(folder_ / "jre/desktop.jar", kOld);
  const std::string jre = folder_ / "jre";
  ASSERT_EQ(mount(jre.c_str(), jre.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, jre.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  const ProgramRun readOnly = run("106");
  umount(jre.c_str());

  // The system's word for it: a read-only file system here, access denied on Windows.
  const std::string detail = underWine() ? "permission denied" : "read-only file system";
  EXPECT_TRUE(writesExactly(readOnly.output,
                            texts("Ошибка: нет доступа к папке игры. Запустите программу от имени "
                                  "администратора или перенесите игру из Program Files.\n"
                                  "Подробности: " +
                                  detail + "\n" + kUnchanged)));
  expectGame(readOnly, 1, kOld);
}

}  // namespace
}  // namespace tollivane
