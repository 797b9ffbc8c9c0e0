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
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>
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
using ::tollivane::testing::ScratchFolder;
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

// A program of Windows' own that holds a file open as the running game holds its .jar, or a virus
// scanner one it looks at: shared for reading and writing, not for deletion. Started by holdOpen,
// it lets go after the seconds given, when told to, or when the object goes.
class Holder {
 public:
  // Holds `file` in `folder` open with HOLD_OPEN's hold_open.exe, for `seconds` when more than 0;
  // false when it could not.
  bool holdOpen(const std::string& folder, const std::string& file, int seconds = 0) {
    const char* holdOpen = std::getenv("HOLD_OPEN");
    int toChild[2], fromChild[2];
    if (holdOpen == nullptr || pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
      return false;
    }
    const std::string forSeconds = std::to_string(seconds);
    child_ = fork();
    if (child_ == 0) {
      dup2(toChild[0], STDIN_FILENO);
      dup2(fromChild[1], STDOUT_FILENO);
      if (chdir(folder.c_str()) != 0) _exit(126);
      execlp("wine", "wine", holdOpen, file.c_str(), seconds > 0 ? forSeconds.c_str() : nullptr,
             static_cast<char*>(nullptr));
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
  // Tells it to let go (the end of its input) and waits until it has.
  void letGo() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (child_ > 0) waitpid(child_, nullptr, 0);
    child_ = -1;
  }
  ~Holder() { letGo(); }

 private:
  pid_t child_ = -1;
  int input_ = -1;
  std::string said_;
};

// A game file held for good, as by the game left running, with no one at a console to close it:
// the replace tries for about a minute and then names the program that holds the file; the game
// file stays as it was and nothing is left beside it.
TEST_F(WindowsProgramTest, AGameFileHeldOpenIsNamedAndLeftAsItWas) {
  gServer->on("/Kestro/Tollivane/releases/download/v98/Tollivane.jar", Answer::file("98"));
  gServer->on("/Kestro/TollivaneBuilds/releases/download/9/Tollivane-BE-Desktop-9.jar",
              Answer::file("9"));
  struct Held {
    const char* program;
    const char* title;
    const char* version;
    const char* target;
    ScratchFolder folder;
    Holder holder;
    std::vector<std::string> before, beforeInJre;
    ProgramRun run;
    std::chrono::steady_clock::duration took{};
  } cases[] = {
      {RELEASE_UPDATER, "Tollivane UPDATER", "98\n", "jre/desktop.jar", {}, {}, {}, {}, {}, {}},
      {EDGE_UPDATER,
       "Tollivane BLEEDING EDGE UPDATER",
       "9\n",
       "TollivaneBE.jar",
       {},
       {},
       {},
       {},
       {},
       {}},
  };
  for (Held& held : cases) {
    mkdir((held.folder / "jre").c_str(), 0755);
    writeFile(held.folder / held.target, "the build that works");
    held.before = listFolder(held.folder.path());
    held.beforeInJre = listFolder(held.folder / "jre");
    ASSERT_TRUE(held.holder.holdOpen(held.folder.path(), held.target)) << held.holder.said();
  }
  // Side by side: each waits its minute.
  std::vector<std::thread> runs;
  for (Held& held : cases) {
    runs.emplace_back([&held] {
      const auto start = std::chrono::steady_clock::now();
      held.run = runPiped(held.program, held.folder.path(), held.version);
      held.took = std::chrono::steady_clock::now() - start;
    });
  }
  for (std::thread& run : runs) run.join();

  for (Held& held : cases) {
    SCOPED_TRACE(held.program);
    held.holder.letGo();
    EXPECT_TRUE(
        writesExactly(held.run.output, banner(held.title) + kPleaseWait +
                                           "Ошибка: файл игры занят другой программой. Закройте "
                                           "игру и повторите.\n"
                                           "Подробности: file in use by another program\n"
                                           "Имеющийся файл не изменён.\n"));
    EXPECT_TRUE(WIFEXITED(held.run.status) && WEXITSTATUS(held.run.status) == 1) << held.run.status;
    EXPECT_GE(held.took, std::chrono::seconds(55)) << "gave up before about a minute";
    EXPECT_LE(held.took, std::chrono::seconds(100)) << "waited far longer than about a minute";
    EXPECT_EQ(readFile(held.folder / held.target), "the build that works");
    EXPECT_EQ(listFolder(held.folder.path()), held.before);
    EXPECT_EQ(listFolder(held.folder / "jre"), held.beforeInJre);
  }
}

// The output of the Windows helper `helper` run under Wine in `folder` with `arguments`, both of
// its streams.
std::string wineOutput(const std::string& folder, const std::string& helper,
                       const std::string& arguments) {
  std::string said;
  FILE* run =
      popen(("cd '" + folder + "' && wine '" + helper + "' " + arguments + " 2>&1").c_str(), "r");
  if (run == nullptr) return "cannot run " + helper;
  char buffer[256];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, run)) > 0;) {
    said.append(buffer, got);
  }
  pclose(run);
  // Wine's console writes line ends as Windows does.
  said.erase(std::remove(said.begin(), said.end(), '\r'), said.end());
  return said;
}

