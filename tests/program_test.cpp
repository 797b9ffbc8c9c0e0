// The two programs, built as players get them, run as a player would: with the version piped in,
// and at a terminal. They reach "github.com" as usual; this test program runs them in a private
// network and mount namespace in which that name and the asset host lead to a loopback server,
// and the system's trusted certificates are the test's own. That takes root; without it the
// tests skip.
//
// The same tests run the lone Windows programs under Wine when UPDATER_WINE_PROGRAMS names the
// folder that holds them (scripts/windows/test.sh does so); see commandFor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iconv.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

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
using ::tollivane::testing::RequestRecord;
using ::tollivane::testing::ScratchFolder;
using ::tollivane::testing::writeFile;

std::string gSkipReason;  // why the programs cannot be run here, if they cannot
std::unique_ptr<HttpsServer> gServer;

// Enters the private namespaces; returns what failed, or an empty string.
std::string enterStandInWorld() {
  if (geteuid() != 0) return "needs root for a private network and mount namespace";
  if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("unshare: ") + strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private mounts";
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq loopback = {};
  std::strcpy(loopback.ifr_name, "lo");
  loopback.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  const bool up = ioctl(s, SIOCSIFFLAGS, &loopback) == 0;
  close(s);
  if (!up) return "cannot bring up loopback";
  // The hosts and the trusted root, set up as for the Windows tests and the benchmark.
  const std::string command = std::string("sh '") + STAND_IN_HOSTS + "' '" +
                              certificates().caBundle + "' '" + certificates().folder + "'";
  if (std::system(command.c_str()) != 0) return "could not point the hosts at the stand-in";
  return {};
}

std::string toCp1251(const std::string& utf8) {
  iconv_t converter = iconv_open("CP1251", "UTF-8");
  std::string out(utf8.size(), '\0');
  char* in = const_cast<char*>(utf8.data());
  char* to = out.data();
  std::size_t inLeft = utf8.size(), outLeft = out.size();
  iconv(converter, &in, &inLeft, &to, &outLeft);
  iconv_close(converter);
  out.resize(out.size() - outLeft);
  return out;
}

// How the programs are started: natively, or when UPDATER_WINE_PROGRAMS names a folder, as the
// Windows programs in it under Wine, each alone in a folder of its own as a player has it
// (release-updater/release-updater.exe, edge-updater/edge-updater.exe). Wine shows neither a
// terminal nor POSIX signals and limits: the cases that need them are skipped there.
std::string gWinePrograms;

bool underWine() { return !gWinePrograms.empty(); }

// The command that starts `program`, given as the native build's path.
std::vector<std::string> commandFor(const std::string& program) {
  if (!underWine()) return {program};
  const std::string name = program.substr(program.find_last_of('/') + 1);
  return {"wine", gWinePrograms + "/" + name + "/" + name + ".exe"};
}

// `texts` as the programs write them when redirected: Windows-1251, with CRLF line ends on
// Windows.
std::string written(const std::string& texts) {
  const std::string bytes = toCp1251(texts);
  if (!underWine()) return bytes;
  std::string windows;
  for (const char byte : bytes) {
    if (byte == '\n') windows += '\r';
    windows += byte;
  }
  return windows;
}

struct ProgramRun {
  std::string output;
  int status = -1;        // as waitpid gives it
  long peakMemoryKb = 0;  // the program's largest resident set
};

