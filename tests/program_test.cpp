// The programs, built as players get them, run as a player would: with the version piped in,
// and at a terminal. See program_runner.h for how they are run, natively or under Wine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "listed_programs.h"
#include "tests/program_runner.h"
#include "tests/support/connect_proxy.h"
#include "tests/support/game_builds.h"
#include "tests/support/zip_writer.h"

namespace tollivane {
namespace {

using ::tollivane::testing::Answer;
using ::tollivane::testing::certificates;
using ::tollivane::testing::ConnectProxy;
using ::tollivane::testing::listFolder;
using ::tollivane::testing::randomBytes;
using ::tollivane::testing::readFile;
using ::tollivane::testing::ScratchFolder;
using ::tollivane::testing::sha256Of;
using ::tollivane::testing::writeFile;

TEST_F(ProgramTest, ReleaseUpdaterDownloadsThroughTheAssetHost) {
  const std::string build = randomBytes(3 * 1024 * 1024 + 17, 11);
  gServer->on("/Kestro/Tollivane/releases/download/v104/Tollivane.jar",
              Answer::redirect(302, "https://objects.githubusercontent.com/assets/v104?sig=1"));
  gServer->on("/assets/v104?sig=1", Answer::file(build));
  mkdir((folder_ / "jre").c_str(), 0755);
  writeFile(folder_ / "jre/desktop.jar", randomBytes(5 * 1024 * 1024, 12));

  for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"--help", "89", "-x"}}) {
    const ProgramRun run =
        runPiped(RELEASE_UPDATER, folder_.path(), "104 and the rest\n", arguments);

    EXPECT_TRUE(
        writesExactly(run.output, banner("Tollivane UPDATER") + kPleaseWait + "Файл загружен!\n"));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_TRUE(readFile(folder_ / "jre/desktop.jar") == build);
    EXPECT_EQ(listFolder(folder_ / "jre"), std::vector<std::string>{"desktop.jar"});
  }
}

TEST_F(ProgramTest, EdgeUpdaterDownloadsItsBuild) {
  gServer->on("/Kestro/TollivaneBuilds/releases/download/126/Tollivane-BE-Desktop-126.jar",
              Answer::redirect(302, "https://objects.githubusercontent.com/assets/be-126"));
  gServer->on("/assets/be-126", Answer::file("bleeding edge 126"));

  const ProgramRun run = runPiped(EDGE_UPDATER, folder_.path(), "126");

  EXPECT_TRUE(writesExactly(
      run.output, banner("Tollivane BLEEDING EDGE UPDATER") + kPleaseWait + "Файл загружен!\n"));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  EXPECT_EQ(readFile(folder_ / "TollivaneBE.jar"), "bleeding edge 126");
}

TEST_F(ProgramTest, AnUnknownVersionLeavesTheGameAsItWas) {
  mkdir((folder_ / "jre").c_str(), 0755);
  writeFile(folder_ / "jre/desktop.jar", "the build that works");

  const ProgramRun run = runPiped(RELEASE_UPDATER, folder_.path(), "1044\n");

  EXPECT_TRUE(
      writesExactly(run.output, banner("Tollivane UPDATER") + kPleaseWait +
                                    "Ошибка: такой версии нет на сервере. Проверьте номер версии.\n"
                                    "Подробности: HTTP 404\n"
                                    "Имеющийся файл не изменён.\n"));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
  EXPECT_EQ(readFile(folder_ / "jre/desktop.jar"), "the build that works");
  EXPECT_EQ(listFolder(folder_ / "jre"), std::vector<std::string>{"desktop.jar"});
}

TEST_F(ProgramTest, WithoutAJreFolderNothingIsFetchedOrCreated) {
  const int before = gServer->requests();

  const ProgramRun run = runPiped(RELEASE_UPDATER, folder_.path(), "104\n");

  EXPECT_TRUE(writesExactly(run.output,
                            banner("Tollivane UPDATER") + kPleaseWait +
                                "Ошибка: папка \"jre\" не найдена. Запустите программу из папки "
                                "игры.\n"));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
  EXPECT_TRUE(listFolder(folder_.path()).empty());
  EXPECT_EQ(gServer->requests(), before);
}

