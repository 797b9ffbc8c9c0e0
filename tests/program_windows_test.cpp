// What only the Windows programs show, run under Wine alone: natively these tests skip.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tests/program_runner.h"
#include "tests/support/connect_proxy.h"

namespace tollivane {
namespace {

using ::tollivane::testing::Answer;
using ::tollivane::testing::ConnectProxy;
using ::tollivane::testing::listFolder;
using ::tollivane::testing::randomBytes;
using ::tollivane::testing::readFile;
using ::tollivane::testing::writeFile;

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
    std::string& said = said_;
    char buffer[256];
    for (ssize_t got; said.find("holding") == std::string::npos &&
                      (got = read(fromChild[0], buffer, sizeof buffer)) > 0;) {
      said.append(buffer, static_cast<std::size_t>(got));
    }
    close(fromChild[0]);
    return said.find("holding") != std::string::npos;
  }
  // What the holder wrote, for a test's message.
  const std::string& said() const { return said_; }
  ~Holder() {
    if (input_ >= 0) close(input_);  // the end of its input tells it to let go
    if (child_ > 0) waitpid(child_, nullptr, 0);
  }

 private:
  pid_t child_ = -1;
  int input_ = -1;
  std::string said_;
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
      ASSERT_TRUE(holder.holdOpen(folder_.path(), held.target)) << holder.said();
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

// --- Behind the proxy that Windows' settings name ----------------------------------------------

// Writes the current user's proxy settings into the prefix as Windows' settings dialog and proxy
// tools do: DefaultConnectionSettings with `flags` (1 direct, 2 a manual proxy, 4 a configuration
// script), the manual proxy, its bypass list and the script's address. Empty `flags`: removed.
bool setWindowsProxy(int flags, const std::string& proxy = {}, const std::string& bypass = {},
                     const std::string& script = {}) {
  const std::string key =
      "'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections'";
  if (flags == 0) {
    return std::system(
               ("wine reg delete " + key + " /v DefaultConnectionSettings /f >/dev/null 2>&1")
                   .c_str()) == 0;
  }
  std::string hex;
  const auto number = [&hex](std::size_t value) {
    char bytes[9];
    std::snprintf(bytes, sizeof bytes, "%02x%02x%02x%02x", static_cast<unsigned>(value & 255),
                  static_cast<unsigned>(value >> 8 & 255), static_cast<unsigned>(value >> 16 & 255),
                  0u);
    hex += bytes;
  };
  const auto text = [&hex, &number](const std::string& value) {
    number(value.size());
    for (const unsigned char c : value) {
      char byte[3];
      std::snprintf(byte, sizeof byte, "%02x", c);
      hex += byte;
    }
  };
  number(70);
  number(1);
  number(static_cast<std::size_t>(flags));
  text(proxy);
  text(bypass);
  text(script);
  hex += std::string(64, '0');
  return std::system(("wine reg add " + key + " /v DefaultConnectionSettings /t REG_BINARY /d " +
                      hex + " /f >/dev/null 2>&1")
                         .c_str()) == 0;
}

// A folder served over plain HTTP on 127.0.0.1:`port` by Python's own server, while it lives.
struct ScriptServer {
  ::tollivane::testing::ScratchFolder folder;
  int port = 8080;
  pid_t server = -1;

