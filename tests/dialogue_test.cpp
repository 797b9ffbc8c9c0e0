// Stored as UTF-8 and compiled with -fexec-charset=CP1251, like the program's own texts: every
// expected text below is the Windows-1251 bytes the player's console receives.
#include "updater/dialogue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sstream>

#include "tests/recorded_window.h"
#include "tests/support/fixtures.h"
#include "tests/support/https_server.h"
#include "updater/platform/sha256.h"

namespace tollivane {
namespace {

using ::tollivane::testing::Answer;
using ::tollivane::testing::certificates;
using ::tollivane::testing::HttpsServer;
using ::tollivane::testing::listFolder;
using ::tollivane::testing::readFile;
using ::tollivane::testing::RecordedWindow;
using ::tollivane::testing::runUnprivileged;
using ::tollivane::testing::ScratchFolder;
using ::tollivane::testing::writeFile;

const std::string kReleaseBanner =
    "Tollivane UPDATER\n"
    "Updater made by the Tollivane updater team\n"
    "Backend provided by github.com\n"
    "Укажите номер версии для загузки >";
const std::string kStarting =
    "Инициализация CURL для скачивания...\n"
    "CURL инициализирован!\n"
    "Скачивание файла в рабочую директорию... Не закрывайте окно!\n";

TEST(TextsTest, AreWindows1251Bytes) {
  // "Файл" in Windows-1251; a build that lost the character set would store UTF-8 here.
  EXPECT_EQ(std::string("Файл"), "\xD4\xE0\xE9\xEB");
  EXPECT_EQ(kReleaseBanner.substr(kReleaseBanner.size() - 4), "\xEA\xE8\x20\x3E");  // "ки >"
}

// Runs the dialogue in a scratch folder with `input` as the player's typing. The transfer
// reaches the test server in place of github.com.
class DialogueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<ScratchFolder>();
    ASSERT_EQ(getcwd(previousFolder_, sizeof previousFolder_), previousFolder_);
    ASSERT_EQ(chdir(folder_->path().c_str()), 0);
  }
  void TearDown() override { ASSERT_EQ(chdir(previousFolder_), 0); }

  bool run(const EditionProfile& profile, const std::string& input) {
    in_.str(input);
    DialogueSeams seams{in_, out_, [this] {
                          ++keyWaits_;
                          if (atAWindow_) window_.signs.push_back("key");
                        }};
    seams.makeTransfer = [this] { return makeTransfer_(); };
    seams.transfer.caBundle = certificates().caBundle;
    seams.transfer.retry.backoffUnit = std::chrono::milliseconds(10);
    seams.showProgress = atATerminal_;
    if (atAWindow_) seams.window = {&window_, {true, true}};
    return runUpdate(profile, seams);
  }

  // A handle that talks to the test server whenever an address names github.com:443.
  static TransferHandle redirectedTransfer() {
    TransferHandle handle = createTransfer();
    static curl_slist* route = [] {
      const std::string server = ":443:127.0.0.1:" + std::to_string(server_.port());
      curl_slist* routes = curl_slist_append(nullptr, ("github.com" + server).c_str());
      return curl_slist_append(routes, ("api.github.com" + server).c_str());
    }();
    curl_easy_setopt(handle.get(), CURLOPT_CONNECT_TO, route);
    return handle;
  }

  static HttpsServer server_;
  std::function<TransferHandle()> makeTransfer_ = &redirectedTransfer;
  std::unique_ptr<ScratchFolder> folder_;
  char previousFolder_[4096];
  std::istringstream in_;
  std::ostringstream out_;
  int keyWaits_ = 0;
  bool atATerminal_ = false;
  bool atAWindow_ = false;  // a console window with its title and taskbar, recorded in window_
  RecordedWindow window_;
};

HttpsServer DialogueTest::server_(certificates().serverChain, certificates().serverKey);

TEST_F(DialogueTest, DownloadsTheTypedReleaseAndReportsIt) {
  mkdir("jre", 0755);
  writeFile("jre/desktop.jar", "old build, longer than the new one");
  server_.on("/Kestro/Tollivane/releases/download/v104.6/Tollivane.jar",
             Answer::redirect(
                 302, "https://localhost:" + std::to_string(server_.port()) + "/assets/104.6"));
  server_.on("/assets/104.6", Answer::file("build 104.6"));

  EXPECT_TRUE(run(kReleaseEdition, "  \n104.6 and more words\n"));

  EXPECT_EQ(out_.str(), kReleaseBanner + kStarting + "Файл загружен!\n");
  EXPECT_EQ(readFile("jre/desktop.jar"), "build 104.6");
  EXPECT_EQ(keyWaits_, 1);
  // Only the first word was taken: the rest of the line is still there to be read.
  EXPECT_EQ(in_.get(), ' ');
}

