#include "tests/program_runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <iconv.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tollivane {
namespace {

using ::tollivane::testing::certificates;
using ::tollivane::testing::HttpsServer;
using ::tollivane::testing::writeFile;

std::string gSkipReason;  // why the programs cannot be run here, if they cannot
std::string gWinePrograms;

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

}  // namespace

std::unique_ptr<HttpsServer> gServer;

void startServer() {
  gServer = std::make_unique<HttpsServer>(certificates().serverChain, certificates().serverKey,
                                          "127.0.0.1", 443);
}

bool underWine() { return !gWinePrograms.empty(); }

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

// In a child process: becomes `program` with `arguments`, started as commandFor says.
[[noreturn]] void execProgram(const std::string& program,
                              const std::vector<std::string>& arguments) {
  std::vector<std::string> command = commandFor(program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

// Starts `program` in `folder` with `input` as all of its standard input. `prepare`, when given,
// runs in the child just before the program starts, to change what the program meets.
Started startPiped(const std::string& program, const std::string& folder, const std::string& input,
                   const std::vector<std::string>& arguments,
                   const std::function<void()>& prepare) {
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
                    const std::vector<std::string>& arguments,
                    const std::function<void()>& prepare) {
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

bool endsLinesAsTheSystem(const std::string& output) {
  for (std::size_t at = output.find('\n'); at != std::string::npos;
       at = output.find('\n', at + 1)) {
    if ((at > 0 && output[at - 1] == '\r') != underWine()) return false;
  }
  return true;
}

std::string retryNotice(const std::string& what, int seconds, int attempt) {
  return what + " Повтор через " + std::to_string(seconds) + " с (попытка " +
         std::to_string(attempt) + " из 6)...\n";
}

std::function<void()> behindAProxy(std::vector<std::string> variables) {
  static const std::string hosts = [] {
    const std::string path = certificates().folder + "/hosts-refused";
    writeFile(path,
              "127.0.0.1 localhost\n127.0.0.2 github.com api.github.com "
              "objects.githubusercontent.com\n");
    return path;
  }();
  return [variables] {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      _exit(125);
    }
    for (std::size_t i = 0; i + 1 < variables.size(); i += 2) {
      setenv(variables[i].c_str(), variables[i + 1].c_str(), 1);
    }
  };
}

void ProgramTest::SetUp() {
  if (!gSkipReason.empty()) GTEST_SKIP() << gSkipReason;
}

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
    startServer();
  }
  const int result = RUN_ALL_TESTS();
  if (underWine()) static_cast<void>(std::system("wineserver -k"));
  gServer.reset();
  return result;
}