  // Starts the server and waits until it listens; false when it does not.
  bool serve() {
    server = fork();
    if (server == 0) {
      const std::string where = std::to_string(port);
      execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory",
             folder.path().c_str(), where.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int tries = 0; tries < 100; ++tries) {
      const int probe = socket(AF_INET, SOCK_STREAM, 0);
      const bool listening =
          connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(probe);
      if (listening) return true;
      usleep(100 * 1000);
    }
    return false;
  }
  ~ScriptServer() {
    if (server <= 0) return;
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
  }
};

// The lone .exe follows the proxy that the current user's settings name when no variable names
// one, the game's hosts refusing direct connections: a manual proxy, and a configuration script
// that sends only the download's hosts through a proxy; a proxy that wants a login ends in its
// text. A winhttp.dll put beside the program (ENDS_WHEN_LOADED, which ends any program that loads
// it) is never loaded: WinHTTP comes from System32 alone.
TEST_F(WindowsProgramTest, FollowsTheProxyOfWindowsSettings) {
  const std::string build = randomBytes(400000, 71);
  gServer->on("/assets/proxy-build", Answer::file(build));
  for (const char* version : {"150", "151", "152"}) {
    gServer->on(std::string("/Kestro/Tollivane/releases/download/v") + version + "/Tollivane.jar",
                Answer::redirect(302, "https://objects.githubusercontent.com/assets/proxy-build"));
  }
  ConnectProxy manual(443), scripted(443), wantsLogin(443, 407);
  // The script is fetched over plain HTTP from loopback, as from an office's server.
  ScriptServer pac;
  writeFile(pac.folder.path() + "/proxy.pac",
            "function FindProxyForURL(url, host) {\n"
            "  if (host == \"github.com\" || dnsDomainIs(host, \".githubusercontent.com\"))\n"
            "    return \"PROXY 127.0.0.1:" +
                std::to_string(scripted.port()) +
                "\";\n"
                "  return \"DIRECT\";\n"
                "}\n");
  ASSERT_TRUE(pac.serve());
  const char* endsWhenLoaded = std::getenv("ENDS_WHEN_LOADED");
  const std::string beside = commandFor(RELEASE_UPDATER).back();
  const std::string winhttp = beside.substr(0, beside.rfind('/')) + "/winhttp.dll";
  if (endsWhenLoaded != nullptr) {
    ASSERT_EQ(std::system(("cp '" + std::string(endsWhenLoaded) + "' '" + winhttp + "'").c_str()),
              0);
  }
  const std::string overrides =
      std::string(std::getenv("WINEDLLOVERRIDES") ? std::getenv("WINEDLLOVERRIDES") : "") +
      ";winhttp=n,b";
  const struct {
    const char* name;
    const char* version;
    int flags;
    std::string proxy, bypass, script;
    bool downloads;
  } cases[] = {
      {"manual proxy", "150", 3, "127.0.0.1:" + std::to_string(manual.port()), "<local>", "", true},
      {"configuration script", "151", 5, "", "", "http://127.0.0.1:" + std::to_string(pac.port),
       true},
      {"proxy that wants a login", "152", 3, "127.0.0.1:" + std::to_string(wantsLogin.port()),
       "<local>", "", false},
  };
  mkdir((folder_ / "jre").c_str(), 0755);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(setWindowsProxy(c.flags, c.proxy, c.bypass,
                                c.script.empty() ? "" : c.script + "/proxy.pac"));
    writeFile(folder_ / "jre/desktop.jar", "the build that works");

    const ProgramRun run = runPiped(RELEASE_UPDATER, folder_.path(), std::string(c.version) + "\n",
                                    {}, behindAProxy({"WINEDLLOVERRIDES", overrides}));

    EXPECT_FALSE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 86)
        << "the winhttp.dll beside it was loaded";
    if (c.downloads) {
      EXPECT_TRUE(writesExactly(run.output,
                                banner("Tollivane UPDATER") + kPleaseWait + "Файл загружен!\n"));
      EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
      EXPECT_TRUE(readFile(folder_ / "jre/desktop.jar") == build);
      continue;
    }
    const std::string port = std::to_string(wantsLogin.port());
    EXPECT_TRUE(writesExactly(run.output, banner("Tollivane UPDATER") + kPleaseWait +
                                              "Ошибка: прокси-сервер требует вход (HTTP 407).\n"
                                              "Прокси-сервер взят из настроек прокси Windows.\n"
                                              "Подробности: CONNECT via 127.0.0.1:" +
                                              port + ": HTTP 407\nИмеющийся файл не изменён.\n"));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 1) << run.status;
    EXPECT_EQ(readFile(folder_ / "jre/desktop.jar"), "the build that works");
  }
  setWindowsProxy(0);
  if (endsWhenLoaded != nullptr) std::remove(winhttp.c_str());
  // The manual proxy was asked for every host; the script's only for the download's two (the API
  // goes direct, and here finds nothing).
  std::vector<std::string> seen = manual.log();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"CONNECT api.github.com:443", "CONNECT github.com:443",
                                            "CONNECT objects.githubusercontent.com:443"}));
  seen = scripted.log();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"CONNECT github.com:443",
                                            "CONNECT objects.githubusercontent.com:443"}));
  // Whether a Negotiate or NTLM login is made from the user's credentials is Wine's own security
  // support's to decide: what the proxy was offered is shown, not judged.
  std::string offered;
  for (const std::string& line : wantsLogin.log()) offered += line + "; ";
  std::printf("note: the proxy that wants a login saw: %s\n", offered.c_str());
}