TEST_F(DialogueTest, DownloadsTheTypedBleedingEdgeBuild) {
  server_.on("/Kestro/TollivaneBuilds/releases/download/126/Tollivane-BE-Desktop-126.jar",
             Answer::file("edge build 126"));

  EXPECT_TRUE(run(kBleedingEdgeEdition, "126"));

  EXPECT_EQ(out_.str(),
            "Tollivane BLEEDING EDGE UPDATER\n"
            "Updater made by the Tollivane updater team\n"
            "Backend provided by github.com\n"
            "Укажите номер версии для загузки >" +
                kStarting + "Файл загружен!\n");
  EXPECT_EQ(readFile("TollivaneBE.jar"), "edge build 126");
  EXPECT_EQ(listFolder("."), std::vector<std::string>{"TollivaneBE.jar"});
}

TEST_F(DialogueTest, AVersionTheServerDoesNotHaveChangesNothing) {
  mkdir("jre", 0755);
  writeFile("jre/desktop.jar", "working build");

  EXPECT_FALSE(run(kReleaseEdition, "1O4\n"));

  EXPECT_EQ(out_.str(), kReleaseBanner + kStarting +
                            "Ошибка: такой версии нет на сервере. Проверьте номер версии.\n"
                            "Подробности: HTTP 404\n"
                            "Имеющийся файл не изменён.\n");
  EXPECT_EQ(readFile("jre/desktop.jar"), "working build");
  EXPECT_EQ(listFolder("jre"), std::vector<std::string>{"desktop.jar"});
  EXPECT_EQ(keyWaits_, 1);
}

TEST_F(DialogueTest, EndOfInputGoesOnWithAnEmptyVersion) {
  mkdir("jre", 0755);
  server_.on("/Kestro/Tollivane/releases/download/v/desktop-release.jar",
             Answer::file("what the empty version names"));

  EXPECT_TRUE(run(kReleaseEdition, " \n\t "));

  EXPECT_EQ(out_.str(), kReleaseBanner + kStarting + "Файл загружен!\n");
  EXPECT_EQ(readFile("jre/desktop.jar"), "what the empty version names");
}

TEST_F(DialogueTest, AMissingJreFolderIsNamedAndNothingIsCreated) {
  EXPECT_FALSE(run(kReleaseEdition, "104\n"));

  EXPECT_EQ(out_.str(), kReleaseBanner + kStarting +
                            "Ошибка: папка \"jre\" не найдена. Запустите программу из папки "
                            "игры.\n");
  EXPECT_TRUE(listFolder(".").empty());
  EXPECT_EQ(keyWaits_, 1);
}

TEST_F(DialogueTest, WithoutATransferHandleNothingIsTouched) {
  mkdir("jre", 0755);
  writeFile("jre/desktop.jar", "working build");
  makeTransfer_ = [] { return TransferHandle(); };

  EXPECT_FALSE(run(kReleaseEdition, "104\n"));

  EXPECT_EQ(out_.str(), kReleaseBanner +
                            "Инициализация CURL для скачивания...\n"
                            "Ошибка инициализации CURL - невозможно скачать файл...\n");
  EXPECT_EQ(readFile("jre/desktop.jar"), "working build");
  EXPECT_EQ(keyWaits_, 1);
}

TEST_F(DialogueTest, AVersionTooLongIsRefusedBeforeAnythingIsFetched) {
  mkdir("jre", 0755);
  writeFile("jre/desktop.jar", "working build");
  const int before = server_.requests();

  EXPECT_FALSE(run(kReleaseEdition, std::string(257, '1') + "\n"));

  EXPECT_EQ(out_.str(), kReleaseBanner + "Ошибка: слишком длинный номер версии.\n");
  EXPECT_EQ(server_.requests(), before);
  EXPECT_EQ(readFile("jre/desktop.jar"), "working build");
  EXPECT_EQ(keyWaits_, 1);
}