// In a child process: becomes `program` with `arguments`, started as commandFor says.
[[noreturn]] void execProgram(const std::string& program,
                              const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> command = commandFor(program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// A program started with its output on a pipe.
struct Started {
  pid_t pid = -1;   // -1 when it could not be started
  int output = -1;  // the reading end of its standard output, the caller's to close
};

// Starts `program` in `folder` with `input` as all of its standard input. `prepare`, when given,
// runs in the child just before the program starts, to change what the program meets.
Started startPiped(const std::string& program, const std::string& folder, const std::string& input,
                   const std::vector<std::string>& arguments = {},
                   const std::function<void()>& prepare = nullptr) {
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    dup2(toChild[0], STDIN_FILENO);
    dup2(fromChild[1], STDOUT_FILENO);
    if (chdir(folder.c_str()) != 0) _exit(126);
    if (prepare) prepare();
    execProgram(program, arguments);
  }
  close(toChild[0]);
  close(fromChild[1]);
  if (write(toChild[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
    ADD_FAILURE() << "could not feed the program";
  }
  close(toChild[1]);
  return {child, fromChild[0]};
}

// Runs `program` as startPiped starts it, to its end.
ProgramRun runPiped(const std::string& program, const std::string& folder, const std::string& input,
                    const std::vector<std::string>& arguments = {},
                    const std::function<void()>& prepare = nullptr) {
  const Started started = startPiped(program, folder, input, arguments, prepare);
  if (started.pid < 0) return {};
  ProgramRun run;
  char buffer[4096];
  for (ssize_t got; (got = read(started.output, buffer, sizeof buffer)) > 0;) {
    run.output.append(buffer, static_cast<std::size_t>(got));
  }
  close(started.output);
  rusage usage = {};
  wait4(started.pid, &run.status, 0, &usage);
  run.peakMemoryKb = usage.ru_maxrss;
  return run;
}

const std::string kPleaseWait =
    "Инициализация CURL для скачивания...\n"
    "CURL инициализирован!\n"
    "Скачивание файла в рабочую директорию... Не закрывайте окно!\n";
const std::string kPressAnyKey = "Нажмите любую клавишу для выхода...\n";

std::string banner(const std::string& title) {
  return title +
         "\nUpdater made by the Tollivane updater team\n"
         "Backend provided by github.com\n"
         "Укажите номер версии для загузки >";
}

// Stands in expected texts for libcurl's own words for a failure, which depend on its TLS
// library: one run of printable ASCII.
const std::string kAnyDetail = "\x01";

// How many bytes of `output`, from its start, are `expected` (written bytes, in which each
// kAnyDetail stands for a run of printable ASCII); npos when they differ.
std::size_t matchedPrefix(const std::string& output, const std::string& expected) {
  std::size_t at = 0;
  std::size_t from = 0;
  for (std::size_t wildcard; (wildcard = expected.find(kAnyDetail, from)) != std::string::npos;
       from = wildcard + kAnyDetail.size()) {
    const std::string literal = expected.substr(from, wildcard - from);
    if (output.compare(at, literal.size(), literal) != 0) return std::string::npos;
    at += literal.size();
    while (at < output.size() && output[at] >= ' ' && output[at] <= '~') ++at;
  }
  const std::string literal = expected.substr(from);
  if (output.compare(at, literal.size(), literal) != 0) return std::string::npos;
  return at + literal.size();
}

// Whether `output` is exactly `texts` and then the request for the final key press: ours
// natively; on Windows that of the command interpreter's "pause", whose words are the system's,
// so there any one line of printable ASCII.
::testing::AssertionResult writesExactly(const std::string& output, const std::string& texts) {
  const std::string expected = written(underWine() ? texts : texts + kPressAnyKey);
  const std::size_t end = matchedPrefix(output, expected);
  if (end == std::string::npos) {
    return ::testing::AssertionFailure() << "wrote:\n" << output << "\ninstead of:\n" << expected;
  }
  std::string pause = output.substr(end);
  if (!underWine()) {
    if (pause.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "wrote more after the texts: " << pause;
  }
  if (pause.size() >= 2 && pause.compare(pause.size() - 2, 2, "\r\n") == 0) {
    pause.resize(pause.size() - 2);
  }
  for (const char byte : pause) {
    if (byte < ' ' || byte > '~') {
      return ::testing::AssertionFailure()
             << "wrote more after the texts than pause's line: " << pause;
    }
  }
  return ::testing::AssertionSuccess();
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gSkipReason.empty()) GTEST_SKIP() << gSkipReason;
  }
  ScratchFolder folder_;
};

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

// Whether every line of `output` ends with CRLF on Windows, and with a line feed alone elsewhere.
bool endsLinesAsTheSystem(const std::string& output) {
  for (std::size_t at = output.find('\n'); at != std::string::npos;
       at = output.find('\n', at + 1)) {
    if ((at > 0 && output[at - 1] == '\r') != underWine()) return false;
  }
  return true;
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
  gServer = std::make_unique<HttpsServer>(certificates().serverChain, certificates().serverKey,
                                          "127.0.0.1", 443);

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

// --- Downloads that meet faults on the way ------------------------------------------------------

// The SHA-256 of `data` as 64 lowercase hex digits, as the hosting service's API publishes it.
std::string sha256Of(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += "0123456789abcdef"[digest[i] >> 4];
    hex += "0123456789abcdef"[digest[i] & 15];
  }
  return hex;
}

// The notice a program writes, on a line of its own, before it tries a download again: what
// happened, the wait in seconds and which of six tries comes next.
std::string retryNotice(const std::string& what, int seconds, int attempt) {
  return what + " Повтор через " + std::to_string(seconds) + " с (попытка " +
         std::to_string(attempt) + " из 6)...\n";
}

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

  const std::string busy = "Сервер временно не может отдать файл (HTTP 503).";
  EXPECT_TRUE(writesExactly(result.output, texts(retryNotice(busy, 1, 2) + retryNotice(busy, 1, 3) +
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

// A program at a pseudo-terminal, as a player sees it.
class Terminal {
 public:
  // A window of `columns` columns, or of the pseudo-terminal's default size when 0.
  Terminal(const std::string& program, const std::string& folder, unsigned short columns = 0) {
    winsize window = {};
    window.ws_row = 25;
    window.ws_col = columns;
    child_ = forkpty(&master_, nullptr, nullptr, columns > 0 ? &window : nullptr);
    if (child_ == 0) {
      if (chdir(folder.c_str()) != 0) _exit(126);
      setenv("LANG", "C.UTF-8", 1);
      unsetenv("LC_ALL");
      execProgram(program);
    }
  }
  ~Terminal() {
    if (!ended_) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    close(master_);
  }

  void type(const std::string& keys) {
    if (write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) {
      ADD_FAILURE() << "could not type";
    }
  }
  // Reads the screen until `text` has appeared; false when it has not within 20 seconds.
  bool waitFor(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (screen_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !readSome(100)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
      }
    }
    return true;
  }
  // Whether the program has ended within `milliseconds`; reads the screen meanwhile.
  bool endsWithin(int milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < deadline) {
      readSome(20);
      if (waitpid(child_, &status_, WNOHANG) == child_) {
        ended_ = true;
        while (readSome(0)) {
        }
        return true;
      }
    }
    return false;
  }
  void send(int signalNumber) { kill(child_, signalNumber); }
  termios settings() const {
    termios now = {};
    tcgetattr(master_, &now);
    return now;
  }
  const std::string& screen() const { return screen_; }
  int status() const { return status_; }

 private:
  bool readSome(int timeoutMs) {
    pollfd ready{master_, POLLIN, 0};
    if (poll(&ready, 1, timeoutMs) <= 0) return false;
    char buffer[4096];
    const ssize_t got = read(master_, buffer, sizeof buffer);
    if (got <= 0) return false;
    screen_.append(buffer, static_cast<std::size_t>(got));
    return true;
  }

  int master_ = -1;
  pid_t child_ = -1;
  bool ended_ = false;
  int status_ = -1;
  std::string screen_;
};

// The progress line's drawings on `screen`: what stands between a carriage return and the
// erasing of the rest of the row.
std::vector<std::string> progressDrawings(const std::string& screen) {
  const std::string erase = "\033[K";
  std::vector<std::string> drawings;
  std::size_t begin = 0;
  for (std::size_t end; (end = screen.find_first_of("\r\n", begin)) != std::string::npos;
       begin = end + 1) {
    const std::string piece = screen.substr(begin, end - begin);
    if (piece.size() < erase.size() ||
        piece.compare(piece.size() - erase.size(), erase.size(), erase) != 0) {
      continue;
    }
    drawings.push_back(piece.substr(0, piece.size() - erase.size()));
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
  Terminal terminal(RELEASE_UPDATER, folder_.path(), 40);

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
        std::regex_search(drawing, std::regex("^\\[=*>? *\\]  [0-9]+%  осталось 0:0[0-9]$"));
  }
  EXPECT_GE(withBarAndTimeLeft, 1) << screen;
  // The progress line is gone before the next text; the summary follows on a line of its own.
  const std::string downloaded = "\r\033[KФайл загружен!\r\n";
  const std::size_t from = screen.find(downloaded);
  ASSERT_NE(from, std::string::npos) << screen;
  const std::size_t summary = from + downloaded.size();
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

// --- What only the Windows programs show, run under Wine alone ---------------------------------
// Further cases that need Windows (a DLL beside the program, the system's proxy settings, ...)
// go here: natively these tests skip.
class WindowsProgramTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (!underWine()) GTEST_SKIP() << "shows the Windows programs only (UPDATER_WINE_PROGRAMS)";
  }
};

// A program of Windows' own that holds a file open as the running game holds its .jar: shared for
// reading and writing, not for deletion. Started by holdOpen, it lets go when the object goes.
class Holder {
 public:
  // Holds `file` in `folder` open with HOLD_OPEN's hold_open.exe; false when it could not.
  bool holdOpen(const std::string& folder, const std::string& file) {
    const char* holdOpen = std::getenv("HOLD_OPEN");
    int toChild[2], fromChild[2];
    if (holdOpen == nullptr || pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      return false;
    }
    child_ = fork();
    if (child_ == 0) {
      dup2(toChild[0], STDIN_FILENO);
      dup2(fromChild[1], STDOUT_FILENO);
      if (chdir(folder.c_str()) != 0) _exit(126);
      execlp("wine", "wine", holdOpen, file.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    input_ = toChild[1];
    // "holding" once the file is open; the end of its output when it could not open it.
    std::string said;
    char buffer[256];
    for (ssize_t got; said.find("holding") == std::string::npos &&
                      (got = read(fromChild[0], buffer, sizeof buffer)) > 0;) {
      said.append(buffer, static_cast<std::size_t>(got));
    }
    close(fromChild[0]);
    return said.find("holding") != std::string::npos;
  }
  ~Holder() {
    if (input_ >= 0) close(input_);  // the end of its input tells it to let go
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }

 private:
  pid_t child_ = -1;
  int input_ = -1;
};

TEST_F(WindowsProgramTest, AGameFileHeldOpenIsNamedAndLeftAsItWas) {
  gServer->on("/Kestro/Tollivane/releases/download/v98/Tollivane.jar", Answer::file("98"));
  gServer->on("/Kestro/TollivaneBuilds/releases/download/9/Tollivane-BE-Desktop-9.jar",
              Answer::file("9"));
  mkdir((folder_ / "jre").c_str(), 0755);
  const struct {
    const char* program;
    const char* title;
    const char* version;
    const char* target;
  } cases[] = {
      {RELEASE_UPDATER, "Tollivane UPDATER", "98\n", "jre/desktop.jar"},
      {EDGE_UPDATER, "Tollivane BLEEDING EDGE UPDATER", "9\n", "TollivaneBE.jar"},
  };
  for (const auto& held : cases) {
    SCOPED_TRACE(held.program);
    writeFile(folder_ / held.target, "the build that works");
    const std::vector<std::string> before = listFolder(folder_.path());
    ProgramRun run;
    {
      Holder holder;
      ASSERT_TRUE(holder.holdOpen(folder_.path(), held.target));
      run = runPiped(held.program, folder_.path(), held.version);
    }

    EXPECT_TRUE(writesExactly(run.output, banner(held.title) + kPleaseWait +
                                              "Ошибка: файл игры занят другой программой. Закройте "
                                              "игру и повторите.\n"
                                              "Подробности: file in use by another program\n"
                                              "Имеющийся файл не изменён.\n"));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    EXPECT_EQ(readFile(folder_ / held.target), "the build that works");
    EXPECT_EQ(listFolder(folder_.path()), before);
    EXPECT_EQ(listFolder(folder_ / "jre"), std::vector<std::string>{"desktop.jar"});
  }
}

// A program under Wine, caught in the middle of its run: its standard input is `input`, its
// output is read as it comes. Ctrl+C reaches it as SIGINT, which Wine turns into the console's
// Ctrl+C event.
class CaughtRun {
 public:
  CaughtRun(const std::string& program, const std::string& folder, const std::string& input) {
    const Started started = startPiped(program, folder, input);
    child_ = started.pid;
    output_ = started.output;
  }
  ~CaughtRun() {
    if (child_ > 0 && !ended_) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    if (output_ >= 0) close(output_);
  }

  // Reads the output until `ready` says the moment has come; false when it has not within
  // 60 seconds.
  bool waitUntil(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd readable{output_, POLLIN, 0};
      char buffer[4096];
      if (poll(&readable, 1, 100) <= 0) continue;
      const ssize_t got = read(output_, buffer, sizeof buffer);
      if (got > 0) written_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }
  // Presses Ctrl+C and waits until the program and Wine are done: Wine's server closes an ended
  // program's files (and so removes those marked for deletion) only after the process is gone,
  // where Windows has done so before the program counts as ended.
  void pressCtrlC() {
    kill(child_, SIGINT);
    waitpid(child_, nullptr, 0);
    ended_ = true;
    // What it wrote last; a process of Wine's that still holds the pipe must not stall the test.
    pollfd readable{output_, POLLIN, 0};
    char buffer[4096];
    for (ssize_t got;
         poll(&readable, 1, 500) > 0 && (got = read(output_, buffer, sizeof buffer)) > 0;) {
      written_.append(buffer, static_cast<std::size_t>(got));
    }
    static_cast<void>(std::system("timeout 60 wineserver -w"));
  }
  const std::string& written() const { return written_; }

 private:
  pid_t child_ = -1;
  int output_ = -1;
  bool ended_ = false;
  std::string written_;
};

// Whether `folder` holds a part file of the edge updater's build.
bool holdsAPartFile(const std::string& folder) {
  for (const std::string& name : listFolder(folder)) {
    if (name.rfind("TollivaneBE.jar.part-", 0) == 0) return true;
  }
  return false;
}

// Ctrl+C (a closed window takes the same way out) removes the unfinished file, whether the
// program is caught while the bytes arrive or while it waits to try again.
TEST_F(WindowsProgramTest, CtrlCRemovesTheUnfinishedFile) {
  Answer stall = Answer::file(randomBytes(2 * 1024 * 1024, 31));
  stall.sendBytes = 512 * 1024;
  stall.stallAfterSend = true;
  gServer->on("/Kestro/TollivaneBuilds/releases/download/13/Tollivane-BE-Desktop-13.jar", stall);
  CaughtRun transfer(EDGE_UPDATER, folder_.path(), "13\n");

  ASSERT_TRUE(transfer.waitUntil([this] { return holdsAPartFile(folder_.path()); }))
      << transfer.written();
  transfer.pressCtrlC();

  EXPECT_TRUE(listFolder(folder_.path()).empty());

  // The host is busy and asks for 30 s; the program is caught once it says it waits.
  gServer->on("/Kestro/TollivaneBuilds/releases/download/11/Tollivane-BE-Desktop-11.jar",
              Answer::busy(503, "30"));
  const std::string waiting =
      written(banner("Tollivane BLEEDING EDGE UPDATER") + kPleaseWait +
              retryNotice("Сервер временно не может отдать файл (HTTP 503).", 30, 2));
  CaughtRun wait(EDGE_UPDATER, folder_.path(), "11\n");

  ASSERT_TRUE(wait.waitUntil([&wait, &waiting] { return wait.written() == waiting; }))
      << wait.written();
  EXPECT_TRUE(holdsAPartFile(folder_.path()));
  wait.pressCtrlC();

  // Nothing after the notice: the program ended there, not after its tries ran out.
  EXPECT_EQ(wait.written(), waiting);
  EXPECT_TRUE(listFolder(folder_.path()).empty());
}

// At a console the texts go through WriteConsoleW, so they reach a UTF-8 terminal as UTF-8, not
// as the program's Windows-1251 bytes.
TEST_F(WindowsProgramTest, AtAConsoleTheTextsReadRightInAUtf8Terminal) {
  Terminal terminal(RELEASE_UPDATER, folder_.path());

  EXPECT_TRUE(terminal.waitFor("Укажите номер версии для загузки >")) << terminal.screen();
}

}  // namespace
}  // namespace tollivane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace tollivane;
  if (const char* programs = std::getenv("UPDATER_WINE_PROGRAMS")) gWinePrograms = programs;
  // The namespaces must be entered while this program still has one thread.
  gSkipReason = enterStandInWorld();
  // Wine's server makes the programs' sockets, so it must start in the namespace; the prefix
  // takes the system's CA bundle, the test root, into its store when it is made.
  if (gSkipReason.empty() && underWine() &&
      std::system("wineboot --init </dev/null >/dev/null 2>&1") != 0) {
    gSkipReason = "wineboot could not make the Wine prefix";
  }
  if (gSkipReason.empty()) {
    gServer = std::make_unique<HttpsServer>(certificates().serverChain, certificates().serverKey,
                                            "127.0.0.1", 443);
  }
  const int result = RUN_ALL_TESTS();
  if (underWine()) static_cast<void>(std::system("wineserver -k"));
  gServer.reset();
  return result;
}
