// Running the programs as a player does, for the program tests: natively, or as the lone
// Windows programs under Wine. The test program enters a private network and mount namespace in
// which the game's hosts lead to a loopback server and the system's trusted certificates are the
// tests' own; that takes root, and without it the tests skip.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/https_server.h"

namespace tollivane {

// The stand-in for the game's hosts, on 127.0.0.1:443, for the whole test program. A test may
// stop it (reset) to meet hosts that cannot be reached, and start it again with startServer.
extern std::unique_ptr<testing::HttpsServer> gServer;
void startServer();

// How the programs are started: natively, or when UPDATER_WINE_PROGRAMS names a folder, as the
// Windows programs in it under Wine, each alone in a folder of its own as a player has it
// (release-updater/release-updater.exe, edge-updater/edge-updater.exe). Wine shows neither a
// terminal nor POSIX signals and limits: the cases that need them are skipped there.
bool underWine();
// The command that starts `program`, given as the native build's path.
std::vector<std::string> commandFor(const std::string& program);
// In a child process: becomes `program` with `arguments`, started as commandFor says.
[[noreturn]] void execProgram(const std::string& program,
                              const std::vector<std::string>& arguments = {});

std::string toCp1251(const std::string& utf8);
// `texts` as the programs write them when redirected: Windows-1251, with CRLF line ends on
// Windows.
std::string written(const std::string& texts);

struct ProgramRun {
  std::string output;
  int status = -1;        // as waitpid gives it
  long peakMemoryKb = 0;  // the program's largest resident set
};

// A program started with its output on a pipe.
struct Started {
  pid_t pid = -1;   // -1 when it could not be started
  int output = -1;  // the reading end of its standard output, the caller's to close
};

// Starts `program` in `folder` with `input` as all of its standard input. `prepare`, when given,
// runs in the child just before the program starts, to change what the program meets.
Started startPiped(const std::string& program, const std::string& folder, const std::string& input,
                   const std::vector<std::string>& arguments = {},
                   const std::function<void()>& prepare = nullptr);
// Runs `program` as startPiped starts it, to its end.
ProgramRun runPiped(const std::string& program, const std::string& folder, const std::string& input,
                    const std::vector<std::string>& arguments = {},
                    const std::function<void()>& prepare = nullptr);

inline const std::string kPleaseWait =
    "Инициализация CURL для скачивания...\n"
    "CURL инициализирован!\n"
    "Скачивание файла в рабочую директорию... Не закрывайте окно!\n";
inline const std::string kPressAnyKey = "Нажмите любую клавишу для выхода...\n";

inline std::string banner(const std::string& title) {
  return title +
         "\nUpdater made by the Tollivane updater team\n"
         "Backend provided by github.com\n"
         "Укажите номер версии для загузки >";
}

// Stands in expected texts for libcurl's own words for a failure, which depend on its TLS
// library: one run of printable ASCII.
inline const std::string kAnyDetail = "\x01";

// Whether `output` is exactly `texts` and then the request for the final key press: ours
// natively; on Windows that of the command interpreter's "pause", whose words are the system's,
// so there any one line of printable ASCII.
::testing::AssertionResult writesExactly(const std::string& output, const std::string& texts);
// Whether every line of `output` ends with CRLF on Windows, and with a line feed alone elsewhere.
bool endsLinesAsTheSystem(const std::string& output);
// The notice a program writes, on a line of its own, before it tries a download again: what
// happened, the wait in seconds and which of six tries comes next.
std::string retryNotice(const std::string& what, int seconds, int attempt);

// For a program started with it (as startPiped's `prepare`): the game's hosts lead to 127.0.0.2,
// where nothing listens, so that only a proxy reaches them; and the environment holds
// `variables` (name, value, ...).
std::function<void()> behindAProxy(std::vector<std::string> variables);

// Each test in a scratch folder of its own; skipped where the programs cannot be run.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override;
  testing::ScratchFolder folder_;
};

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

}  // namespace tollivane