// A fault the download gets over is told on a line of its own, and the transcript goes on.
TEST_F(DialogueTest, AFaultThatPassesIsToldAndTheBuildStillArrives) {
  mkdir("jre", 0755);
  const std::string build = ::tollivane::testing::randomBytes(3 * 1024 * 1024, 41);
  Answer cut = Answer::rangedFile(build, "\"r41\"");
  cut.cutAfter = 1536 * 1024;
  server_.script("/Kestro/Tollivane/releases/download/v141/Tollivane.jar",
                 {cut, Answer::rangedFile(build, "\"r41\"")});

  EXPECT_TRUE(run(kReleaseEdition, "141\n"));

  EXPECT_EQ(out_.str(), kReleaseBanner + kStarting +
                            "Соединение прервалось на 1,5 МБ из 3,0 МБ. Повтор...\n"
                            "Файл загружен!\n");
  EXPECT_EQ(readFile("jre/desktop.jar"), build);
}

// The console window follows a whole run through the real transfer: the size unknown, the
// figures, the wait for a retry, the end and, after a failure, the error until the key is
// pressed. Every title names the file; the texts are the same bytes as without a window.
TEST_F(DialogueTest, TheConsoleWindowFollowsTheRunWithTheTextsUnchanged) {
  const std::string build = ::tollivane::testing::randomBytes(3 * 1024 * 1024, 43);
  // Cut before 1 MiB arrived: the retry waits (10 ms here) before it resumes.
  Answer cut = Answer::rangedFile(build, "\"r43\"");
  cut.cutAfter = 512 * 1024;
  cut.pieceDelay = std::chrono::milliseconds(20);
  const struct {
    const char* run;
    const char* version;
    bool downloads;
    std::vector<std::string> states;
  } runs[] = {
      {"retries and downloads", "143", true, {"3", "1", "4", "1", "title back", "0", "key"}},
      {"a version that does not exist", "144", false, {"3", "title back", "2", "key", "0"}},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.run);
    const std::string path = std::string("/Kestro/TollivaneBuilds/releases/download/") + r.version +
                             "/Tollivane-BE-Desktop-" + r.version + ".jar";
    std::string texts[2];
    for (const bool atAWindow : {false, true}) {
      if (r.downloads) server_.script(path, {cut, Answer::rangedFile(build, "\"r43\"")});
      atAWindow_ = atAWindow;
      window_.signs.clear();
      out_.str("");
      EXPECT_EQ(run(kBleedingEdgeEdition, std::string(r.version) + "\n"), r.downloads);
      texts[atAWindow] = out_.str();
    }
    EXPECT_EQ(texts[1], texts[0]);

    // The taskbar's states in their order, each once, with the title's return and the key.
    std::vector<std::string> states;
    for (const std::string& sign : window_.signs) {
      std::string state = sign;
      if (sign.rfind("taskbar ", 0) == 0) state = sign.substr(8, sign.find(';') - 8);
      if (sign.rfind("title ", 0) == 0 && sign != "title back") {
        EXPECT_EQ(sign.substr(sign.size() - 18), " — TollivaneBE.jar") << sign;
        continue;
      }
      if (states.empty() || states.back() != state) states.push_back(state);
    }
    EXPECT_EQ(states, r.states);
  }
}

// A proxy that is not there is tried again like a host that cannot be reached, each try told as
// the proxy's; in the end the player reads which proxy it was and where it was set, never its
// password, and the game is as it was.
TEST_F(DialogueTest, AProxyThatIsNotThereIsToldAsTheProxys) {
  mkdir("jre", 0755);
  writeFile("jre/desktop.jar", "working build");
  std::uint16_t closedPort = 0;
  {
    HttpsServer gone(certificates().serverChain, certificates().serverKey);
    closedPort = gone.port();
  }
  const std::string proxy = "127.0.0.1:" + std::to_string(closedPort);
  const char* before = getenv("https_proxy");
  const std::string saved = before != nullptr ? before : "";
  setenv("https_proxy", ("http://player:s3cret@" + proxy).c_str(), 1);

  EXPECT_FALSE(run(kReleaseEdition, "150\n"));

  if (before != nullptr) {
    setenv("https_proxy", saved.c_str(), 1);
  } else {
    unsetenv("https_proxy");
  }
  std::string expected = kReleaseBanner + kStarting;
  for (int attempt = 2; attempt <= 6; ++attempt) {
    expected += "Не удалось подключиться через прокси-сервер " + proxy +
                ". Повтор через 1 с (попытка " + std::to_string(attempt) + " из 6)...\n";
  }
  expected += "Ошибка: не удалось подключиться через прокси-сервер " + proxy +
              ".\nПрокси-сервер задан переменной окружения https_proxy.\n"
              "Подробности: Failed to connect to 127.0.0.1 port " +
              std::to_string(closedPort) + " after ";
  const std::string output = out_.str();
  EXPECT_EQ(output.substr(0, expected.size()), expected);
  const std::string end = "\nИмеющийся файл не изменён.\n";
  EXPECT_EQ(output.substr(output.size() - std::min(output.size(), end.size())), end) << output;
  EXPECT_EQ(output.find("s3cret"), std::string::npos);
  EXPECT_EQ(readFile("jre/desktop.jar"), "working build");
  EXPECT_EQ(listFolder("jre"), std::vector<std::string>{"desktop.jar"});
}