// The installed build is read as a delta's seed while the game runs from it, and the handle that
// reads it stands in nobody's way: a game that starts opens its .jar all the same, and a program
// that would change or remove it is stopped by the running game alone.
TEST_F(WindowsProgramTest, TheInstalledBuildIsReadBesideARunningGame) {
  const char* reader = std::getenv("READ_INSTALLED");
  if (reader == nullptr) GTEST_SKIP() << "needs READ_INSTALLED (scripts/windows/test.sh)";
  writeFile(folder_ / "TollivaneBE.jar", "the build that works");
  const std::string read = "read 20 bytes: the build that works\na game opens it too\n";
  {
    Holder holder;
    ASSERT_TRUE(holder.holdOpen(folder_.path(), "TollivaneBE.jar")) << holder.said();
    EXPECT_EQ(wineOutput(folder_.path(), reader, "TollivaneBE.jar"),
              read + "a program that changes or removes it cannot open it (error 32)\n");
  }
  EXPECT_EQ(wineOutput(folder_.path(), reader, "TollivaneBE.jar"),
            read + "a program that changes or removes it opens it too\n");
  EXPECT_EQ(readFile(folder_ / "TollivaneBE.jar"), "the build that works");
  EXPECT_EQ(listFolder(folder_.path()), std::vector<std::string>{"TollivaneBE.jar"});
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
  // where Windows has done so before the program counts as ended. `whenEnded` runs once the
  // program has ended, before the wait for Wine: it ends the test's other Wine programs.
  void pressCtrlC(const std::function<void()>& whenEnded = nullptr) {
    kill(child_, SIGINT);
    waitpid(child_, nullptr, 0);
    ended_ = true;
    if (whenEnded) whenEnded();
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
  // Reads the rest of the output and waits for the program's end; returns all it wrote.
  ProgramRun finish() {
    ProgramRun run;
    char buffer[4096];
    for (ssize_t got; (got = read(output_, buffer, sizeof buffer)) > 0;) {
      written_.append(buffer, static_cast<std::size_t>(got));
    }
    waitpid(child_, &run.status, 0);
    ended_ = true;
    run.output = written_;
    return run;
  }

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

  // The whole build waits for a game file held for good; Ctrl+C ends the wait.
  const std::string heldPath =
      "/Kestro/TollivaneBuilds/releases/download/12/Tollivane-BE-Desktop-12.jar";
  gServer->on(heldPath, Answer::file(randomBytes(300 * 1024, 32)));
  writeFile(folder_ / "TollivaneBE.jar", "the build that works");
  Holder holder;
  ASSERT_TRUE(holder.holdOpen(folder_.path(), "TollivaneBE.jar")) << holder.said();
  CaughtRun held(EDGE_UPDATER, folder_.path(), "12\n");
  const auto arrived = [heldPath] {
    const std::vector<testing::RequestRecord> log = gServer->requestsFor(heldPath);
    return !log.empty() && log.back().bodyBytesSent == 300 * 1024;
  };
  ASSERT_TRUE(held.waitUntil(arrived)) << held.written();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(holdsAPartFile(folder_.path())) << "the build was not kept while it waited";
  held.pressCtrlC([&holder] { holder.letGo(); });

  EXPECT_EQ(held.written(), written(banner("Tollivane BLEEDING EDGE UPDATER") + kPleaseWait));
  EXPECT_EQ(readFile(folder_ / "TollivaneBE.jar"), "the build that works");
  EXPECT_EQ(listFolder(folder_.path()), std::vector<std::string>{"TollivaneBE.jar"});
}

// A hold that passes is waited out in silence and the build kept: one from before the run that
// lasts 4 s, and one taken while the build arrives and let go 3 s after its last byte, as a virus
// scanner does with a file just written.
TEST_F(WindowsProgramTest, AShortHoldIsWaitedOutInSilence) {
  const std::string releasePath = "/Kestro/Tollivane/releases/download/v160/Tollivane.jar";
  const std::string release = randomBytes(300 * 1024, 81);
  gServer->on(releasePath, Answer::file(release));
  mkdir((folder_ / "jre").c_str(), 0755);
  writeFile(folder_ / "jre/desktop.jar", "the build that works");
  {
    Holder holder;
    ASSERT_TRUE(holder.holdOpen(folder_.path(), "jre/desktop.jar", 4)) << holder.said();
    const auto held = std::chrono::steady_clock::now();

    const ProgramRun run = runPiped(RELEASE_UPDATER, folder_.path(), "160\n");

    EXPECT_TRUE(
        writesExactly(run.output, banner("Tollivane UPDATER") + kPleaseWait + "Файл загружен!\n"));
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_TRUE(readFile(folder_ / "jre/desktop.jar") == release);
    EXPECT_EQ(listFolder(folder_ / "jre"), std::vector<std::string>{"desktop.jar"});
    // Whether the build arrived while the file was held, so that the replace had to wait, depends
    // on how long Wine takes to start the program: said, not judged (the hold taken during the
    // download below always meets the replace).
    ASSERT_FALSE(gServer->requestsFor(releasePath).empty());
    const auto arrived = gServer->requestsFor(releasePath).back().arrived - held;
    std::printf("note: the build was asked for %.1f s into the hold of 4 s\n",
                std::chrono::duration<double>(arrived).count());
  }

  const std::string edgePath =
      "/Kestro/TollivaneBuilds/releases/download/161/Tollivane-BE-Desktop-161.jar";
  const std::string edge = randomBytes(1536 * 1024, 82);
  Answer paced = Answer::file(edge);
  paced.bytesPerSecond = 400 * 1024;  // about 4 s
  gServer->on(edgePath, paced);
  writeFile(folder_ / "TollivaneBE.jar", "the build that works");
  CaughtRun run(EDGE_UPDATER, folder_.path(), "161\n");
  ASSERT_TRUE(run.waitUntil([this] { return holdsAPartFile(folder_.path()); })) << run.written();
  Holder holder;
  ASSERT_TRUE(holder.holdOpen(folder_.path(), "TollivaneBE.jar")) << holder.said();
  const auto arrived = [&edgePath, &edge] {
    const std::vector<testing::RequestRecord> log = gServer->requestsFor(edgePath);
    return !log.empty() && log.back().bodyBytesSent == edge.size();
  };
  ASSERT_FALSE(arrived()) << "the build had arrived before the file was taken";
  ASSERT_TRUE(run.waitUntil(arrived)) << run.written();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  holder.letGo();
  const ProgramRun ended = run.finish();

  EXPECT_TRUE(writesExactly(
      ended.output, banner("Tollivane BLEEDING EDGE UPDATER") + kPleaseWait + "Файл загружен!\n"));
  EXPECT_TRUE(WIFEXITED(ended.status) && WEXITSTATUS(ended.status) == 0) << ended.status;
  EXPECT_TRUE(readFile(folder_ / "TollivaneBE.jar") == edge);
  EXPECT_EQ(listFolder(folder_.path()), (std::vector<std::string>{"TollivaneBE.jar", "jre"}));
}

// At a console, a hold that lasts is told on one line that asks the player to close the game; the
// build takes the file's place as soon as it is let go.
TEST_F(WindowsProgramTest, AtAConsoleALongHoldIsToldAndTheBuildPutInPlaceOnceFree) {
  const std::string build = randomBytes(300 * 1024, 83);
  gServer->on("/Kestro/Tollivane/releases/download/v162/Tollivane.jar", Answer::file(build));
  mkdir((folder_ / "jre").c_str(), 0755);
  writeFile(folder_ / "jre/desktop.jar", "the build that works");
  Holder holder;
  ASSERT_TRUE(holder.holdOpen(folder_.path(), "jre/desktop.jar")) << holder.said();
  // The line's start, and its end, which Wine's console may have wrapped onto a row of its own.
  const std::string closeTheGame = "Файл игры занят другой программой. Закройте игру: скачанная";
  const std::string whenFree = "как только файл освободится.";
  Terminal terminal(RELEASE_UPDATER, folder_.path());

  ASSERT_TRUE(terminal.waitFor("Укажите номер версии для загузки >")) << terminal.screen();
  // Wine's console takes the terminal's keys one by one once it reads them; typed before, they
  // would go through the terminal's line editing, which sends Enter as a line feed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((terminal.settings().c_lflag & ICANON) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  terminal.type("162\r");
  ASSERT_TRUE(terminal.waitFor(closeTheGame)) << terminal.screen();
  ASSERT_TRUE(terminal.waitFor(whenFree)) << terminal.screen();
  // Told once, not on every try; and the build is not in place while the file is held.
  EXPECT_FALSE(terminal.endsWithin(3000));
  EXPECT_EQ(terminal.screen().find(closeTheGame), terminal.screen().rfind(closeTheGame));
  EXPECT_EQ(terminal.screen().find("Файл загружен!"), std::string::npos) << terminal.screen();
  EXPECT_EQ(readFile(folder_ / "jre/desktop.jar"), "the build that works");
  holder.letGo();

  ASSERT_TRUE(terminal.waitFor("Файл загружен!")) << terminal.screen();
  EXPECT_TRUE(readFile(folder_ / "jre/desktop.jar") == build);
  EXPECT_EQ(listFolder(folder_ / "jre"), std::vector<std::string>{"desktop.jar"});
  // The command interpreter's pause, in its own words ending in "...", then the key that ends it.
  const std::size_t loaded = terminal.screen().find("Файл загружен!");
  for (int wait = 0; wait < 100 && terminal.screen().find("...", loaded) == std::string::npos;
       ++wait) {
    ASSERT_FALSE(terminal.endsWithin(100)) << terminal.screen();
  }
  terminal.type("q");
  ASSERT_TRUE(terminal.endsWithin(10000)) << terminal.screen();
  EXPECT_TRUE(WIFEXITED(terminal.status()) && WEXITSTATUS(terminal.status()) == 0);
}

// At a console the texts go through WriteConsoleW, so they reach a UTF-8 terminal as UTF-8, not
// as the program's Windows-1251 bytes.
TEST_F(WindowsProgramTest, AtAConsoleTheTextsReadRightInAUtf8Terminal) {
  Terminal terminal(RELEASE_UPDATER, folder_.path());

  EXPECT_TRUE(terminal.waitFor("Укажите номер версии для загузки >")) << terminal.screen();
}

// --- The console window's title and taskbar, as a terminal shows them ---------------------------

// `text` quoted for the shell.
std::string shellQuoted(const std::string& text) {
  std::string result = "'";
  for (const char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

// What `command` writes to its standard output; empty when it cannot be run.
std::string outputOf(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, got);
  pclose(pipe);
  return output;
}

// Whether tmux can be run here.
bool haveTmux() { return std::system("tmux -V >/dev/null 2>&1") == 0; }

// A program under Wine in a window of tmux, as a player at a terminal sees it: the screen as tmux
// draws it, and the window's title, which Wine hands on to the terminal (tmux keeps it as the
// pane's title). The command interpreter starts the program after giving the window a title of
// its own, kTitleBefore, so that its return can be seen. What the terminal received is kept too.
class TmuxWindow {
 public:
  static constexpr const char* kTitleBefore = "Tollivane folder";

  // Starts `program` in `folder` with `variables` ("NAME=value") added to its environment, in a
  // window of 100 by 30 that stays after the program has ended.
  TmuxWindow(const std::string& program, const std::string& folder,
             const std::vector<std::string>& variables)
      : socket_("/tmp/tollivane-tmux-" + std::to_string(getpid()) + "-" +
                std::to_string(++windows_)),
        received_(socket_ + ".received") {
    const std::string settings = socket_ + ".conf";
    writeFile(settings, "set -g remain-on-exit on\nset -g history-limit 0\n");
    std::string exe = "Z:" + commandFor(program).back();
    std::replace(exe.begin(), exe.end(), '/', '\\');
    // Only what the test names: none of the variables that tell the console apart. The window
    // is held until every program of Wine's has ended: Wine's command interpreter, unlike
    // Windows', ends at once on Ctrl+C, and a window closed then would end the updater before its
    // own handler has run.
    std::string command = "cd " + shellQuoted(folder) + " && env -u WT_SESSION -u ConEmuANSI";
    for (const std::string& variable : variables) command += " " + shellQuoted(variable);
    command += " LANG=C.UTF-8 wine cmd /c " +
               shellQuoted(std::string("title ") + kTitleBefore + "&" + exe) +
               "; timeout 60 wineserver -w";
    started_ = std::system(("tmux -S " + socket_ + " -u -f " + settings +
                            " new-session -d -x 100 -y 30 " + shellQuoted(command))
                               .c_str()) == 0 &&
               std::system(("tmux -S " + socket_ + " pipe-pane -o " +
                            shellQuoted("cat >> " + shellQuoted(received_)))
                               .c_str()) == 0;
  }
  ~TmuxWindow() {
    static_cast<void>(std::system(("tmux -S " + socket_ + " kill-server 2>/dev/null").c_str()));
    std::remove(socket_.c_str());
    std::remove((socket_ + ".conf").c_str());
    std::remove(received_.c_str());
  }

  bool started() const { return started_; }
  // The screen as tmux draws it, without the blank lines at its end.
  std::string screen() const {
    std::string text = tmux("capture-pane -p");
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }
  std::string title() const {
    std::string text = tmux("display-message -p '#{pane_title}'");
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  bool ended() const { return tmux("display-message -p '#{pane_dead}'") == "1\n"; }
  // Types `keys` and Enter.
  void typeLine(const std::string& keys) {
    tmux("send-keys -l " + shellQuoted(keys) + " \\; send-keys Enter");
  }
  // Presses a key by tmux's name for it: "C-c", "Space".
  void press(const std::string& key) { tmux("send-keys " + key); }
  // Everything the terminal received from Wine, escape sequences and all.
  std::string received() const { return readFile(received_); }

  // Calls `look` every 100 ms until it says the moment has come; false when it has not within
  // `seconds`.
  bool waitUntil(const std::function<bool()>& look, int seconds = 60) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!look()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      usleep(100 * 1000);
    }
    return true;
  }

 private:
  std::string tmux(const std::string& arguments) const {
    return outputOf("tmux -S " + socket_ + " " + arguments + " 2>/dev/null");
  }

  static inline int windows_ = 0;
  std::string socket_;
  std::string received_;
  bool started_ = false;
};

// How many lines of `screen` show the progress line ("1,7 из 6,0 МБ").
int progressLines(const std::string& screen) {
  int lines = 0;
  for (std::size_t at = 0; (at = screen.find(" из ", at)) != std::string::npos; ++at) ++lines;
  return lines;
}

// The escape sequences of the window's title in what a terminal received, in order: Wine hands on
// each title the program sets as OSC 0.
std::vector<std::string> titlesReceived(const std::string& received) {
  std::vector<std::string> titles;
  for (std::size_t at = 0; (at = received.find("\033]0;", at)) != std::string::npos;) {
    const std::size_t end = received.find('\a', at);
    if (end == std::string::npos) break;
    titles.push_back(received.substr(at + 4, end - at - 4));
    at = end;
  }
  return titles;
}

constexpr const char* kWindowsTerminal = "WT_SESSION=0b5e7f3c-1d2a-4e6b-9c8d-7a6f5e4d3c2b";

// At a console the window's title shows how far the download has got, about twice a second, and
// goes back to the window's own once it is over; the progress line is still redrawn in place and
// nothing else reaches the screen. Wine's console keeps escape sequences other than CSI as text,
// so there the taskbar's OSC 9;4 is never sent, even inside Windows Terminal.
TEST_F(WindowsProgramTest, AtAConsoleTheTitleShowsTheDownloadAndComesBack) {
  if (!haveTmux()) GTEST_SKIP() << "needs tmux, to see the screen and the title as a player does";
  const std::string build = randomBytes(4 * 1024 * 1024, 53);
  Answer paced = Answer::file(build);
  paced.bytesPerSecond = 1024 * 1024;  // about four seconds
  gServer->on("/Kestro/TollivaneBuilds/releases/download/31/Tollivane-BE-Desktop-31.jar", paced);
  const struct {
    const char* console;
    std::vector<std::string> variables;
  } consoles[] = {
      {"the classic console", {}},
      {"inside Windows Terminal", {kWindowsTerminal}},
  };
  for (const auto& console : consoles) {
    SCOPED_TRACE(console.console);
    std::remove((folder_ / "TollivaneBE.jar").c_str());
    TmuxWindow window(EDGE_UPDATER, folder_.path(), console.variables);
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(window.waitUntil([&window] {
      return window.screen().find("Укажите номер версии для загузки >") != std::string::npos;
    })) << window.screen();
    EXPECT_EQ(window.title(), TmuxWindow::kTitleBefore);

    const auto typed = std::chrono::steady_clock::now();
    window.typeLine("31");
    // The titles and screens while it downloads, until the build is there.
    std::vector<std::string> titles;
    int screensWithProgress = 0;
    ASSERT_TRUE(window.waitUntil([&] {
      const std::string title = window.title();
      if (titles.empty() || titles.back() != title) titles.push_back(title);
      const std::string screen = window.screen();
      const int lines = progressLines(screen);
      EXPECT_LE(lines, 1) << "the progress line was not redrawn in place:\n" << screen;
      screensWithProgress += lines;
      return screen.find("Файл загружен!") != std::string::npos;
    })) << window.screen();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - typed).count();
    ASSERT_TRUE(window.waitUntil([&window] { return window.title() == TmuxWindow::kTitleBefore; }))
        << window.title();

    EXPECT_GE(screensWithProgress, 5);
    // A percent that grows, about twice a second over the four seconds.
    std::vector<int> percents;
    for (const std::string& title : titles) {
      std::smatch percent;
      if (std::regex_match(title, percent, std::regex("([0-9]+)% — TollivaneBE\\.jar"))) {
        percents.push_back(std::stoi(percent[1]));
      }
    }
    EXPECT_GE(percents.size(), 4u) << ::testing::PrintToString(titles);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()))
        << ::testing::PrintToString(titles);
    // The window's own, the size before it is known, the figures and the window's own again.
    const std::size_t titlesSet = titlesReceived(window.received()).size();
    EXPECT_LE(titlesSet, 3 + static_cast<std::size_t>(2 * std::ceil(seconds)))
        << "more often than twice a second over " << seconds << " s";

    window.press("Space");
    ASSERT_TRUE(window.waitUntil([&window] { return window.ended(); })) << window.screen();
    EXPECT_EQ(window.title(), TmuxWindow::kTitleBefore);
    const std::string screen = window.screen();
    EXPECT_EQ(screen.find("9;4"), std::string::npos) << screen;
    EXPECT_EQ(screen.find(']'), std::string::npos) << screen;
    EXPECT_EQ(progressLines(screen), 0) << screen;
    EXPECT_EQ(window.received().find("]9;4"), std::string::npos);
    EXPECT_EQ(readFile(folder_ / "TollivaneBE.jar"), build);
  }
}