TEST_F(ProgramTest, EmptyInputStillEndsTheRun) {
  const ProgramRun run = runPiped(EDGE_UPDATER, folder_.path(), "");

  // The empty version names no build on the server.
  EXPECT_NE(run.output.find(written("Подробности: HTTP 404\n")), std::string::npos);
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
  EXPECT_TRUE(listFolder(folder_.path()).empty());
}

// With nothing listening at the hosts, each program tries again and then gives up, leaving its
// folder exactly as it found it: no partial download, no temporary file.
TEST_F(ProgramTest, AHostThatCannotBeReachedLeavesTheFolderAsItWas) {
  ScratchFolder edgeFolder;
  mkdir((folder_ / "jre").c_str(), 0755);
  gServer.reset();
  ProgramRun release, edge;
  // Side by side: each spends its waits before it gives up.
  std::thread releaseRun([&] { release = runPiped(RELEASE_UPDATER, folder_.path(), "104\n"); });
  edge = runPiped(EDGE_UPDATER, edgeFolder.path(), "126\n");
  releaseRun.join();
  startServer();

  for (const auto& [run, title] : {std::pair{&release, "Tollivane UPDATER"},
                                   std::pair{&edge, "Tollivane BLEEDING EDGE UPDATER"}}) {
    SCOPED_TRACE(title);
    EXPECT_EQ(run->output.rfind(written(banner(title) + kPleaseWait), 0), 0u) << run->output;
    EXPECT_TRUE(WIFEXITED(run->status) && WEXITSTATUS(run->status) == 1) << run->status;
    // Every line ends as the system's lines do: CRLF on Windows, a bare line feed elsewhere.
    EXPECT_TRUE(endsLinesAsTheSystem(run->output)) << run->output;
  }
  EXPECT_EQ(listFolder(folder_.path()), std::vector<std::string>{"jre"});
  EXPECT_TRUE(listFolder(folder_ / "jre").empty());
  EXPECT_TRUE(listFolder(edgeFolder.path()).empty());
}

// Standard input that never ends a word, or a word far too long, is refused with memory flat.
TEST_F(ProgramTest, AnEndlessOrHugeVersionWordIsRefusedWithoutGrowing) {
  const std::string refused =
      banner("Tollivane BLEEDING EDGE UPDATER") + "Ошибка: слишком длинный номер версии.\n";
  const int before = gServer->requests();
  ScratchFolder inputs;
  const std::string huge = inputs / "huge";
  writeFile(huge, std::string(1 << 20, '\xFF'));
  for (const std::string& input : {std::string("/dev/zero"), huge}) {
    SCOPED_TRACE(input);

    const ProgramRun run = runPiped(EDGE_UPDATER, folder_.path(), "", {}, [&input] {
      dup2(open(input.c_str(), O_RDONLY), STDIN_FILENO);
    });

    EXPECT_TRUE(writesExactly(run.output, refused));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    // Under Wine the memory measured would be Wine's own as much as the program's.
    if (!underWine()) {
      EXPECT_LT(run.peakMemoryKb, 32 * 1024);
    }
  }
  EXPECT_EQ(gServer->requests(), before);
  EXPECT_TRUE(listFolder(folder_.path()).empty());
}