// A configuration script that names two proxies for the download's hosts, the first of which is
// not there: the second carries the download, at once and with no retry told, as a browser goes
// down the list. Wine's own WinHTTP hands over only the first proxy of a script's answer (its
// parse_script_result stops at the first separator), and then the run can only fail naming it:
// there the test says so and skips; Windows hands over the whole list.
TEST_F(WindowsProgramTest, AScriptsSecondProxyCarriesTheDownloadWhenTheFirstIsAbsent) {
  const std::string build = randomBytes(300000, 72);
  gServer->on("/assets/second-proxy", Answer::file(build));
  gServer->on("/Kestro/Tollivane/releases/download/v153/Tollivane.jar",
              Answer::redirect(302, "https://objects.githubusercontent.com/assets/second-proxy"));
  std::uint16_t absent = 0;
  {
    ConnectProxy gone(443);
    absent = gone.port();
  }
  ConnectProxy present(443);
  ScriptServer pac;
  pac.port = 8081;
  writeFile(pac.folder.path() + "/proxy.pac",
            "function FindProxyForURL(url, host) {\n"
            "  if (host == \"github.com\" || dnsDomainIs(host, \".githubusercontent.com\"))\n"
            "    return \"PROXY 127.0.0.1:" +
                std::to_string(absent) + "; PROXY 127.0.0.1:" + std::to_string(present.port()) +
                "; DIRECT\";\n"
                "  return \"DIRECT\";\n"
                "}\n");
  ASSERT_TRUE(pac.serve());
  ASSERT_TRUE(setWindowsProxy(5, "", "", "http://127.0.0.1:8081/proxy.pac"));
  mkdir((folder_ / "jre").c_str(), 0755);
  writeFile(folder_ / "jre/desktop.jar", "the build that works");

  const ProgramRun run = runPiped(RELEASE_UPDATER, folder_.path(), "153\n", {}, behindAProxy({}));

  setWindowsProxy(0);
  const std::string firstNamed = "127.0.0.1:" + std::to_string(absent) + ".";
  if (present.log().empty() && run.output.find(firstNamed) != std::string::npos) {
    EXPECT_EQ(readFile(folder_ / "jre/desktop.jar"), "the build that works");
    GTEST_SKIP() << "this WinHTTP hands over only the first proxy of a script's answer";
  }
  EXPECT_TRUE(
      writesExactly(run.output, banner("Tollivane UPDATER") + kPleaseWait + "Файл загружен!\n"));
  EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
  EXPECT_TRUE(readFile(folder_ / "jre/desktop.jar") == build);
  std::vector<std::string> seen = present.log();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"CONNECT github.com:443",
                                            "CONNECT objects.githubusercontent.com:443"}));
}

}  // namespace
}  // namespace tollivane