// A build that matches what its publisher published says so at a terminal only: piped, the
// transcript is the one it always was.
TEST_F(DialogueTest, AVerifiedBuildIsSaidToMatchOnlyAtATerminal) {
  const std::string build = "edge build 160, as published";
  platform::Sha256 hasher;
  hasher.update(build.data(), build.size());
  server_.on("/Kestro/TollivaneBuilds/releases/download/160/Tollivane-BE-Desktop-160.jar",
             Answer::file(build));
  server_.on(
      "/repos/Kestro/TollivaneBuilds/releases/tags/160",
      Answer::file(R"({"tag_name":"160","assets":[{"name":"Tollivane-BE-Desktop-160.jar","size":)" +
                   std::to_string(build.size()) + R"(,"digest":"sha256:)" + hasher.finish() +
                   R"("}]})"));
  const std::string downloaded = "Файл загружен!\n";

  EXPECT_TRUE(run(kBleedingEdgeEdition, "160\n"));
  EXPECT_EQ(out_.str().substr(out_.str().size() - downloaded.size()), downloaded);

  out_.str("");
  atATerminal_ = true;
  EXPECT_TRUE(run(kBleedingEdgeEdition, "160\n"));
  EXPECT_NE(out_.str().find(downloaded + "Файл совпадает с опубликованным (SHA-256).\n"),
            std::string::npos);
  EXPECT_EQ(readFile("TollivaneBE.jar"), build);
}

TEST_F(DialogueTest, AMissingVersionIsAnsweredWithTheNewestThatExist) {
  mkdir("jre", 0755);
  server_.on("/repos/Kestro/Tollivane/releases?per_page=5",
             Answer::file(R"([{"tag_name":"v146"},{"tag_name":"v145.1"},{"tag_name":"v145"}])"));

  EXPECT_FALSE(run(kReleaseEdition, "1O4\n"));

  EXPECT_EQ(out_.str(), kReleaseBanner + kStarting +
                            "Ошибка: такой версии нет на сервере. Проверьте номер версии.\n"
                            "Последние версии на сервере: 146, 145.1, 145\n"
                            "Подробности: HTTP 404\n"
                            "Имеющийся файл не изменён.\n");
}

TEST(RecentVersionsTest, ShowsThemOnOneLine) {
  EXPECT_EQ(formatRecentVersions({"146", "145.1", "145", "144.2", "144"}),
            "Последние версии на сервере: 146, 145.1, 145, 144.2, 144\n");
  EXPECT_EQ(formatRecentVersions({"126"}), "Последние версии на сервере: 126\n");
  EXPECT_EQ(formatRecentVersions({}), "");
}

