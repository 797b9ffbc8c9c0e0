// The test HTTPS server as a program of its own, for tests that run the updaters as separate
// processes (the Windows build under Wine):
//
//   stand_in_server CHAIN KEY PORT ROUTES_FILE
//
// Listens on 127.0.0.1:PORT with the certificate chain and key given. ROUTES_FILE holds one answer
// per line:
//
//   PATH STATUS [location=URL] [body=FILE] [send=BYTES]
//
// location= adds a Location header; body= answers with the contents of FILE (an answer of 400 or
// more without it gets a short error page); send= sends only that many bytes of the body, still
// announcing its full length, then closes the connection. Other paths get a 404. Writes
// "listening" once it listens and runs until SIGTERM or SIGINT. Exits 1 with a message when a line
// or file cannot be read, 2 on wrong usage; aborts when it cannot listen.
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "tests/support/https_server.h"

namespace {

using ::tollivane::testing::Answer;
using ::tollivane::testing::HttpsServer;

// Reads the routes in `file` into `server`; returns false, having said why, on a bad line.
bool addRoutes(const char* file, HttpsServer& server) {
  std::ifstream routes(file);
  if (!routes) {
    std::fprintf(stderr, "stand_in_server: cannot read %s\n", file);
    return false;
  }
  std::string line;
  while (std::getline(routes, line)) {
    std::istringstream words(line);
    std::string path, option;
    int status = 0;
    if (!(words >> path)) continue;  // a blank line
    if (!(words >> status)) {
      std::fprintf(stderr, "stand_in_server: no status in: %s\n", line.c_str());
      return false;
    }
    Answer answer = status >= 400 ? Answer::error(status) : Answer{};
    answer.status = status;
    while (words >> option) {
      const std::size_t equals = option.find('=');
      const std::string name = option.substr(0, equals);
      const std::string value = equals == std::string::npos ? "" : option.substr(equals + 1);
      if (name == "location") {
        answer.headers.emplace_back("Location", value);
      } else if (name == "body") {
        std::ifstream body(value, std::ios::binary);
        if (!body) {
          std::fprintf(stderr, "stand_in_server: cannot read %s\n", value.c_str());
          return false;
        }
        answer.body.assign(std::istreambuf_iterator<char>(body), {});
      } else if (name == "send") {
        answer.sendBytes = std::stoul(value);
      } else {
        std::fprintf(stderr, "stand_in_server: unknown option in: %s\n", line.c_str());
        return false;
      }
    }
    server.on(path, std::move(answer));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: stand_in_server CHAIN KEY PORT ROUTES_FILE\n");
    return 2;
  }
  // Blocked before the server's threads start, so that they inherit it and only sigwait below
  // takes the signal: the server then stops as its destructor intends.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  HttpsServer server(argv[1], argv[2], "127.0.0.1", static_cast<std::uint16_t>(std::atoi(argv[3])));
  if (!addRoutes(argv[4], server)) return 1;
  std::printf("listening\n");
  std::fflush(stdout);
  int received = 0;
  sigwait(&ending, &received);
  return 0;
}