// Ctrl+C (a closed window takes the same way out) gives the window its title back, whether the
// program is caught while the bytes arrive or while it waits to try again.
TEST_F(WindowsProgramTest, CtrlCGivesTheWindowItsTitleBack) {
  if (!haveTmux()) GTEST_SKIP() << "needs tmux, to see the title as a player does";
  Answer paced = Answer::file(randomBytes(8 * 1024 * 1024, 59));
  paced.bytesPerSecond = 512 * 1024;
  gServer->on("/Kestro/TollivaneBuilds/releases/download/33/Tollivane-BE-Desktop-33.jar", paced);
  gServer->on("/Kestro/TollivaneBuilds/releases/download/34/Tollivane-BE-Desktop-34.jar",
              Answer::busy(503, "30"));
  const struct {
    const char* moment;
    const char* version;
    std::regex title;
  } moments[] = {
      {"while the bytes arrive", "33", std::regex("[0-9]+% — TollivaneBE\\.jar")},
      {"while a retry is waited for", "34", std::regex("Ожидание повтора — TollivaneBE\\.jar")},
  };
  for (const auto& moment : moments) {
    SCOPED_TRACE(moment.moment);
    TmuxWindow window(EDGE_UPDATER, folder_.path(), {kWindowsTerminal});
    ASSERT_TRUE(window.started());
    ASSERT_TRUE(window.waitUntil([&window] {
      return window.screen().find("Укажите номер версии для загузки >") != std::string::npos;
    })) << window.screen();
    window.typeLine(moment.version);
    ASSERT_TRUE(window.waitUntil([&] { return std::regex_match(window.title(), moment.title); }))
        << window.title();

    window.press("C-c");

    ASSERT_TRUE(window.waitUntil([&window] { return window.ended(); })) << window.screen();
    EXPECT_EQ(window.title(), TmuxWindow::kTitleBefore);
    EXPECT_EQ(titlesReceived(window.received()).back(), TmuxWindow::kTitleBefore);
    static_cast<void>(std::system("timeout 60 wineserver -w"));
    EXPECT_FALSE(holdsAPartFile(folder_.path()));
  }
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