TEST(DescribeRetryTest, SaysWhatHappenedHowFarAndWhatComesNext) {
  const auto notice = [](RetryCause cause, std::uint64_t received, std::uint64_t total, int waitMs,
                         int attempt, long status = 0) {
    RetryNotice result;
    result.cause = cause;
    result.received = received;
    result.total = total;
    result.wait = std::chrono::milliseconds(waitMs);
    result.attempt = attempt;
    result.attempts = attempt > 0 ? 6 : 0;
    result.httpStatus = status;
    return result;
  };
  constexpr std::uint64_t kMiB = 1024 * 1024;
  const struct {
    RetryNotice notice;
    std::string text;
  } cases[] = {
      {notice(RetryCause::kCut, 47500000, 120 * kMiB, 4000, 2),
       "Соединение прервалось на 45,3 МБ из 120,0 МБ. Повтор через 4 с (попытка 2 из 6)...\n"},
      {notice(RetryCause::kCut, 5 * kMiB, 0, 0, 0), "Соединение прервалось на 5,0 МБ. Повтор...\n"},
      {notice(RetryCause::kStalled, 0, 0, 1500, 3),
       "Сервер перестал присылать данные. Повтор через 2 с (попытка 3 из 6)...\n"},
      {notice(RetryCause::kNoConnection, 0, 0, 16000, 6),
       "Не удалось подключиться к серверу. Повтор через 16 с (попытка 6 из 6)...\n"},
      {notice(RetryCause::kServerBusy, 0, 0, 60000, 2, 503),
       "Сервер временно не может отдать файл (HTTP 503). Повтор через 60 с (попытка 2 из "
       "6)...\n"},
      {[&notice] {
         RetryNotice unreachable = notice(RetryCause::kNoProxy, 0, 0, 2000, 3);
         unreachable.proxy = "proxy.corp:3128";
         return unreachable;
       }(),
       "Не удалось подключиться через прокси-сервер proxy.corp:3128. Повтор через 2 с (попытка 3 "
       "из 6)...\n"},
      {notice(RetryCause::kStartingAgain, kMiB, 2 * kMiB, 0, 0),
       "Файл на сервере изменился или его нельзя докачать с места обрыва: загрузка начинается "
       "заново.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeRetry(c.notice), c.text);
}

TEST_F(DialogueTest, AGameFolderWithoutTheRightToWriteIsNamedAndNothingChanges) {
  mkdir("jre", 0755);
  writeFile("jre/desktop.jar", "working build");
  chmod(".", 0755);
  chmod("jre", 0555);

  bool downloaded = true;
  runUnprivileged([&] { downloaded = run(kReleaseEdition, "104\n"); });
  chmod("jre", 0755);

  EXPECT_FALSE(downloaded);
  EXPECT_EQ(out_.str(), kReleaseBanner + kStarting +
                            "Ошибка: нет доступа к папке игры. Запустите программу от имени "
                            "администратора или перенесите игру из Program Files.\n"
                            "Подробности: permission denied\n"
                            "Имеющийся файл не изменён.\n");
  EXPECT_EQ(readFile("jre/desktop.jar"), "working build");
  EXPECT_EQ(listFolder("jre"), std::vector<std::string>{"desktop.jar"});
  EXPECT_EQ(keyWaits_, 1);
}

TEST(ReadVersionTextTest, TakesTheFirstWordByTheClassicRules) {
  const struct {
    std::string input;
    std::string word;
    std::string rest;
  } cases[] = {
      {"104\n", "104", "\n"},
      {"\n\n  \t89 90\n", "89", " 90\n"},
      {"v104.6-rc\r\n", "v104.6-rc", "\r\n"},
      {"", "", ""},
      {"   \n", "", ""},
      {"\xD0\xB2\xA0x y", "\xD0\xB2\xA0x", " y"},  // bytes above 127 are never white space
      {std::string(256, '7') + " x", std::string(256, '7'), " x"},
      // A longer word is read one byte past the limit, and no further.
      {std::string(300, '8') + " x", std::string(257, '8'), std::string(43, '8') + " x"},
      {std::string(3, '\0') + "\n", std::string(3, '\0'), "\n"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.input);
    EXPECT_EQ(readVersionText(in), c.word) << c.input;
    in.clear();
    std::string rest(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(rest, c.rest) << c.input;
  }
}

TEST(DescribeFailureTest, SaysWhatHappenedAndThatTheFileIsUnchanged) {
  const auto failure = [](TransferStatus status, long http, int error, std::string detail) {
    TransferResult result;
    result.status = status;
    result.httpStatus = http;
    result.systemError = error;
    result.detail = std::move(detail);
    return describeFailure(result, "jre/desktop.jar");
  };
  const std::string unchanged = "Имеющийся файл не изменён.\n";
  EXPECT_EQ(failure(TransferStatus::kHttpError, 503, 0, "The requested URL returned error: 503"),
            "Ошибка: сервер отказал в загрузке файла.\nПодробности: HTTP 503\n" + unchanged);
  EXPECT_EQ(failure(TransferStatus::kCut, 200, 0, "transfer closed with 100 bytes remaining"),
            "Ошибка: соединение оборвалось, файл получен не полностью.\n"
            "Подробности: transfer closed with 100 bytes remaining\n" +
                unchanged);
  EXPECT_EQ(failure(TransferStatus::kWriteFailed, 0, ENOSPC, ""),
            "Ошибка: не удалось записать файл на диск (нет места или нет доступа).\n"
            "Подробности: no space left on device\n" +
                unchanged);
  EXPECT_EQ(failure(TransferStatus::kSecureChannelFailed, 0, 0, "cert \xE9\n"),
            "Ошибка: не удалось установить защищённое соединение с сервером.\n"
            "Подробности: cert ??\n" +
                unchanged);
  EXPECT_EQ(failure(TransferStatus::kTargetIsFolder, 0, 0, ""),
            "Ошибка: на месте файла игры \"jre/desktop.jar\" находится папка. Переименуйте или "
            "удалите её и повторите.\n");
  EXPECT_EQ(failure(TransferStatus::kDanglingLink, 0, 0, ""),
            "Ошибка: ссылка \"jre/desktop.jar\" ведёт к файлу, которого нет. Исправьте или "
            "удалите ссылку и повторите.\n");
  EXPECT_EQ(failure(TransferStatus::kStalled, 0, 0, ""),
            "Ошибка: сервер слишком долго ничего не присылает, загрузка прервана.\n" + unchanged);
}

// A proxy's failure says it is the proxy's, and where the proxy was set, so that the player knows
// what to change; the host's own texts are not used for it.
TEST(DescribeFailureTest, AProxysFailureSaysItIsTheProxysAndWhereItWasSet) {
  const auto failure = [](TransferStatus status, long http, ProxySource source,
                          std::string variable, std::string detail) {
    TransferResult result;
    result.status = status;
    result.httpStatus = http;
    result.detail = std::move(detail);
    result.proxy.source = source;
    result.proxy.address = "127.0.0.1:3128";
    result.proxy.variable = std::move(variable);
    return describeFailure(result, "jre/desktop.jar");
  };
  const std::string unchanged = "Имеющийся файл не изменён.\n";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {failure(TransferStatus::kProxyWantsLogin, 407, ProxySource::kEnvironment, "https_proxy",
               "CONNECT via 127.0.0.1:3128: HTTP 407"),
       "Ошибка: прокси-сервер требует вход (HTTP 407).\n"
       "Прокси-сервер задан переменной окружения https_proxy.\n"
       "Подробности: CONNECT via 127.0.0.1:3128: HTTP 407\n" +
           unchanged},
      {failure(TransferStatus::kProxyFailed, 0, ProxySource::kWindowsSettings, "",
               "Failed to connect to 127.0.0.1 port 3128 after 0 ms: Couldn't connect to server"),
       "Ошибка: не удалось подключиться через прокси-сервер 127.0.0.1:3128.\n"
       "Прокси-сервер взят из настроек прокси Windows.\n"
       "Подробности: Failed to connect to 127.0.0.1 port 3128 after 0 ms: Couldn't connect to "
       "server\n" +
           unchanged},
      {failure(TransferStatus::kProxyFailed, 403, ProxySource::kEnvironment, "ALL_PROXY",
               "CONNECT via 127.0.0.1:3128: HTTP 403"),
       "Ошибка: не удалось подключиться через прокси-сервер 127.0.0.1:3128.\n"
       "Прокси-сервер задан переменной окружения ALL_PROXY.\n"
       "Подробности: CONNECT via 127.0.0.1:3128: HTTP 403\n" +
           unchanged},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

// A proxy setting that cannot be read, and a secure channel to the proxy that fails, each name
// the proxy (or say that its address could not be read) and where it was set.
TEST(DescribeFailureTest, AProxySettingOrChannelThatFailsNamesTheProxy) {
  const auto failure = [](TransferStatus status, std::string address, ProxySource source,
                          std::string detail) {
    TransferResult result;
    result.status = status;
    result.detail = std::move(detail);
    result.proxy.source = source;
    result.proxy.address = std::move(address);
    result.proxy.variable = "https_proxy";
    return describeFailure(result, "jre/desktop.jar");
  };
  const std::string unchanged = "Имеющийся файл не изменён.\n";
  const std::string fromVariable = "Прокси-сервер задан переменной окружения https_proxy.\n";
  EXPECT_EQ(failure(TransferStatus::kProxySettingUnreadable, "", ProxySource::kEnvironment,
                    "Port number was not a decimal number between 0 and 65535"),
            "Ошибка: настройка прокси-сервера (адрес не разобран) записана с ошибкой. Исправьте "
            "её.\n" +
                fromVariable +
                "Подробности: Port number was not a decimal number between 0 and 65535\n" +
                unchanged);
  EXPECT_EQ(failure(TransferStatus::kProxySettingUnreadable, "proxy.corp:3128",
                    ProxySource::kWindowsSettings, "unsupported proxy scheme \"htpp\""),
            "Ошибка: настройка прокси-сервера proxy.corp:3128 записана с ошибкой. Исправьте её.\n"
            "Прокси-сервер взят из настроек прокси Windows.\n"
            "Подробности: unsupported proxy scheme \"htpp\"\n" +
                unchanged);
  EXPECT_EQ(failure(TransferStatus::kProxySecureChannelFailed, "127.0.0.1:3128",
                    ProxySource::kEnvironment, "wrong version number"),
            "Ошибка: не удалось установить защищённое соединение с прокси-сервером "
            "127.0.0.1:3128.\n" +
                fromVariable + "Подробности: wrong version number\n" + unchanged);
}

// A certificate outside its validity period tells the player the date the computer believes it
// is, in its own time zone, and to check the date, time and time zone; whose certificate it was
// is said too.
TEST(DescribeFailureTest, ACertificateOutOfDateNamesTheComputersDate) {
  const char* zone = getenv("TZ");
  const std::string saved = zone != nullptr ? zone : "";
  const auto failure = [](const char* timeZone, ProxySource source) {
    setenv("TZ", timeZone, 1);
    tzset();
    TransferResult result;
    result.status = TransferStatus::kCertificateOutOfDate;
    result.computerTime = 1262303940;  // 2009-12-31 23:59 UTC
    result.detail = "SSL certificate problem: certificate is not yet valid";
    result.proxy.source = source;
    result.proxy.address = source == ProxySource::kNone ? "" : "127.0.0.1:3128";
    return describeFailure(result, "jre/desktop.jar");
  };
  const std::string after =
      " на эту дату недействителен. Проверьте дату, время и часовой пояс компьютера.\n";
  const std::string detail =
      "Подробности: SSL certificate problem: certificate is not yet valid\n"
      "Имеющийся файл не изменён.\n";
  EXPECT_EQ(
      failure("UTC0", ProxySource::kNone),
      "Ошибка: на компьютере установлена дата 31.12.2009, а сертификат сервера" + after + detail);
  EXPECT_EQ(
      failure("MSK-3", ProxySource::kNone),
      "Ошибка: на компьютере установлена дата 01.01.2010, а сертификат сервера" + after + detail);
  EXPECT_EQ(failure("UTC0", ProxySource::kWindowsSettings),
            "Ошибка: на компьютере установлена дата 31.12.2009, а сертификат прокси-сервера "
            "127.0.0.1:3128" +
                after + "Прокси-сервер взят из настроек прокси Windows.\n" + detail);
  if (zone != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// A file that could not be written is told by its cause where the player can do something about
// it; the system's own words stay in the detail line.
TEST(DescribeFailureTest, AWriteFailureNamesWhatThePlayerCanDo) {
  const std::string disk =
      "Ошибка: не удалось записать файл на диск (нет места или нет доступа).\n";
  const std::string noAccess =
      "Ошибка: нет доступа к папке игры. Запустите программу от имени администратора или "
      "перенесите игру из Program Files.\n";
  const std::string inUse =
      "Ошибка: файл игры занят другой программой. Закройте игру и повторите.\n";
  const struct {
    int error;
    std::string headline;
    std::string detail;
  } cases[] = {
      {ENOSPC, disk, "no space left on device"},
      {EFBIG, disk, "file too large"},
      {EIO, disk, "input/output error"},
      {EACCES, noAccess, "permission denied"},
      {EPERM, noAccess, "permission denied"},
      {EROFS, noAccess, "read-only file system"},
      {EBUSY, inUse, "file in use by another program"},
  };
  for (const auto& c : cases) {
    TransferResult result;
    result.status = TransferStatus::kWriteFailed;
    result.systemError = c.error;
    EXPECT_EQ(describeFailure(result, "TollivaneBE.jar"),
              c.headline + "Подробности: " + c.detail + "\nИмеющийся файл не изменён.\n")
        << "error " << c.error;
  }
}

}  // namespace
}  // namespace tollivane
