// The tests' CONNECT proxy as a program of its own, for tests that run the updaters as separate
// processes (the Windows build under Wine):
//
//   stand_in_proxy [--log FILE] PORT TARGET_PORT [REFUSE_STATUS]
//
// Listens on 127.0.0.1:PORT and tunnels every CONNECT to 127.0.0.1:TARGET_PORT, whatever host it
// names; with REFUSE_STATUS, answers every CONNECT with that status instead (407 offers Negotiate,
// NTLM and Basic logins). Writes "listening" once it listens and runs until SIGTERM or SIGINT.
// With --log, once it stops it writes to FILE one line per request, in the order they came:
// "CONNECT host:port", with " auth=<scheme>" when the request offered a login. Exits 2 on wrong
// usage, 1 when the log cannot be written; aborts when it cannot listen.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/connect_proxy.h"
#include "tests/support/serving.h"

int main(int argc, char** argv) {
  const char* logFile = nullptr;
  if (argc >= 3 && std::string(argv[1]) == "--log") {
    logFile = argv[2];
    argc -= 2;
    argv += 2;
  }
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: stand_in_proxy [--log FILE] PORT TARGET_PORT [REFUSE_STATUS]\n");
    return 2;
  }
  // Before the proxy's threads start, so that they never take the signal that ends the run.
  const sigset_t ending = ::tollivane::testing::blockEndingSignals();
  {
    ::tollivane::testing::ConnectProxy proxy(static_cast<std::uint16_t>(std::atoi(argv[2])),
                                             argc == 4 ? std::atoi(argv[3]) : 0,
                                             static_cast<std::uint16_t>(std::atoi(argv[1])));
    std::printf("listening\n");
    std::fflush(stdout);
    ::tollivane::testing::waitForEndingSignal(ending);
    if (logFile == nullptr) return 0;
    std::ofstream log(logFile, std::ios::trunc);
    for (const std::string& line : proxy.log()) log << line << '\n';
    log.flush();
    if (!log) {
      std::fprintf(stderr, "stand_in_proxy: cannot write %s\n", logFile);
      return 1;
    }
  }
  return 0;
}