// A limit on file sizes smaller than the build is reported like a full disk, not a silent death.
TEST_F(ProgramTest, AFileSizeLimitIsReportedAndLeavesNothing) {
  if (underWine())
    GTEST_SKIP()
        << "a file size limit is a POSIX resource limit, which Windows programs do not meet";
  gServer->on("/Kestro/TollivaneBuilds/releases/download/131/Tollivane-BE-Desktop-131.jar",
              Answer::file(randomBytes(1024 * 1024, 15)));
  writeFile(folder_ / "TollivaneBE.jar", "the build that works");

  const ProgramRun run = runPiped(EDGE_UPDATER, folder_.path(), "131\n", {}, [] {
    signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{256 * 1024, 256 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
  });

  EXPECT_TRUE(
      writesExactly(run.output, banner("Tollivane BLEEDING EDGE UPDATER") + kPleaseWait +
                                    "Ошибка: не удалось записать файл на диск (нет места или нет "
                                    "доступа).\nПодробности: file too large\n"
                                    "Имеющийся файл не изменён.\n"));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
  EXPECT_EQ(readFile(folder_ / "TollivaneBE.jar"), "the build that works");
  EXPECT_EQ(listFolder(folder_.path()), std::vector<std::string>{"TollivaneBE.jar"});
}

// What the progress line wrote on `screen`, blanks included: each piece that stands between two
// carriage returns of one row, where the second is no line end's.
std::vector<std::string> progressDrawings(const std::string& screen) {
  std::vector<std::string> drawings;
  for (std::size_t begin = screen.find('\r'); begin != std::string::npos;) {
    const std::size_t end = screen.find('\r', begin + 1);
    if (end == std::string::npos) break;
    const std::string piece = screen.substr(begin + 1, end - begin - 1);
    const bool lineEnd = end + 1 < screen.size() && screen[end + 1] == '\n';
    if (!piece.empty() && piece.find('\n') == std::string::npos && !lineEnd) {
      drawings.push_back(piece);
    }
    begin = end;
  }
  return drawings;
}

// How many columns the UTF-8 `text` takes: one for each character.
std::size_t columnsOf(const std::string& text) {
  std::size_t columns = 0;
  for (const char byte : text) columns += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
  return columns;
}

TEST_F(ProgramTest, AtATerminalShowsCyrillicAndProgressAndWaitsForOneKey) {
  if (underWine())
    GTEST_SKIP() << "the terminal is POSIX; the Windows console is WindowsProgramTest's";
  Answer slow = Answer::file(randomBytes(4 * 1024 * 1024, 13));
  slow.pieceSize = 64 * 1024;
  slow.pieceDelay = std::chrono::milliseconds(40);  // about 2.6 seconds in all
  gServer->on("/Kestro/Tollivane/releases/download/v105/Tollivane.jar", slow);
  mkdir((folder_ / "jre").c_str(), 0755);
  // As inside Windows Terminal or ConEmu (a terminal of WSL has WT_SESSION): a POSIX terminal
  // still gets the texts alone, and its title stays the shell's.
  setenv("WT_SESSION", "0b5e7f3c-1d2a-4e6b-9c8d-7a6f5e4d3c2b", 1);
  setenv("ConEmuANSI", "ON", 1);
  Terminal terminal(RELEASE_UPDATER, folder_.path(), 40);
  unsetenv("WT_SESSION");
  unsetenv("ConEmuANSI");

  ASSERT_TRUE(terminal.waitFor("Укажите номер версии для загузки >")) << terminal.screen();
  terminal.type("105 and more words\n");
  ASSERT_TRUE(terminal.waitFor("Не закрывайте окно!")) << terminal.screen();
  terminal.type("zz");  // impatient typing during the download must not end the wait
  ASSERT_TRUE(terminal.waitFor("Нажмите любую клавишу для выхода...")) << terminal.screen();

  const std::string& screen = terminal.screen();
  // Every drawing fits the 40 columns with one to spare, so none wraps; while the download runs
  // the bar and the time left are there, once the speed has been measured for a while.
  const std::vector<std::string> drawings = progressDrawings(screen);
  ASSERT_GE(drawings.size(), 5u) << screen;
  int withBarAndTimeLeft = 0;
  for (const std::string& drawing : drawings) {
    EXPECT_LE(columnsOf(drawing), 39u) << drawing;
    withBarAndTimeLeft +=
        std::regex_search(drawing, std::regex("^\\[=*>? *\\]  [0-9]+%  осталось 0:0[0-9] *$"));
  }
  EXPECT_GE(withBarAndTimeLeft, 1) << screen;
  // Only carriage returns and blanks redraw the line: no escape sequence reaches the terminal.
  EXPECT_EQ(screen.find('\033'), std::string::npos) << screen;
  // The progress line is blanked before the next text; the summary follows on a line of its own.
  std::smatch erased;
  ASSERT_TRUE(std::regex_search(screen, erased, std::regex("\r +\rФайл загружен!\r\n"))) << screen;
  const std::size_t summary = static_cast<std::size_t>(erased.position(0) + erased.length(0));
  EXPECT_TRUE(std::regex_match(screen.substr(summary, screen.find("\r\n", summary) - summary),
                               std::regex("Загружено 4,0 МБ за 0:0[0-9] \\([0-9]+,[0-9] МБ/с\\)")))
      << screen;
  EXPECT_FALSE(terminal.endsWithin(700)) << "the wait ended without a key";

  terminal.type("q");
  ASSERT_TRUE(terminal.endsWithin(5000)) << "one key did not end the wait";
  EXPECT_TRUE(WIFEXITED(terminal.status()) && WEXITSTATUS(terminal.status()) == 0);
  EXPECT_EQ(terminal.screen().find("q"), std::string::npos) << "the key was echoed";
  const termios after = terminal.settings();
  EXPECT_TRUE((after.c_lflag & ICANON) && (after.c_lflag & ECHO)) << "terminal not restored";
  EXPECT_EQ(readFile(folder_ / "jre/desktop.jar").size(), 4u * 1024 * 1024);
}

TEST_F(ProgramTest, CtrlCDuringTheWaitRestoresTheTerminal) {
  if (underWine())
    GTEST_SKIP() << "the final wait on Windows is the command interpreter's pause, with no "
                    "terminal settings";
  Terminal terminal(EDGE_UPDATER, folder_.path());
  ASSERT_TRUE(terminal.waitFor(">")) << terminal.screen();
  terminal.type("999\n");
  ASSERT_TRUE(terminal.waitFor("Нажмите любую клавишу для выхода...")) << terminal.screen();
  ASSERT_FALSE(terminal.endsWithin(300));

  terminal.type("\x03");

  ASSERT_TRUE(terminal.endsWithin(5000));
  EXPECT_TRUE(WIFSIGNALED(terminal.status()) && WTERMSIG(terminal.status()) == SIGINT);
  const termios after = terminal.settings();
  EXPECT_TRUE((after.c_lflag & ICANON) && (after.c_lflag & ECHO)) << "terminal not restored";
}

TEST_F(ProgramTest, EndingTheProgramMidTransferLeavesTheGameIntact) {
  if (underWine())
    GTEST_SKIP() << "ending signals are POSIX; Ctrl+C under Wine is WindowsProgramTest's";
  Answer stall = Answer::file(randomBytes(2 * 1024 * 1024, 14));
  stall.sendBytes = 512 * 1024;
  stall.stallAfterSend = true;
  gServer->on("/Kestro/Tollivane/releases/download/v107/Tollivane.jar", stall);
  mkdir((folder_ / "jre").c_str(), 0755);
  writeFile(folder_ / "jre/desktop.jar", "the build that works");

  for (const int signalNumber : {SIGTERM, SIGHUP, SIGINT, SIGKILL}) {
    SCOPED_TRACE(strsignal(signalNumber));
    Terminal terminal(RELEASE_UPDATER, folder_.path());
    ASSERT_TRUE(terminal.waitFor(">")) << terminal.screen();
    terminal.type("107\n");
    ASSERT_TRUE(terminal.waitFor("%")) << terminal.screen();  // bytes are arriving

    terminal.send(signalNumber);

    ASSERT_TRUE(terminal.endsWithin(5000));
    EXPECT_TRUE(WIFSIGNALED(terminal.status()) && WTERMSIG(terminal.status()) == signalNumber);
    EXPECT_EQ(readFile(folder_ / "jre/desktop.jar"), "the build that works");
    // The unfinished download has no name until it is complete, so even SIGKILL leaves nothing.
    EXPECT_EQ(listFolder(folder_ / "jre"), std::vector<std::string>{"desktop.jar"});
  }

  gServer->on("/Kestro/Tollivane/releases/download/v107/Tollivane.jar", Answer::file("107"));
  const ProgramRun good = runPiped(RELEASE_UPDATER, folder_.path(), "107\n");
  EXPECT_TRUE(WIFEXITED(good.status) && WEXITSTATUS(good.status) == 0) << good.output;
  EXPECT_EQ(listFolder(folder_ / "jre"), std::vector<std::string>{"desktop.jar"});
  EXPECT_EQ(readFile(folder_ / "jre/desktop.jar"), "107");
}

// A player who gives up while the updater waits to try again ends it as at any other time.
TEST_F(ProgramTest, EndingTheProgramDuringARetryWaitLeavesTheGameIntact) {
  if (underWine())
    GTEST_SKIP() << "ending signals are POSIX; Ctrl+C under Wine is WindowsProgramTest's";
  const std::string path = "/Kestro/Tollivane/releases/download/v108/Tollivane.jar";
  gServer->on(path, Answer::busy(503, "30"));
  mkdir((folder_ / "jre").c_str(), 0755);
  writeFile(folder_ / "jre/desktop.jar", "the build that works");
  Terminal terminal(RELEASE_UPDATER, folder_.path());
  ASSERT_TRUE(terminal.waitFor(">")) << terminal.screen();
  terminal.type("108\n");
  ASSERT_TRUE(terminal.waitFor("Повтор через 30 с (попытка 2 из 6)...")) << terminal.screen();

  terminal.send(SIGINT);

  ASSERT_TRUE(terminal.endsWithin(5000));
  EXPECT_TRUE(WIFSIGNALED(terminal.status()) && WTERMSIG(terminal.status()) == SIGINT);
  EXPECT_EQ(readFile(folder_ / "jre/desktop.jar"), "the build that works");
  EXPECT_EQ(listFolder(folder_ / "jre"), std::vector<std::string>{"desktop.jar"});
  EXPECT_EQ(gServer->requestsFor(path).size(), 1u);
}

// --- Behind the player's proxy ------------------------------------------------------------

// Whether a direct connection to github.com:443 is refused behind `prepare`.
bool directConnectionRefused(const std::function<void()>& prepare) {
  const pid_t child = fork();
  if (child == 0) {
    prepare();
    addrinfo* found = nullptr;
    if (getaddrinfo("github.com", "443", nullptr, &found) != 0) _exit(2);
    const int s = socket(found->ai_family, SOCK_STREAM, 0);
    _exit(connect(s, found->ai_addr, found->ai_addrlen) != 0 && errno == ECONNREFUSED ? 0 : 1);
  }
  int status = -1;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// With https_proxy set, every host is reached through the proxy only, and the player sees
// exactly what a run without one shows.
TEST_F(ProgramTest, DownloadsThroughTheProxyOfTheEnvironment) {
  const std::string build = randomBytes(2 * 1024 * 1024 + 5, 41);
  gServer->on("/Kestro/Tollivane/releases/download/v141/Tollivane.jar",
              Answer::redirect(302, "https://objects.githubusercontent.com/assets/v141"));
  gServer->on("/assets/v141", Answer::file(build));
  mkdir((folder_ / "jre").c_str(), 0755);
  writeFile(folder_ / "jre/desktop.jar", "the build that works");
  ConnectProxy proxy(443);
  const auto prepare = behindAProxy({"https_proxy", proxy.address()});
  ASSERT_TRUE(directConnectionRefused(prepare));

  const ProgramRun run = runPiped(RELEASE_UPDATER, folder_.path(), "141\n", {}, prepare);

  EXPECT_TRUE(
      writesExactly(run.output, banner("Tollivane UPDATER") + kPleaseWait + "Файл загружен!\n"));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  EXPECT_TRUE(readFile(folder_ / "jre/desktop.jar") == build);
  std::vector<std::string> log = proxy.log();
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"CONNECT api.github.com:443", "CONNECT github.com:443",
                                           "CONNECT objects.githubusercontent.com:443"}));
}

// no_proxy covering the game's hosts sends them direct, past a proxy that is set.
TEST_F(ProgramTest, NoProxyCoveringTheHostsGoesDirect) {
  gServer->on("/Kestro/TollivaneBuilds/releases/download/142/Tollivane-BE-Desktop-142.jar",
              Answer::redirect(302, "https://objects.githubusercontent.com/assets/be-142"));
  gServer->on("/assets/be-142", Answer::file("bleeding edge 142"));
  ConnectProxy proxy(443);

  const ProgramRun run = runPiped(EDGE_UPDATER, folder_.path(), "142", {}, [&proxy] {
    setenv("https_proxy", proxy.address().c_str(), 1);
    setenv("no_proxy", "github.com,githubusercontent.com", 1);
  });

  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.output;
  EXPECT_EQ(readFile(folder_ / "TollivaneBE.jar"), "bleeding edge 142");
  EXPECT_TRUE(proxy.log().empty());
}

// A proxy that refuses the tunnel, or wants a login, ends the run at once in the proxy's own
// words, with where it was set; the game stays as it was.
TEST_F(ProgramTest, AProxysRefusalIsToldAsTheProxys) {
  mkdir((folder_ / "jre").c_str(), 0755);
  writeFile(folder_ / "jre/desktop.jar", "the build that works");
  const struct {
    int status;
    const char* variable;
    std::string headline;
  } cases[] = {
      {407, "https_proxy", "Ошибка: прокси-сервер требует вход (HTTP 407).\n"},
      {403, "ALL_PROXY", "Ошибка: не удалось подключиться через прокси-сервер 127.0.0.1:{port}.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    ConnectProxy proxy(443, c.status);
    const std::string port = std::to_string(proxy.port());
    std::string headline = c.headline;
    if (const std::size_t at = headline.find("{port}"); at != std::string::npos) {
      headline.replace(at, 6, port);
    }
    const std::string address = "http://player:s3cret@127.0.0.1:" + port;
    // Windows' environment names ignore case: the first name looked up is the one found.
    std::string named = c.variable;
    if (underWine()) std::transform(named.begin(), named.end(), named.begin(), ::tolower);

    const ProgramRun run =
        runPiped(RELEASE_UPDATER, folder_.path(), "143\n", {}, behindAProxy({c.variable, address}));

    EXPECT_TRUE(writesExactly(run.output, banner("Tollivane UPDATER") + kPleaseWait + headline +
                                              "Прокси-сервер задан переменной окружения " + named +
                                              ".\n" + "Подробности: CONNECT via 127.0.0.1:" + port +
                                              ": HTTP " + std::to_string(c.status) +
                                              "\nИмеющийся файл не изменён.\n"));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    EXPECT_EQ(readFile(folder_ / "jre/desktop.jar"), "the build that works");
    EXPECT_EQ(listFolder(folder_ / "jre"), std::vector<std::string>{"desktop.jar"});
  }
}

// --- Updates -----------------------------------------------------------------------------------
// An edge build installed and the next one published with its digest: the updater fetches what
// changed and takes the rest from the game file.

// Publishes `build` as edge build `version`, behind the release address as the service serves it,
// with its size and digest in the release's record.
void publishEdgeBuild(const std::string& version, const std::string& build) {
  const std::string asset = "/assets/be-" + version;
  gServer->on("/Kestro/TollivaneBuilds/releases/download/" + version + "/Tollivane-BE-Desktop-" +
                  version + ".jar",
              Answer::redirect(302, "https://objects.githubusercontent.com" + asset));
  gServer->on(asset, Answer::rangedFile(build, "\"be-" + version + "\""));
  Answer record = Answer::file("{\"tag_name\":\"" + version +
                               "\",\"draft\":false,\"assets\":[{\"name\":\"Tollivane-BE-Desktop-" +
                               version + ".jar\",\"size\":" + std::to_string(build.size()) +
                               ",\"digest\":\"sha256:" + sha256Of(build) + "\"}]}");
  record.headers.emplace_back("Content-Type", "application/json");
  gServer->on("/repos/Kestro/TollivaneBuilds/releases/tags/" + version, record);
}

// Whether the asset of edge build `version` was asked for in ranges only: an update, not a whole
// download.
bool fetchedInRanges(const std::string& version) {
  const std::vector<testing::RequestRecord> asked = gServer->requestsFor("/assets/be-" + version);
  return !asked.empty() &&
         std::all_of(asked.begin(), asked.end(), [](const testing::RequestRecord& request) {
           return request.status == 206 && !request.header("range").empty();
         });
}

// Piped, an update shows exactly what a whole download shows, and installs the build exactly.
TEST_F(ProgramTest, AnUpdateShowsWhatADownloadShows) {
  const std::vector<testing::ZipMember> installed = testing::gameBuild(2'000'000, 31);
  const std::string build =
      testing::writeZip(testing::nextBuild(installed, testing::kNextEdgeBuild, 32));
  publishEdgeBuild("3141", build);
  writeFile(folder_ / "TollivaneBE.jar", testing::writeZip(installed));

  const ProgramRun run = runPiped(EDGE_UPDATER, folder_.path(), "3141\n");

  EXPECT_TRUE(writesExactly(
      run.output, banner("Tollivane BLEEDING EDGE UPDATER") + kPleaseWait + "Файл загружен!\n"));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  EXPECT_TRUE(readFile(folder_ / "TollivaneBE.jar") == build);
  EXPECT_EQ(listFolder(folder_.path()), std::vector<std::string>{"TollivaneBE.jar"});
  EXPECT_TRUE(fetchedInRanges("3141"));

  // The same build again: nothing is downloaded, and the transcript is the same.
  gServer->clearLog();
  const ProgramRun again = runPiped(EDGE_UPDATER, folder_.path(), "3141\n");
  EXPECT_TRUE(writesExactly(
      again.output, banner("Tollivane BLEEDING EDGE UPDATER") + kPleaseWait + "Файл загружен!\n"));
  EXPECT_TRUE(WIFEXITED(again.status) && WEXITSTATUS(again.status) == 0) << again.status;
  EXPECT_TRUE(readFile(folder_ / "TollivaneBE.jar") == build);
  std::size_t sent = 0;
  for (const testing::RequestRecord& request : gServer->requestsFor("/assets/be-3141")) {
    sent += request.bodyBytesSent;
  }
  EXPECT_LT(sent, build.size() / 20);
}

// A player who has only the release edition gets the first edge build from what the two share;
// the release edition's file is only read.
TEST_F(ProgramTest, TheOtherEditionsBuildSeedsTheFirstOne) {
  const std::vector<testing::ZipMember> release = testing::gameBuild(2'000'000, 35);
  const std::string build =
      testing::writeZip(testing::nextBuild(release, testing::kNextEdgeBuild, 36));
  publishEdgeBuild("3143", build);
  mkdir((folder_ / "jre").c_str(), 0755);
  const std::string releaseBuild = testing::writeZip(release);
  writeFile(folder_ / "jre/desktop.jar", releaseBuild);

  const ProgramRun run = runPiped(EDGE_UPDATER, folder_.path(), "3143\n");

  EXPECT_TRUE(writesExactly(
      run.output, banner("Tollivane BLEEDING EDGE UPDATER") + kPleaseWait + "Файл загружен!\n"));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  EXPECT_TRUE(readFile(folder_ / "TollivaneBE.jar") == build);
  EXPECT_TRUE(readFile(folder_ / "jre/desktop.jar") == releaseBuild);
  EXPECT_EQ(listFolder(folder_.path()), (std::vector<std::string>{"TollivaneBE.jar", "jre"}));
  EXPECT_TRUE(fetchedInRanges("3143"));
}

// At a terminal the summary says how much came over the network and how much was taken from the
// installed build; a build that already is the one asked for is named as such.
TEST_F(ProgramTest, AtATerminalAnUpdateSaysWhatItReused) {
  if (underWine())
    GTEST_SKIP() << "the terminal is POSIX; the Windows console is WindowsProgramTest's";
  const std::vector<testing::ZipMember> installed = testing::gameBuild(2'000'000, 33);
  const std::string build =
      testing::writeZip(testing::nextBuild(installed, testing::kNextEdgeBuild, 34));
  publishEdgeBuild("3142", build);
  writeFile(folder_ / "TollivaneBE.jar", testing::writeZip(installed));
  const std::string megabytes = "[0-9]+,[0-9] МБ";

  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "the build installed" : "an update");
    Terminal terminal(EDGE_UPDATER, folder_.path(), 120);
    ASSERT_TRUE(terminal.waitFor(">")) << terminal.screen();
    terminal.type("3142\n");
    ASSERT_TRUE(terminal.waitFor("Нажмите любую клавишу для выхода...")) << terminal.screen();
    const std::string& screen = terminal.screen();
    const std::size_t done = screen.find("Файл загружен!\r\n");
    ASSERT_NE(done, std::string::npos) << screen;
    const std::string after = screen.substr(done + std::string("Файл загружен!\r\n").size());
    if (!again) {
      EXPECT_TRUE(std::regex_search(
          after, std::regex("^Файл совпадает с опубликованным \\(SHA-256\\)\\.\r\n"
                            "Загружено " +
                            megabytes + " за 0:0[0-9] \\(" + megabytes +
                            "/с\\), из установленной версии взято " + megabytes + "\r\n")))
          << after;
    } else {
      EXPECT_EQ(after.rfind("Эта версия уже установлена: файл игры совпадает с опубликованным "
                            "(SHA-256), скачивать нечего.\r\n",
                            0),
                0u)
          << after;
    }
    terminal.type("q");
    ASSERT_TRUE(terminal.endsWithin(5000));
    EXPECT_TRUE(WIFEXITED(terminal.status()) && WEXITSTATUS(terminal.status()) == 0);
    EXPECT_TRUE(readFile(folder_ / "TollivaneBE.jar") == build);
  }
}

// --- Every program of programs/programs.txt ------------------------------------------------------
// What any edition does, run on each program the list names, so that a program added to the list
// is built, packaged and run here with nothing more written: it knows no edition's address,
// title or game file.
class EveryProgramTest : public ProgramTest, public ::testing::WithParamInterface<const char*> {
 protected:
  // Other tests meet a 404 at any address they have not set.
  void TearDown() override {
    if (gServer) gServer->on("*", Answer::error(404));
  }
};

TEST_P(EveryProgramTest, DownloadsABuildIntoOneGameFile) {
  const std::string build = randomBytes(700 * 1024 + 3, 41);
  // Whatever its edition's address, it leads to the build; the API's then says nothing.
  gServer->on("*", Answer::redirect(302, "https://objects.githubusercontent.com/assets/any"));
  gServer->on("/assets/any", Answer::file(build));
  // The folder a game file may need (the release edition's).
  mkdir((folder_ / "jre").c_str(), 0755);

  // A version no other test gives an address of its own: under Wine they share one server.
  const ProgramRun run = runPiped(GetParam(), folder_.path(), "2718\n");

  EXPECT_TRUE(writesExactly(run.output, banner(kAnyDetail) + kPleaseWait + "Файл загружен!\n"));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  std::vector<std::string> written;
  for (const std::string& folder : {std::string("."), std::string("jre")}) {
    for (const std::string& name : listFolder(folder_ / folder)) {
      if (name != "jre") written.push_back(folder + "/" + name);
    }
  }
  ASSERT_EQ(written.size(), 1u) << ::testing::PrintToString(written);
  EXPECT_TRUE(readFile(folder_ / written.front()) == build) << written.front();
}

INSTANTIATE_TEST_SUITE_P(Listed, EveryProgramTest, ::testing::ValuesIn(kListedPrograms),
                         [](const ::testing::TestParamInfo<const char*>& program) {
                           std::string name = program.param;
                           name = name.substr(name.rfind('/') + 1);
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

}  // namespace
}  // namespace tollivane
